#pragma once
// A task that its owner can abort: a cancellation signal delivered on the task's own strand, plus
// closers for the sockets the task waits on (closing them ends any pending wait at once).

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "http/task.hpp"

namespace qv {

class TaskHandle {
public:
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Ends the task at its next wait. Safe from any thread; repeated calls do nothing more.
    void abort() const;
    // As abort(), and returns once the closers have run (a closed listener has released its port).
    Task<void> abort_and_wait() const;

private:
    std::shared_ptr<State> state_;
};

// Moves the handles out of a state record's slots, leaving them empty: those that were set, in order.
template <class... Slots>
std::vector<TaskHandle> take_task_handles(Slots&... slots) {
    std::vector<TaskHandle> taken;
    auto take = [&taken](std::optional<TaskHandle>& slot) {
        if (slot) taken.push_back(std::move(*slot));
        slot.reset();
    };
    (take(slots), ...);
    return taken;
}

// Spawns `task` on a strand of its own. `closers` run on abort, on that strand, so they may close
// the sockets the task waits on directly (for example a listener).
TaskHandle spawn_abortable(boost::asio::any_io_executor executor, Task<void> task,
                           std::vector<std::function<void()>> closers = {},
                           std::function<void(std::string_view)> on_failure = {});

}  // namespace qv
