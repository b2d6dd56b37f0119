// Bytes from a client through the real connection code (request parsing, limits, keep-alive,
// the layers and routes of the bridge or the Lovense emulator) on a socketpair: the connection
// ends once the client has sent everything, and what comes back is a sequence of whole HTTP
// responses whose JSON bodies parse and whose UTF-8 bodies are valid UTF-8.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "bridge/proxy.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "lovense/forwarding.hpp"
#include "lovense/pattern.hpp"
#include "support/fuzz_check.hpp"

namespace {

using qv::fuzz::expect;
namespace http = qv::http;

// Time limit for one exchange; if the server has not closed its end by then, `expect` fails the
// run.
constexpr auto kConnectionBound = std::chrono::seconds(20);

qv::Runtime& runtime() {
    // The runtime is heap-allocated and never deleted, so it is built once, outlives every input,
    // and has no destructor to run at process exit.
    static auto* r = new qv::Runtime(2);
    return *r;
}

// Both services are built on the first call, whichever one is asked for, and every later input
// reuses them.
const http::Service& service(bool bridge) {
    static const auto* bridge_service = new http::Service(qv::build_bridge_service());
    static const auto* emulator_service = new http::Service(qv::build_emulator_service());
    return bridge ? *bridge_service : *emulator_service;
}

// Lowercases ASCII only, so header names and content types compare case-insensitively; every byte
// outside A–Z, non-ASCII included, passes through unchanged.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// Sends `request` and half-closes; returns everything the server wrote until it closed.
std::string exchange(int fd, std::string_view request) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectionBound;
    std::string received;
    std::size_t sent = 0;
    bool shut = false;
    for (;;) {
        // The write side is half-closed only once the whole request is out, so the server sees end
        // of input only after the last byte.
        if (sent == request.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        // Once the write side is shut, only input is watched.
        pollfd ready{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        expect(left.count() > 0, "the server ends the connection after the client's end");
        // A timeout or failed poll loops back to the deadline check, which ends the run when no
        // time is left.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        if (ready.revents & POLLOUT) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<std::size_t>(n);
            // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than
            // SIGPIPE.
            if (n < 0 && errno != EAGAIN) sent = request.size();  // the server stopped reading
        }
        if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[8192];
            // A zero-byte read means the server closed; any error other than EAGAIN also ends the
            // exchange, returning whatever arrived.
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                return received;
            }
        }
    }
}

// Splits the stream into responses. For example, "HTTP/1.1 204 No Content\r\n\r\n" gives status
// 204 from bytes 9–11 and no Content-Length, so the body size is 0 and the loop goes on with the
// next bytes.
void check_responses(std::string_view stream) {
    while (!stream.empty()) {
        const auto head_end = stream.find("\r\n\r\n");
        expect(head_end != std::string_view::npos, "a response has a whole head", stream);
        const std::string_view head = stream.substr(0, head_end);
        stream.remove_prefix(head_end + 4);
        expect(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "), "a status line", head);
        expect(head.size() >= 12, "a status code", head);
        const int status = std::stoi(std::string(head.substr(9, 3)));
        expect(status >= 100 && status <= 599, "a status code in range", head);

        std::optional<std::size_t> length;
        std::string type;
        // The status line is skipped: each pass takes the text between one CRLF and the next, and
        // the last header runs to the end of the head.
        std::size_t at = head.find("\r\n");
        while (at != std::string_view::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            expect(colon != std::string_view::npos, "a header field has a name", line);
            const std::string name = lower(line.substr(0, colon));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            // Only these two fields are kept; if one repeats, the later value overwrites the
            // earlier.
            if (name == "content-length") length = std::stoul(std::string(value));
            if (name == "content-type") type = lower(value);
        }
        // A 1xx response other than 101 has no body, so parsing moves straight on to the next
        // head.
        if (status < 200 && status != 101) continue;  // interim, no body
        if (status == 101) return;                    // the connection switched protocols
        // A missing Content-Length counts as an empty body, so any bytes after the head are parsed
        // as the next response.
        const std::size_t body_size = length.value_or(0);
        expect(body_size <= stream.size(), "a response's body arrives whole");
        const std::string_view body = stream.substr(0, body_size);
        stream.remove_prefix(body_size);
        if (type.starts_with("application/json")) {
            expect(qv::fuzz::reparse(body).has_value(), "a JSON body parses", body);
        }
        // JSON bodies are checked for UTF-8 even without a charset parameter.
        if (type.starts_with("application/json") || type.find("charset=utf-8") != std::string::npos) {
            expect(qv::fuzz::valid_utf8(body), "a UTF-8 body is valid UTF-8", body);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Empty input has no selector byte, so it is skipped.
    if (size == 0) return 0;
    // The first byte picks the listener: the bridge (its pairing token is empty, so nothing
    // behind the guard answers) or the unauthenticated Lovense emulator.
    const bool bridge = (data[0] & 1) != 0;
    const std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Global config, pattern and Lovense queue state are reset so that one input cannot change how
    // the next one is handled.
    qv::reset_config_for_tests();
    qv::reset_pattern_state_for_tests();
    qv::reset_lovense_queue_for_tests();

    int ends[2];
    expect(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "a socketpair");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // Each input gets its own strand on the shared runtime's executor.
    auto strand = boost::asio::make_strand(runtime().executor());
    // Any failure the connection task reports fails the run.
    qv::spawn_detached(strand, http::serve_connected_socket(ends[1], {"127.0.0.1", 50000, false}, service(bridge)),
                       [](std::string_view what) { qv::fuzz::fail("the connection task failed", what); });
    const std::string received = exchange(ends[0], request);
    ::close(ends[0]);
    // The check runs only after the server has closed, so the stream holds every byte it wrote.
    check_responses(received);
    return 0;
}
