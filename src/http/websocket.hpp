#pragma once
// A server-side WebSocket connection. The HTTP library stays behind this type: sessions read and
// write whole messages, and every message goes out as a single frame.
//
// One read and one write may be pending at once; both must be started from coroutines running on
// `executor()` (the connection's strand).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "http/message.hpp"
#include "http/task.hpp"

namespace qv::http {

// Largest message a peer may send. A larger one fails the read and closes the connection with
// close code 1009 (message too big).
inline constexpr std::size_t WS_MAX_MESSAGE_BYTES = 1024 * 1024;

struct WsMessage {
    enum class Kind { text, binary, closed, failed };
    Kind kind = Kind::closed;
    std::string data;  // payload, or the error text for `failed`
};

class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    boost::asio::any_io_executor executor() const;

    Task<WsMessage> read();
    // Each returns false when the connection can no longer be written.
    Task<bool> write_text(std::string text);
    Task<bool> write_binary(std::string bytes);
    Task<void> close();  // normal closure
    // Ends the connection at once, without a close handshake. Safe from any thread.
    void abort();

private:
    std::shared_ptr<Impl> impl_;
};

// Checks a request against the WebSocket opening handshake. Returns the rejection reply (405, 400 or
// 426 with a plain-text reason) or nothing when the request may be upgraded.
std::optional<Response> websocket_handshake_rejection(const Request& request);

// Performs the server side of the opening handshake on a bare TCP connection (servers that speak
// only WebSocket on their port). The handshake must finish within 30 s. The error is the reason.
Task<std::variant<WebSocket, std::string>> accept_websocket_connection(boost::asio::ip::tcp::socket socket);

// The 101 reply that makes the server switch the connection and hand it to `session`.
Response accept_websocket(WebSocketSession session);

}  // namespace qv::http
