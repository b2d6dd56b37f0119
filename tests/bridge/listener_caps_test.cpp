// Each game-facing listener at its real connection cap, beside the real bridge: connection cap+1 is
// closed at once and reported once, the bridge keeps answering, and a place comes back when a
// client leaves. The servers are switched through the web app's /game-link link, as in use.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "devices/handy_state.hpp"
#include "devices/tcode_server.hpp"
#include "http/runtime.hpp"
#include "link/buttplug_messages.hpp"
#include "link/game_link_state.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Bare sockets: a test client with an io_context of its own would cost several descriptors per
// connection, and the test holds hundreds.
class ClientSocket {
public:
    // The blocking connect runs in the constructor. SOCK_CLOEXEC keeps these hundreds of
    // descriptors from passing through an exec.
    explicit ClientSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // connected_ stays false when the socket could not be made or the connect failed. The
        // destructor still closes any descriptor that was opened.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ClientSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    bool connected() const { return connected_; }

    // True when the server ended the connection within `timeout`.
    bool closed_by_peer(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error does not count as a close. A zero timeout checks once without
        // waiting.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char byte;
        // MSG_PEEK leaves any byte in place. A result of zero means an orderly close and
        // ECONNRESET means a reset; a pending byte or any other error does not count as a close.
        ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
    bool connected_ = false;
};

struct CapRow {
    const char* name;
    const char* enable_type;  // null: the listener is run_proxy's own (the Lovense emulator)
    const char* disable_type;
    const char* tag;
};

class GameListenerCapTest : public ::testing::TestWithParam<CapRow> {
protected:
    void SetUp() override {
        // Global config and the shared link, message and Handy state are reset before run_proxy
        // starts, so no earlier test's state reaches this proxy.
        reset_config_for_tests();
        load_config(dir_.path());
        reset_game_link_for_tests();
        reset_seen_messages_for_tests();
        reset_handy_state_for_tests();
        bridge_port_ = test::free_loopback_port();
        emulator_port_ = test::free_loopback_port();
        ProxyOptions options{.bridge_port = bridge_port_, .emulator_port = emulator_port_, .emulator_address = "127.0.0.1"};
        // run_proxy runs detached on the runtime. Readiness is judged by the emulator port
        // accepting connections, and the bridge port is used right after.
        boost::asio::co_spawn(runtime_.executor(), run_proxy(std::move(options)), boost::asio::detached);
        ASSERT_TRUE(test::eventually([&] { return test::accepts_connections(emulator_port_); }));

        // The capture starts before the link connects, so the connected line cannot be logged
        // before it is watched.
        LogCapture capture;
        link_ = std::make_unique<test::RawWsClient>();
        ASSERT_EQ(link_->connect(bridge_port_, "/game-link?token=" + pairing_token()), 101);
        ASSERT_TRUE(capture.wait_for("[buttplug] browser /game-link connected"));
        // Rows without an enable type test run_proxy's own emulator listener, which is already up,
        // so no message is sent.
        if (GetParam().enable_type == nullptr) {
            port_ = emulator_port_;
            return;
        }
        port_ = test::free_loopback_port();
        // Sends, for example, {"type":"tcode-enable","port":N} with N a free loopback port, then
        // waits for the status that reports listening.
        ASSERT_TRUE(link_->send_text(R"({"type":")" + std::string(GetParam().enable_type) + R"(","port":)" +
                                     std::to_string(port_) + "}"));
        ASSERT_TRUE(status_arrives(R"("listening":true)"));
    }

    void TearDown() override {
        // Clients close first. Then the listener is switched off through the link, and the runtime
        // is stopped and joined before the global state is reset.
        clients_.clear();
        if (link_ && GetParam().disable_type != nullptr) {
            EXPECT_TRUE(link_->send_text(R"({"type":")" + std::string(GetParam().disable_type) + R"("})"));
            EXPECT_TRUE(status_arrives(R"("listening":false)"));
        }
        link_.reset();
        reset_game_link_for_tests();
        reset_tcode_state_for_tests();
        reset_handy_state_for_tests();
        runtime_.stop();
        runtime_.join();
        reset_config_for_tests();
    }

    // Reads the link until a server-status message holding `needle` arrives; others pass by.
    bool status_arrives(const std::string& needle) {
        // At most 10000 messages are read, and a failed read ends the wait with false.
        for (int i = 0; i < 10000; ++i) {
            auto message = link_->read();
            if (!message) return false;
            // Any message that holds both the word status and the needle matches, so the check
            // rests on substrings, not on parsed JSON.
            if (message->find("status") != std::string::npos && message->find(needle) != std::string::npos) return true;
        }
        return false;
    }

    test::TempDir dir_{"qv-caps"};
    Runtime runtime_{2};
    std::uint16_t bridge_port_ = 0;
    std::uint16_t emulator_port_ = 0;
    std::uint16_t port_ = 0;
    std::unique_ptr<test::RawWsClient> link_;
    std::vector<std::unique_ptr<ClientSocket>> clients_;
};

TEST_P(GameListenerCapTest, RefusesConnectionCapPlusOneWhileTheBridgeAnswers) {
    for (std::size_t i = 0; i < GAME_LISTENER_MAX_CONNECTIONS; ++i) {
        clients_.push_back(std::make_unique<ClientSocket>(port_));
        ASSERT_TRUE(clients_.back()->connected()) << "connection " << i;
    }
    // The capture starts after the cap is reached, so the report counted below comes from the
    // refusals only.
    LogCapture capture;
    // Accepted in order: these come after every connection above.
    for (int i = 0; i < 3; ++i) {
        ClientSocket extra(port_);
        // A refused extra must still connect. The refusal shows only as the server closing it
        // within 10 s.
        ASSERT_TRUE(extra.connected());
        EXPECT_TRUE(extra.closed_by_peer(10s)) << "refusal " << i;
    }
    // The oldest connection gets 200 ms to show a close. The newest is checked once without
    // waiting, by which time the refusals are over.
    EXPECT_FALSE(clients_.front()->closed_by_peer(200ms)) << "a connection under the cap was dropped";
    EXPECT_FALSE(clients_.back()->closed_by_peer(0ms)) << "a connection under the cap was dropped";

    // The bridge must still answer 200 on its health endpoint while the game listener is full.
    EXPECT_EQ(test::http_request(bridge_port_, "GET", "/healthz").status, 200);

    const std::string report = std::string(GetParam().tag) + " connection limit of " +
                               std::to_string(GAME_LISTENER_MAX_CONNECTIONS) + " reached";
    EXPECT_TRUE(capture.wait_for(report));
    // Three refusals must yield exactly one report line.
    EXPECT_EQ(capture.count(report), 1u);

    // A client that leaves gives its place back.
    clients_.pop_back();
    // Popping the newest client closes its socket, and the server may free its place later.
    // Attempts therefore repeat through eventually, and each new ClientSocket replaces and closes
    // the previous one.
    std::unique_ptr<ClientSocket> next;
    EXPECT_TRUE(test::eventually([&] {
        next = std::make_unique<ClientSocket>(port_);
        // An attempt counts only if it connects and is not closed within 300 ms.
        return next->connected() && !next->closed_by_peer(300ms);
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, GameListenerCapTest,
    ::testing::Values(CapRow{"Buttplug", "enable", "disable", "[buttplug]"},
                      CapRow{"Tcode", "tcode-enable", "tcode-disable", "[tcode]"},
                      CapRow{"HandyEmulator", "handy-emu-enable", "handy-emu-disable", "[handy-emu]"},
                      CapRow{"LovenseEmulator", nullptr, nullptr, "[lovense]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
