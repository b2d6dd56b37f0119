/*
 * Spawns a coroutine on a strand of its own, with a cancellation slot bound, and returns a handle
 * that can abort it. Abort posts to that strand a terminal cancellation followed by the closers.
 * abort_and_wait posts one more handler behind those, so it resumes only after they have run.
 */
#include "http/task_handle.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "http/runtime.hpp"

namespace qv {

struct TaskHandle::State {
    explicit State(boost::asio::any_io_executor ex) : strand(std::move(ex)) {}
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::vector<std::function<void()>> closers;
    std::atomic<bool> aborted{false};
};

void TaskHandle::abort() const {
    // The exchange lets only the first abort post anything; later calls, and handles without
    // state, return at once.
    if (!state_ || state_->aborted.exchange(true)) return;
    boost::asio::post(state_->strand, [state = state_] {
        state->signal.emit(boost::asio::cancellation_type::terminal);
        for (auto& close : state->closers) close();
    });
}

Task<void> TaskHandle::abort_and_wait() const {
    if (!state_) co_return;
    abort();
    // The strand runs handlers in order: once this one has run, so have the closers.
    co_await boost::asio::post(state_->strand, boost::asio::use_awaitable);
}

TaskHandle spawn_abortable(boost::asio::any_io_executor executor, Task<void> task,
                           std::vector<std::function<void()>> closers,
                           std::function<void(std::string_view)> on_failure) {
    auto state = std::make_shared<TaskHandle::State>(boost::asio::make_strand(executor));
    state->closers = std::move(closers);
    boost::asio::co_spawn(state->strand, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              state->signal.slot(), [state, on_failure](std::exception_ptr failure) {
                                  // A normal end passes a null pointer. Failures after an abort
                                  // are the expected result of cancellation and are not reported.
                                  if (!failure || state->aborted) return;
                                  if (on_failure) on_failure(failure_text(failure));
                              }));
    return TaskHandle(std::move(state));
}

}  // namespace qv
