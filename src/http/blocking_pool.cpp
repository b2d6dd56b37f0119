#include "http/blocking_pool.hpp"

#include <system_error>

namespace qv::http {

std::thread start_system_thread(std::function<void()> body) { return std::thread(std::move(body)); }

BlockingPool::BlockingPool(std::optional<std::size_t> max_threads, ThreadStarter start_thread)
    : max_threads_(max_threads), start_thread_(std::move(start_thread)) {}

BlockingPool::~BlockingPool() { join(); }

std::optional<std::string> BlockingPool::enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (joining_) return std::nullopt;
    // An idle thread counts as taken until it has picked a job, so that two closures posted at
    // once never wait for the same idle thread.
    const bool thread_free = idle_ > queue_.size();
    const bool at_limit = max_threads_ && threads_.size() >= *max_threads_;
    if (!thread_free && !at_limit) {
        try {
            threads_.reserve(threads_.size() + 1);  // a started thread must never be dropped unjoined
            threads_.push_back(start_thread_([this] { work(); }));
        } catch (const std::system_error& failure) {
            // Waiting for a busy thread instead could mean waiting for a whole write time-out, or
            // for ever when there is none; the next closure tries again.
            lock.unlock();
            job = nullptr;  // its captures go outside the lock
            return std::string("could not start a thread: ") + failure.what();
        }
    }
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return std::nullopt;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return joining_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // joining, and nothing left to run
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The closures of run_blocking catch their own failures; nothing else is posted here.
        }
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        joining_ = true;
        threads.swap(threads_);
    }
    wake_.notify_all();
    // Each thread runs the queue empty before it ends; a closure is only queued where a thread
    // runs or has just started.
    for (auto& thread : threads) {
        thread.join();
    }
}

std::size_t BlockingPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace qv::http
