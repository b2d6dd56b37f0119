/*
 * Checks that the shared Handy state starts stopped with a slide range of 0 to 100, and that
 * handy_stop_motion clears only running and velocity. It also checks that handy_stop_motion sends
 * the browser one stop message only when the motor was running or had a velocity. Every read and
 * change of the state goes through with_handy_state.
 */
#include "devices/handy_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "link/game_link_state.hpp"
#include "support/browser_stand_in.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::BrowserStandIn;

class HandyStateTest : public ::testing::Test {
protected:
    // The state outlives each test, so it is reset on both sides to keep values from leaking
    // between tests.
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
    // Each row is running, velocity and whether a message is expected: anything moving gives one
    // message, and only the still row {false, 0} gives none.
    const Row rows[] = {{true, 0, true}, {false, 40, true}, {true, 60, true}, {false, 0, false}};
    for (const Row& row : rows) {
        // A fresh browser for each row, so take() holds only the messages from this row's stop.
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
        EXPECT_EQ(browser.take(), expected) << row.running << " " << int(row.velocity);
    }
}

}  // namespace
}  // namespace qv
