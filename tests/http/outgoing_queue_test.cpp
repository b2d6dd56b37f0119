/*
 * Tests the outgoing text queue that make_outgoing_queue builds on a strand. The queue is a
 * sender, a receiver and an abort handle, with an optional byte bound. Each test drains the
 * receiver with a collecting coroutine on the strand, which fills a shared Drained record and
 * fulfils its promise when next() yields nothing. The tests check that texts arrive in order and
 * that the writer ends when the sender is dropped or replaced, on abort or on overflow. They also
 * check that push() reports false once the queue can no longer deliver.
 */
#include "http/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/runtime.hpp"
#include "support/eventually.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What a writer took off its queue, and whether it has ended.
struct Drained {
    // The writer runs on runtime threads while the test thread reads snapshot(), so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<std::string> texts;
    // Set once, when collect leaves its loop. The fixture's ended_ future waits on it, so each
    // test starts at most one writer.
    std::promise<void> ended;

    // Returns a copy taken under the lock, so comparisons see a stable vector.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// A writer that only collects: the shape of every socket writer.
Task<void> collect(QueueReceiver receiver, std::shared_ptr<Drained> out) {
    // Stops only when next() yields an empty optional. The tests reach that by dropping the
    // sender, aborting, overflowing the bound, or after the queue has drained.
    for (;;) {
        std::optional<std::string> text = co_await receiver.next();
        if (!text) break;
        std::lock_guard lock(out->mutex);
        out->texts.push_back(std::move(*text));
    }
    out->ended.set_value();
}

class OutgoingQueueTest : public ::testing::Test {
  protected:
    Runtime runtime_{4};
    // The writer's coroutine steps run on this strand, so they stay serialized even though the
    // runtime has several threads.
    boost::asio::any_io_executor strand_ = boost::asio::make_strand(runtime_.executor());
    std::shared_ptr<Drained> drained_ = std::make_shared<Drained>();
    // The future is taken at construction, before any writer can fulfil the promise.
    std::future<void> ended_ = drained_->ended.get_future();

    void start_writer(QueueReceiver receiver) {
        // Detached, so the writer's end is visible only through ended_.
        spawn_detached(strand_, collect(std::move(receiver), drained_));
    }
    bool writer_ends_within(std::chrono::milliseconds timeout) {
        // With a 0ms timeout this polls without blocking.
        return ended_.wait_for(timeout) == std::future_status::ready;
    }
};

std::vector<std::string> numbered(std::size_t count) {
    std::vector<std::string> texts;
    // For example, numbered(3) gives "m0", "m1", "m2".
    for (std::size_t i = 0; i < count; ++i) texts.push_back("m" + std::to_string(i));
    return texts;
}

TEST_F(OutgoingQueueTest, WriterTakesTextsInOrderAndEndsWhenTheSenderGoes) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    start_writer(std::move(queue.receiver));
    const auto expected = numbered(2000);
    {
        // Moved into this block so the sender's destructor at the closing brace is what closes the
        // queue.
        QueueSender sender = std::move(queue.sender);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(sender.push(expected[i]));
            // Pauses at i = 0, 500, 1000 and 1500, so the writer sometimes empties the queue and
            // waits. Later pushes then have to wake it, not just append.
            if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // let the writer catch up and wait
        }
        // With the sender alive the writer waits for more instead of ending.
        EXPECT_FALSE(writer_ends_within(100ms));
    }
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_EQ(drained_->snapshot(), expected);
}

TEST_F(OutgoingQueueTest, ManyProducersKeepTheirOwnOrder) {
    constexpr int kProducers = 8;
    constexpr int kEach = 3000;
    OutgoingQueue queue = make_outgoing_queue(strand_);
    start_writer(std::move(queue.receiver));
    {
        QueueSender sender = std::move(queue.sender);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            // Every thread pushes through the same sender by reference. The results are not
            // checked here.
            producers.emplace_back([&sender, p] {
                for (int n = 0; n < kEach; ++n) sender.push(std::to_string(p) + ":" + std::to_string(n));
            });
        }
        for (auto& t : producers) t.join();
    }
    // Allows extra time for 8 × 3000 = 24000 texts.
    ASSERT_TRUE(writer_ends_within(10s));

    const auto texts = drained_->snapshot();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kProducers * kEach));
    // Maps each producer to the next number expected from it. operator[] starts an unseen producer
    // at 0, so "3:0" must come before "3:1".
    std::map<int, int> next;
    for (const auto& text : texts) {
        const auto colon = text.find(':');
        const int p = std::stoi(text.substr(0, colon));
        const int n = std::stoi(text.substr(colon + 1));
        // Only each producer's own order is checked; texts from different producers may interleave
        // freely.
        ASSERT_EQ(n, next[p]) << "producer " << p << " out of order";
        next[p] = n + 1;
    }
}

// The writer of a replaced link still delivers what was queued to it.
TEST_F(OutgoingQueueTest, WriterDrainsWhatWasQueuedBeforeTheSenderWasDropped) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    const auto expected = numbered(500);
    {
        QueueSender sender = std::move(queue.sender);
        for (const auto& text : expected) ASSERT_TRUE(sender.push(text));
    }
    // Started after the sender is gone, the writer must still get all 500 buffered texts before it
    // ends.
    start_writer(std::move(queue.receiver));
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_EQ(drained_->snapshot(), expected);
}

TEST_F(OutgoingQueueTest, DroppingAnIdleSenderWakesTheWaitingWriter) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    start_writer(std::move(queue.receiver));
    std::optional<QueueSender> sender(std::move(queue.sender));
    std::this_thread::sleep_for(50ms);  // the writer is asleep on an empty queue by now
    EXPECT_FALSE(writer_ends_within(0ms));
    // Destroying the only sender must wake a writer that is waiting with nothing queued.
    sender.reset();
    EXPECT_TRUE(writer_ends_within(test::kDue));
    EXPECT_TRUE(drained_->snapshot().empty());
}

