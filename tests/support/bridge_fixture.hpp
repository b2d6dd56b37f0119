#pragma once
// The real bridge pipeline on an ephemeral loopback port, with a configuration freshly loaded from
// a folder of its own (so a fresh pairing token), and the /game-link links a test opens to it.
//
//   class MyTest : public test::BridgeFixture<::testing::Test> {};
//   TEST_F(MyTest, ...) { auto link = open_link(); ... }

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "devices/handy_emulator.hpp"
#include "devices/tcode_server.hpp"
#include "link/buttplug_messages.hpp"
#include "link/buttplug_server.hpp"
#include "link/game_link_state.hpp"
#include "support/log_capture.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace qv::test {

inline std::uint64_t link_generation() {
    return with_game_link([](GameLinkState& state) { return state.bridge_generation; });
}

inline std::string link_connected_line(std::uint64_t generation) {
    return "[buttplug] browser /game-link connected (bridge " + std::to_string(generation) + ")";
}

template <class Base>
class BridgeFixture : public Base {
  protected:
    void SetUp() override {
        reset_config_for_tests();
        load_config(dir_.path());
        token_ = pairing_token();
        ASSERT_EQ(token_.size(), 64u);
        reset_game_link_for_tests();
        reset_seen_messages_for_tests();
        server_ = std::make_unique<TestServer>(build_bridge_service(), http::ServerLimits{}, bridge_workers_);
    }

    void TearDown() override {
        stop_bridge();
        reset_config_for_tests();
    }

    // Stops the servers a link may have switched on, and the bridge. Call it before the links go:
    // the queues in GAME_LINK wake writers on the bridge's runtime, and a session that ends while
    // that runtime stops could be granted a server's switch lock and never run to release it.
    void stop_bridge() {
        if (!server_) return;
        auto executor = server_->runtime().executor();
        boost::asio::co_spawn(executor, stop_buttplug_server(), boost::asio::use_future).get();
        boost::asio::co_spawn(executor, stop_tcode_server(), boost::asio::use_future).get();
        boost::asio::co_spawn(executor, stop_handy_emu(), boost::asio::use_future).get();
        reset_game_link_for_tests();
        server_.reset();
    }

    std::uint16_t port() const { return server_->port(); }
    std::string link_target() const { return "/game-link?token=" + token_; }

    // Opens a link and waits until its session has registered as the newest; null when the upgrade
    // was refused.
    std::unique_ptr<RawWsClient> open_link() {
        const std::uint64_t generation = link_generation() + 1;
        LogCapture capture;
        auto client = std::make_unique<RawWsClient>();
        if (client->connect(port(), link_target()) != 101) return nullptr;
        EXPECT_TRUE(capture.wait_for(link_connected_line(generation)));
        return client;
    }

    unsigned bridge_workers_ = 4;  // a derived fixture may set the program's own two in its constructor
    TempDir dir_{"qv-bridge"};
    std::string token_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace qv::test
