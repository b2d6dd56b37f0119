/*
 * Runs the HTTP server end to end over loopback sockets. A router-based test service reports what
 * the server parsed in x- headers, and raw connections send hand-written bytes to check
 * keep-alive, pipelining, peer addresses, chunked and expect-continue bodies, HTTP/1.0, which
 * replies end a connection, HEAD and 204 framing, and concurrency. Time-limit tests use one-second
 * limits and check that stalled connections close after the limit and not before, while slow
 * handlers and busy connections are left alone. Listener tests cover bind errors reported as text,
 * close ending serve, and paced accept failures when the process runs out of descriptors.
 */
#include "http/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared between the /wait and /open handlers. It is atomic because those handlers may run on
// different worker threads.
struct Gate {
    std::atomic<bool> open{false};
};

// Polls every 5 ms at most 400 times, about 2 s, and then answers either way, so a test never
// hangs when the gate stays shut. Awaiting the timer releases the thread between checks.
Task<Response> wait_for_gate(std::shared_ptr<Gate> gate) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 400 && !gate->open; ++i) {
        timer.expires_after(5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return text_response(200, gate->open ? "opened" : "gave up");
}

// Waits on a timer instead of sleeping, so the worker thread stays free for other connections
// while the reply is held back.
Task<Response> sleep_then_answer(std::chrono::milliseconds pause) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return text_response(200, "slept");
}

// Echoes what the pipeline was handed, plus a few routes with special replies.
Service test_service(std::shared_ptr<Gate> gate = std::make_shared<Gate>()) {
    Router router;
    // any lets every method reach /echo. The version is reported as a number, for example "10" for
    // HTTP/1.0. x-body-error appears only when the server could not read the body.
    router.any("/echo", sync_service([](Request& request) {
        Response response = text_response(200, request.body);
        response.headers.add("x-method", request.method);
        response.headers.add("x-target", request.target);
        response.headers.add("x-version", std::to_string(request.version));
        response.headers.add("x-peer", request.peer.to_string());
        if (auto expect = request.headers.get("expect")) response.headers.add("x-expect", std::string(*expect));
        if (request.body_error) response.headers.add("x-body-error", *request.body_error);
        return response;
    }));
    router.get("/text", sync_service([](Request&) { return text_response(200, "hello"); }));
    // The body is 1 << 20 = 1048576 bytes, so the reply is far larger than one small socket write.
    router.get("/big", sync_service([](Request&) { return text_response(200, std::string(1 << 20, 'b')); }));
    router.get("/empty", sync_service([](Request&) { return empty_response(204); }));
    router.get("/close", sync_service([](Request&) {
        Response response = text_response(200, "bye");
        // close_connection asks the server to end the connection after this reply; the
        // handler_asks row relies on it.
        response.close_connection = true;
        return response;
    }));
    // The close table expects this throw to turn into a 500 reply, followed by the end of the
    // connection.
    router.get("/throw", sync_service([](Request&) -> Response { throw std::runtime_error("handler failed"); }));
    // The task is returned directly instead of going through sync_service, so the handler suspends
    // instead of holding a thread while it waits.
    router.get("/wait", [gate](Request&) { return wait_for_gate(gate); });
    router.get("/open", sync_service([gate](Request&) {
        gate->open = true;
        return text_response(200, "open");
    }));
    // 1300 ms is longer than the 1 s read limit of short_limits, so the slow-handler test shows
    // that handler time does not count against reading.
    router.get("/sleep", [](Request&) { return sleep_then_answer(1300ms); });
    return std::move(router).into_service();
}

// The stall tests expect a close after more than 800 ms, just under these one-second limits.
ServerLimits short_limits() {
    ServerLimits limits;
    limits.read_timeout = std::chrono::seconds(1);
    limits.write_timeout = std::chrono::seconds(1);
    limits.idle_timeout = std::chrono::seconds(1);
    return limits;
}

// extra must consist of whole header lines, each ending in \r\n; the final \r\n ends the header
// block.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + extra + "\r\n";
}

