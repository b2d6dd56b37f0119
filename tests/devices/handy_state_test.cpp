#include "devices/handy_state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "link/game_link_state.hpp"
#include "link/outgoing_queue.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Stands in for the web app's /game-link link: whatever send_to_browser hands over lands here.
class BrowserStandIn {
public:
    BrowserStandIn() : queue_(make_outgoing_queue(io_.get_executor())) {
        with_game_link([&](GameLinkState& state) { state.browser = std::move(queue_.sender); });
    }
    ~BrowserStandIn() { reset_game_link_for_tests(); }

    // The texts sent so far.
    std::vector<std::string> received() {
        reset_game_link_for_tests();  // drops the sender, so the receiver ends after what is queued
        std::vector<std::string> texts;
        for (;;) {
            auto next = boost::asio::co_spawn(io_, queue_.receiver.next(), boost::asio::use_future);
            io_.restart();
            io_.run();
            auto text = next.get();
            if (!text) return texts;
            texts.push_back(std::move(*text));
        }
    }

private:
    boost::asio::io_context io_;
    OutgoingQueue queue_;
};

class HandyStateTest : public ::testing::Test {
protected:
    void SetUp() override { reset_handy_state_for_tests(); }
    void TearDown() override { reset_handy_state_for_tests(); }
};

TEST_F(HandyStateTest, StartsStoppedWithFullSlideRange) {
    with_handy_state([](HandyState& state) {
        EXPECT_EQ(state.mode, "");
        EXPECT_FALSE(state.serve_task.has_value());
        EXPECT_EQ(state.port, 0);
        EXPECT_FALSE(state.listening);
        EXPECT_FALSE(state.running);
        EXPECT_EQ(state.velocity, 0);
        EXPECT_EQ(state.slide_min, 0);
        EXPECT_EQ(state.slide_max, 100);
    });
}

TEST_F(HandyStateTest, StopMotionTellsTheWebAppOnlyWhenSomethingMoved) {
    struct Row {
        bool running;
        std::uint8_t velocity;
        bool message;
    };
    const Row rows[] = {{true, 0, true}, {false, 40, true}, {true, 60, true}, {false, 0, false}};
    for (const Row& row : rows) {
        BrowserStandIn browser;
        with_handy_state([&](HandyState& state) {
            state.running = row.running;
            state.velocity = row.velocity;
            state.mode = "hamp";
            state.slide_min = 10;
        });
        handy_stop_motion();
        with_handy_state([](HandyState& state) {
            EXPECT_FALSE(state.running);
            EXPECT_EQ(state.velocity, 0);
            EXPECT_EQ(state.mode, "hamp");  // only the motion is touched
            EXPECT_EQ(state.slide_min, 10);
        });
        const std::vector<std::string> expected =
            row.message ? std::vector<std::string>{R"({"kind":"stop","type":"handy-cmd","value":0})"}
                        : std::vector<std::string>{};
        EXPECT_EQ(browser.received(), expected) << row.running << " " << int(row.velocity);
    }
}

}  // namespace
}  // namespace qv
