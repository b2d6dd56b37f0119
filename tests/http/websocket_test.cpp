/*
 * Exercises the WebSocket support at three levels: the handshake check on hand-built requests,
 * upgrades served by a router behind a status-recording layer and a CORS layer on a real test
 * server, and a bare listener whose connections go straight into the handshake. Server-side
 * sessions report back to the test thread through a shared Probe, whose counters are atomic and
 * whose error list is guarded by its mutex. Route handlers accept or reject the upgrade
 * synchronously, and the session body then runs as a detached coroutine on the socket's executor.
 * Tests therefore poll the probe with eventually instead of reading it at once.
 */
#include "http/websocket.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "http/cors.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_server.hpp"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

// ---- Handshake checks -----------------------------------------------------------------------

struct HandshakeRow {
    // Feeds both PrintTo and the generated test name, so it must be unique and use only letters,
    // digits and underscores.
    const char* name;
    const char* method;
    unsigned version;
    // Headers are added in this order and spelling, so a row controls both which headers exist and
    // their letter case.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: may be upgraded
    std::string body;
};

// A complete upgrade request's headers; most rows derive from it through valid_with, so each case
// differs from a valid request in one header only.
const std::vector<std::pair<std::string, std::string>> kValid = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// Copies kValid, removes every header whose name matches exactly, then appends value when one is
// given; nullopt therefore drops the header. The replaced header moves to the end, e.g.
// valid_with("Connection", "keep-alive") yields Upgrade, Version, Key, then Connection.
std::vector<std::pair<std::string, std::string>> valid_with(const std::string& name, std::optional<std::string> value) {
    auto headers = kValid;
    std::erase_if(headers, [&](const auto& h) { return h.first == name; });
    if (value) headers.emplace_back(name, *value);
    return headers;
}

// Makes gtest print only the row's name on failure instead of dumping the whole row.
void PrintTo(const HandshakeRow& row, std::ostream* os) { *os << row.name; }

class HttpWebSocketHandshakeTest : public ::testing::TestWithParam<HandshakeRow> {};

TEST_P(HttpWebSocketHandshakeTest, Rejection) {
    const auto& row = GetParam();
    Request request;
    request.method = row.method;
    request.target = "/game-link";
    request.version = row.version;
    for (const auto& [name, value] : row.headers) request.headers.add(name, value);
    // An empty result means the request may be upgraded; otherwise it holds the response to send
    // instead.
    auto rejection = websocket_handshake_rejection(request);
    // A status of 0 marks rows that must pass; the streamed body only shows when a rejection came
    // back anyway.
    if (row.status == 0) {
        EXPECT_FALSE(rejection) << rejection->body;
        return;
    }
    ASSERT_TRUE(rejection);
    EXPECT_EQ(rejection->status, row.status);
    EXPECT_EQ(rejection->body, row.body);
    // Every rejection is expected to be plain text, whatever the reason.
    EXPECT_EQ(rejection->headers.get("content-type"), std::optional<std::string_view>(kTextPlain));
}

