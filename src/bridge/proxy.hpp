#pragma once
// Start-up of the helper's two fixed listeners: the main bridge and the Lovense emulator.

#include <cstdint>
#include <optional>
#include <string>

#include "core/constants.hpp"
#include "http/service.hpp"

namespace qv {

// Where the listeners bind. The defaults are the fixed addresses; tests pass port 0.
struct ProxyOptions {
    std::uint16_t bridge_port = BRIDGE_PORT;
    std::uint16_t emulator_port = LOVENSE_EMULATOR_PORT;
    // Forces the emulator's address; unset, it follows LAN mode (0.0.0.0 on, 127.0.0.1 off).
    std::optional<std::string> emulator_address;
};

inline constexpr std::string_view kBridgeAddress = "127.0.0.1";

// Logs the start, binds both listeners, logs where they listen and serves them. Returns only after a
// listener failed, with the failure written to standard error.
Task<void> run_proxy(ProxyOptions options = {});

// Gives the governor's forced stop its steps: level 0 the Lovense way, then the Handy stop.
void install_governor_stop_actions();

// The full request pipelines, for the listeners and for tests.
http::Service build_bridge_service();
http::Service build_emulator_service();

}  // namespace qv
