#pragma once
// The Buttplug-protocol WebSocket server for game clients.

#include "http/task.hpp"

namespace qv {

// Stops a running server: its game clients are unregistered and the web app is told to stop all
// devices. Takes the GAME_LINK lock itself.
Task<void> stop_buttplug_server();

}  // namespace qv
