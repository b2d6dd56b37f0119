/*
 * Exercises the governor, which clamps each noted command level to 0–100, stamps the time and
 * forces a stop once an active level has gone 300 whole seconds without a new command. The fixture
 * swaps the governor's clock for a FakeClock so the tests move time forward without sleeping. It
 * resets the governor, the Lovense queue, the active socket and the Handy state before and after
 * each test because all of them are process-wide. governor_deadman_check only decides and logs.
 * governor_watchdog_check also runs the installed stop actions, and the governor_watchdog
 * coroutine runs that check on an io_context thread.
 */
#include "core/governor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <thread>

#include "bridge/proxy.hpp"
#include "devices/handy_state.hpp"
#include "lovense/active_ws.hpp"
#include "lovense/forwarding.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exact line the forced stop logs; tests count it to tell one forced stop from two.
constexpr std::string_view kDeadmanLine =
    "[governor] deadman: no command for 300s with toy active, forcing stop";

using test::FakeClock;

// Copies the queued intensities in queue order under the queue's own mutex, since the watchdog
// thread may push while a test reads.
std::vector<std::int64_t> queued_intensities() {
    LovenseQueue& queue = LOVENSE_QUEUE();
    std::lock_guard lock(queue.mutex);
    std::vector<std::int64_t> out;
    for (const auto& command : queue.commands) out.push_back(command.intensity);
    return out;
}

std::int64_t governor_level() {
    std::lock_guard lock(GOVERNOR().mutex);
    return GOVERNOR().state.level;
}

class GovernorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The stop actions are installed after the reset; the tests that inspect the Lovense queue
        // and Handy state depend on them.
        reset_governor_for_tests(clock_.function());
        install_governor_stop_actions();
        reset_lovense_queue_for_tests();
        reset_active_ws_for_tests();
        reset_handy_state_for_tests();
    }
    void TearDown() override {
        // Reset with no clock argument so no later test starts on this fixture's clock_.
        reset_governor_for_tests();
        reset_lovense_queue_for_tests();
        reset_handy_state_for_tests();
    }
    FakeClock clock_;
};

TEST_F(GovernorTest, NoteCommandClampsToPercentRange) {
    struct Row {
        std::int64_t given;
        std::int64_t expected;
    };
    // Out-of-range levels clamp to the nearer end: -5 gives 0 and 101 gives 100, and the int64
    // extremes check that clamping needs no arithmetic that could overflow.
    const Row rows[] = {{-5, 0},   {250, 100}, {42, 42}, {0, 0}, {100, 100}, {101, 100},
                        {std::numeric_limits<std::int64_t>::min(), 0},
                        {std::numeric_limits<std::int64_t>::max(), 100}};
    for (const Row& row : rows) {
        // Both the return value and the stored level must be the clamped value.
        EXPECT_EQ(governor_note_command(row.given), row.expected) << row.given;
        EXPECT_EQ(governor_level(), row.expected) << row.given;
    }
}

TEST_F(GovernorTest, LevelZeroNeverTriggersAStop) {
    LogCapture capture;
    governor_note_command(0);
    clock_.advance(1h);
    EXPECT_FALSE(governor_deadman_check());
    EXPECT_FALSE(capture.contains(kDeadmanLine));
}

TEST_F(GovernorTest, StopIsForcedAtThreeHundredWholeSecondsOnly) {
    LogCapture capture;
    governor_note_command(30);
    // 299.9 s of silence counts as 299 whole seconds, so no stop; the next 100 ms reaches 300.0 s
    // and the check fires.
    clock_.advance(299900ms);  // 299 whole seconds
    EXPECT_FALSE(governor_deadman_check());
    EXPECT_EQ(governor_level(), 30);
    clock_.advance(100ms);  // 300.0 s
    EXPECT_TRUE(governor_deadman_check());
    EXPECT_EQ(governor_level(), 0);
    EXPECT_EQ(capture.count(kDeadmanLine), 1u);

    // Once idle, nothing more happens until a new active level and another 300 s of silence.
    clock_.advance(1h);
    // After a forced stop the level is 0, so even an hour later the check stays quiet until a new
    // nonzero level is noted.
    EXPECT_FALSE(governor_deadman_check());
    governor_note_command(10);
    clock_.advance(299s);
    EXPECT_FALSE(governor_deadman_check());
    clock_.advance(1s);
    EXPECT_TRUE(governor_deadman_check());
    EXPECT_EQ(capture.count(kDeadmanLine), 2u);
}

