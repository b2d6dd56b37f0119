/*
 * Tests run_blocking, which hands a closure to threads outside the Runtime's workers and resumes
 * the awaiting coroutine on its own executor with a BlockingOutcome. That outcome holds the
 * closure's value, std::monostate for a void closure, or a TaskFailure with the text of what was
 * thrown or of a failed thread start. Each test spawns coroutines onto a small Runtime, then
 * blocks on a use_future future or polls with test::eventually. It then checks where code ran,
 * what came back and which shared_ptr copies are still alive.
 */
#include "http/blocking_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "http/runtime.hpp"
#include "support/due.hpp"
#include "support/eventually.hpp"

namespace qv::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingWork, ClosureRunsOffTheWorkersAndTheTaskResumesOnItsOwnExecutor) {
    Runtime runtime(2);
    auto strand = asio::make_strand(runtime.context());
    auto kept = std::make_shared<std::string>(64, 'k');  // on the heap: a capture freed early shows
    struct Seen {
        // Starts true so only the closure's own check can make the first expectation pass; a
        // closure that never ran leaves it true.
        bool closure_on_worker = true;
        // Starts false, so only a resume on the strand can satisfy the second expectation.
        bool resumed_in_strand = false;
        BlockingOutcome<std::string> outcome;
    };
    auto seen = asio::co_spawn(
                    strand,
                    [&]() -> Task<Seen> {
                        Seen seen;
                        // running_in_this_thread on the io executor is true on any worker thread,
                        // so false proves the closure ran on a thread outside the Runtime.
                        auto io_executor = runtime.context().get_executor();
                        // seen may be captured by reference because the coroutine stays suspended
                        // in the co_await until the closure has reported; kept and suffix are
                        // copies the closure owns.
                        auto work = [&seen, io_executor, kept, suffix = std::string(40, 's')] {
                            seen.closure_on_worker = io_executor.running_in_this_thread();
                            return *kept + suffix;
                        };
                        seen.outcome = co_await run_blocking(std::move(work));
                        // Checked right after the co_await, before the coroutine could be moved
                        // elsewhere.
                        seen.resumed_in_strand = strand.running_in_this_thread();
                        co_return seen;
                    },
                    asio::use_future)
                    .get();
    EXPECT_FALSE(seen.closure_on_worker);
    EXPECT_TRUE(seen.resumed_in_strand);
    ASSERT_TRUE(std::holds_alternative<std::string>(seen.outcome));
    // 64 'k' followed by 40 's': both captures reached the closure intact.
    EXPECT_EQ(std::get<std::string>(seen.outcome), std::string(64, 'k') + std::string(40, 's'));
    // Each copy of the closure goes exactly once (the pool's own copy just after it reported).
    EXPECT_TRUE(test::eventually([&] { return kept.use_count() == 1; })) << kept.use_count();
}

TEST(BlockingWork, OutcomesOfValueVoidAndThrowingClosures) {
    // One worker is enough: the four closures are awaited one after another.
    Runtime runtime(1);
    struct Outcomes {
        BlockingOutcome<std::string> text;
        BlockingOutcome<std::monostate> nothing;
        BlockingOutcome<int> thrown;
        BlockingOutcome<int> thrown_other;
        bool void_closure_ran = false;
    };
    auto outcomes = asio::co_spawn(
                        runtime.executor(),
                        []() -> Task<Outcomes> {
                            Outcomes out;
                            auto text = [] { return std::string("board"); };
                            out.text = co_await run_blocking(std::move(text));
                            // Captures out by reference so the void closure leaves a visible
                            // trace; its outcome can only say it finished.
                            auto nothing = [&out] { out.void_closure_ran = true; };
                            out.nothing = co_await run_blocking(std::move(nothing));
                            // A std::exception's what() becomes the TaskFailure text.
                            auto thrown = []() -> int { throw std::runtime_error("port gone"); };
                            out.thrown = co_await run_blocking(std::move(thrown));
                            // A throw of something not derived from std::exception still gives a
                            // TaskFailure, with the fixed text "unknown error".
                            auto thrown_other = []() -> int { throw 7; };
                            out.thrown_other = co_await run_blocking(std::move(thrown_other));
                            co_return out;
                        }(),
                        asio::use_future)
                        .get();
    ASSERT_TRUE(std::holds_alternative<std::string>(outcomes.text));
    EXPECT_EQ(std::get<std::string>(outcomes.text), "board");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcomes.nothing));
    EXPECT_TRUE(outcomes.void_closure_ran);
    ASSERT_TRUE(std::holds_alternative<TaskFailure>(outcomes.thrown));
    EXPECT_EQ(std::get<TaskFailure>(outcomes.thrown).text, "port gone");
    ASSERT_TRUE(std::holds_alternative<TaskFailure>(outcomes.thrown_other));
    EXPECT_EQ(std::get<TaskFailure>(outcomes.thrown_other).text, "unknown error");
}