// any_letter_case shows that header names and the tokens upgrade and websocket match regardless of
// case. connection_substring shows that Connection is split into tokens rather than searched, so
// 'upgraded' does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpWebSocketHandshakeTest,
    ::testing::Values(
        HandshakeRow{"valid", "GET", 11, kValid, 0, ""},
        HandshakeRow{"connection_list", "GET", 11, valid_with("Connection", "keep-alive, Upgrade"), 0, ""},
        HandshakeRow{"any_letter_case", "GET", 11,
                     {{"connection", "UPGRADE"}, {"upgrade", "WebSocket"}, {"sec-websocket-version", "13"},
                      {"sec-websocket-key", "x"}},
                     0, ""},
        HandshakeRow{"post", "POST", 11, kValid, 405, "Request method must be `GET`"},
        HandshakeRow{"head", "HEAD", 11, kValid, 405, "Request method must be `GET`"},
        HandshakeRow{"no_connection", "GET", 11, valid_with("Connection", std::nullopt), 400,
                     "Connection header did not include 'upgrade'"},
        HandshakeRow{"connection_keep_alive", "GET", 11, valid_with("Connection", "keep-alive"), 400,
                     "Connection header did not include 'upgrade'"},
        HandshakeRow{"connection_substring", "GET", 11, valid_with("Connection", "upgraded"), 400,
                     "Connection header did not include 'upgrade'"},
        HandshakeRow{"no_upgrade", "GET", 11, valid_with("Upgrade", std::nullopt), 400,
                     "`Upgrade` header did not include 'websocket'"},
        HandshakeRow{"upgrade_h2c", "GET", 11, valid_with("Upgrade", "h2c"), 400,
                     "`Upgrade` header did not include 'websocket'"},
        HandshakeRow{"no_version", "GET", 11, valid_with("Sec-WebSocket-Version", std::nullopt), 400,
                     "`Sec-WebSocket-Version` header did not include '13'"},
        HandshakeRow{"old_version", "GET", 11, valid_with("Sec-WebSocket-Version", "8"), 400,
                     "`Sec-WebSocket-Version` header did not include '13'"},
        HandshakeRow{"no_key", "GET", 11, valid_with("Sec-WebSocket-Key", std::nullopt), 400,
                     "`Sec-WebSocket-Key` header missing"},
        HandshakeRow{"http_1_0", "GET", 10, kValid, 426,
                     "WebSocket request couldn't be upgraded since no upgrade state was present"},
        // The method is judged first, then the headers in the order of the handshake.
        HandshakeRow{"post_without_headers", "POST", 11, {}, 405, "Request method must be `GET`"},
        HandshakeRow{"nothing_but_get", "GET", 11, {}, 400, "Connection header did not include 'upgrade'"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Upgrades through a real server ---------------------------------------------------------

struct Probe {
    // Guards handshake_errors, which bare connections append to from the runtime's threads while
    // the test reads it.
    std::mutex mutex;
    std::vector<std::string> handshake_errors;
    // Counts session callbacks that ran; tests expect it to stay 0 for every rejected or failed
    // handshake.
    std::atomic<int> sessions{0};
    // Status of the response as the observe layer saw it after the router answered.
    std::atomic<int> layer_saw_status{0};
    std::atomic<int> ended_kind{-1};  // WsMessage::Kind of the read that ended the session
};

// Echoes each message back with its own kind until a read yields closed or failed, and records
// that kind in the probe. A failed write returns without recording anything, so ended_kind then
// stays -1.
Task<void> echo_session(WebSocket socket, std::shared_ptr<Probe> probe) {
    for (;;) {
        WsMessage message = co_await socket.read();
        if (message.kind == WsMessage::Kind::closed || message.kind == WsMessage::Kind::failed) {
            probe->ended_kind = static_cast<int>(message.kind);
            co_return;
        }
        // Any message that is not text is echoed as binary.
        bool written = message.kind == WsMessage::Kind::text ? co_await socket.write_text(message.data)
                                                             : co_await socket.write_binary(message.data);
        if (!written) co_return;
    }
}

// Sends one 100000-byte message, more than the 65535 a 16-bit frame length can hold, so the frame
// must use the 64-bit length form that MessagesGoOutAsSingleFrames checks; then closes.
Task<void> big_message_session(WebSocket socket, bool text) {
    std::string payload(100000, 'm');
    if (text) {
        co_await socket.write_text(payload);
    } else {
        co_await socket.write_binary(payload);
    }
    co_await socket.close();
}

// Wraps a session callback in a synchronous service that answers with the handshake rejection when
// there is one, and with the upgrade reply otherwise.
Service upgrade_route(WebSocketSession session) {
    return sync_service([session](Request& request) {
        if (auto rejection = websocket_handshake_rejection(request)) return std::move(*rejection);
        return accept_websocket(session);
    });
}

// Turns a coroutine body into a session callback that counts the session and runs the body
// detached. The executor is read into a local first because the socket is moved into body within
// the same call, and argument evaluation order is unspecified.
WebSocketSession spawning(std::shared_ptr<Probe> probe, std::function<Task<void>(WebSocket)> body) {
    return [probe, body](WebSocket socket) {
        ++probe->sessions;
        auto executor = socket.executor();
        spawn_detached(executor, body(std::move(socket)));
    };
}

Service websocket_service(std::shared_ptr<Probe> probe) {
    Router router;
    router.get("/echo", upgrade_route(spawning(probe, [probe](WebSocket s) { return echo_session(std::move(s), probe); })));
    router.get("/big-text", upgrade_route(spawning(probe, [](WebSocket s) { return big_message_session(std::move(s), true); })));
    router.get("/big-binary",
               upgrade_route(spawning(probe, [](WebSocket s) { return big_message_session(std::move(s), false); })));
    // Aborts right after acceptance, for AbortEndsTheConnectionAtOnce.
    router.get("/abort", upgrade_route([probe](WebSocket socket) {
        ++probe->sessions;
        socket.abort();
    }));
    // Accepts without looking at the handshake.
    router.get("/unchecked", sync_service([probe](Request&) {
        // Counts a session if one ever starts, which AcceptWithoutAValidHandshakeStartsNoSession
        // expects never to happen for a plain request.
        return accept_websocket([probe](WebSocket) { ++probe->sessions; });
    }));
    // Records the status the router produced and repeats it as x-layer, so tests can see that even
    // a 101 reply travels back through the layer chain.
    Layer observe = [probe](Request& request, const Service& next) -> Task<Response> {
        Response response = co_await next(request);
        probe->layer_saw_status = response.status;
        response.headers.add("x-layer", std::to_string(response.status));
        co_return response;
    };
    // observe wraps the router and the CORS layer wraps both, so CORS handles the response after
    // observe has stamped it; the allowed origin is "*", which the first server test expects.
    Service service = wrap(std::move(router).into_service(), observe);
    return wrap(std::move(service), cors_layer(CorsConfig{{}, "GET,POST,OPTIONS", "*", std::nullopt}));
}

using test::eventually;

class HttpWebSocketServerTest : public ::testing::Test {
protected:
    // A fresh Probe for each test; the server's handlers hold their own shared copies of it.
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(HttpWebSocketServerTest, UpgradeReplyPassesBackThroughTheLayers) {
    test::TestServer server(websocket_service(probe));
    test::WsClient client;
    // Sends an Origin header so that the request is a cross-origin one for the CORS layer.
    auto reply = client.connect(server.port(), "/echo", {{"Origin", "https://game.example"}});
    ASSERT_EQ(reply.status, 101);
    EXPECT_EQ(probe->layer_saw_status, 101);
    EXPECT_EQ(reply.header("x-layer"), "101");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    // Exactly one vary header is expected, equal to kCorsVary, even though the reply passes
    // through two layers.
    EXPECT_EQ(reply.headers_named("vary"), std::vector<std::string>{std::string(kCorsVary)});
    EXPECT_TRUE(reply.header("sec-websocket-accept").has_value());
    EXPECT_EQ(reply.header("upgrade"), "websocket");
    // The session starts once the server has finished writing the reply.
    EXPECT_TRUE(eventually([&] { return probe->sessions == 1; }));
}

TEST_F(HttpWebSocketServerTest, SessionReadsAndWritesMessagesAndSeesTheClose) {
    test::TestServer server(websocket_service(probe));
    test::WsClient client;
    ASSERT_EQ(client.connect(server.port(), "/echo").status, 101);
    // Covers an empty message and one of 70000 bytes, above the 65535 that a 16-bit frame length
    // allows.
    for (const std::string& text : {std::string("hello"), std::string(""), std::string("{\"type\":\"x\"}"),
                                    std::string(70000, 'z')}) {
        ASSERT_TRUE(client.send_text(text));
        EXPECT_EQ(client.read(), text);
    }
    client.close();
    // The close is handled on the server's threads, so the test polls until the session records
    // how it ended.
    EXPECT_TRUE(eventually([&] { return probe->ended_kind != -1; }));
    EXPECT_EQ(probe->ended_kind, static_cast<int>(WsMessage::Kind::closed));
}

TEST_F(HttpWebSocketServerTest, RejectedHandshakeIsAPlainReply) {
    test::TestServer server(websocket_service(probe));
    // A plain GET carries no Connection header, and Connection is the first header checked, so it
    // gets that 400; x-layer shows the rejection passed through the layers too.
    auto plain = test::http_request(server.port(), "GET", "/echo");
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
    EXPECT_EQ(plain.header("x-layer"), "400");
    auto posted = test::http_request(server.port(), "POST", "/echo");
    EXPECT_EQ(posted.status, 405);  // the router's own: no POST route
    EXPECT_EQ(probe->sessions, 0);
}

TEST_F(HttpWebSocketServerTest, AcceptWithoutAValidHandshakeStartsNoSession) {
    test::TestServer server(websocket_service(probe));
    auto reply = test::http_request(server.port(), "GET", "/unchecked");
    EXPECT_NE(reply.status, 101);
    // Gives a wrongly started session time to show up in the counter before asserting that none
    // did.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe->sessions, 0);
    // The server is unharmed.
    test::WsClient client;
    EXPECT_EQ(client.connect(server.port(), "/echo").status, 101);
}

TEST_F(HttpWebSocketServerTest, AbortEndsTheConnectionAtOnce) {
    test::TestServer server(websocket_service(probe));
    test::WsClient client;
    ASSERT_EQ(client.connect(server.port(), "/abort").status, 101);
    // A read that runs out its whole bound would mean the connection was never ended.
    auto start = std::chrono::steady_clock::now();
    // test::kDue bounds the read; getting nullopt well within it shows the server ended the
    // connection rather than the read timing out.
    EXPECT_EQ(client.read(test::kDue), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::kDue);
}

TEST_F(HttpWebSocketServerTest, UpgradedSocketIsNotBoundByTheHttpTimeLimits) {
    ServerLimits limits;
    limits.read_timeout = std::chrono::seconds(1);
    limits.write_timeout = std::chrono::seconds(1);
    limits.idle_timeout = std::chrono::seconds(1);
    test::TestServer server(websocket_service(probe), limits);
    test::WsClient client;
    ASSERT_EQ(client.connect(server.port(), "/echo").status, 101);
    // 1300 ms exceeds each of the 1-second limits above, so the echo afterwards shows that none of
    // them applies once the connection is upgraded.
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(client.send_text("still here"));
    EXPECT_EQ(client.read(), "still here");
}

TEST_F(HttpWebSocketServerTest, AMessageOverTheCapFailsTheReadAndClosesWith1009) {
    test::TestServer server(websocket_service(probe));
    test::RawWsClient client;
    ASSERT_EQ(client.connect(server.port(), "/echo"), 101);
    // A message of exactly WS_MAX_MESSAGE_BYTES is still accepted and echoed; one byte more fails
    // the server's read, and it closes with 1009, the standard close code for a message too big to
    // process.
    const std::string largest(WS_MAX_MESSAGE_BYTES, 'a');
    ASSERT_TRUE(client.send_text(largest));
    EXPECT_EQ(client.read(), largest);
    client.send_text(largest + "a");
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.close_code(), std::optional<std::uint16_t>(1009));
    client.drop();
    // The refused message ended the session with a failed read rather than a clean close, which
    // ended_kind records.
    EXPECT_TRUE(eventually([&] { return probe->ended_kind != -1; }));
    EXPECT_EQ(probe->ended_kind, static_cast<int>(WsMessage::Kind::failed));
}

// Reads the upgrade reply and then one frame header straight off the socket.
struct FrameHead {
    // first_byte carries the FIN bit and opcode, second_byte the mask bit and the 7-bit length.
    int first_byte = -1;
    int second_byte = -1;
    std::uint64_t length = 0;
};

// Performs a raw upgrade with hand-written headers and decodes the first frame's header.
// read_until returns the offset just past the blank line, so erasing up to it leaves only frame
// bytes. At least 10 are needed: 2 header bytes plus an 8-byte extended length.
FrameHead first_frame(std::uint16_t port, const std::string& target) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nhost: 127.0.0.1\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                          "sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\nsec-websocket-version: 13\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string data;
    std::size_t header_end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
    data.erase(0, header_end);
    if (data.size() < 10) asio::read(socket, asio::dynamic_buffer(data), asio::transfer_at_least(10 - data.size()));
    FrameHead head;
    head.first_byte = static_cast<unsigned char>(data[0]);
    head.second_byte = static_cast<unsigned char>(data[1]);
    // A 7-bit length of 127 means the next eight bytes hold the length, most significant first;
    // for 100000 they are 00 00 00 00 00 01 86 A0, shifted in one at a time.
    if ((head.second_byte & 0x7f) == 127) {
        for (int i = 0; i < 8; ++i) head.length = (head.length << 8) | static_cast<unsigned char>(data[2 + i]);
    } else {
        head.length = static_cast<std::uint64_t>(head.second_byte & 0x7f);
    }
    return head;
}

TEST_F(HttpWebSocketServerTest, MessagesGoOutAsSingleFrames) {
    test::TestServer server(websocket_service(probe));
    for (const auto& [target, opcode] : {std::pair{"/big-text", 0x1}, std::pair{"/big-binary", 0x2}}) {
        FrameHead head = first_frame(server.port(), target);
        // 0x80 is the FIN bit, and opcode 0x1 is text and 0x2 binary, so 0x81 or 0x82 means the
        // whole message went out as one final frame.
        EXPECT_EQ(head.first_byte, 0x80 | opcode) << target << ": FIN must be set on the first frame";
        EXPECT_EQ(head.second_byte, 127) << target << ": unmasked, 64-bit length";
        EXPECT_EQ(head.length, 100000u) << target;
    }
}

// ---- WebSocket-only servers: the handshake on a bare connection ----------------------------

Task<void> bare_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<Probe> probe) {
    // The handshake runs directly on the socket with no routing. On failure the error text is
    // stored under the mutex and no session is counted; otherwise the connection is echoed as on
    // /echo.
    auto accepted = co_await accept_websocket_connection(std::move(socket));
    if (auto* error = std::get_if<std::string>(&accepted)) {
        std::lock_guard lock(probe->mutex);
        probe->handshake_errors.push_back(*error);
        co_return;
    }
    ++probe->sessions;
    co_await echo_session(std::get<WebSocket>(std::move(accepted)), probe);
}

class HttpWebSocketBareTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, read back through listener->port(); std::get
        // throws if binding gave anything but a Listener, which fails SetUp.
        auto bound = bind_listener(runtime.executor(), ListenOptions{"127.0.0.1", 0});
        listener.emplace(std::get<Listener>(std::move(bound)));
        // Each accepted socket gets its own detached bare_connection on that socket's executor, so
        // one slow handshake does not hold up the accept loop.
        spawn_detached(runtime.executor(),
                       accept_loop(*listener, [probe = probe](boost::asio::ip::tcp::socket socket, PeerAddress,
                                                              ConnectionSlot) {
                           auto executor = socket.get_executor();
                           spawn_detached(executor, bare_connection(std::move(socket), probe));
                       }));
    }
    void TearDown() override { listener->close(); }

    std::size_t error_count() {
        std::lock_guard lock(probe->mutex);
        return probe->handshake_errors.size();
    }

    Runtime runtime{2};
    std::optional<Listener> listener;
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(HttpWebSocketBareTest, HandshakeOnAnyPathThenMessages) {
    test::WsClient client;
    // Path, query and origin are arbitrary, since the bare handshake neither routes nor checks
    // them.
    auto reply = client.connect(listener->port(), "/any/path?x=1", {{"Origin", "https://other.example"}});
    ASSERT_EQ(reply.status, 101);
    ASSERT_TRUE(client.send_text("ping"));
    EXPECT_EQ(client.read(), "ping");
    client.close();
    EXPECT_TRUE(eventually([&] { return probe->ended_kind != -1; }));
    EXPECT_EQ(probe->ended_kind, static_cast<int>(WsMessage::Kind::closed));
    EXPECT_EQ(error_count(), 0u);
}

TEST_F(HttpWebSocketBareTest, FailedHandshakesAreReportedAndStartNoSession) {
    // A plain HTTP request, and a connection that closes before saying anything.
    auto plain = test::http_request(listener->port(), "GET", "/");
    EXPECT_NE(plain.status, 101);
    { test::RawConnection silent(listener->port()); }
    EXPECT_TRUE(eventually([&] { return error_count() == 2; }));
    std::lock_guard lock(probe->mutex);
    // Each failure must come with a non-empty message.
    for (const auto& error : probe->handshake_errors) EXPECT_FALSE(error.empty());
    EXPECT_EQ(probe->sessions, 0);
}

}  // namespace
}  // namespace qv::http
