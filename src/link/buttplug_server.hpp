#pragma once
// The Buttplug-protocol WebSocket server for game clients: start, stop, connections, replies.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/task.hpp"

namespace qv {

inline constexpr std::uint16_t BUTTPLUG_DEFAULT_PORT = 12345;

// Starts the server on `port`, or keeps it when it already listens there. On a failed bind the
// result is the bind error's text.
Task<std::optional<std::string>> start_buttplug_server(std::uint16_t port);

// Stops a running server: its accept loop ends and its game clients are unregistered (their
// connections stay open, detached), and the web app is told to stop all devices. Takes the
// GAME_LINK lock itself. Returns once the port is free.
Task<void> stop_buttplug_server();

// At exit, after the runtime has stopped and before it is destroyed: drops the accept task's
// handle and the switch's waiters, which belong to that runtime.
void release_buttplug_server();

// Queues `reply` for one game client as a one-element array; dropped when the id is unknown.
void send_to_game_client(std::uint64_t client_id, const nlohmann::json& reply);

}  // namespace qv
