/*
 * Serves the web app's websocket link. Each new session becomes the current link and gets a new
 * generation number. Its outgoing queue is drained by a separate writer task. Each incoming text
 * message is parsed and awaited through the handler one at a time. When the current session ends
 * it stops the server and clears the devices. A session that a newer one replaced only closes its
 * own socket.
 */
#include "link/browser_link.hpp"

#include <string>

#include "core/logger.hpp"
#include "core/peer_watch.hpp"
#include "http/runtime.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "link/buttplug_server.hpp"
#include "link/game_link_state.hpp"

namespace qv {

namespace {

// Registers a new link as the current one; the previous link's queue closes as its sender drops.
std::uint64_t register_link(QueueSender sender) {
    // The old sender is moved out under the lock and destroyed after the lock is released.
    std::optional<QueueSender> previous;
    std::uint64_t generation = with_game_link([&](GameLinkState& state) {
        previous = std::move(state.browser);
        state.browser = std::move(sender);
        return ++state.bridge_generation;
    });
    return generation;  // `previous` is released here, outside the lock
}

bool is_current(std::uint64_t generation) {
    return with_game_link([&](GameLinkState& state) { return state.bridge_generation == generation; });
}

// Forgets the link and the web app's devices, unless a newer link registered meanwhile.
void clear_link_if_current(std::uint64_t generation) {
    std::optional<QueueSender> dropped;
    with_game_link([&](GameLinkState& state) {
        if (state.bridge_generation != generation) return;
        // A moved-from optional still holds a value, so reset is needed for send_to_browser to see
        // that no link exists. dropped then destroys the sender outside the lock.
        dropped = std::move(state.browser);
        state.browser.reset();
        state.devices.clear();
        // Device indexes start again at 0 for the next link.
        state.next_device_index = 0;
    });
}

// Not JSON (or nested too deeply to be a message): dropped without a trace.
std::optional<nlohmann::json> parse_message(const std::string& text) {
    // Uses the default options: whole text only, depth at most 128, and no BOM. The duplicate-key
    // lists are not checked here, so an object with repeated keys keeps whichever value the parser
    // keeps.
    auto parsed = json::read(text);
    auto* doc = std::get_if<json::Document>(&parsed);
    if (!doc) return std::nullopt;
    return std::move(doc->value);
}

Task<void> game_link_session(http::WebSocket socket, BrowserMessageHandler on_message) {
    auto watch = PeerWatch::make(socket);
    OutgoingQueue queue = make_outgoing_queue(socket.executor(), watch->queue_bound());
    // The abort handle is copied before queue.sender is moved away, so the writer can still be
    // stopped at the end.
    QueueAbort writer_abort = queue.abort;
    std::uint64_t generation = register_link(std::move(queue.sender));
    watch->set_name("[buttplug] browser /game-link (bridge " + std::to_string(generation) + ")");
    log_line("[buttplug] browser /game-link connected (bridge " + std::to_string(generation) + ")");
    spawn_detached(socket.executor(), write_queue_to_socket(std::move(queue.receiver), watch));

    for (;;) {
        http::WsMessage message = co_await socket.read();
        if (message.kind == http::WsMessage::Kind::closed || message.kind == http::WsMessage::Kind::failed) break;
        // Binary and other non-text frames are ignored.
        if (message.kind != http::WsMessage::Kind::text) continue;
        std::optional<nlohmann::json> value = parse_message(message.data);
        if (!value) continue;
        co_await on_message(std::move(*value));
    }

    // A newer link can register between this check and the clear. clear_link_if_current checks the
    // generation again, so it never clears the newer link.
    if (is_current(generation)) {
        log_line("[buttplug] browser /game-link disconnected, shutting server down");
        co_await stop_buttplug_server();
        clear_link_if_current(generation);
    } else {
        log_line("[buttplug] stale /game-link bridge " + std::to_string(generation) +
                 " closed, newer one still active");
    }
    // Both paths stop the writer task and the socket.
    writer_abort.abort();
    socket.abort();
}

}  // namespace

void send_to_browser(const nlohmann::json& message) {
    // The text is built before the lock is taken. Only the push runs inside it, and a message sent
    // while no link exists is dropped.
    std::string text = json::compact(message);
    with_game_link([&](GameLinkState& state) {
        if (state.browser) state.browser->push(std::move(text));
    });
}

void handle_game_link_socket(http::WebSocket socket, BrowserMessageHandler on_message) {
    auto executor = socket.executor();
    // Failures of the session task are logged through bounded_outside_text instead of being
    // raised.
    spawn_detached(executor, game_link_session(std::move(socket), std::move(on_message)), [](std::string_view what) {
        log_line("[game-link] session failed: " + bounded_outside_text(what));
    });
}

}  // namespace qv