// ---- Connections ----------------------------------------------------------------------------

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    std::optional<std::string> first_peer;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection.write(get("/echo?n=" + std::to_string(i))));
        auto reply = connection.read_reply();
        ASSERT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.header("x-target"), "/echo?n=" + std::to_string(i));
        // The peer includes the client's ephemeral port, so an unchanged peer across the three
        // replies shows the same TCP connection was reused.
        if (!first_peer) first_peer = reply.header("x-peer");
        EXPECT_EQ(reply.header("x-peer"), first_peer) << "a new connection was used";
    }
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    // All three requests go out in one write. The 4-byte body of the middle one must be consumed
    // exactly, or the third request would not parse, and replies must come back in the order sent.
    ASSERT_TRUE(connection.write(get("/echo?n=1") +
                                 "POST /echo?n=2 HTTP/1.1\r\nhost: x\r\ncontent-length: 4\r\n\r\nbody" +
                                 get("/echo?n=3")));
    for (const char* target : {"/echo?n=1", "/echo?n=2", "/echo?n=3"}) {
        auto reply = connection.read_reply();
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("x-target"), target);
    }
}

TEST(HttpServerTest, PeerAddressIsTheClientsSocketAddress) {
    test::TestServer server(test_service());
    auto reply = test::http_request(server.port(), "GET", "/echo");
    std::smatch match;
    std::string peer = reply.header("x-peer").value_or("");
    // The captured client port must be positive and must differ from the server's own port.
    ASSERT_TRUE(std::regex_match(peer, match, std::regex(R"(127\.0\.0\.1:([0-9]+))"))) << peer;
    int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);
    EXPECT_NE(port, server.port());
}

TEST(HttpServerTest, PeerAddressOverIpv6) {
    Runtime runtime(1);
    auto bound = bind_listener(runtime.executor(), ListenOptions{"::1", 0});
    // bind_listener returns either a Listener or an error string; hosts without IPv6 loopback skip
    // the test.
    if (auto* error = std::get_if<std::string>(&bound)) GTEST_SKIP() << "no IPv6 loopback: " << *error;
    Listener listener = std::get<Listener>(bound);
    EXPECT_EQ(listener.local_address(), "[::1]:" + std::to_string(listener.port()));
    spawn_detached(runtime.executor(), serve(listener, test_service()));

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("::1"), listener.port()});
    // connection: close lets the read below run until the server closes; ec absorbs the
    // end-of-file error that ends it.
    std::string request = get("/echo", "connection: close\r\n");
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string received;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(received), ec);
    EXPECT_TRUE(std::regex_search(received, std::regex(R"(x-peer: \[::1\]:[0-9]+\r\n)"))) << received;
    // Closing the listener ends the detached serve task.
    listener.close();
}

TEST(HttpServerTest, PeerOfAnIpv4MappedAddressIsPlainIpv4) {
    namespace ip = boost::asio::ip;
    // An IPv4-mapped address is reported as plain IPv4 without brackets, while a true IPv6 peer
    // stays bracketed.
    auto mapped = peer_of({ip::make_address("::ffff:127.0.0.5"), 4000});
    EXPECT_EQ(mapped.to_string(), "127.0.0.5:4000");
    EXPECT_FALSE(mapped.is_v6);
    auto v6 = peer_of({ip::make_address("::1"), 4000});
    EXPECT_EQ(v6.to_string(), "[::1]:4000");
    EXPECT_TRUE(v6.is_v6);
}

