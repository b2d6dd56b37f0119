#include "http/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace qv::http {
namespace {

const std::string kNoThread = "could not start a thread: Resource temporarily unavailable";

// Starts threads as std::thread does, or refuses as the system does once the process limit is reached.
struct Starter {
    ThreadStarter function() {
        return [this](std::function<void()> body) {
            ++calls;
            if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(body));
        };
    }
    std::atomic<bool> failing{false};
    std::atomic<int> calls{0};
};

// Closures that hold their threads until the gate opens.
struct Gate {
    std::function<void()> hold() {
        return [this] {
            ++entered;
            test::eventually([this] { return open.load(); });
        };
    }
    std::atomic<bool> open{false};
    std::atomic<int> entered{0};
};

struct Ran {
    void note(const std::string& what) {
        std::lock_guard lock(mutex);
        order.push_back(what);
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return order;
    }
    std::mutex mutex;
    std::vector<std::string> order;
};

struct StartCase {
    std::string name;
    std::optional<std::size_t> max_threads;
    int busy;      // threads held by closures when the next one arrives
    bool refused;  // the next closure needs a thread that cannot be started
};

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.name; }

class BlockingPoolStartTest : public ::testing::TestWithParam<StartCase> {};

// A closure that needs a new thread while none can be started is refused at once, whatever the
// pool has running: waiting for a busy thread could mean waiting for a whole write time-out, or for
// ever. At the limit closures wait in order as always (one thread here, so that order shows), and
// ask for no thread.
TEST_P(BlockingPoolStartTest, AClosureThatGetsNoThreadIsRefusedAndTheNextOneTriesAgain) {
    const StartCase& row = GetParam();
    Starter starter;
    Gate gate;
    Ran ran;
    BlockingPool pool(row.max_threads, starter.function());
    for (int i = 0; i < row.busy; ++i) ASSERT_FALSE(pool.post(gate.hold()));
    ASSERT_TRUE(test::eventually([&] { return gate.entered.load() == row.busy; }));

    starter.failing = true;
    const int calls = starter.calls.load();
    auto captured = std::make_shared<int>(0);
    auto refusal = pool.post([&ran, captured] { ran.note("refused one"); });
    if (row.refused) {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(*refusal, kNoThread);
        EXPECT_EQ(starter.calls.load(), calls + 1);
        EXPECT_EQ(captured.use_count(), 1);  // gone already: nothing of it is left queued
    } else {
        EXPECT_FALSE(refusal.has_value());
        EXPECT_EQ(starter.calls.load(), calls);
    }
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(row.busy));

    starter.failing = false;
    EXPECT_FALSE(pool.post([&ran] { ran.note("next one"); }));
    if (row.refused) {
        // It has a thread of its own: it runs while the others still hold theirs.
        EXPECT_TRUE(test::eventually([&] { return ran.seen().size() == 1; }));
        EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(row.busy + 1));
    }
    gate.open = true;
    pool.join();
    const std::vector<std::string> expected =
        row.refused ? std::vector<std::string>{"next one"} : std::vector<std::string>{"refused one", "next one"};
    EXPECT_EQ(ran.seen(), expected);
    EXPECT_EQ(captured.use_count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockingPoolStartTest,
                         ::testing::Values(StartCase{"NoThreadYetWithoutALimit", std::nullopt, 0, true},
                                           StartCase{"NoThreadYetUnderALimit", 8, 0, true},
                                           StartCase{"AllBusyWithoutALimit", std::nullopt, 2, true},
                                           StartCase{"AllBusyUnderTheLimit", 8, 2, true},
                                           StartCase{"AllBusyAtTheLimit", 1, 1, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv::http
