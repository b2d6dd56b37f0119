#pragma once
// The governor: every level a game sets passes here to be clamped and stamped, and a watchdog
// forces a stop when a toy has been left running without any command for too long.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "http/task.hpp"

namespace qv {

inline constexpr std::int64_t DEADMAN_TIMEOUT_SECS = 300;
inline constexpr std::int64_t WATCHDOG_INTERVAL_SECS = 15;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct GovernorState {
    std::int64_t level = 0;  // last noted level, always 0..100
    std::chrono::steady_clock::time_point last_command = std::chrono::steady_clock::now();
};

// One step of a forced stop beyond zeroing the level. The composition of the program fills the
// list at start (the Lovense 0, the Handy stop), so the governor depends on nothing above it.
using StopAction = std::function<void()>;

struct Governor {
    std::mutex mutex;
    MonotonicClock clock;  // steady_clock::now unless a test replaced it
    GovernorState state;
    std::vector<StopAction> stop_actions;
};

Governor& GOVERNOR();

// Clamps to 0..100, records the level with the current time and returns it.
std::int64_t governor_note_command(std::int64_t level);

// True when it has just forced an active level to 0 after DEADMAN_TIMEOUT_SECS without a command.
bool governor_deadman_check();

// Replaces the steps a forced stop runs, in order.
void set_governor_stop_actions(std::vector<StopAction> actions);

// One check of the watchdog: on a forced stop, every stop action runs (level 0 goes out the
// Lovense way and Handy motion stops). Returns whether a stop was forced.
bool governor_watchdog_check();

struct WatchdogOptions {
    std::chrono::milliseconds interval = std::chrono::seconds(WATCHDOG_INTERVAL_SECS);
};

// Checks at once and then every interval, for the life of the process.
Task<void> governor_watchdog(WatchdogOptions options = {});

// Tests only: a fresh governor (level 0, stamped now) reading `clock`, or the real clock when empty.
// The stop actions stay as they are.
void reset_governor_for_tests(MonotonicClock clock = {});

}  // namespace qv