TEST(HttpServerTest, ChunkedRequestBodyIsReassembled) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    // Chunk sizes are hex: 5 bytes "hello", then 6 bytes " world" with an extension that must be
    // skipped, then the 0 chunk and an empty trailer, giving 11 bytes.
    ASSERT_TRUE(connection.write(
        "POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "hello world");
    EXPECT_EQ(reply.header("x-body-error"), std::nullopt);
    // The connection stays usable after a chunked body.
    ASSERT_TRUE(connection.write(get("/text")));
    EXPECT_EQ(connection.read_reply().body, "hello");
}

TEST(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    ASSERT_TRUE(connection.write(
        "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 7\r\nexpect: 100-continue\r\n\r\n"));
    // No body has been sent: only an interim reply can arrive now.
    auto interim = connection.read_reply();
    // ASSERT stops the test if a final reply arrived instead of the interim 100, since the body
    // has not been sent yet.
    ASSERT_EQ(interim.status, 100);
    ASSERT_TRUE(connection.write("payload"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "payload");
    EXPECT_EQ(reply.header("x-expect"), "100-continue");
}

TEST(HttpServerTest, ExpectContinueWithoutABodyGetsTheFinalReplyOnly) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    // content-length 0 leaves no body to wait for, so the first reply read must be the final 200.
    ASSERT_TRUE(connection.write(
        "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\nexpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(connection.read_reply().status, 200);
}

TEST(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
    test::TestServer server(test_service());
    {
        test::RawConnection closing(server.port());
        // Without a Connection header, an HTTP/1.0 request ends its connection after the reply.
        ASSERT_TRUE(closing.write("GET /echo HTTP/1.0\r\n\r\n"));
        const test::HttpReply reply = closing.read_reply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("x-version"), "10");
        // Well under the server's own 30 s limits, which would end it too.
        EXPECT_TRUE(closing.closed_by_peer(15s)) << "the connection was not closed";
    }

    test::RawConnection connection(server.port());
    for (int i = 0; i < 2; ++i) {
        // An explicit keep-alive holds the HTTP/1.0 connection open, so both requests are served
        // on it.
        ASSERT_TRUE(connection.write("GET /text HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"));
        EXPECT_EQ(connection.read_reply().body, "hello") << i;
    }
}

struct CloseRow {
    const char* name;
    std::string request;
    int status;
};

void PrintTo(const CloseRow& row, std::ostream* os) { *os << row.name; }

class HttpServerCloseTest : public ::testing::TestWithParam<CloseRow> {};

// Each of these ends the connection after its reply; the server goes on serving others.
TEST_P(HttpServerCloseTest, ConnectionEndsAfterTheReply) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    ASSERT_TRUE(connection.write(GetParam().request));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_TRUE(connection.closed_by_peer(15s));  // well under the server's own limits
    // A fresh connection is still served, so the failed one did not stop the server.
    EXPECT_EQ(test::http_request(server.port(), "GET", "/text").body, "hello");
}

// bad_chunk still gets 200 because the handler runs with a body error, yet the connection ends all
// the same; garbage and a non-numeric content-length get 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServerCloseTest,
    ::testing::Values(CloseRow{"client_asks", get("/text", "connection: close\r\n"), 200},
                      CloseRow{"handler_asks", get("/close"), 200},
                      CloseRow{"handler_throws", get("/throw"), 500},
                      CloseRow{"garbage", "NOT AN HTTP REQUEST\r\n\r\n", 400},
                      CloseRow{"bad_content_length", "POST /echo HTTP/1.1\r\ncontent-length: x\r\n\r\n", 400},
                      CloseRow{"bad_chunk", "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", 200}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServerTest, BrokenChunkedBodyReachesTheHandlerAsABodyError) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    // "zz" is not a hex chunk size.
    ASSERT_TRUE(connection.write("POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n"));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_TRUE(reply.header("x-body-error").has_value());
}

TEST(HttpServerTest, HeadGetsTheLengthButNoBody) {
    test::TestServer server(test_service());
    // The reply is read until the server closes. It must declare the 5 bytes of "hello" and end
    // right after the blank line that closes the header block.
    std::string received = test::raw_exchange(server.port(), "HEAD /text HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_NE(received.find("\r\nContent-Length: 5\r\n"), std::string::npos) << received;
    EXPECT_TRUE(received.ends_with("\r\n\r\n")) << received;
}

TEST(HttpServerTest, NoContentReplyHasNoLengthAndKeepsTheConnection) {
    test::TestServer server(test_service());
    test::RawConnection connection(server.port());
    ASSERT_TRUE(connection.write(get("/empty")));
    auto reply = connection.read_reply();
    EXPECT_EQ(reply.status, 204);
    // A 204 reply carries neither length nor transfer-encoding, yet the next request on the same
    // connection must still work.
    EXPECT_EQ(reply.header("content-length"), std::nullopt);
    EXPECT_EQ(reply.header("transfer-encoding"), std::nullopt);
    ASSERT_TRUE(connection.write(get("/text")));
    EXPECT_EQ(connection.read_reply().body, "hello");
}

TEST(HttpServerTest, LargeReplyArrivesWhole) {
    test::TestServer server(test_service());
    auto reply = test::http_request(server.port(), "GET", "/big");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(1 << 20, 'b'));
}