TEST_F(GovernorTest, EveryNoteRestartsTheSilence) {
    governor_note_command(30);
    clock_.advance(200s);
    // The second note at 200 s restarts the silence. At 400 s only 200 s have passed, and the stop
    // comes at 500 s.
    governor_note_command(30);
    clock_.advance(200s);
    EXPECT_FALSE(governor_deadman_check());
    clock_.advance(100s);
    EXPECT_TRUE(governor_deadman_check());
}

TEST_F(GovernorTest, FreshGovernorIsIdle) {
    clock_.advance(1h);
    EXPECT_FALSE(governor_deadman_check());
}

TEST_F(GovernorTest, ForcedStopSendsZeroAndStopsHandyMotion) {
    // A Handy velocity of 50 after a Lovense level of 0: the Handy level makes the governor active.
    forward_intensity(0);
    governor_note_command(50);
    with_handy_state([](HandyState& state) {
        state.running = true;
        state.velocity = 50;
    });
    // Drops the 0 that forward_intensity queued above, so the queue afterwards holds only what the
    // forced stop sent.
    reset_lovense_queue_for_tests();

    clock_.advance(300s);
    // Unlike governor_deadman_check, the watchdog check also runs the stop actions: it queues a
    // Lovense 0 and halts Handy motion.
    EXPECT_TRUE(governor_watchdog_check());
    EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{0});
    with_handy_state([](HandyState& state) {
        EXPECT_FALSE(state.running);
        EXPECT_EQ(state.velocity, 0);
    });
}

TEST_F(GovernorTest, ForcedStopWithIdleHandyOnlyForwardsZero) {
    governor_note_command(80);
    clock_.advance(301s);
    EXPECT_TRUE(governor_watchdog_check());
    EXPECT_EQ(queued_intensities(), std::vector<std::int64_t>{0});
    with_handy_state([](HandyState& state) {
        EXPECT_FALSE(state.running);
        EXPECT_EQ(state.velocity, 0);
        EXPECT_EQ(state.slide_max, 100);  // the stop touches only the motion
    });
}

// A Lovense 0 forwarded after the Handy level also updates the governor to idle, so an hour of
// silence forces nothing and queues nothing.
TEST_F(GovernorTest, LovenseZeroAfterHandyVelocityMakesTheGovernorIdle) {
    governor_note_command(50);
    forward_intensity(0);
    reset_lovense_queue_for_tests();
    clock_.advance(1h);
    EXPECT_FALSE(governor_watchdog_check());
    EXPECT_TRUE(queued_intensities().empty());
}

TEST_F(GovernorTest, WatchdogChecksAtOnceAndThenEveryInterval) {
    LogCapture capture;
    governor_note_command(30);
    clock_.advance(300s);

    boost::asio::io_context io;
    // The coroutine runs on its own thread; io.stop() and join() at the end must both happen
    // before the io_context goes out of scope.
    boost::asio::co_spawn(io, governor_watchdog(WatchdogOptions{.interval = 20ms}), boost::asio::detached);
    std::thread runner([&] { io.run(); });

    EXPECT_TRUE(capture.wait_for(kDeadmanLine));
    // The line comes just before the forced 0 is queued.
    EXPECT_TRUE(test::eventually([] { return queued_intensities() == std::vector<std::int64_t>{0}; }))
        << queued_intensities().size();

    governor_note_command(40);
    clock_.advance(300s);
    const auto deadline = Clock::now() + test::kDue;
    while (capture.count(kDeadmanLine) < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(capture.count(kDeadmanLine), 2u);

    io.stop();
    runner.join();
}

TEST_F(GovernorTest, WatchdogFirstTickDoesNotWaitForTheInterval) {
    LogCapture capture;
    governor_note_command(30);
    clock_.advance(300s);
    boost::asio::io_context io;
    // With a one-hour interval, only a check made at once can log the line within wait_for's
    // default wait.
    boost::asio::co_spawn(io, governor_watchdog(WatchdogOptions{.interval = 1h}), boost::asio::detached);
    std::thread runner([&] { io.run(); });
    EXPECT_TRUE(capture.wait_for(kDeadmanLine));
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace qv
