#pragma once
// The web app's /game-link session and the one way the rest of the helper reaches the web app.

#include <functional>
#include <nlohmann/json.hpp>

#include "http/outgoing_queue.hpp"
#include "http/task.hpp"
#include "http/websocket.hpp"

namespace qv {

// Hands one message to the current link, or drops it when none is linked. Never waits for the
// network; must be called without the GAME_LINK lock.
void send_to_browser(const nlohmann::json& message);

// What the link does with each message the web app sends; awaited before the next is read.
using BrowserMessageHandler = std::function<Task<void>(nlohmann::json)>;

// Serves one upgraded /game-link socket as a task of its own.
void handle_game_link_socket(http::WebSocket socket, BrowserMessageHandler on_message);

}  // namespace qv
