#pragma once
// Serves a service on an ephemeral loopback port for the length of a test.

#include <chrono>
#include <cstdint>
#include <thread>
#include <variant>

#include "http/runtime.hpp"
#include "http/server.hpp"

namespace qv::test {

class TestServer {
public:
    explicit TestServer(http::Service service, http::ServerLimits limits = {}, unsigned threads = 2)
        : runtime_(threads) {
        auto bound = http::bind_listener(runtime_.executor(), http::ListenOptions{"127.0.0.1", 0});
        // When binding fails, the variant holds no Listener, so std::get throws
        // std::bad_variant_access and the server is never constructed.
        listener_ = std::get<http::Listener>(std::move(bound));
        // Read back after binding, since port 0 only asks for an ephemeral one.
        port_ = listener_->port();
        spawn_detached(runtime_.executor(), http::serve(*listener_, std::move(service), limits));
    }
    ~TestServer() {
        listener_->close();
        runtime_.stop();
        runtime_.join();
    }

    std::uint16_t port() const { return port_; }
    Runtime& runtime() { return runtime_; }

private:
    Runtime runtime_;
    std::optional<http::Listener> listener_;
    std::uint16_t port_ = 0;
};

}  // namespace qv::test
