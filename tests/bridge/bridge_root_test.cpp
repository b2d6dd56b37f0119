// The bridge root: the status page for plain requests, and the hand-off of a WebSocket handshake to
// the Quest bridge, driven with a real client against a fixture headset on loopback.

#include "bridge/bridge_root.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "http/router.hpp"
#include "lovense/active_ws.hpp"
#include "lovense/quest_bridge.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A fixture headset: a loopback listener that accepts one connection and speaks raw frames.
class Headset {
public:
    // Binding to port 0 lets the system pick a free loopback port, and getsockname then reads back
    // the port it chose.
    Headset() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        // The port comes back in network byte order, hence ntohs.
        port_ = ntohs(address.sin_port);
    }
    ~Headset() {
        if (connection_ >= 0) ::close(connection_);
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    // With a 0ms timeout, poll only checks whether a connection is already waiting, which is how
    // tests show the bridge never dialled.
    bool accept_within(std::chrono::milliseconds timeout) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
        connection_ = ::accept(listener_, nullptr, nullptr);
        // A 2 second receive timeout keeps receive() from blocking forever when the bridge sends
        // less than expected.
        timeval limit{2, 0};
        ::setsockopt(connection_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return connection_ >= 0;
    }

    bool send_frame(const std::string& payload) {
        // The frame has a four-byte length prefix, with the size in the first byte and zeros after
        // it, so payloads must be under 256 bytes. For "to web app" (10 bytes) the prefix is 0x0A
        // 00 00 00.
        std::string bytes = {static_cast<char>(payload.size()), 0, 0, 0};
        bytes += payload;
        return ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // The next `size` bytes received, or what arrived before the stream ended or went quiet.
    std::string receive(std::size_t size) {
        std::string bytes;
        char chunk[256];
        while (bytes.size() < size) {
            // Asking for no more than the bytes still missing leaves anything beyond `size` queued
            // for the next call.
            ssize_t n = ::recv(connection_, chunk, std::min(sizeof chunk, size - bytes.size()), 0);
            // 0 means the peer closed, and a negative value means an error or the receive timeout.
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        return bytes;
    }

private:
    int listener_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
};

// Every method on "/" goes to status_page. As the handshake tests show, the same route also
// completes WebSocket upgrades.
http::Service root_service() {
    http::Router router;
    router.any("/", http::sync_service(status_page));
    return std::move(router).into_service();
}

std::string expected_page() {
    const std::string origin(WEB_APP_ORIGIN);
    const std::string host = origin.substr(origin.find("://") + 3);
    std::string page = "<!doctype html><html><body><h2>Quorvalink Helper</h2><p>Running on port 8765. v";
    page += APP_VERSION;
    page += ".</p><p>This is a local bridge for the Quorvalink web app. Visit <a href=\"";
    page += origin;
    page += "\">";
    page += host;
    page += "</a> in your browser.</p></body></html>";
    return page;
}

class BridgeRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_active_ws_for_tests();
        // Points the bridge at the fixture headset's port. Tear-down undoes this and the registry
        // reset so later tests start from defaults.
        set_quest_port_for_tests(headset_.port());
    }
    void TearDown() override {
        set_quest_port_for_tests(std::nullopt);
        reset_active_ws_for_tests();
    }

    Headset headset_;
    LogCapture capture_;
    // Declared last, so the server is built after the headset and capture and destroyed before
    // them.
    test::TestServer server_{root_service()};
};

