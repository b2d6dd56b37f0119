/*
 * Runs one io_context on a pool of threads that a work guard keeps alive, and spawns detached
 * coroutines whose exceptions are turned into text for a callback.
 */
#include "http/runtime.hpp"

#include <exception>
#include <string>

namespace qv {

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(io_)) {
    try {
        // A request for 0 threads still starts one worker.
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    } catch (...) {
        // The workers that did start end first: a running std::thread must not be destroyed.
        stop();
        join();
        throw;
    }
}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::stop() {
    // Dropping the guard alone would let run() return once work runs out; stop() makes it return
    // at once, leaving pending handlers unrun.
    work_.reset();
    io_.stop();
}

void Runtime::join() {
    for (auto& t : threads_) {
        // Threads already joined are skipped, so calling join() and then the destructor is
        // allowed.
        if (t.joinable()) t.join();
    }
}

std::string failure_text(std::exception_ptr failure) {
    try {
        // Rethrowing is how the exception's type is recovered; anything not derived from
        // std::exception gives "unknown error".
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}

void spawn_detached(boost::asio::any_io_executor executor, Task<void> task,
                    std::function<void(std::string_view)> on_failure) {
    boost::asio::co_spawn(executor, std::move(task), [on_failure](std::exception_ptr failure) {
        // A null exception_ptr means the task finished normally.
        if (failure && on_failure) on_failure(failure_text(failure));
    });
}

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    // The executor must belong to an io_context, because the cast does not check this.
    return static_cast<boost::asio::io_context&>(context).get_executor();
}

}  // namespace qv
