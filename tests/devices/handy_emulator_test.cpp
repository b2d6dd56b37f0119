/*
 * Exercises the emulator's start and stop tasks end to end. Each test runs start_handy_emu or
 * stop_handy_emu on runtime_ and then checks four things: the emulator's log lines, the shared
 * HandyState record, the messages queued for the linked web app, and whether the port still
 * answers HTTP. SetUp resets config, governor and handy state before opening the web-app link.
 * TearDown stops the emulator before runtime_ is destroyed and then resets the shared state, so no
 * test leaks a server or values into the next. The last test calls start and stop from six threads
 * at once and checks that the record and the real listeners still agree.
 */
#include "devices/handy_emulator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/config.hpp"
#include "core/governor.hpp"
#include "devices/handy_state.hpp"
#include "http/listener.hpp"
#include "http/runtime.hpp"
#include "link/game_link_state.hpp"
#include "support/browser_stand_in.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

using test::http_request;

// Queued for the web app only when a stop takes down a serving server. A stop with no server
// queues nothing, even if the record says it is running. The keys are in alphabetical order
// because the tests compare the whole string.
constexpr const char* kStopMessage = R"({"kind":"stop","type":"handy-cmd","value":0})";

using test::BrowserStandIn;

// A 200 from the connected endpoint means the emulator's routes are answering on this port.
bool serving(std::uint16_t port) { return http_request(port, "GET", "/api/v2/connected").status == 200; }

// Nothing accepts on the port: the request gets no reply at all.
bool refused(std::uint16_t port) { return http_request(port, "GET", "/api/v2/connected").status == 0; }

// The five fields the tests check, all read in one with_handy_state call so they describe the same
// moment.
struct Snapshot {
    bool listening;
    bool has_task;
    std::uint16_t port;
    bool running;
    std::uint8_t velocity;
};

Snapshot snapshot() {
    return with_handy_state([](HandyState& state) {
        return Snapshot{state.listening, state.serve_task.has_value(), state.port, state.running, state.velocity};
    });
}

// Index of the first line holding `needle`, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& needle) {
    // A linear scan where the first match wins. The -1 for a missing line makes the
    // EXPECT_GE(stopped, 0) checks fail rather than compare garbage.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

class HandyEmulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_config_for_tests();  // LAN mode off: loopback only
        reset_governor_for_tests();
        reset_handy_state_for_tests();
        browser_.emplace();
    }
    void TearDown() override {
        stop();  // before the runtime goes away
        browser_.reset();
        reset_game_link_for_tests();
        reset_handy_state_for_tests();
        reset_governor_for_tests();
    }

    // A port that was free a moment ago.
    std::uint16_t free_port() {
        // Binding port 0 lets the system choose a free port. Closing the acceptor releases it
        // again, so the number is only probably free when the test later binds it.
        auto bound = http::bind_listener(runtime_.executor(), {"127.0.0.1", 0});
        auto& listener = std::get<http::Listener>(bound);
        std::uint16_t port = listener.port();
        boost::system::error_code ignored;
        // The close error is ignored because only the port number is wanted.
        listener.impl()->acceptor.close(ignored);
        return port;
    }

    // Start and stop are tasks: run on the emulator's runtime, awaited here.
    std::optional<std::string> start(std::uint16_t port) {
        // use_future turns the coroutine into a std::future. get() blocks this thread until the
        // task finishes on the runtime and rethrows anything it threw. The result is nullopt on
        // success, otherwise the bind error text.
        return boost::asio::co_spawn(runtime_.executor(), start_handy_emu(port), boost::asio::use_future).get();
    }
    void stop() { boost::asio::co_spawn(runtime_.executor(), stop_handy_emu(), boost::asio::use_future).get(); }

    // Members are destroyed in reverse order, so browser_ goes before runtime_. By then TearDown
    // has already run stop() on this runtime.
    Runtime runtime_{2};
    std::optional<BrowserStandIn> browser_;
};

