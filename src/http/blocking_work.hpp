#pragma once
// The pool for blocking work: serial ports and anything else that waits on a system call. A task
// hands it a closure and awaits the outcome without holding a runtime worker. A closure that has
// started runs to its end even when the task that waits for it is gone; its outcome is then lost.
//
// Each io_context gets its own pool per lane, made on first use. The general lane has
// kBlockingThreads threads at most. The serial lane starts a thread for every closure that finds
// the others busy: a board that stopped reading holds its thread for a whole write time-out, and
// another board's writes must not wait for it. Its closures are bounded by the callers, not by the
// lane: one command at a time per held board, one probe at a time.
//
// The pool is joined when its io_context is destroyed, before the tasks still queued there are,
// so no closure outlives the runtime it reports to.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "http/blocking_lanes.hpp"
#include "http/blocking_pool.hpp"
#include "http/runtime.hpp"
#include "http/task.hpp"

namespace qv::http {

// The closure ended with an exception, got no thread (none could be started), or was dropped unrun
// because the runtime went away or its lane was closed.
struct TaskFailure {
    std::string text;
};

template <class T>
using BlockingOutcome = std::variant<T, TaskFailure>;

inline constexpr unsigned kBlockingThreads = 8;

BlockingPool& blocking_pool(const boost::asio::any_io_executor& executor,
                                        BlockingLane lane = BlockingLane::general);

// Every lane's pool starts its threads through this; a test makes the starts fail (the starter
// throws std::system_error) and work again. The reset gives back std::thread.
void set_blocking_thread_starter_for_tests(BlockingLane lane, ThreadStarter starter);
void reset_blocking_thread_starters_for_tests();

namespace detail {
template <class F>
using BlockingResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate,
                                          std::invoke_result_t<F&>>;

template <class F>
BlockingOutcome<BlockingResult<F>> run_guarded(F& work) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            work();
            return std::monostate{};
        } else {
            return work();
        }
    } catch (...) {
        return TaskFailure{failure_text(std::current_exception())};
    }
}

// Resumes the awaiting task on its own executor, never on the calling thread.
template <class Handler, class Outcome>
void resume(Handler handler, Outcome outcome) {
    auto resume_on = boost::asio::get_associated_executor(handler);
    boost::asio::post(resume_on, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
    });
}
}  // namespace detail

// Runs `work` on the lane's pool of the calling task's io_context and resumes the task on its own
// executor with the closure's result, or with a TaskFailure when it threw or got no thread. A void
// closure gives std::monostate.
//
// Name the closure before awaiting (`auto work = [..] {..}; co_await run_blocking(std::move(work));`):
// g++ 12 destroys a lambda written inside the co_await expression twice, freeing its captures
// while the pool still uses them.
template <class F>
Task<BlockingOutcome<detail::BlockingResult<F>>> run_blocking(F work, BlockingLane lane = BlockingLane::general) {
    using Outcome = BlockingOutcome<detail::BlockingResult<F>>;
    auto executor = co_await boost::asio::this_coro::executor;
    auto& pool = blocking_pool(executor, lane);
    auto initiate = [&pool, lane](auto handler, F closure) {
        using Handler = decltype(handler);
        // Held here as well as by the pool's job, so that a refused closure leaves its handler to be told.
        struct Pending {
            std::optional<F> closure;
            Handler handler;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(closure), std::move(handler)});
        auto job = [pending, lane] {
            Outcome outcome = blocking_lane_closed(lane) ? Outcome(TaskFailure{"the helper is stopping"})
                                                         : detail::run_guarded(*pending->closure);
            pending->closure.reset();  // its captures go on this thread, before the task goes on
            detail::resume(std::move(pending->handler), std::move(outcome));
        };
        if (auto refusal = pool.post(std::move(job))) {
            detail::resume(std::move(pending->handler), Outcome(TaskFailure{std::move(*refusal)}));
        }
    };
    Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(work));
    co_return outcome;
}

}  // namespace qv::http
