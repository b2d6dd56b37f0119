/*
 * Serves HTTP/1.1 over TCP. serve runs the accept loop and starts run_connection on each accepted
 * socket's strand, while serve_connected_socket does the same for a descriptor that is already
 * connected. run_connection reads requests one at a time with Beast, turns each into a Request,
 * awaits the Service and writes the Response back. It stops when the peer closes, a timeout or
 * error occurs, keep-alive ends, or a 101 reply hands the stream to a WebSocket session. Timeouts
 * are set on the stream before each read and write and are cleared while the service runs.
 */
#include "http/server.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/beast_detail.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"

namespace qv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A missing Expect field reads as empty and gives false.
bool wants_continue(const detail::WireRequest& request) {
    auto expect = request[wire::field::expect];
    return iequals(std::string_view(expect.data(), expect.size()), "100-continue");
}

Request to_request(detail::WireRequest& in, const PeerAddress& peer, std::optional<std::string> body_error) {
    Request out;
    out.method = std::string(in.method_string());
    out.target = std::string(in.target());
    out.version = in.version();
    for (const auto& field : in) {
        out.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    out.body_error = std::move(body_error);
    // When there is a body error, the partial body is left behind and the Request body stays
    // empty.
    if (!out.body_error) out.body = std::move(in.body());
    out.peer = peer;
    return out;
}

wire::response<wire::string_body> to_wire(Response& in, unsigned version, bool head_request) {
    wire::response<wire::string_body> out{static_cast<wire::status>(in.status), version};
    for (const auto& field : in.headers.fields()) out.insert(field.name, field.value);
    // Replies with status 1xx, 204 or 304 get neither a content-length nor a body. A HEAD reply
    // for a 12-byte body declares content-length 12 and sends no bytes. The body is moved out of
    // `in`.
    bool bodiless_status = in.status < 200 || in.status == 204 || in.status == 304;
    if (!bodiless_status) {
        out.content_length(in.body.size());
        if (!head_request) out.body() = std::move(in.body);
    }
    return out;
}

// end_of_stream (the peer closed between requests) and partial_message (it closed mid-request)
// share the HTTP error category but are not malformed input, so they get no 400. Socket errors and
// timeouts belong to other categories.
bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == wire::make_error_code(wire::error::bad_target).category() &&
           ec != wire::error::end_of_stream && ec != wire::error::partial_message;
}

Task<Response> answer(const Service& service, Request& request) {
    // Any exception from the service becomes a bodiless 500 that also closes the connection.
    try {
        co_return co_await service(request);
    } catch (...) {
        Response failed = empty_response(500);
        failed.close_connection = true;
        co_return failed;
    }
}

