#include "http/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv {

void AsyncMutex::resume(Waiter waiter) {
    boost::asio::post(waiter.executor, [handler = std::move(waiter.resume)]() mutable { std::move(handler)(); });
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

Task<AsyncLock> AsyncMutex::lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
            boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
            enqueue(Waiter{std::move(executor), std::move(handler)});
        },
        boost::asio::use_awaitable);
    co_return AsyncLock(this);
}

}  // namespace qv
