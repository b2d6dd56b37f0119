#pragma once
// Device descriptors rewritten for the Buttplug message version a game client speaks. The web app
// announces devices in the newest shape; older clients see the older message names.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/game_link_state.hpp"

namespace qv {

inline constexpr std::uint64_t BUTTPLUG_MESSAGE_VERSION = 3;

nlohmann::json downgrade_device_descriptor(const nlohmann::json& descriptor, std::uint64_t version);

std::vector<std::uint64_t> step_counts_for_actuator(const nlohmann::json& features, std::string_view actuator);
std::vector<std::uint64_t> all_step_counts(const nlohmann::json& features);

// Every stored descriptor rewritten for `version`, in the table's own order. The caller holds the
// GAME_LINK lock.
std::vector<nlohmann::json> collect_device_list(const std::unordered_map<std::uint32_t, DeviceEntry>& devices,
                                                std::uint64_t version);

}  // namespace qv
