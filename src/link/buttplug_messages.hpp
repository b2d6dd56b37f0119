#pragma once
// The meaning of each Buttplug message a game client sends.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace qv {

// Handles one element of a client's frame; replies go through send_to_game_client.
void handle_buttplug_message(std::uint64_t client_id, nlohmann::json message);

// Name and body of a well-formed message: an object with exactly one key.
std::optional<std::pair<std::string, nlohmann::json>> parse_buttplug_message(const nlohmann::json& message);

nlohmann::json buttplug_server_info(std::uint64_t id, std::uint64_t version);

void reset_seen_messages_for_tests();

}  // namespace qv
