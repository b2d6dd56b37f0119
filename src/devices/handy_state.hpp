#pragma once
// HANDY_STATE: what the emulated Handy API keeps between requests, and the stop of its motion that
// the emulator and the governor's watchdog share.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "http/task_handle.hpp"

namespace qv {

struct HandyState {
    std::string mode;                                   // last stored by PUT /api/v2/mode
    std::optional<TaskHandle> serve_task;               // the serving task while it runs
    std::uint16_t port = 0;                             // port of the last successful start
    bool listening = false;
    bool running = false;                               // HAMP motion is on
    std::uint8_t velocity = 0;                          // 0..100, after the governor's clamp
    std::uint8_t slide_min = 0;
    std::uint8_t slide_max = 100;
};

struct HandyStateCell {
    std::mutex mutex;
    HandyState state;
};

HandyState new_handy_state();

HandyStateCell& HANDY_STATE();

// Runs `step` with the record locked; `step` must not wait, log through other locks or send.
template <class Step>
auto with_handy_state(Step&& step) {
    HandyStateCell& cell = HANDY_STATE();
    std::lock_guard lock(cell.mutex);
    return step(cell.state);
}

// Clears `running` and `velocity`; only when either was set, tells the web app with the "handy-cmd"
// stop message (sent after the lock is released).
void handy_stop_motion();

// Tests only: back to a new record. A serving task handle still held is dropped without aborting.
void reset_handy_state_for_tests();

}  // namespace qv
