/*
 * Keeps the process-wide deadman governor. Each command records its level, clamped to 0–100, and
 * the time it arrived. A periodic watchdog checks whether an active level has gone without a
 * command for DEADMAN_TIMEOUT_SECS; if so, it drops the level to 0 and runs the installed stop
 * actions. One mutex guards the state, the actions and the clock. The clock can be replaced for
 * tests.
 */
#include "core/governor.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/logger.hpp"

namespace qv {

namespace {

// An empty clock falls back to the real steady clock.
std::chrono::steady_clock::time_point now_on(const MonotonicClock& clock) {
    return clock ? clock() : std::chrono::steady_clock::now();
}

}  // namespace

Governor& GOVERNOR() {
    static Governor governor;
    return governor;
}

std::int64_t governor_note_command(std::int64_t level) {
    // For example, -5 is stored as 0 and 250 as 100, and the clamped value is returned to the
    // caller.
    const std::int64_t clamped = std::min<std::int64_t>(std::max<std::int64_t>(level, 0), 100);
    Governor& governor = GOVERNOR();
    std::lock_guard lock(governor.mutex);
    governor.state.last_command = now_on(governor.clock);
    governor.state.level = clamped;
    return clamped;
}

bool governor_deadman_check() {
    Governor& governor = GOVERNOR();
    std::lock_guard lock(governor.mutex);
    // A level of 0 means nothing is moving, so there is nothing to stop however long the silence
    // lasts.
    if (governor.state.level <= 0) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        now_on(governor.clock) - governor.state.last_command);
    // duration_cast truncates, so 29.9 elapsed seconds count as 29.
    if (elapsed.count() < DEADMAN_TIMEOUT_SECS) return false;
    log_line("[governor] deadman: no command for " + std::to_string(DEADMAN_TIMEOUT_SECS) +
             "s with toy active, forcing stop");
    governor.state.level = 0;  // last_command stays: only a new command restarts the count
    return true;
}

void set_governor_stop_actions(std::vector<StopAction> actions) {
    Governor& governor = GOVERNOR();
    std::lock_guard lock(governor.mutex);
    governor.stop_actions = std::move(actions);
}

namespace {

std::vector<StopAction> stop_actions() {
    Governor& governor = GOVERNOR();
    std::lock_guard lock(governor.mutex);
    // The vector is copied under the lock, so the caller can run the actions unlocked while
    // set_governor_stop_actions stays free to replace them.
    return governor.stop_actions;
}

}  // namespace

bool governor_watchdog_check() {
    if (!governor_deadman_check()) return false;
    // Run without the governor's lock: the actions note levels and send messages of their own.
    for (const StopAction& action : stop_actions()) action();
    return true;
}

Task<void> governor_watchdog(WatchdogOptions options) {
    try {
        // The interval is at least one millisecond, so a zero interval cannot spin. The first
        // deadline is now, so the first check runs at once.
        const auto interval = std::max(options.interval, std::chrono::milliseconds(1));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        // Deadlines advance by whole intervals, so a late tick is followed at once by the next.
        auto deadline = std::chrono::steady_clock::now();
        for (;;) {
            timer.expires_at(deadline);
            auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            // A timer error, such as cancellation, ends the loop without logging.
            if (error) co_return;  // the runtime is going away
            governor_watchdog_check();
            deadline += interval;
        }
    } catch (const std::exception& e) {
        log_line("[governor] watchdog stopped: " + bounded_outside_text(e.what()));
    }
}

void reset_governor_for_tests(MonotonicClock clock) {
    Governor& governor = GOVERNOR();
    std::lock_guard lock(governor.mutex);
    governor.clock = std::move(clock);
    governor.state = GovernorState{};
    // Starting last_command at the clock's now makes the deadman count begin from the reset.
    governor.state.last_command = now_on(governor.clock);
}

}  // namespace qv
