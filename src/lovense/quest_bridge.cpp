#include "lovense/quest_bridge.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "core/logger.hpp"
#include "core/peer_watch.hpp"
#include "http/outgoing_queue.hpp"
#include "http/runtime.hpp"
#include "json/utf8.hpp"
#include "lovense/active_ws.hpp"

namespace qv {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::atomic<std::uint32_t> quest_port_override{0};  // 0: none

std::uint16_t quest_port() {
    std::uint32_t port = quest_port_override.load();
    return port == 0 ? QUEST_TCP_PORT : static_cast<std::uint16_t>(port);
}

// ---- frames ----

std::array<unsigned char, 4> frame_header(std::uint32_t length) {
    return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

std::uint32_t frame_length(const std::array<unsigned char, 4>& header) {
    return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
           static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

// ---- connecting ----

using ConnectResult = std::variant<tcp::socket, std::string>;

std::optional<asio::ip::address> literal_address(const std::string& host) {
    boost::system::error_code error;
    asio::ip::address address = asio::ip::make_address(host, error);
    if (!error) return address;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        asio::ip::address_v6 v6 = asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
        if (!error) return asio::ip::address(v6);
    }
    return std::nullopt;
}

// A literal address is used as it is; a name is resolved and each address tried in turn, the last
// failure being the one reported.
Task<ConnectResult> connect_to_quest(asio::any_io_executor executor, std::string host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    if (auto literal = literal_address(host)) {
        endpoints.emplace_back(*literal, port);
    } else if (host.empty()) {
        // The resolver would take an empty name for the local host.
        co_return asio::error::make_error_code(asio::error::host_not_found).message();
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_error, results] = co_await resolver.async_resolve(host, std::to_string(port), kTupleAwaitable);
        if (resolve_error) co_return resolve_error.message();
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return std::string("could not resolve to any address");
    tcp::socket socket(executor);
    auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTupleAwaitable);
    (void)endpoint;
    if (connect_error) co_return connect_error.message();
    co_return ConnectResult(std::move(socket));
}

// ---- one session ----

// Everything a session's tasks share. They all run on the web app socket's strand, so this state
// needs no lock; the timers serve as wake-up signals (cancel wakes the one waiter).
struct QuestSession {
    QuestSession(http::WebSocket socket, tcp::socket tcp, std::shared_ptr<PeerWatch> peer_watch, OutgoingQueue queue)
        : web_app(std::move(socket)),
          headset(std::move(tcp)),
          watch(std::move(peer_watch)),
          levels_in(std::move(queue.receiver)),
          levels_gate(queue.abort),
          sender(std::make_shared<QueueSender>(std::move(queue.sender))),
          writer_wake(web_app.executor()),
          reader_wake(web_app.executor()),
          levels_wake(web_app.executor()) {}

    http::WebSocket web_app;
    tcp::socket headset;
    std::shared_ptr<PeerWatch> watch;  // every write to the web app goes through it
    QueueReceiver levels_in;
    QueueAbort levels_gate;
    std::shared_ptr<const QueueSender> sender;  // the session's own; a copy goes into ACTIVE_WS
    std::uint64_t registration = 0;

