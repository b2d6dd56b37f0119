#pragma once
// Threads for blocking closures. A thread is started only when a closure arrives and every thread
// is busy, up to an optional limit; beyond it closures wait in order of arrival. Without a limit
// every closure starts at once, so one that blocks for long never delays another.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::http {

class BlockingPool {
public:
    explicit BlockingPool(std::optional<std::size_t> max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Closures posted after join() are dropped unrun.
    template <class F>
    void post(F closure) {
        if constexpr (std::is_copy_constructible_v<F>) {
            enqueue(std::function<void()>(std::move(closure)));
        } else {
            // std::function needs a copyable target; the completion handlers of awaited work are move-only.
            auto shared = std::make_shared<F>(std::move(closure));
            enqueue([shared] { (*shared)(); });
        }
    }

    // Runs what is queued, then ends the threads.
    void join();

    std::size_t thread_count();

private:
    void enqueue(std::function<void()> job);
    void work();

    const std::optional<std::size_t> max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool joining_ = false;
};

}  // namespace qv::http