TEST_F(HandyEmulatorTest, StartServesTheApiAndRelaysVelocityToTheWebApp) {
    const std::uint16_t port = free_port();
    LogCapture capture;
    EXPECT_EQ(start(port), std::nullopt);
    EXPECT_TRUE(capture.contains("[handy-emu] server listening on 127.0.0.1:" + std::to_string(port)));
    EXPECT_FALSE(capture.contains("[handy-emu] server stopped"));  // nothing was serving
    const Snapshot state = snapshot();
    EXPECT_TRUE(state.listening);
    EXPECT_TRUE(state.has_task);
    EXPECT_EQ(state.port, port);
    // Starting a server alone queues nothing for the web app.
    EXPECT_TRUE(browser_->take().empty());

    // The 55.9 arrives in the relayed message as 55, alongside the fresh slide bounds 0 and 100.
    auto reply = http_request(port, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":55.9})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"result":0})");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(browser_->take(),
              std::vector<std::string>{R"({"kind":"velocity","slide_max":100,"slide_min":0,"type":"handy-cmd","value":55})"});
    EXPECT_EQ(http_request(port, "GET", "/nowhere").status, 404);
}

TEST_F(HandyEmulatorTest, StartOnTheServedPortChangesNothing) {
    const std::uint16_t port = free_port();
    ASSERT_EQ(start(port), std::nullopt);
    ASSERT_EQ(http_request(port, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":20})").status, 200);
    // Drains the velocity message, so anything queued afterwards comes from the second start.
    browser_->take();
    LogCapture capture;
    EXPECT_EQ(start(port), std::nullopt);
    // No log line at all shows the second start did no restart work.
    EXPECT_FALSE(capture.contains("[handy-emu]"));
    EXPECT_TRUE(browser_->take().empty());
    const Snapshot state = snapshot();
    EXPECT_TRUE(state.listening);
    EXPECT_TRUE(state.running);  // no stop happened
    // The velocity of 20 from the earlier PUT is kept, which a stop would have reset to 0.
    EXPECT_EQ(state.velocity, 20);
    EXPECT_TRUE(serving(port));
}

TEST_F(HandyEmulatorTest, StartOnAnotherPortStopsTheOldServerFirst) {
    const std::uint16_t first = free_port();
    const std::uint16_t second = free_port();
    // The first port is closed before the second bind, so the system could hand out the same
    // number twice. This assert catches that.
    ASSERT_NE(first, second);
    ASSERT_EQ(start(first), std::nullopt);
    // Sets mode, slide min and velocity so the test can see what the restart keeps and what it
    // clears.
    ASSERT_EQ(http_request(first, "PUT", "/api/v2/mode", {}, R"({"mode":"HSTP"})").status, 200);
    ASSERT_EQ(http_request(first, "PUT", "/api/v2/slide/min", {}, R"({"min":10})").status, 200);
    ASSERT_EQ(http_request(first, "PUT", "/api/v2/hamp/velocity", {}, R"({"velocity":40})").status, 200);
    browser_->take();

    LogCapture capture;
    EXPECT_EQ(start(second), std::nullopt);
    const auto lines = capture.lines();
    const int stopped = line_index(lines, "[handy-emu] server stopped");
    const int listening = line_index(lines, "[handy-emu] server listening on 127.0.0.1:" + std::to_string(second));
    EXPECT_GE(stopped, 0);
    // The old server must be logged as stopped before the new one is logged as listening.
    EXPECT_GT(listening, stopped);
    // One stop message, because a server was serving when the restart began.
    EXPECT_EQ(browser_->take(), std::vector<std::string>{kStopMessage});

    EXPECT_TRUE(refused(first));
    EXPECT_TRUE(serving(second));
    const Snapshot state = snapshot();
    EXPECT_TRUE(state.listening);
    EXPECT_EQ(state.port, second);
    // The restart clears the motion (running and velocity), unlike the bounds and mode checked
    // below.
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.velocity, 0);
    // Mode and slide bounds survive the restart.
    EXPECT_EQ(http_request(second, "GET", "/api/v2/mode").body, R"({"mode":"HSTP","result":0})");
    EXPECT_EQ(http_request(second, "GET", "/api/v2/slide/min").body, R"({"min":10,"result":0})");
}

