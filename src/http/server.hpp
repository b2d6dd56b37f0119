#pragma once
// TCP listeners and the HTTP/1.1 server that serves a service on them.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "http/connection_cap.hpp"
#include "http/service.hpp"
#include "http/task.hpp"

namespace qv::http {

struct ListenOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free port (tests)
};

struct ServerLimits {
    std::size_t body_limit = 4 * 1024 * 1024;  // bodies above it are not read
    std::size_t header_limit = 64 * 1024;
    std::chrono::seconds read_timeout{30};   // a request must arrive whole within this
    std::chrono::seconds write_timeout{30};
    std::chrono::seconds idle_timeout{60};   // a kept-alive connection with no new request
};

class Listener {
public:
    struct Impl;
    explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    std::string local_address() const;  // "127.0.0.1:8765"
    std::uint16_t port() const;
    void close();  // stops accepting; a pending serve() returns. Safe from any thread.
    // Closes at once; only where the accept loop runs (an abortable task's closer).
    void close_now();
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// Binds and listens; the error is the operating system's message.
std::variant<Listener, std::string> bind_listener(boost::asio::any_io_executor executor,
                                                  const ListenOptions& options);

// Serves HTTP on the listener until it is closed. Each connection runs as its own task and holds
// its place under `connections` until it ends (an upgraded connection gives it back when it is
// handed over). A failed accept is retried after a short pause and never ends the listener.
Task<void> serve(Listener listener, Service service, ServerLimits limits = {}, ConnectionLimit connections = {});

// Serves HTTP on one stream socket that is already connected (a socketpair end in the fuzz
// targets), taking over the descriptor, until the connection ends.
Task<void> serve_connected_socket(int descriptor, PeerAddress peer, Service service, ServerLimits limits = {});

}  // namespace qv::http
