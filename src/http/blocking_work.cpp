/*
 * Keeps one BlockingPool per lane for each io_context. The pools are made lazily by a service
 * stored in that context's registry. The lane-closed flags and the test thread starters are
 * function-local statics, so all contexts share them. blocking_pool reaches the service through
 * the executor's context and asks it for the lane's pool. Each pool starts threads through
 * start_lane_thread, which uses the lane's test starter when one is set and otherwise
 * start_system_thread. On shutdown the service takes its pools out under its lock and joins each
 * one after releasing it.
 */
#include "http/blocking_work.hpp"

#include <array>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qv::http {
namespace {

// Lane values index the arrays below through static_cast, so every lane's value must be below this
// count.
constexpr std::size_t kLanes = 2;

// Value-initialised, so every lane starts open; being a function-local static, it exists before
// its first use from any thread.
std::array<std::atomic<bool>, kLanes>& closed_lanes() {
    static std::array<std::atomic<bool>, kLanes> closed{};
    return closed;
}

struct TestStarters {
    std::mutex mutex;
    std::array<ThreadStarter, kLanes> starters;
};

// An empty starter means no override; the mutex guards pool threads that read a starter against a
// test that replaces it.
TestStarters& TEST_STARTERS() {
    static TestStarters starters;
    return starters;
}

std::thread start_lane_thread(BlockingLane lane, std::function<void()> body) {
    ThreadStarter starter;
    {
        auto& test = TEST_STARTERS();
        std::lock_guard lock(test.mutex);
        // The starter is copied under the lock and called after it is released, so a slow or
        // throwing starter never holds the mutex.
        starter = test.starters[static_cast<std::size_t>(lane)];
    }
    if (starter) return starter(std::move(body));
    return start_system_thread(std::move(body));
}

// Lives in the io_context's service registry. Services are shut down newest first, and this one
// is made after the context's scheduler, so its shutdown joins the pools while the scheduler can
// still take (and then destroy) what the last closures post back.
class BlockingWorkService : public boost::asio::execution_context::service {
public:
    using key_type = BlockingWorkService;
    static inline boost::asio::execution_context::id id;

    explicit BlockingWorkService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context) {}

    // Made on first request under the service's mutex, so callers on different threads get the
    // same pool.
    BlockingPool& pool(BlockingLane lane) {
        std::lock_guard lock(mutex_);
        auto& pool = pools_[static_cast<std::size_t>(lane)];
        if (!pool) {
            // Threads only once needed.
            const bool bounded = lane == BlockingLane::general;
            // The lambda captures the lane, not a starter, so a test starter set after the pool
            // exists still applies to its next thread start.
            auto start = [lane](std::function<void()> body) { return start_lane_thread(lane, std::move(body)); };
            pool = std::make_unique<BlockingPool>(bounded ? std::optional<std::size_t>(kBlockingThreads) : std::nullopt,
                                                  std::move(start));
        }
        return *pool;
    }

private:
    // Join waits for running closures; doing it outside the lock keeps pool() callers from
    // blocking meanwhile.
    void shutdown() override {
        std::array<std::unique_ptr<BlockingPool>, kLanes> pools;
        {
            std::lock_guard lock(mutex_);
            pools.swap(pools_);
        }
        for (auto& pool : pools) {
            if (pool) pool->join();
        }
    }

    std::mutex mutex_;
    std::array<std::unique_ptr<BlockingPool>, kLanes> pools_;
};

}  // namespace

// use_service makes the service on the first call for a context and returns that same one
// afterwards.
BlockingPool& blocking_pool(const boost::asio::any_io_executor& executor, BlockingLane lane) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<BlockingWorkService>(context).pool(lane);
}

void set_blocking_thread_starter_for_tests(BlockingLane lane, ThreadStarter starter) {
    auto& test = TEST_STARTERS();
    std::lock_guard lock(test.mutex);
    test.starters[static_cast<std::size_t>(lane)] = std::move(starter);
}

void reset_blocking_thread_starters_for_tests() {
    auto& test = TEST_STARTERS();
    std::lock_guard lock(test.mutex);
    test.starters = {};
}

// The flag is process-wide and stays set. Each job checks it before running its closure, so jobs
// already running finish, while later ones report "the helper is stopping".
void close_blocking_lane(BlockingLane lane) { closed_lanes()[static_cast<std::size_t>(lane)].store(true); }

bool blocking_lane_closed(BlockingLane lane) { return closed_lanes()[static_cast<std::size_t>(lane)].load(); }

void reopen_blocking_lane_for_tests(BlockingLane lane) { closed_lanes()[static_cast<std::size_t>(lane)].store(false); }

}  // namespace qv::http