// With one worker, a task that waits for a closure must leave the worker to the task that lets
// the closure finish; were the worker held, the closure would only give up at its bound.
TEST(BlockingWork, WaitingTaskHoldsNoWorker) {
    Runtime runtime(1);
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    auto waited = asio::co_spawn(
        runtime.executor(),
        [&]() -> Task<BlockingOutcome<bool>> {
            auto work = [&] {
                started = true;
                // eventually returns whether released turned true before its bound, so the outcome
                // is false if the single worker stayed busy.
                return test::eventually([&] { return released.load(); });
            };
            auto outcome = co_await run_blocking(std::move(work));
            co_return outcome;
        },
        asio::use_future);
    // The releaser is spawned only once the closure runs, so it needs the worker while the first
    // task is suspended.
    ASSERT_TRUE(test::eventually([&] { return started.load(); }));
    asio::co_spawn(
        runtime.executor(),
        [&]() -> Task<void> {
            released = true;
            co_return;
        },
        asio::detached);
    auto outcome = waited.get();
    ASSERT_TRUE(std::holds_alternative<bool>(outcome));
    EXPECT_TRUE(std::get<bool>(outcome));
}

// More waits at once than the pool has threads: the extra closures queue and all come back.
TEST(BlockingWork, MoreClosuresThanThreadsAllComeBack) {
    Runtime runtime(2);
    // Three closures per general-lane thread, so at least two thirds of them must queue.
    constexpr int kTasks = static_cast<int>(kBlockingThreads) * 3;
    std::atomic<int> running{0};
    std::atomic<int> most_at_once{0};
    std::vector<std::future<BlockingOutcome<int>>> results;
    for (int i = 0; i < kTasks; ++i) {
        results.push_back(asio::co_spawn(
            runtime.executor(),
            [&, i]() -> Task<BlockingOutcome<int>> {
                auto work = [&, i] {
                    const int now = ++running;
                    int seen = most_at_once.load();
                    // Raises most_at_once to now unless it already holds at least now; a failed
                    // exchange reloads seen, and a spurious failure retries.
                    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
                    }
                    // Keeps closures overlapping long enough for the pool to fill.
                    std::this_thread::sleep_for(5ms);
                    --running;
                    return i;
                };
                auto outcome = co_await run_blocking(std::move(work));
                co_return outcome;
            },
            asio::use_future));
    }
    for (int i = 0; i < kTasks; ++i) {
        // Futures are read in spawn order, so each must carry its own i: no outcome went to
        // another task.
        auto outcome = results[static_cast<std::size_t>(i)].get();
        ASSERT_TRUE(std::holds_alternative<int>(outcome));
        EXPECT_EQ(std::get<int>(outcome), i);
    }
    // The peak never passes the thread count: the extra closures waited instead of getting more
    // threads.
    EXPECT_LE(most_at_once.load(), static_cast<int>(kBlockingThreads));
}

// Serial closures block for a whole port time-out when a board stops reading; none of them may
// wait for another. Each closure here waits until all have started, which a bounded lane never lets
// happen.
TEST(BlockingWork, TheSerialLaneStartsEveryClosureAtOnce) {
    Runtime runtime(2);
    constexpr int kTasks = static_cast<int>(kBlockingThreads) * 3;
    std::atomic<int> started{0};
    std::vector<std::future<BlockingOutcome<bool>>> results;
    for (int i = 0; i < kTasks; ++i) {
        results.push_back(asio::co_spawn(
            runtime.executor(),
            [&]() -> Task<BlockingOutcome<bool>> {
                auto work = [&] {
                    ++started;
                    // False here means eventually's bound passed before all kTasks closures had
                    // started.
                    return test::eventually([&] { return started.load() == kTasks; });
                };
                // Names the lane under test; the other tests use the lane chosen when none is
                // passed.
                auto outcome = co_await run_blocking(std::move(work), BlockingLane::serial);
                co_return outcome;
            },
            asio::use_future));
    }
    for (auto& result : results) {
        auto outcome = result.get();
        ASSERT_TRUE(std::holds_alternative<bool>(outcome));
        EXPECT_TRUE(std::get<bool>(outcome));
    }
}

// Thread starts on one lane fail as they do once the process limit is reached.
class BlockingWorkNoThreadTest : public ::testing::TestWithParam<BlockingLane> {
protected:
    // Restores both lanes' normal thread starters after each case, even one ended early by an
    // assertion, so a failing starter cannot reach later tests.
    void TearDown() override { reset_blocking_thread_starters_for_tests(); }

