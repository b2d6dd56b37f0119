#pragma once
// How the game-facing listeners (Buttplug, T-Code, Handy, Lovense emulator) are set up: where they
// bind and how many connections each serves at once.

#include <string>

#include "http/connection_cap.hpp"

namespace qv {

// All interfaces in LAN mode, else loopback only; asked at every start.
std::string game_listen_address();

// GAME_LISTENER_MAX_CONNECTIONS, refusals reported as lines under `tag` (such as "[tcode]").
http::ConnectionLimit game_listener_limit(std::string tag);

}  // namespace qv
