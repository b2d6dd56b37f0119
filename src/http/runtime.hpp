#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads, and detached tasks
// whose failures are reported instead of escaping.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/task.hpp"

namespace qv {

class Runtime {
public:
    // Throws std::system_error when a worker thread cannot be started.
    explicit Runtime(unsigned threads);
    ~Runtime();  // stops and joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return io_.get_executor(); }
    boost::asio::io_context& context() { return io_; }
    void stop();
    void join();

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The text of a task's failure: the exception's what(), or "unknown error".
std::string failure_text(std::exception_ptr failure);

// Runs `task` on its own; an exception is passed to `on_failure` (with its text) and goes no further.
void spawn_detached(boost::asio::any_io_executor executor, Task<void> task,
                    std::function<void(std::string_view)> on_failure = {});

// The io_context's own executor behind `executor` (which may be a strand of it), for work that
// should not be tied to the caller's strand.
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& executor);

}  // namespace qv
