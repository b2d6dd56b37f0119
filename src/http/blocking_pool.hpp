#pragma once
// Threads for blocking closures. A thread is started only when a closure arrives and every thread
// is busy, up to an optional limit; beyond it closures wait in order of arrival. Without a limit
// every closure starts at once, so one that blocks for long never delays another.
//
// A closure that needs a new thread and finds none to be had (the system refuses to start one) is
// refused at once rather than left waiting for a thread that may never come free; the next closure
// tries again.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::http {

// Starts a thread that runs `body`, or throws std::system_error.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

std::thread start_system_thread(std::function<void()> body);

class BlockingPool {
public:
    explicit BlockingPool(std::optional<std::size_t> max_threads, ThreadStarter start_thread = start_system_thread);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Nothing when the closure was taken; otherwise why it was refused. A refused closure never
    // runs and is destroyed before post returns. Closures posted after join() are dropped unrun.
    template <class F>
    [[nodiscard]] std::optional<std::string> post(F closure) {
        if constexpr (std::is_copy_constructible_v<F>) {
            return enqueue(std::function<void()>(std::move(closure)));
        } else {
            // std::function needs a copyable target; the completion handlers of awaited work are move-only.
            auto shared = std::make_shared<F>(std::move(closure));
            return enqueue([shared] { (*shared)(); });
        }
    }

    // Runs what is queued, then ends the threads.
    void join();

    std::size_t thread_count();

private:
    std::optional<std::string> enqueue(std::function<void()> job);
    void work();

    const std::optional<std::size_t> max_threads_;
    const ThreadStarter start_thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool joining_ = false;
};

}  // namespace qv::http
