#pragma once
// The Quest bridge: joins the web app's WebSocket to the headset app's TCP port, where messages
// travel as frames of a 4-byte little-endian length and the payload. While a session runs it is
// also the registered receiver of live Lovense levels (ACTIVE_WS).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/websocket.hpp"

namespace qv {

inline constexpr std::uint16_t QUEST_TCP_PORT = 23554;
// Largest frame accepted from the headset (one million, not 1 MiB).
inline constexpr std::uint32_t QUEST_MAX_FRAME_LEN = 1'000'000;

// Serves one upgraded socket as a task of its own. `target` names the headset (the "ip" query
// value); without it the socket is dropped at once.
void handle_quest_socket(http::WebSocket socket, std::optional<std::string> target);

// Text of a headset frame: the payload as UTF-8, every invalid sequence replaced by U+FFFD.
std::string quest_frame_text(std::string payload);

// Test seam: sessions connect to this port instead of QUEST_TCP_PORT; nullopt restores it.
void set_quest_port_for_tests(std::optional<std::uint16_t> port);

}  // namespace qv
