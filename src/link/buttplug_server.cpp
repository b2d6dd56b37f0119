#include "link/buttplug_server.hpp"

#include <boost/asio/this_coro.hpp>
#include <variant>

#include "bridge/config.hpp"
#include "bridge/constants.hpp"
#include "bridge/logger.hpp"
#include "http/async_mutex.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"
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
    static AsyncMutex m;
    return m;
}

std::string frame_text(const nlohmann::json& messages) {
    std::string text = json::compact(messages);
    return text.empty() ? std::string("[]") : text;
}

std::uint64_t register_game_client(QueueSender sender) {
    return with_game_link([&](GameLinkState& state) {
        std::uint64_t id = state.next_client_id++;
        state.game_clients.insert_or_assign(id, std::move(sender));
        return id;
    });
}

// True when no game client remains registered.
bool unregister_game_client(std::uint64_t id) {
    std::optional<QueueSender> dropped;
    return with_game_link([&](GameLinkState& state) {
        if (auto found = state.game_clients.find(id); found != state.game_clients.end()) {
            dropped = std::move(found->second);
            state.game_clients.erase(found);
        }
        state.client_versions.erase(id);
        return state.game_clients.empty();
    });
}

Task<void> game_client_writer_task(http::WebSocket socket, QueueReceiver queue) {
    while (auto text = co_await queue.next()) {
        if (!co_await socket.write_text(std::move(*text))) break;
    }
}

// Hands every element of a frame that holds a JSON array to the message handler, in order.
void handle_frame(std::uint64_t id, const std::string& text) {
    auto parsed = json::read(text);
    auto* doc = std::get_if<json::Document>(&parsed);
    if (!doc || !doc->value.is_array()) return;
    for (auto& message : doc->value) handle_buttplug_message(id, std::move(message));
}

Task<void> handle_game_client(boost::asio::ip::tcp::socket stream) {
    auto accepted = co_await http::accept_websocket_connection(std::move(stream));
    if (auto* error = std::get_if<std::string>(&accepted)) {
        log_line("[buttplug] ws upgrade failed: " + *error);
        co_return;
    }
    http::WebSocket socket = std::get<http::WebSocket>(std::move(accepted));
    OutgoingQueue queue = make_outgoing_queue(socket.executor());
    QueueAbort writer_abort = queue.abort;
    std::uint64_t id = register_game_client(std::move(queue.sender));
    spawn_detached(socket.executor(), game_client_writer_task(socket, std::move(queue.receiver)));

    for (;;) {
        http::WsMessage message = co_await socket.read();
        if (message.kind == http::WsMessage::Kind::closed || message.kind == http::WsMessage::Kind::failed) break;
        if (message.kind == http::WsMessage::Kind::text) handle_frame(id, message.data);
    }

    if (unregister_game_client(id)) send_to_browser(stop_all_devices_cmd());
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
        spawn_detached(executor, http::holding(std::move(slot), handle_game_client(std::move(stream))),
                       [](std::string_view what) { log_line("[buttplug] game client task failed: " + std::string(what)); });
    };
    std::function<void(const std::string&)> on_error = [](const std::string& error) {
        log_line("[buttplug] accept error: " + error);
    };
    http::ConnectionLimit cap{GAME_LISTENER_MAX_CONNECTIONS, [](const std::string& line) { log_line("[buttplug] " + line); }};
    co_await http::accept_loop(std::move(listener), std::move(on_connection), std::move(on_error), std::move(cap));
}

Task<void> stop_unlocked() {
    std::optional<TaskHandle> accept_task;
    std::unordered_map<std::uint64_t, QueueSender> detached;
    with_game_link([&](GameLinkState& state) {
        state.listening = false;
        detached.swap(state.game_clients);
        accept_task.swap(state.accept_task);
    });
    detached.clear();  // closes every client queue: writers deliver what is queued, then end
    if (!accept_task) co_return;
    // Once the listener has closed, the port is free for the next start.
    co_await accept_task->abort_and_wait();
    log_line("[buttplug] server stopped");
    send_to_browser(stop_all_devices_cmd());
}

}  // namespace

Task<std::optional<std::string>> start_buttplug_server(std::uint16_t port) {
    AsyncLock switching = co_await BUTTPLUG_SWITCH().lock();
    bool already = with_game_link([&](GameLinkState& state) { return state.listening && state.port == port; });
    if (already) co_return std::nullopt;
    co_await stop_unlocked();

    auto current = co_await boost::asio::this_coro::executor;
    auto executor = base_executor(current);
    std::string address = lan_mode_enabled() ? "0.0.0.0" : "127.0.0.1";
    auto bound = http::bind_listener(executor, {address, port});
    if (auto* error = std::get_if<std::string>(&bound)) {
        log_line("[buttplug] bind :" + std::to_string(port) + " failed: " + *error);
        co_return *error;
    }
    http::Listener listener = std::get<http::Listener>(std::move(bound));
    log_line("[buttplug] server listening on " + address + ":" + std::to_string(port));
    TaskHandle accept_task =
        spawn_abortable(executor, buttplug_accept_loop(listener), {[listener]() mutable { listener.close_now(); }});
    with_game_link([&](GameLinkState& state) {
        state.accept_task = std::move(accept_task);
        state.port = port;
        state.listening = true;
    });
    co_return std::nullopt;
}

Task<void> stop_buttplug_server() {
    AsyncLock switching = co_await BUTTPLUG_SWITCH().lock();
    co_await stop_unlocked();
}

void send_to_game_client(std::uint64_t client_id, const nlohmann::json& reply) {
    std::string text = frame_text(nlohmann::json::array({reply}));
    with_game_link([&](GameLinkState& state) {
        if (auto found = state.game_clients.find(client_id); found != state.game_clients.end()) {
            found->second.push(std::move(text));
        }
    });
}

}  // namespace qv
