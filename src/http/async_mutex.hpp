#pragma once
// A mutex whose lock is awaited instead of blocking a thread. Waiters are served in arrival order.
// Used to run the start and stop of one server strictly one after another, where those steps must
// wait for a task's sockets to be closed.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <deque>
#include <mutex>

#include "http/task.hpp"

namespace qv {

class AsyncMutex;

// Holds the lock until destroyed.
class AsyncLock {
public:
    explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncLock(AsyncLock&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;
    AsyncLock& operator=(AsyncLock&&) = delete;
    ~AsyncLock();

private:
    AsyncMutex* mutex_;
};

class AsyncMutex {
public:
    Task<AsyncLock> lock();
    // At exit, once the runtime's workers have stopped and before the runtime is destroyed: the
    // queued waiters are destroyed without running, while the runtime their coroutines belong to
    // still exists. A holder still unlocks as usual.
    void drop_waiters();
    // How many wait for the lock now.
    std::size_t waiting();

private:
    friend class AsyncLock;
    friend class AsyncMutexGrant;
    void unlock();
    struct Waiter {
        AsyncMutex* mutex;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> resume;
    };
    void enqueue(Waiter waiter);
    static void resume(Waiter waiter);

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace qv
