#include "http/blocking_pool.hpp"

#include <system_error>

namespace qv::http {

BlockingPool::BlockingPool(std::optional<std::size_t> max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { join(); }

void BlockingPool::enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (joining_) return;
    queue_.push_back(std::move(job));
    // An idle thread counts as taken until it has picked a job, so that two closures posted at
    // once never wait for the same idle thread.
    if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
    }
    if (!max_threads_ || threads_.size() < *max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the job waits for a running one.
        }
    }
    wake_.notify_one();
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
    for (auto& thread : threads) {
        thread.join();
    }
    // Queued jobs can only remain when no thread could be started at all.
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(queue_);
    }
    for (auto& job : left) job();
}

std::size_t BlockingPool::thread_count() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace qv::http
