#pragma once
// A loopback HTTPS server for tests of the HTTPS client: every connection gets the reply the test
// scripted, written byte for byte, and the server records what arrived. It runs on a thread of its
// own and listens on 127.0.0.1 with a port chosen by the system. It offers HTTP/2 as well as
// HTTP/1.1 in the TLS handshake and takes HTTP/2 when the client does, so that a client which
// does not insist on HTTP/1.1 shows up in the recorded request line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_certificates.hpp"

namespace qv::test {

struct ScriptedReply {
    std::string head{};  // status line and header fields with the closing blank line, sent as written
    std::string body{};  // sent after the head
    std::chrono::milliseconds byte_interval{0};  // above zero: the body goes out one byte at a time
    bool cut_after_body = false;  // end the connection after the body instead of waiting for the client to leave
    bool silent = false;          // read the request and never answer
};

struct ServerRecord {
    int connections = 0;
    std::vector<std::string> request_heads;  // request line and header fields of each request, as received
};

class LoopbackHttpsServer {
public:
    struct State;  // the io_context, listener, script and record; defined with the server's code

    // With no identity the listener speaks plain TCP: it answers the first bytes that arrive,
    // whatever they are, with the scripted reply.
    LoopbackHttpsServer(std::optional<TlsIdentity> identity, ScriptedReply reply);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // Empty when the server runs; else why it could not start.
    const std::string& start_error() const;
    std::string authority() const;  // "127.0.0.1:<port>"
    std::string url(const std::string& path, const std::string& scheme = "https") const;
    ServerRecord record() const;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qv::test