TEST_F(OutgoingQueueTest, ReplacingTheSenderByAssignmentClosesTheOldQueue) {
    OutgoingQueue first = make_outgoing_queue(strand_);
    OutgoingQueue second = make_outgoing_queue(strand_);
    start_writer(std::move(first.receiver));
    QueueSender slot = std::move(first.sender);
    ASSERT_TRUE(slot.push("to-first"));
    // Move-assignment gives up the first queue's sender, which must end the first writer after it
    // delivers "to-first".
    slot = std::move(second.sender);
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_EQ(drained_->snapshot(), std::vector<std::string>{"to-first"});
    // second.receiver is still alive, so the push is accepted.
    EXPECT_TRUE(slot.push("to-second"));  // the new queue's receiver is still there
}

TEST_F(OutgoingQueueTest, PushFailsOnceTheReceiverIsGone) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    ASSERT_TRUE(queue.sender.push("before"));
    { QueueReceiver gone = std::move(queue.receiver); }
    EXPECT_FALSE(queue.sender.push("after"));
}

TEST_F(OutgoingQueueTest, PushFailsAfterTheWriterHasEnded) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    // A copy of the abort handle, which works just like the original.
    QueueAbort abort = queue.abort;
    start_writer(std::move(queue.receiver));
    abort.abort();
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_FALSE(queue.sender.push("late"));
}

TEST_F(OutgoingQueueTest, AbortEndsAWaitingWriterWhileTheSenderLives) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    start_writer(std::move(queue.receiver));
    ASSERT_TRUE(queue.sender.push("one"));
    // Gives the writer time to take "one" and start waiting again.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(writer_ends_within(0ms));
    queue.abort.abort();
    EXPECT_TRUE(writer_ends_within(test::kDue));
    EXPECT_EQ(drained_->snapshot(), std::vector<std::string>{"one"});
}

TEST_F(OutgoingQueueTest, AbortDiscardsWhatIsStillQueued) {
    OutgoingQueue queue = make_outgoing_queue(strand_);
    // All 100 texts are buffered with no writer running yet.
    for (const auto& text : numbered(100)) ASSERT_TRUE(queue.sender.push(text));
    queue.abort.abort();
    EXPECT_FALSE(queue.sender.push("after abort"));
    // Started after the abort, the writer finds nothing and ends at once.
    start_writer(std::move(queue.receiver));
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_TRUE(drained_->snapshot().empty());
}

// A queue whose writer cannot keep up: the bound is on the bytes waiting.
class BoundedQueueTest : public OutgoingQueueTest {
  protected:
    // The callback holds its own shared_ptr copy, so the counter lives as long as the callback
    // does.
    std::shared_ptr<std::atomic<int>> overflows_ = std::make_shared<std::atomic<int>>(0);
    QueueBound bound(std::size_t max_bytes) {
        return QueueBound{max_bytes, [overflows = overflows_] { ++*overflows; }};
    }
};

TEST_F(BoundedQueueTest, PassingTheBoundDropsEverythingAndReportsOnce) {
    OutgoingQueue queue = make_outgoing_queue(strand_, bound(100));
    ASSERT_TRUE(queue.sender.push(std::string(60, 'a')));
    // 60 + 40 = 100 bytes, equal to the bound, so this is accepted.
    ASSERT_TRUE(queue.sender.push(std::string(40, 'b')));  // exactly the bound is still held
    // One more byte makes 101 > 100, which is refused.
    EXPECT_FALSE(queue.sender.push("c"));
    EXPECT_FALSE(queue.sender.push("d"));  // and it stays refused
    start_writer(std::move(queue.receiver));
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_TRUE(drained_->snapshot().empty());
    // Polls until one report arrives, then waits 20ms and rechecks to catch a late second report.
    EXPECT_TRUE(test::eventually([&] { return *overflows_ == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(*overflows_, 1);
}

TEST_F(BoundedQueueTest, OverflowWakesAWaitingWriter) {
    OutgoingQueue queue = make_outgoing_queue(strand_, bound(10));
    start_writer(std::move(queue.receiver));
    std::this_thread::sleep_for(20ms);  // the writer is asleep on an empty queue by now
    // 11 bytes exceed the 10-byte bound on their own, with nothing queued before.
    EXPECT_FALSE(queue.sender.push(std::string(11, 'x')));
    EXPECT_TRUE(writer_ends_within(test::kDue));
    EXPECT_TRUE(drained_->snapshot().empty());
}

TEST_F(BoundedQueueTest, TextsTheWriterHasTakenNoLongerCount) {
    OutgoingQueue queue = make_outgoing_queue(strand_, bound(100));
    start_writer(std::move(queue.receiver));
    const auto expected = numbered(500);
    {
        QueueSender sender = std::move(queue.sender);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Each text is the label plus 60 dots, so "m0" is 62 bytes. Two such texts waiting
            // together (124 bytes) would pass the 100-byte bound.
            ASSERT_TRUE(sender.push(expected[i] + std::string(60, '.')));
            // Waiting here until the writer has taken text i keeps at most one text counted
            // against the bound.
            ASSERT_TRUE(test::eventually([&] { return drained_->snapshot().size() == i + 1; }));
        }
    }
    ASSERT_TRUE(writer_ends_within(test::kDue));
    EXPECT_EQ(drained_->snapshot().size(), expected.size());
    // No text ever went over the bound, so no overflow was reported.
    EXPECT_EQ(*overflows_, 0);
}

}  // namespace
}  // namespace qv
