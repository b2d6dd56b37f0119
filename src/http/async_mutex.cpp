#include "http/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace qv {

// The lock handed to one waiter. Should the waiter never run (its runtime stopped and dropped the
// posted resume), destroying the grant passes the lock on, so that no later locker waits for ever.
class AsyncMutexGrant {
public:
    AsyncMutexGrant(AsyncMutex* mutex, boost::asio::any_completion_handler<void()> resume)
        : mutex_(mutex), resume_(std::move(resume)) {}
    AsyncMutexGrant(AsyncMutexGrant&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), resume_(std::move(other.resume_)) {}
    AsyncMutexGrant(const AsyncMutexGrant&) = delete;
    AsyncMutexGrant& operator=(const AsyncMutexGrant&) = delete;
    AsyncMutexGrant& operator=(AsyncMutexGrant&&) = delete;
    ~AsyncMutexGrant() {
        if (mutex_) mutex_->unlock();
    }

    void operator()() {
        mutex_ = nullptr;  // from here the waiter's AsyncLock owns the lock
        std::move(resume_)();
    }

private:
    AsyncMutex* mutex_;
    boost::asio::any_completion_handler<void()> resume_;
};

void AsyncMutex::resume(Waiter waiter) {
    boost::asio::post(waiter.executor, AsyncMutexGrant(waiter.mutex, std::move(waiter.resume)));
}

AsyncLock::~AsyncLock() {
    if (mutex_) mutex_->unlock();
}

void AsyncMutex::enqueue(Waiter waiter) {
    std::unique_lock guard(mutex_);
    if (!locked_) {
        locked_ = true;
        guard.unlock();
        resume(std::move(waiter));
        return;
    }
    waiters_.push_back(std::move(waiter));
}

std::size_t AsyncMutex::waiting() {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

void AsyncMutex::unlock() {
    std::unique_lock guard(mutex_);
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    guard.unlock();
    resume(std::move(next));  // the lock passes straight to the next waiter
}

void AsyncMutex::drop_waiters() {
    std::deque<Waiter> dropped;
    std::lock_guard guard(mutex_);
    dropped.swap(waiters_);
}

Task<AsyncLock> AsyncMutex::lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            enqueue(Waiter{this, std::move(executor), std::move(handler)});
        },
        boost::asio::use_awaitable);
    co_return AsyncLock(this);
}

}  // namespace qv