TEST_F(HandyEmulatorTest, StartOnATakenPortFailsWithTheBindError) {
    const std::uint16_t taken = free_port();
    // Held open until the end of the test so every bind on this port fails.
    auto occupied = http::bind_listener(runtime_.executor(), {"127.0.0.1", taken});
    ASSERT_TRUE(std::holds_alternative<http::Listener>(occupied));
    // The text the system gives for the same bind.
    auto again = http::bind_listener(runtime_.executor(), {"127.0.0.1", taken});
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    const std::string os_error = std::get<std::string>(again);

    LogCapture capture;
    EXPECT_EQ(start(taken), os_error);
    // The failure log line puts no address before the colon, only the port.
    EXPECT_TRUE(capture.contains("[handy-emu] bind :" + std::to_string(taken) + " failed: " + os_error));
    EXPECT_FALSE(capture.contains("[handy-emu] server listening"));
    Snapshot state = snapshot();
    EXPECT_FALSE(state.listening);
    EXPECT_FALSE(state.has_task);
    // A failed first start records no port; 0 is the value after reset.
    EXPECT_EQ(state.port, 0);
    EXPECT_TRUE(browser_->take().empty());

    // From serving: the old server is gone either way, and its port stays in the record.
    const std::uint16_t served = free_port();
    ASSERT_EQ(start(served), std::nullopt);
    EXPECT_EQ(start(taken), os_error);
    // The old server is stopped before the bind is attempted, so its stop message is sent even
    // though the new bind fails.
    EXPECT_EQ(browser_->take(), std::vector<std::string>{kStopMessage});
    EXPECT_TRUE(refused(served));
    state = snapshot();
    EXPECT_FALSE(state.listening);
    EXPECT_FALSE(state.has_task);
    EXPECT_EQ(state.port, served);

    boost::system::error_code ignored;
    // Releases the held port; close errors are ignored.
    std::get<http::Listener>(occupied).impl()->acceptor.close(ignored);
}

TEST_F(HandyEmulatorTest, StopWhileServingFreesThePortAndTellsTheWebApp) {
    const std::uint16_t port = free_port();
    ASSERT_EQ(start(port), std::nullopt);
    LogCapture capture;
    stop();
    // Exactly one stop line, so the stop is not logged twice.
    EXPECT_EQ(capture.count("[handy-emu] server stopped"), 1u);
    EXPECT_EQ(browser_->take(), std::vector<std::string>{kStopMessage});
    EXPECT_TRUE(refused(port));
    const Snapshot state = snapshot();
    EXPECT_FALSE(state.listening);
    EXPECT_FALSE(state.has_task);
    // Stopping keeps the last port in the record while clearing the listening flag and the task.
    EXPECT_EQ(state.port, port);
    // A disable followed at once by an enable on the same port finds it free.
    EXPECT_EQ(start(port), std::nullopt);
    EXPECT_TRUE(serving(port));
}

TEST_F(HandyEmulatorTest, StopWithNothingRunningOnlyClearsTheMotion) {
    // Sets motion and mode directly, with no server started, to test stop on an idle emulator.
    with_handy_state([](HandyState& state) {
        state.running = true;
        state.velocity = 30;
        state.mode = "HAMP";
    });
    LogCapture capture;
    stop();
    // With no server to take down, stop logs nothing and queues nothing; it only resets running
    // and velocity.
    EXPECT_FALSE(capture.contains("[handy-emu]"));
    EXPECT_TRUE(browser_->take().empty());
    const Snapshot state = snapshot();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.velocity, 0);
    EXPECT_EQ(with_handy_state([](HandyState& s) { return s.mode; }), "HAMP");
}

// Enables and disables that overlap (a web app sending them back to back from several links, say)
// must leave exactly the listener the record describes, and none once stopped.
TEST_F(HandyEmulatorTest, OverlappingStartsAndStopsLeaveNoStrayListener) {
    // Three ports, so concurrent starts both restart the server on other ports and repeat the
    // current one.
    const std::vector<std::uint16_t> ports = {free_port(), free_port(), free_port()};
    std::vector<std::thread> workers;
    for (unsigned seed = 1; seed <= 6; ++seed) {
        // seed is captured by value so each thread runs its own repeatable sequence; ports and the
        // fixture are shared by reference.
        workers.emplace_back([&, seed] {
            std::mt19937 random(seed);
            for (int step = 0; step < 60; ++step) {
                // Values 0 to 2 start on that port and 3 stops, so about one call in four is a
                // stop.
                const unsigned pick = random() % 4;
                if (pick == 3) {
                    stop();
                } else {
                    // The return value is ignored; only the final state after all threads finish
                    // is checked.
                    start(ports[pick]);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();

    const Snapshot state = snapshot();
    // The record must not claim to be listening without a serve task, or hold a task while not
    // listening.
    EXPECT_EQ(state.listening, state.has_task);
    for (std::uint16_t port : ports) {
        // Each port must answer exactly when the record names it as the listening port; any other
        // answering port is a stray listener.
        const bool described = state.listening && state.port == port;
        EXPECT_EQ(serving(port), described) << port;
    }
    stop();
    // After the final stop, none of the three ports accepts a connection.
    for (std::uint16_t port : ports) EXPECT_TRUE(refused(port)) << port;
}

}  // namespace
}  // namespace qv