TEST(HttpServerTest, EachConnectionIsItsOwnTask) {
    // One worker thread: the waiting request must not hold up the one that releases it.
    auto gate = std::make_shared<Gate>();
    // {} keeps the default limits; the 1 gives the server a single worker thread.
    test::TestServer server(test_service(gate), {}, 1);
    test::RawConnection waiting(server.port());
    ASSERT_TRUE(waiting.write(get("/wait")));
    // Gives the server time to start /wait before /open is sent; /wait polls for about 2 s, so the
    // gate opens well within that time.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(test::http_request(server.port(), "GET", "/open").body, "open");
    EXPECT_EQ(waiting.read_reply().body, "opened");
}

TEST(HttpServerTest, ManyClientsAtOnce) {
    test::TestServer server(test_service());
    std::vector<std::future<int>> clients;
    // Eight clients each send 20 POSTs with distinct bodies such as "3/7" and count the exact
    // echoes, so every client must report 20.
    for (int c = 0; c < 8; ++c) {
        clients.push_back(std::async(std::launch::async, [port = server.port(), c] {
            test::RawConnection connection(port);
            int ok = 0;
            for (int i = 0; i < 20; ++i) {
                std::string body = std::to_string(c) + "/" + std::to_string(i);
                connection.write("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
                if (connection.read_reply().body == body) ++ok;
            }
            return ok;
        }));
    }
    for (auto& client : clients) EXPECT_EQ(client.get(), 20);
}

// ---- Time limits ------------------------------------------------------------------------------

struct StallRow {
    const char* name;
    std::string sent;
    // When set, the stall is timed from the reply, so the idle limit is measured rather than the
    // read limit.
    bool reply_first;  // a complete request is answered before the connection idles
};

void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

class HttpServerStallTest : public ::testing::TestWithParam<StallRow> {};

TEST_P(HttpServerStallTest, StalledConnectionIsClosedAfterTheLimit) {
    test::TestServer server(test_service(), short_limits());
    test::RawConnection connection(server.port());
    auto start = Clock::now();
    // An empty sent value connects and sends nothing at all.
    if (!GetParam().sent.empty()) {
        ASSERT_TRUE(connection.write(GetParam().sent));
    }
    if (GetParam().reply_first) {
        EXPECT_EQ(connection.read_reply().status, 200);
        // Restarting the clock after the reply measures only the idle time.
        start = Clock::now();
    }
    EXPECT_TRUE(connection.closed_by_peer(test::kDue));
    // 800 ms is the lower bound under the 1 s limit, leaving room for timer slack.
    EXPECT_GT(Clock::now() - start, 800ms) << "closed before the limit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServerStallTest,
    ::testing::Values(StallRow{"nothing_sent", "", false},
                      StallRow{"partial_request_line", "GET /echo HT", false},
                      StallRow{"partial_headers", "GET /echo HTTP/1.1\r\nhost: x\r\n", false},
                      StallRow{"partial_body", "POST /echo HTTP/1.1\r\ncontent-length: 10\r\n\r\nabc", false},
                      StallRow{"partial_chunked_body",
                               "POST /echo HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n5\r\nab", false},
                      StallRow{"idle_after_a_request", get("/text"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpServerTimeLimitTest, TrickledHeaderIsCutOffAtTheReadLimit) {
    // Bytes keep coming, but the header as a whole must arrive within the limit.
    test::TestServer server(test_service(), short_limits());
    test::RawConnection connection(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(connection.write("GET /echo HTTP/1.1\r\n"));
    bool cut = false;
    // Each round sends one more filler header and then waits up to 100 ms for a close; the loop
    // stops once a write fails or the peer has closed.
    for (int i = 0; !cut && Clock::now() - start < test::kDue; ++i) {
        cut = !connection.write("x-filler-" + std::to_string(i) + ": 1\r\n") || connection.closed_by_peer(100ms);
    }
    EXPECT_TRUE(cut);
    EXPECT_GT(Clock::now() - start, 800ms) << "cut before the limit";
}

TEST(HttpServerTimeLimitTest, SlowHandlerIsNotCutOffByTheReadLimit) {
    test::TestServer server(test_service(), short_limits());
    test::RawConnection connection(server.port());
    ASSERT_TRUE(connection.write(get("/sleep")));
    EXPECT_EQ(connection.read_reply().body, "slept");
}

TEST(HttpServerTimeLimitTest, BusyConnectionIsNotCutOffByTheIdleLimit) {
    test::TestServer server(test_service(), short_limits());
    test::RawConnection connection(server.port());
    // Each 400 ms pause is under the 1 s idle limit, but the four rounds together last about 1.6
    // s, so the idle timer must restart after each reply.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(connection.write(get("/text")));
        EXPECT_EQ(connection.read_reply().body, "hello") << i;
        std::this_thread::sleep_for(400ms);
    }
}

// ---- Listener ---------------------------------------------------------------------------------

TEST(HttpListenerTest, BindReportsFailuresAsText) {
    Runtime runtime(1);
    auto first = bind_listener(runtime.executor(), ListenOptions{"127.0.0.1", 0});
    ASSERT_TRUE(std::holds_alternative<Listener>(first));
    auto& listener = std::get<Listener>(first);
    EXPECT_EQ(listener.local_address(), "127.0.0.1:" + std::to_string(listener.port()));

    // The same port cannot be bound again while the first listener holds it, so the result must be
    // a non-empty error string.
    auto taken = bind_listener(runtime.executor(), ListenOptions{"127.0.0.1", listener.port()});
    ASSERT_TRUE(std::holds_alternative<std::string>(taken));
    EXPECT_FALSE(std::get<std::string>(taken).empty());

    auto bad = bind_listener(runtime.executor(), ListenOptions{"not-an-address", 0});
    ASSERT_TRUE(std::holds_alternative<std::string>(bad));
    EXPECT_FALSE(std::get<std::string>(bad).empty());
}

TEST(HttpListenerTest, CloseEndsServe) {
    Runtime runtime(1);
    auto bound = bind_listener(runtime.executor(), ListenOptions{"127.0.0.1", 0});
    Listener listener = std::get<Listener>(bound);
    std::promise<void> ended;
    // The coroutine takes the listener by value and the promise by reference; ended lives until
    // the test ends, and its value is set once serve returns.
    spawn_detached(runtime.executor(), [](Listener l, std::promise<void>& done) -> Task<void> {
        co_await serve(l, test_service());
        done.set_value();
    }(listener, ended));
    EXPECT_EQ(test::http_request(listener.port(), "GET", "/text").body, "hello");
    listener.close();
    EXPECT_EQ(ended.get_future().wait_for(test::kDue), std::future_status::ready);
    // With nothing accepting on the port any longer, the request is expected to get no HTTP reply,
    // shown as status 0.
    EXPECT_EQ(test::http_request(listener.port(), "GET", "/text").status, 0);
}

int highest_open_descriptor() {
    int highest = 0;
    // Each entry in /proc/self/fd is named after an open descriptor number of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Converts a timeval to seconds, with tv_usec in microseconds; user and system time are
    // summed.
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(HttpListenerTest, FailedAcceptsArePacedAndDoNotEndTheListener) {
    test::TestServer server(test_service());
    ASSERT_EQ(test::http_request(server.port(), "GET", "/text").status, 200);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // Setting the limit 16 above the highest descriptor makes the filler loop below use up the
    // rest quickly.
    lowered.rlim_cur = static_cast<rlim_t>(highest_open_descriptor() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> fillers;
    // Opens /dev/null until open fails, leaving no descriptor free.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    // One descriptor for the client; none left for the server's accept.
    ::close(fillers.back());
    fillers.pop_back();
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::string request = get("/text", "connection: close\r\n");
    if (connected) connected = ::write(client, request.data(), request.size()) == static_cast<ssize_t>(request.size());

    double cpu_before = cpu_seconds();
    // The server keeps failing to accept the pending connection during this sleep; a loop retrying
    // without pause would use most of the 0.3 s, so the bound is 0.15 s.
    std::this_thread::sleep_for(300ms);  // the server's accepts fail meanwhile
    double cpu_used = cpu_seconds() - cpu_before;

    // Descriptors and the limit are restored before any ASSERT, so a failing test cannot leave the
    // process short of descriptors.
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    EXPECT_LT(cpu_used, 0.15) << "the accept loop spins";

    // A 2 s receive timeout ends the read loop even if no reply ever arrives.
    timeval timeout{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    char chunk[1024];
    for (ssize_t n; (n = ::read(client, chunk, sizeof chunk)) > 0;) received.append(chunk, static_cast<std::size_t>(n));
    ::close(client);
    // A reply after the descriptors were freed shows the listener kept running and accepted the
    // pending connection.
    EXPECT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received;
    EXPECT_EQ(test::http_request(server.port(), "GET", "/text").body, "hello");
}

}  // namespace
}  // namespace qv::http
