#pragma once
// Blocking HTTP and WebSocket clients for tests. They talk to servers on loopback only.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "support/due.hpp"

namespace qv::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 0;  // 0 when no reply arrived
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;  // first, case-insensitive
    std::vector<std::string> headers_named(const std::string& name) const;
};

// A loopback port that nothing listened on a moment ago (bound to port 0, read back, closed).
std::uint16_t free_loopback_port();

// True when something accepts a TCP connection on 127.0.0.1:port.
bool accepts_connections(std::uint16_t port);

// One request on a fresh connection to 127.0.0.1:port; a large body gets kDueLargeTransfer.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers = {}, const std::string& body = {});

// Writes raw bytes and returns every byte received until the peer closes or `timeout` passes
// without data.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Connects to 127.0.0.1:port and keeps the connection for several exchanges.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port);
    ~RawConnection();
    bool write(const std::string& bytes);
    // Reads one HTTP response (status, headers, body by content-length); status 0 on failure.
    HttpReply read_reply(std::chrono::milliseconds timeout = kDue);
    // True when the server closed the connection (read returns end of stream) within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WsClient {
public:
    WsClient();
    ~WsClient();
    // Performs the opening handshake on `target`; returns the handshake reply (101 on success).
    HttpReply connect(std::uint16_t port, const std::string& target, const HeaderList& headers = {});
    bool send_text(const std::string& text);
    // The next text or binary message, or nothing on close, error or time-out.
    std::optional<std::string> read(std::chrono::milliseconds timeout = kDue);
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