TEST_F(BridgeRootTest, PlainRequestsGetTheStatusPage) {
    struct Row {
        const char* method;
        test::HeaderList headers;
    };
    // Each of these rows gets the page. The upgrade headers without a key and version, and a POST
    // with a full set of handshake headers, are not enough to start a session.
    const std::vector<Row> rows = {
        {"GET", {}},
        {"POST", {}},
        {"PUT", {}},
        {"GET", {{"connection", "upgrade"}, {"upgrade", "websocket"}}},  // no key, no version
        {"POST", {{"connection", "upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
                  {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}}},
    };
    for (const auto& row : rows) {
        test::HttpReply reply = test::http_request(server_.port(), row.method, "/?ip=127.0.0.1", row.headers);
        EXPECT_EQ(reply.status, 200) << row.method;
        EXPECT_EQ(reply.header("content-type"), "text/html") << row.method;
        EXPECT_EQ(reply.body, expected_page()) << row.method;
    }
    EXPECT_FALSE(capture_.contains("[ws]")) << "no upgrade, no session";
    // No connection reached the headset.
    EXPECT_FALSE(headset_.accept_within(0ms));
}

TEST(BridgeRootTarget, FirstIpPartDecides) {
    struct Row {
        const char* target;
        std::optional<std::string> quest;
    };
    // Only the first exact, case-sensitive "ip" parameter counts, and it is percent-decoded. If
    // that first value fails to decode ("%zz"), the result is nullopt rather than the later value.
    // "+" stays literal, an empty value gives "", and the value runs past further "=" signs.
    const std::vector<Row> rows = {
        {"/", std::nullopt},
        {"/?", std::nullopt},
        {"/?ip=192.168.1.50&token=abc", "192.168.1.50"},
        {"/?token=abc&ip=10.0.0.5", "10.0.0.5"},
        {"/?ip=%31%30.0.0.5", "10.0.0.5"},
        {"/?ip=%zz&ip=10.0.0.5", std::nullopt},
        {"/?ip=", ""},
        {"/?ip=a=b", "a=b"},
        {"/?IP=10.0.0.5", std::nullopt},
        {"/?ipx=1", std::nullopt},
        {"/?&&ip=1.2.3.4&ip=5.6.7.8", "1.2.3.4"},
        {"/?ip=1+2", "1+2"},
    };
    for (const auto& row : rows) EXPECT_EQ(quest_target(row.target), row.quest) << row.target;
}

TEST_F(BridgeRootTest, HandshakeHandsTheSocketToTheQuestBridge) {
    test::WsClient web_app;
    ASSERT_EQ(web_app.connect(server_.port(), "/?ip=127.0.0.1&token=abc").status, 101);
    // The bridge dials the headset as soon as the handshake completes.
    ASSERT_TRUE(headset_.accept_within(test::kDue));
    EXPECT_TRUE(capture_.wait_for("[ws] session registered as ACTIVE_WS"));

    const auto lines = capture_.lines();
    const auto upgrade = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[ws] upgrade from 127.0.0.1:") != std::string::npos;
    });
    ASSERT_NE(upgrade, lines.end());
    EXPECT_NE(upgrade->find(", target Quest IP: Some(\"127.0.0.1\")"), std::string::npos) << *upgrade;

    ASSERT_TRUE(web_app.send_text("to headset"));
    // The 10-byte text reaches the headset as one frame with a four-byte length prefix, 14 bytes
    // in all.
    EXPECT_EQ(headset_.receive(14), std::string("\x0A\0\0\0to headset", 14));
    ASSERT_TRUE(headset_.send_frame("to web app"));
    EXPECT_EQ(web_app.read(), "to web app");
}

TEST_F(BridgeRootTest, HandshakeWithoutUsableTargetEndsTheSession) {
    struct Row {
        const char* target;
        const char* logged;
        const char* ending;
    };
    // An empty ip leaves the host blank in the connect-failure line.
    const std::string empty_host = "[ws] could not reach Quest at :" + std::to_string(headset_.port()) + ": ";
    const std::vector<Row> rows = {
        {"/", "target Quest IP: None", "[ws] WS open without ?ip=, closing"},
        {"/?ip=%zz&ip=127.0.0.1", "target Quest IP: None", "[ws] WS open without ?ip=, closing"},
        {"/?IP=127.0.0.1", "target Quest IP: None", "[ws] WS open without ?ip=, closing"},
        {"/?ip=", "target Quest IP: Some(\"\")", empty_host.c_str()},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        test::WsClient web_app;
        ASSERT_EQ(web_app.connect(server_.port(), row.target).status, 101) << row.target;
        // The handshake still answers 101, and the socket is then dropped, so no message arrives
        // within a second.
        EXPECT_FALSE(web_app.read(1s)) << row.target << ": the socket is dropped";
        EXPECT_TRUE(capture.contains(row.logged)) << row.target;
        EXPECT_TRUE(capture.contains(row.ending)) << row.target;
    }
    EXPECT_FALSE(headset_.accept_within(0ms));
    // No session stays registered, so an offer to the active socket finds none.
    EXPECT_FALSE(offer_to_active_ws("{}"));
}

}  // namespace
}  // namespace qv
