#pragma once
// Fixed values of this build: version, ports and the web app's origin.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv {

inline constexpr std::string_view APP_VERSION = QV_APP_VERSION;
inline constexpr std::string_view WEB_APP_ORIGIN = QV_WEB_APP_ORIGIN;
inline constexpr std::string_view APP_IDENTIFIER = QV_APP_IDENTIFIER;

inline constexpr std::uint16_t BRIDGE_PORT = 8765;
inline constexpr std::uint16_t LOVENSE_EMULATOR_PORT = 6010;

// Connections each game-facing listener (Buttplug, T-Code, Handy, Lovense emulator) serves at once;
// the bridge has no cap, so these leave it descriptors even when one of them is flooded.
inline constexpr std::size_t GAME_LISTENER_MAX_CONNECTIONS = 256;

}  // namespace qv
