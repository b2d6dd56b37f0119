/*
 * Test clients for HTTP and WebSocket over the loopback address, each owning a private Asio
 * io_context. Every wait goes through run_bounded, which runs that io_context for at most a
 * timeout and cancels the socket when the operation is late, so a silent server yields an empty
 * reply or nullopt instead of a hang. RawConnection writes arbitrary bytes and parses one
 * response; http_request builds a request by hand on top of it. WsClient upgrades, then sends and
 * reads one text message at a time. Replies keep headers in arrival order and look them up
 * case-insensitively.
 */
#include "support/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace wire = beast::http;
using asio::ip::tcp;

namespace {

// ASCII case-insensitive compare, so "Content-Length" matches "content-length"; a length mismatch
// returns false before any character is compared.
bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Runs one asynchronous operation to completion or until `timeout`; a late operation is cancelled
// and reported as timed out. (Blocking reads with SO_RCVTIMEO would retry for ever inside Asio.)
template <class Start>
boost::system::error_code run_bounded(asio::io_context& io, tcp::socket& socket, std::chrono::milliseconds timeout,
                                      Start start) {
    // The handler writes into these locals by reference; the run after a cancel below lets that
    // handler finish before this frame goes away.
    boost::system::error_code result;
    bool done = false;
    start([&](boost::system::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    // restart is required because an earlier run or run_for left the io_context stopped, and
    // run_for would otherwise return at once.
    io.restart();
    io.run_for(timeout);
    if (!done) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        io.restart();
        // Running after the cancel completes the aborted operation, so its handler fires and
        // nothing stays queued for the next call on this io_context.
        io.run();
        return asio::error::timed_out;
    }
    return result;
}

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

template <class Message>
HttpReply to_reply(const Message& message) {
    HttpReply reply;
    reply.status = static_cast<int>(message.result_int());
    for (const auto& field : message) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return reply;
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> HttpReply::headers_named(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (same_name(n, name)) out.push_back(v);
    }
    return out;
}

struct RawConnection::Impl {
    asio::io_context io;
    tcp::socket socket{io};
    beast::flat_buffer buffer;
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->socket.connect(loopback(port), ec);
}

RawConnection::~RawConnection() = default;

bool RawConnection::write(const std::string& bytes) {
    boost::system::error_code ec;
    asio::write(impl_->socket, asio::buffer(bytes), ec);
    return !ec;
}

HttpReply RawConnection::read_reply(std::chrono::milliseconds timeout) {
    wire::response_parser<wire::string_body> parser;
    // Bodies up to 64 MiB are parsed; a larger one fails the read and yields an empty reply.
    parser.body_limit(64 * 1024 * 1024);
    auto ec = run_bounded(impl_->io, impl_->socket, timeout, [&](auto handler) {
        wire::async_read(impl_->socket, impl_->buffer, parser, std::move(handler));
    });
    // Any failure, a timeout included, gives a default-constructed reply.
    if (ec) return {};
    HttpReply reply = to_reply(parser.get());
    reply.body = parser.get().body();
    return reply;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
    char byte;
    auto ec = run_bounded(impl_->io, impl_->socket, timeout,
                          [&](auto handler) { impl_->socket.async_read_some(asio::buffer(&byte, 1), std::move(handler)); });
    // True only when the peer ends the stream; an arriving byte or a timeout both give false.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::uint16_t free_loopback_port() {
    asio::io_context io;
    // Binding port 0 lets the system pick a free port; the acceptor closes on return, so another
    // socket could take the port before the test uses it.
    tcp::acceptor probe(io, loopback(0));
    return probe.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    return !ec;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers, const std::string& body) {
    // "connection: close" asks the server to end the connection after this one reply.
    std::string raw = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
    bool has_length = false;
    for (const auto& [n, v] : headers) {
        raw += n + ": " + v + "\r\n";
        has_length = has_length || same_name(n, "content-length") || same_name(n, "transfer-encoding");
    }
    // A length is added only when the caller set neither content-length nor transfer-encoding;
    // e.g. an empty POST gets "content-length: 0", an empty GET gets none.
    if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
        raw += "content-length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    RawConnection connection(port);
    if (!connection.write(raw)) return {};
    // E.g. a 300 KiB body is at least kLargeTransferBytes (256 KiB), so the read waits up to
    // kDueLargeTransfer instead of kDue.
    return connection.read_reply(body.size() >= kLargeTransferBytes ? kDueLargeTransfer : kDue);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) return {};
    asio::write(socket, asio::buffer(bytes), ec);
    std::string received;
    char chunk[4096];
    // Reads until any error, end of stream or timeout alike, returning everything received before
    // the peer closed or stayed silent for `timeout`.
    for (;;) {
        std::size_t n = 0;
        ec = run_bounded(io, socket, timeout, [&](auto handler) {
            // The inner handler stores the byte count through n, since run_bounded's handler
            // passes on only the error code.
            socket.async_read_some(asio::buffer(chunk), [&n, handler = std::move(handler)](
                                                            boost::system::error_code e, std::size_t got) mutable {
                n = got;
                handler(e);
            });
        });
        if (ec) break;
        received.append(chunk, n);
    }
    return received;
}

struct WsClient::Impl {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws{io};
    beast::flat_buffer buffer;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

HttpReply WsClient::connect(std::uint16_t port, const std::string& target, const HeaderList& headers) {
    boost::system::error_code ec;
    beast::get_lowest_layer(impl_->ws).connect(loopback(port), ec);
    if (ec) return {};
    // The decorator sets each caller header on the upgrade request, replacing a field of the same
    // name.
    impl_->ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
        for (const auto& [n, v] : headers) req.set(n, v);
    }));
    beast::websocket::response_type response;
    ec = run_bounded(impl_->io, beast::get_lowest_layer(impl_->ws), kDue, [&](auto handler) {
        impl_->ws.async_handshake(response, "127.0.0.1", target, std::move(handler));
    });
    // The reply is built whatever the handshake's outcome, so a refused upgrade still reports the
    // server's status and body.
    HttpReply reply = to_reply(response);
    reply.body = response.body();
    return reply;
}

bool WsClient::send_text(const std::string& text) {
    boost::system::error_code ec;
    // Each message goes out as a text frame.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    return !ec;
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    auto ec = run_bounded(impl_->io, beast::get_lowest_layer(impl_->ws), timeout,
                          [&](auto handler) { impl_->ws.async_read(impl_->buffer, std::move(handler)); });
    if (ec) return std::nullopt;
    std::string message = beast::buffers_to_string(impl_->buffer.data());
    // Emptying the buffer keeps the next read from returning this message again.
    impl_->buffer.consume(impl_->buffer.size());
    return message;
}

void WsClient::close() {
    // The closing handshake waits at most 2 s and its result is discarded.
    run_bounded(impl_->io, beast::get_lowest_layer(impl_->ws), std::chrono::milliseconds(2000), [&](auto handler) {
        impl_->ws.async_close(beast::websocket::close_code::normal, std::move(handler));
    });
}

}  // namespace qv::test
