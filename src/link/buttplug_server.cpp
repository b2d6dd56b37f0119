/*
 * Runs the WebSocket server that game clients connect to, and keeps the shared GameLinkState in
 * step with it. The accept loop spawns one handle_game_client task per connection. That task
 * registers a queue sender under a fresh id, hands each text frame to handle_frame, and on close
 * unregisters the id and forgets its seen messages. Replies reach a client only through
 * send_to_game_client, which looks the id up under the GAME_LINK lock and pushes onto that queue,
 * and a detached writer task drains the queue to the socket. Start and stop both go through one
 * SwitchableServer, whose serve and record_stop callbacks set and clear listening, port and
 * accept_task.
 */
#include "link/buttplug_server.hpp"

#include <unordered_map>
#include <variant>
#include <vector>

#include "core/game_listener.hpp"
#include "core/logger.hpp"
#include "core/peer_watch.hpp"
#include "http/async_mutex.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"
#include "http/switchable_server.hpp"
#include "http/websocket.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "link/browser_link.hpp"
#include "link/browser_messages.hpp"
#include "link/buttplug_messages.hpp"
#include "link/game_link_state.hpp"

namespace qv {

namespace {

// Start and stop run one at a time, so two overlapping requests can never leave a server running
// that the state does not describe.
AsyncMutex& BUTTPLUG_SWITCH() {
    // A function-local static, built on first use and shared by every start and stop.
    static AsyncMutex m;
    return m;
}

std::string frame_text(const nlohmann::json& messages) {
    std::string text = json::compact(messages);
    // When the compact text comes back empty, the frame sent is "[]" instead.
    return text.empty() ? std::string("[]") : text;
}

std::uint64_t register_game_client(QueueSender sender) {
    return with_game_link([&](GameLinkState& state) {
        // Ids come from a counter that only grows, so a reconnecting client gets a new id rather
        // than its old one.
        std::uint64_t id = state.next_client_id++;
        state.game_clients.insert_or_assign(id, std::move(sender));
        return id;
    });
}

// True when no game client remains registered.
bool unregister_game_client(std::uint64_t id) {
    // The removed sender is moved out here and destroyed only after with_game_link has returned,
    // so its queue is released outside the lock.
    std::optional<QueueSender> dropped;
    return with_game_link([&](GameLinkState& state) {
        if (auto found = state.game_clients.find(id); found != state.game_clients.end()) {
            dropped = std::move(found->second);
            state.game_clients.erase(found);
        }
        // The version is erased even when the id was no longer in game_clients, as happens after
        // record_stop has detached every client.
        state.client_versions.erase(id);
        return state.game_clients.empty();
    });
}

// Hands every element of a frame that holds a JSON array to the message handler, in order.
void handle_frame(std::uint64_t id, const std::string& text) {
    auto parsed = json::read(text);
    auto* doc = std::get_if<json::Document>(&parsed);
    // A frame that fails to parse, or is not an array, is dropped without a reply.
    if (!doc || !doc->value.is_array()) return;
    for (auto& message : doc->value) handle_buttplug_message(id, std::move(message));
}

// One connection's whole life: upgrade, register, read until the socket closes or fails, then
// clean up.
Task<void> handle_game_client(boost::asio::ip::tcp::socket stream) {
    auto accepted = co_await http::accept_websocket_connection(std::move(stream));
    if (auto* error = std::get_if<std::string>(&accepted)) {
        log_line("[buttplug] ws upgrade failed: " + bounded_outside_text(*error));
        co_return;
    }
    http::WebSocket socket = std::get<http::WebSocket>(std::move(accepted));
    auto watch = PeerWatch::make(socket);
    OutgoingQueue queue = make_outgoing_queue(socket.executor(), watch->queue_bound());
    // The abort handle is copied before the sender is moved into the record, so the writer can
    // still be stopped once the queue belongs to the record.
    QueueAbort writer_abort = queue.abort;
    std::uint64_t id = register_game_client(std::move(queue.sender));
    watch->set_name("[buttplug] game client " + std::to_string(id));
    spawn_detached(socket.executor(), write_queue_to_socket(std::move(queue.receiver), watch));

    for (;;) {
        http::WsMessage message = co_await socket.read();
        // Binary and other frame kinds are ignored; only a closed or failed read ends the loop.
        if (message.kind == http::WsMessage::Kind::closed || message.kind == http::WsMessage::Kind::failed) break;
        if (message.kind == http::WsMessage::Kind::text) handle_frame(id, message.data);
    }

    // Only the last client to leave tells the web app to stop all devices, so an earlier departure
    // leaves devices running for the clients that remain.
    if (unregister_game_client(id)) send_to_browser(stop_all_devices_cmd());
    forget_seen_messages(id);
    // By now the id is unregistered, so send_to_game_client can no longer queue anything for this
    // client once the writer stops.
    writer_abort.abort();
    log_line("[buttplug] game client " + std::to_string(id) + " disconnected");
    socket.abort();
}

Task<void> buttplug_accept_loop(http::Listener listener) {
    // Named, not temporaries inside the co_await expression: g++ 12 destroys those twice.
    http::ConnectionHandler on_connection = [](boost::asio::ip::tcp::socket stream, http::PeerAddress peer,
                                               http::ConnectionSlot slot) {
        log_line("[buttplug] game client connecting from " + peer.to_string());
        auto executor = stream.get_executor();
        // The slot is moved into the spawned task together with handle_game_client, so it stays
        // held while that connection task runs.
        spawn_detached(executor, http::holding(std::move(slot), handle_game_client(std::move(stream))),
                       [](std::string_view what) {
                           log_line("[buttplug] game client task failed: " + bounded_outside_text(what));
                       });
    };
    std::function<void(const std::string&)> on_error = [](const std::string& error) {
        log_line("[buttplug] accept error: " + bounded_outside_text(error));
    };
    http::ConnectionLimit cap = game_listener_limit("[buttplug]");
    co_await http::accept_loop(std::move(listener), std::move(on_connection), std::move(on_error), std::move(cap));
}

void serve_buttplug(boost::asio::any_io_executor executor, http::Listener listener, std::uint16_t port) {
    // The abort action closes the listener at once.
    TaskHandle accept_task =
        spawn_abortable(executor, buttplug_accept_loop(listener), {[listener]() mutable { listener.close_now(); }});
    // Stored only after the accept task exists, so listens_on reports this port only while a loop
    // is running.
    with_game_link([&](GameLinkState& state) {
        state.accept_task = std::move(accept_task);
        state.port = port;
        state.listening = true;
    });
}

// The bookkeeping side of a stop: marks the server as not listening, detaches every client and
// hands back the accept task's handle.
std::vector<TaskHandle> record_stop() {
    std::unordered_map<std::uint64_t, QueueSender> detached;
    std::vector<TaskHandle> tasks = with_game_link([&](GameLinkState& state) {
        state.listening = false;
        // Swapped out under the lock, so the senders are destroyed after the lock is released.
        detached.swap(state.game_clients);
        return take_task_handles(state.accept_task);
    });
    return tasks;  // `detached` closes every client queue here: writers deliver what is queued, then end
}

// One immutable description of the server, built on first use, that both start_switchable_server
// and stop_switchable_server act on.
const SwitchableServer& BUTTPLUG_SERVER() {
    static const SwitchableServer server{
        .switching = BUTTPLUG_SWITCH(),
        .bind_failed_line = "[buttplug] bind :{} failed: {}",
        .listening_line = "[buttplug] server listening on {}",
        .log = [](const std::string& line) { log_line(line); },
        .address = game_listen_address,
        .serve = serve_buttplug,
        .listens_on =
            [](std::uint16_t port) {
                // True only while listening on exactly this port; a request for another port does
                // not count as already running.
                return with_game_link([&](GameLinkState& state) { return state.listening && state.port == port; });
            },
        .record_stop = record_stop,
        .after_stop =
            [](bool was_running) {
                // When the stop found no running server, nothing is logged and nothing is sent to
                // the web app.
                if (!was_running) return;
                log_line("[buttplug] server stopped");
                send_to_browser(stop_all_devices_cmd());
            },
    };
    return server;
}

}  // namespace

Task<std::optional<std::string>> start_buttplug_server(std::uint16_t port) {
    return start_switchable_server(BUTTPLUG_SERVER(), port);
}

Task<void> stop_buttplug_server() { return stop_switchable_server(BUTTPLUG_SERVER()); }

void release_buttplug_server() {
    BUTTPLUG_SWITCH().drop_waiters();
    // The handle is moved out under the lock, and the returned vector destroys it outside the
    // lock.
    std::vector<TaskHandle> dropped = with_game_link([](GameLinkState& state) { return take_task_handles(state.accept_task); });
}

void send_to_game_client(std::uint64_t client_id, const nlohmann::json& reply) {
    // The reply is serialised before the lock is taken, which keeps the locked step short.
    std::string text = frame_text(nlohmann::json::array({reply}));
    with_game_link([&](GameLinkState& state) {
        if (auto found = state.game_clients.find(client_id); found != state.game_clients.end()) {
            found->second.push(std::move(text));
        }
    });
}

}  // namespace qv