    void fail_thread_starts(BlockingLane lane) {
        // The starter gets the thread body and must return a started thread; throwing
        // std::system_error with resource_unavailable_try_again matches what std::thread throws
        // when no thread can be had.
        set_blocking_thread_starter_for_tests(lane, [](std::function<void()>) -> std::thread {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    }
};

// The task that gets no thread hears so at once, on its own executor, as from a closure that
// failed; the closure never runs, and the next one gets a thread again.
TEST_P(BlockingWorkNoThreadTest, AClosureThatGetsNoThreadFailsAtOnceAndTheNextOneRuns) {
    const BlockingLane lane = GetParam();
    // The lane not under test, to show a refusal on one lane leaves the other working.
    const BlockingLane other = lane == BlockingLane::serial ? BlockingLane::general : BlockingLane::serial;
    std::atomic<int> runs{0};
    Runtime runtime(1);
    auto strand = asio::make_strand(runtime.context());
    // Set before spawning, so the first run_blocking on this lane meets the failing starter.
    fail_thread_starts(lane);
    struct Seen {
        BlockingOutcome<int> refused;
        bool resumed_in_strand = false;
        BlockingOutcome<int> other_lane;
        BlockingOutcome<int> next;
    };
    auto seen_future = asio::co_spawn(
        strand,
        [&]() -> Task<Seen> {
            Seen seen;
            auto refused = [&runs] { return ++runs; };
            seen.refused = co_await run_blocking(std::move(refused), lane);
            seen.resumed_in_strand = strand.running_in_this_thread();
            auto other_lane = [] { return 2; };
            seen.other_lane = co_await run_blocking(std::move(other_lane), other);
            // Restores normal starts between the two awaits on the lane under test.
            reset_blocking_thread_starters_for_tests();
            auto next = [] { return 3; };
            seen.next = co_await run_blocking(std::move(next), lane);
            co_return seen;
        },
        asio::use_future);
    // Bounded by test::kDue, so a refusal that never reaches the task fails the test instead of
    // hanging it.
    ASSERT_EQ(seen_future.wait_for(test::kDue), std::future_status::ready);
    Seen seen = seen_future.get();
    ASSERT_TRUE(std::holds_alternative<TaskFailure>(seen.refused));
    // "could not start a thread: " followed by the message of the thrown error code.
    EXPECT_EQ(std::get<TaskFailure>(seen.refused).text, "could not start a thread: Resource temporarily unavailable");
    EXPECT_TRUE(seen.resumed_in_strand);
    ASSERT_TRUE(std::holds_alternative<int>(seen.other_lane));
    EXPECT_EQ(std::get<int>(seen.other_lane), 2);
    ASSERT_TRUE(std::holds_alternative<int>(seen.next));
    EXPECT_EQ(std::get<int>(seen.next), 3);
    // runs is read only after the runtime has stopped and joined, so a late run of the refused
    // closure would already be counted.
    runtime.stop();
    runtime.join();
    EXPECT_EQ(runs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Lanes, BlockingWorkNoThreadTest,
                         ::testing::Values(BlockingLane::general, BlockingLane::serial),
                         [](const auto& info) { return info.param == BlockingLane::serial ? "Serial" : "General"; });

// Shared by the test thread, the destroying thread and the closure; order hands out 1, 2, … so the
// two "at" fields show which event came first, 0 meaning not yet.
struct Handover {
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    std::atomic<int> order{0};
    std::atomic<int> closure_ended_at{0};
    std::atomic<int> runtime_gone_at{0};
};

// Both pointers are taken by value, so the coroutine frame owns copies and the closure copies them
// again.
Task<void> wait_for_slow_closure(std::shared_ptr<Handover> handover, std::shared_ptr<std::string> text) {
    auto work = [handover, text] {
        handover->started = true;
        test::eventually([&] { return handover->released.load(); });
        handover->closure_ended_at = ++handover->order;
        return *text;
    };
    // Ignored: the runtime may be gone before the task could use it.
    auto outcome = co_await run_blocking(std::move(work));
    (void)outcome;
}

// The runtime goes while a closure runs: its destruction waits for the closure, whose outcome
// may then be lost, and nothing the closure touches is freed under it.
TEST(BlockingWork, DestroyingTheRuntimeWaitsForARunningClosure) {
    auto runtime = std::make_unique<Runtime>(1);
    auto handover = std::make_shared<Handover>();
    auto text = std::make_shared<std::string>("kept by the task");
    spawn_detached(runtime->executor(), wait_for_slow_closure(handover, text));
    ASSERT_TRUE(test::eventually([&] { return handover->started.load(); }));

    // On its own thread, because runtime.reset() is expected to block until the closure ends.
    std::thread destroyer([&] {
        runtime.reset();
        handover->runtime_gone_at = ++handover->order;
    });
    // A wait that expects nothing: the destruction may not end while the closure still runs.
    std::this_thread::sleep_for(100ms);
    // Still 0 after 100 ms: the destroyer is still inside runtime.reset().
    EXPECT_EQ(handover->runtime_gone_at.load(), 0);
    handover->released = true;
    destroyer.join();

    // The closure took number 1 and the destroyer 2, so destruction finished after the closure.
    EXPECT_EQ(handover->closure_ended_at.load(), 1);
    EXPECT_EQ(handover->runtime_gone_at.load(), 2);
    EXPECT_EQ(text.use_count(), 1);  // the task and the closure let go of their copies
    // Likewise for handover, which the closure touches up to its last line.
    EXPECT_EQ(handover.use_count(), 1);
}

}  // namespace
}  // namespace qv::http