    std::optional<std::string> level;  // taken from the queue, not yet handed to the writer
    std::optional<std::string> frame;  // a headset frame handed to the writer
    bool frame_pending = false;        // until that frame has been written
    bool levels_done = false;          // the queue has ended
    bool writer_done = false;          // nothing more reaches the web app
    asio::steady_timer writer_wake;
    asio::steady_timer reader_wake;
    asio::steady_timer levels_wake;
    asio::cancellation_signal stop_headset_reads;
};

Task<void> wait_for_wake(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(kTupleAwaitable);
}

// Once nothing more can reach the web app, levels must go to the poll queue instead of being
// accepted here and lost. `drain` keeps what is already queued for the writer.
void stop_taking_levels(QuestSession& session, bool drain) {
    if (drain) {
        session.levels_gate.finish();
    } else {
        session.levels_gate.abort();
    }
    clear_active_ws(session.registration);
}

// Headset frames, one at a time: the next is read only after the writer has sent this one, so a
// slow web app holds the headset back instead of piling frames up in memory.
Task<void> carry_headset_frames(std::shared_ptr<QuestSession> session) {
    auto read_token = asio::bind_cancellation_slot(session->stop_headset_reads.slot(), kTupleAwaitable);
    for (;;) {
        if (session->writer_done) break;
        std::array<unsigned char, 4> header{};
        auto [header_error, header_bytes] = co_await asio::async_read(session->headset, asio::buffer(header), read_token);
        (void)header_bytes;
        if (header_error) break;
        const std::uint32_t length = frame_length(header);
        if (length == 0 || length > QUEST_MAX_FRAME_LEN) break;
        std::string payload(length, '\0');
        auto [payload_error, payload_bytes] = co_await asio::async_read(session->headset, asio::buffer(payload), read_token);
        (void)payload_bytes;
        if (payload_error) break;  // also a frame cut off by the end of the stream
        if (session->writer_done) break;
        session->frame = quest_frame_text(std::move(payload));
        session->frame_pending = true;
        session->writer_wake.cancel();
        while (session->frame_pending && !session->writer_done) co_await wait_for_wake(session->reader_wake);
        if (session->frame_pending) break;
    }
    // The writer still sends what is queued, then the close message.
    stop_taking_levels(*session, true);
    session->writer_wake.cancel();
}

// Moves the levels from the cross-thread queue to the writer's side, one at a time: the next is
// taken once the writer has the last, so the queue's bound covers every level still waiting.
Task<void> take_levels(std::shared_ptr<QuestSession> session) {
    for (;;) {
        std::optional<std::string> item = co_await session->levels_in.next();
        if (!item) break;
        session->level = std::move(item);
        session->writer_wake.cancel();
        while (session->level && !session->writer_done) co_await wait_for_wake(session->levels_wake);
        if (session->writer_done) break;
    }
    session->levels_done = true;
    session->writer_wake.cancel();
}

// The web app socket's only writer: headset frames and levels, each whole and in its own order.
Task<void> write_to_web_app(std::shared_ptr<QuestSession> session) {
    for (;;) {
        std::string text;
        bool is_frame = false;
        if (session->frame) {
            text = std::move(*session->frame);
            session->frame.reset();
            is_frame = true;
        } else if (session->level) {
            text = std::move(*session->level);
            session->level.reset();
            session->levels_wake.cancel();
        } else if (session->levels_done) {
            break;
        } else {
            co_await wait_for_wake(session->writer_wake);
            continue;
        }
        const bool written = co_await session->watch->write_text(std::move(text));
        if (is_frame) {
            session->frame_pending = false;
            session->reader_wake.cancel();
        }
        if (!written) {
            stop_taking_levels(*session, false);
            session->stop_headset_reads.emit(asio::cancellation_type::terminal);
            break;
        }
    }
    session->writer_done = true;
    session->reader_wake.cancel();
    session->levels_wake.cancel();
    co_await session->web_app.close();
}

Task<void> pump_quest_to_browser(std::shared_ptr<QuestSession> session) {
    co_await (carry_headset_frames(session) && take_levels(session) && write_to_web_app(session));
}

Task<void> pump_browser_to_quest(std::shared_ptr<QuestSession> session) {
    bool web_app_gone = false;
    for (;;) {
        http::WsMessage message = co_await session->web_app.read();
        if (message.kind == http::WsMessage::Kind::closed || message.kind == http::WsMessage::Kind::failed) {
            web_app_gone = true;
            break;
        }
        if (message.data.size() > std::numeric_limits<std::uint32_t>::max()) break;
        const auto header = frame_header(static_cast<std::uint32_t>(message.data.size()));
        const std::array<asio::const_buffer, 2> frame{asio::buffer(header), asio::buffer(message.data)};
        auto [write_error, written] = co_await asio::async_write(session->headset, frame, kTupleAwaitable);
        if (write_error || written != header.size() + message.data.size()) break;
    }
    // A closed or failed socket cannot carry anything to the web app either.
    if (web_app_gone) stop_taking_levels(*session, false);
    boost::system::error_code ignored;
    session->headset.shutdown(tcp::socket::shutdown_send, ignored);
}

// Clears this session's registration however the session ends; a newer one is left alone.
struct RegistrationRelease {
    std::uint64_t registration;
    ~RegistrationRelease() { clear_active_ws(registration); }
};

Task<void> quest_session(http::WebSocket web_app, std::optional<std::string> target) {
    if (!target) {
        log_line("[ws] WS open without ?ip=, closing");
        web_app.abort();
        co_return;
    }
    const std::uint16_t port = quest_port();
    const std::string address = bounded_outside_text(*target) + ":" + std::to_string(port);  // for log lines
    log_line("[ws] connecting to Quest at " + address);
    ConnectResult connected = co_await connect_to_quest(web_app.executor(), *target, port);
    if (auto* error = std::get_if<std::string>(&connected)) {
        log_line("[ws] could not reach Quest at " + address + ": " + bounded_outside_text(*error));
        web_app.abort();
        co_return;
    }
    log_line("[ws] Quest TCP connected");

    auto watch = PeerWatch::make(web_app);
    watch->set_name("[ws] Quest session for " + address);
    auto session = std::make_shared<QuestSession>(web_app, std::move(std::get<tcp::socket>(connected)), watch,
                                                  make_outgoing_queue(web_app.executor(), watch->queue_bound()));
    session->registration = register_active_ws(session->sender);
    RegistrationRelease release{session->registration};
    log_line("[ws] session registered as ACTIVE_WS, Lovense commands will be forwarded live");

    co_await (pump_quest_to_browser(session) && pump_browser_to_quest(session));

    clear_active_ws(session->registration);
    log_line("[ws] WS session closed, ACTIVE_WS cleared");
    session->sender.reset();
    boost::system::error_code ignored;
    session->headset.close(ignored);
    session->web_app.abort();
}

}  // namespace

std::string quest_frame_text(std::string payload) {
    if (utf8::is_valid(payload)) return payload;
    return utf8::lossy(payload);
}

void handle_quest_socket(http::WebSocket socket, std::optional<std::string> target) {
    auto executor = socket.executor();
    spawn_detached(executor, quest_session(std::move(socket), std::move(target)), [](std::string_view what) {
        log_line("[ws] Quest session failed: " + bounded_outside_text(what));
    });
}

void set_quest_port_for_tests(std::optional<std::uint16_t> port) { quest_port_override.store(port.value_or(0)); }

}  // namespace qv
