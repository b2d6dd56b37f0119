#include "http/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Task<void> hold_for(AsyncMutex& mutex, std::vector<int>& order, int id, std::chrono::milliseconds time) {
    AsyncLock lock = co_await mutex.lock();
    order.push_back(id);
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexTest, LockersTakeTurnsInArrivalOrder) {
    AsyncMutex mutex;
    asio::io_context io;
    std::vector<int> order;
    for (int id = 0; id < 4; ++id) asio::co_spawn(io, hold_for(mutex, order, id, 5ms), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A runtime that stops with the lock granted to one of its tasks, or held by one, must not keep
// the lock from the lockers of another runtime.
TEST(AsyncMutexTest, ALockLeftOnAStoppedRuntimeIsPassedOn) {
    for (bool granted_only : {true, false}) {
        AsyncMutex mutex;
        std::vector<int> order;
        {
            auto dead = std::make_unique<asio::io_context>();
            asio::co_spawn(*dead, hold_for(mutex, order, 0, 1h), asio::detached);
            // Started, so the grant is posted; run once more and the task holds the lock in its wait.
            dead->poll_one();
            if (!granted_only) dead->poll();
            EXPECT_EQ(order.size(), granted_only ? 0u : 1u);
            dead->stop();
        }  // the context goes, and with it the grant or the holding task

        asio::io_context live;
        auto taken = asio::co_spawn(live, hold_for(mutex, order, 1, 0ms), asio::use_future);
        live.run_for(2s);
        ASSERT_EQ(taken.wait_for(0s), std::future_status::ready) << "granted_only=" << granted_only;
        EXPECT_EQ(order.back(), 1);
    }
}

// At exit the mutex, a process-wide object, outlives the runtime: its waiters must go while that
// runtime still exists (they hold coroutines of it), and the holder, destroyed with the runtime,
// still unlocks.
TEST(AsyncMutexTest, WaitersDroppedBeforeTheirRuntimeGoesNeverRunAndTheLockIsFreed) {
    AsyncMutex mutex;
    std::vector<int> order;
    {
        asio::io_context dead;
        asio::co_spawn(dead, hold_for(mutex, order, 0, 1h), asio::detached);
        asio::co_spawn(dead, hold_for(mutex, order, 1, 0ms), asio::detached);
        dead.poll();
        ASSERT_EQ(order, std::vector<int>{0});  // the second waits in the queue
        dead.stop();
        mutex.drop_waiters();
    }

    asio::io_context live;
    auto taken = asio::co_spawn(live, hold_for(mutex, order, 2, 0ms), asio::use_future);
    live.run_for(2s);
    ASSERT_EQ(taken.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace qv