// The slot is held for as long as this task's frame lives, however the connection ends.
Task<void> run_connection(beast::tcp_stream stream, PeerAddress peer, std::shared_ptr<const Service> service,
                          ServerLimits limits, [[maybe_unused]] ConnectionSlot slot) {
    // The buffer is kept across requests, so bytes read past one request, such as a pipelined next
    // one, are parsed as the next request.
    beast::flat_buffer buffer;
    bool first_request = true;
    for (;;) {
        // A parser reads only one message, so each request gets a fresh one.
        wire::request_parser<wire::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
        parser.body_limit(limits.body_limit);

        // The first request gets read_timeout; a kept-alive connection waiting for its next
        // request gets idle_timeout.
        stream.expires_after(first_request ? limits.read_timeout : limits.idle_timeout);
        first_request = false;
        auto [header_ec, header_bytes] = co_await wire::async_read_header(stream, buffer, parser, kAsTuple);
        std::optional<std::string> body_error;
        // A declared length over the limit fails the header read itself (the fields are all in
        // by then); a chunked body fails later, while the body is read.
        if (header_ec == wire::error::body_limit) {
            // The request still goes to the service, with body_error set and no body.
            body_error = std::string(kLengthLimitExceeded);
        } else if (header_ec) {
            if (is_parse_error(header_ec)) {
                auto refusal = empty_response(400);
                auto out = to_wire(refusal, 11, false);
                out.keep_alive(false);
                stream.expires_after(limits.write_timeout);
                // The result of this write does not matter, because the loop ends either way.
                co_await wire::async_write(stream, out, kAsTuple);
            }
            break;
        }

        detail::WireRequest& wire_request = parser.get();
        if (!body_error && !parser.is_done()) {
            // This is sent only when the body is still to be read; a client that asked for it may
            // hold the body back until it sees this line.
            if (wants_continue(wire_request)) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.expires_after(limits.write_timeout);
                auto [ec, _] = co_await asio::async_write(stream, asio::buffer(kContinue), kAsTuple);
                if (ec) break;
            }
            stream.expires_after(limits.read_timeout);
            auto [body_ec, body_bytes] = co_await wire::async_read(stream, buffer, parser, kAsTuple);
            if (body_ec == wire::error::body_limit) {
                body_error = std::string(kLengthLimitExceeded);
            } else if (body_ec) {
                body_error = body_ec.message();
            }
        }
        // There is no deadline while the service runs, so the stream's timer does not cut off a
        // slow handler.
        stream.expires_never();

        Request request = to_request(wire_request, peer, body_error);
        // After a body error, the rest of the body may still be in the stream ahead of any next
        // request, so the connection closes.
        bool keep_alive = wire_request.keep_alive() && !body_error;
        Response response = co_await answer(*service, request);

        // The stream moves into the upgrade, and the coroutine returns without the final shutdown.
        // If the handshake yields no socket, the connection just ends.
        if (response.status == 101 && response.on_upgrade) {
            auto socket = co_await detail::accept_upgrade(std::move(stream), wire_request, response.headers);
            if (socket) response.on_upgrade(std::move(*socket));
            co_return;
        }

        keep_alive = keep_alive && !response.close_connection;
        // The reply uses the request's HTTP version.
        auto out = to_wire(response, wire_request.version(), wire_request.method() == wire::verb::head);
        out.keep_alive(keep_alive);
        stream.expires_after(limits.write_timeout);
        auto [write_ec, written] = co_await wire::async_write(stream, out, kAsTuple);
        if (write_ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    // Half-closes the sending side so the peer sees the end after the last reply; the socket
    // itself closes when the stream is destroyed.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Takes ownership of the descriptor and closes it if it cannot be assigned. The slot is
// default-constructed rather than taken from a connection limit.
Task<void> serve_connected_socket(int descriptor, PeerAddress peer, Service service, ServerLimits limits) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    // The protocol only names the socket's family to Asio; reads and writes do not look at it.
    socket.assign(tcp::v4(), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        co_return;
    }
    auto shared = std::make_shared<const Service>(std::move(service));
    co_await run_connection(beast::tcp_stream(std::move(socket)), std::move(peer), shared, limits, ConnectionSlot{});
}

Task<void> serve(Listener listener, Service service, ServerLimits limits, ConnectionLimit connections) {
    auto shared = std::make_shared<const Service>(std::move(service));
    // Named, not a temporary inside the co_await expression: g++ 12 destroys such temporaries twice.
    ConnectionHandler on_connection = [shared, limits](tcp::socket socket, PeerAddress peer, ConnectionSlot slot) {
        // The socket's executor is the strand that accept_loop gave it, so each connection runs on
        // its own strand. Failures are not reported, because no on_failure is passed.
        auto executor = socket.get_executor();
        spawn_detached(executor, run_connection(beast::tcp_stream(std::move(socket)), std::move(peer), shared, limits,
                                                std::move(slot)));
    };
    // Left empty, so accept errors are not reported, although the loop still pauses after each
    // one.
    std::function<void(const std::string&)> on_error;
    co_await accept_loop(std::move(listener), std::move(on_connection), std::move(on_error), std::move(connections));
}

}  // namespace qv::http
