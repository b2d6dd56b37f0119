/*
 * Holds the one process-wide HandyState behind a mutex, which callers reach through
 * with_handy_state, and the stop of motion shared by its users.
 */
#include "devices/handy_state.hpp"

#include "devices/device_messages.hpp"
#include "link/browser_link.hpp"

namespace qv {

HandyState new_handy_state() { return HandyState{}; }

HandyStateCell& HANDY_STATE() {
    static HandyStateCell cell{{}, new_handy_state()};
    return cell;
}

void handy_stop_motion() {
    const bool was_moving = with_handy_state([](HandyState& state) {
        // Reads and clears in one locked step, so two stops running at once send at most one stop
        // message.
        const bool moving = state.running || state.velocity != 0;
        state.running = false;
        state.velocity = 0;
        return moving;
    });
    if (was_moving) send_to_browser(handy_stop_cmd());
}

void reset_handy_state_for_tests() {
    std::optional<TaskHandle> dropped;
    with_handy_state([&](HandyState& state) {
        // The handle is moved to a local declared outside the step, so it is destroyed only after
        // the lock is released.
        dropped = std::move(state.serve_task);
        state = new_handy_state();
    });
}

}  // namespace qv
