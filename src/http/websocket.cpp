/*
 * Wraps a Beast WebSocket stream in a shared Impl that each coroutine copies, so the stream and
 * its buffer outlive a WebSocket dropped mid-operation. Connections come either from an already
 * parsed HTTP upgrade request or from a bare socket whose handshake is read here; both get the
 * same timeouts and message limit. Reads fold close and error into the message kind, and writes
 * report only success.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "http/beast_detail.hpp"
#include "http/websocket.hpp"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct WebSocket::Impl {
    explicit Impl(beast::tcp_stream stream) : ws(std::move(stream)) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
};

namespace {

// Beast names itself in the handshake reply unless the field already holds a value.
constexpr std::string_view kServerField = "quorvalink-helper";

// Only the handshake is timed; after it, a connection may stay silent indefinitely and Beast sends
// no pings. With auto-fragmentation off, each write leaves as a single frame.
void configure(websocket::stream<beast::tcp_stream>& ws) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.auto_fragment(false);
    // Counts every frame of a message, so an unfinished fragmented message is bounded too.
    ws.read_message_max(WS_MAX_MESSAGE_BYTES);
}

bool is_handshake_field(std::string_view name) {
    return iequals(name, "connection") || iequals(name, "upgrade") ||
           iequals(name, "sec-websocket-accept") || iequals(name, "content-length");
}

}  // namespace

asio::any_io_executor WebSocket::executor() const { return impl_->ws.get_executor(); }

Task<WsMessage> WebSocket::read() {
    auto impl = impl_;
    // Errors come back as values through as_tuple, so no exception leaves the coroutine. A clean
    // close by the peer reads as closed; any other error reads as failed, carrying its text.
    auto [ec, bytes] = co_await impl->ws.async_read(impl->buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) co_return WsMessage{WsMessage::Kind::closed, {}};
    if (ec) co_return WsMessage{WsMessage::Kind::failed, ec.message()};
    WsMessage message{impl->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary,
                      beast::buffers_to_string(impl->buffer.data())};
    // Consuming what was just read empties the buffer for the next message.
    impl->buffer.consume(bytes);
    co_return message;
}

namespace {
Task<bool> write_frame(std::shared_ptr<WebSocket::Impl> impl, std::string payload, bool text) {
    impl->ws.text(text);
    auto [ec, _] = co_await impl->ws.async_write(asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}
}  // namespace

Task<bool> WebSocket::write_text(std::string text) { return write_frame(impl_, std::move(text), true); }

Task<bool> WebSocket::write_binary(std::string bytes) { return write_frame(impl_, std::move(bytes), false); }

Task<void> WebSocket::close() {
    auto impl = impl_;
    // A stream that is already closed skips the close handshake. The close result is dropped,
    // since nothing is left to do on failure.
    if (!impl->ws.is_open()) co_return;
    auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

void WebSocket::abort() {
    // Closing the socket on the stream's own executor lets abort be called from any thread;
    // pending reads and writes then end with an error.
    asio::post(impl_->ws.get_executor(), [impl = impl_] {
        beast::get_lowest_layer(impl->ws).close();
    });
}

namespace detail {

Task<std::optional<WebSocket>> accept_upgrade(beast::tcp_stream stream, const WireRequest& request,
                                              const Headers& extra_headers) {
    // Clears the HTTP read deadline still on the stream, so the WebSocket timeouts from configure
    // take over.
    stream.expires_never();
    auto impl = std::make_shared<WebSocket::Impl>(std::move(stream));
    configure(impl->ws);
    // The default Server value is set first, and a Server entry in extra_headers replaces it.
    // Fields the handshake writes itself are dropped so they cannot clash with it.
    impl->ws.set_option(websocket::stream_base::decorator([extra_headers](websocket::response_type& res) {
        res.set(beast::http::field::server, kServerField);
        for (const auto& field : extra_headers.fields()) {
            if (iequals(field.name, "server")) {
                res.set(beast::http::field::server, field.value);
            } else if (!is_handshake_field(field.name)) {
                res.insert(field.name, field.value);
            }
        }
    }));
    auto [ec] = co_await impl->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return WebSocket(std::move(impl));
}

}  // namespace detail

Task<std::variant<WebSocket, std::string>> accept_websocket_connection(asio::ip::tcp::socket socket) {
    auto impl = std::make_shared<WebSocket::Impl>(beast::tcp_stream(std::move(socket)));
    configure(impl->ws);
    impl->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, kServerField); }));
    auto [ec] = co_await impl->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    co_return WebSocket(std::move(impl));
}
}  // namespace qv::http
