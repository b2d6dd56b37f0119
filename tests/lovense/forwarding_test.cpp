/*
 * Tests how a level leaves the emulator. `forward_intensity` first passes each level through the
 * governor. It then sends the level live through the registered WebSocket sender when that
 * sender's receiving end still exists. Otherwise it appends the level to a bounded queue, which
 * `lovense_poll` drains oldest first. SetUp and TearDown reset the governor, the queue and the
 * active sender, so every test starts with an empty queue and no session.
 */
#include "lovense/forwarding.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/governor.hpp"
#include "http/outgoing_queue.hpp"
#include "lovense/active_ws.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

// Also asserts a 200 JSON reply on every poll, so each test checks the poll route's headers along
// the way.
std::string poll_body() {
    http::Request request;
    request.method = "GET";
    request.target = "/lovense-poll";
    http::Response reply = lovense_poll(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.get("content-type").value_or(""), "application/json");
    return reply.body;
}

// The exact wire form of one command: keys in the order action, intensity, lovense.
std::string command_text(int intensity) {
    return R"({"action":"vibrate","intensity":)" + std::to_string(intensity) + R"(,"lovense":true})";
}

class ForwardingTest : public ::testing::Test {
protected:
    // Starts every test with an empty queue and no session, so the logged depths and drained lists
    // are exact.
    void SetUp() override {
        reset_governor_for_tests();
        reset_lovense_queue_for_tests();
        reset_active_ws_for_tests();
    }
    void TearDown() override {
        reset_active_ws_for_tests();
        reset_lovense_queue_for_tests();
    }
    // Outlives TearDown, so that a registered sender is dropped while its executor still exists.
    boost::asio::io_context io_;
};

// Without a session the level is queued with depth 1, and a poll that returns commands logs how
// many it drained.
TEST_F(ForwardingTest, WithoutSessionLevelIsQueuedForThePoll) {
    LogCapture capture;
    forward_intensity(50);
    EXPECT_TRUE(capture.contains("[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1"));
    EXPECT_EQ(poll_body(), R"({"commands":[)" + command_text(50) + "]}");
    EXPECT_TRUE(capture.contains("[lovense] /lovense-poll drained 1 command(s)"));
}

// The governor clamps 250 to 100 and -7 to 0 before anything is queued. Its stored level is the
// last one it passed, 0.
TEST_F(ForwardingTest, LevelsPassTheGovernorFirst) {
    forward_intensity(250);
    forward_intensity(-7);
    EXPECT_EQ(poll_body(), R"({"commands":[)" + command_text(100) + "," + command_text(0) + "]}");
    std::lock_guard lock(GOVERNOR().mutex);
    EXPECT_EQ(GOVERNOR().state.level, 0);
}

// The queue holds at most 11 commands. The 12th drops the oldest (level 1), so the depth stays 11
// and the poll returns levels 2 to 12 in order.
TEST_F(ForwardingTest, QueueKeepsTheNewestElevenCommands) {
    LogCapture capture;
    for (int level = 1; level <= 11; ++level) forward_intensity(level);
    EXPECT_TRUE(capture.contains("intensity=11, queue depth=11"));
    forward_intensity(12);
    EXPECT_TRUE(capture.contains("intensity=12, queue depth=11"));

    std::string expected = R"({"commands":[)";
    for (int level = 2; level <= 12; ++level) expected += (level > 2 ? "," : "") + command_text(level);
    EXPECT_EQ(poll_body(), expected + "]}");
    EXPECT_TRUE(capture.contains("[lovense] /lovense-poll drained 11 command(s)"));
}

// The first poll empties the queue, so the second returns an empty list and logs no "drained"
// line.
TEST_F(ForwardingTest, EmptyPollAnswersEmptyListAndLogsNothing) {
    forward_intensity(5);
    poll_body();
    LogCapture capture;
    EXPECT_EQ(poll_body(), R"({"commands":[]})");
    EXPECT_FALSE(capture.contains("/lovense-poll drained"));
}

// A level queued before the session registered stays queued. The live level goes only to the
// sender, and running `receiver.next()` on `io_` yields the same command text the queue would
// hold.
TEST_F(ForwardingTest, OpenSessionGetsTheLevelLiveAndTheQueueIsLeftAlone) {
    forward_intensity(7);  // queued before the session registered
    OutgoingQueue session = make_outgoing_queue(io_.get_executor());
    register_active_ws(std::make_shared<const QueueSender>(std::move(session.sender)));

    LogCapture capture;
    forward_intensity(60);
    EXPECT_TRUE(capture.contains("[lovense] forwarded to active WS, intensity=60"));
    EXPECT_FALSE(capture.contains("no WS, queued"));

    // `io_.run()` returns once this coroutine finishes, because it is the only work on the
    // context.
    auto next = boost::asio::co_spawn(io_, session.receiver.next(), boost::asio::use_future);
    io_.run();
    EXPECT_EQ(next.get(), std::optional<std::string>(command_text(60)));
    EXPECT_EQ(poll_body(), R"({"commands":[)" + command_text(7) + "]}");
}

// The receiver is destroyed at the end of the inner scope while the sender stays registered.
// Forwarding must notice this and fall back to the queue.
TEST_F(ForwardingTest, ClosedSessionFallsBackToTheQueue) {
    {
        OutgoingQueue session = make_outgoing_queue(io_.get_executor());
        register_active_ws(std::make_shared<const QueueSender>(std::move(session.sender)));
    }  // the receiving end is gone; the sender stays registered
    LogCapture capture;
    forward_intensity(30);
    EXPECT_TRUE(capture.contains("[lovense] no WS, queued for /lovense-poll, intensity=30, queue depth=1"));
    EXPECT_FALSE(capture.contains("forwarded to active WS"));
    EXPECT_EQ(poll_body(), R"({"commands":[)" + command_text(30) + "]}");
}

}  // namespace
}  // namespace qv
