/*
 * Runs the T-Code server end to end over loopback TCP. Blocking TcodeClient sockets stand in for
 * games sending T-Code lines. The server stores the newest value per axis in the shared TcodeState
 * pending map, and a flush tick sends those values as "tcode-cmd" JSON into the queue that SetUp
 * installs as the web app in the game link state. collect gathers that JSON into Received, where
 * the tests read it. Start and stop run as tasks on the fixture's runtime. Some tests bypass the
 * ticker and call tcode_flush_tick by hand, while others drive the real ticker or hammer start and
 * stop from many threads.
 */
#include "devices/tcode_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config.hpp"
#include "devices/device_messages.hpp"
#include "http/outgoing_queue.hpp"
#include "http/runtime.hpp"
#include "json/writer.hpp"
#include "link/browser_messages.hpp"
#include "link/game_link_state.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Exact text of the stop form the web app receives. It has no dur_ms key, unlike the axis form
// built below.
const std::string kStop = R"({"axis":"STOP","pos_pct":0.0,"type":"tcode-cmd"})";
constexpr std::string_view kDisconnected = "[tcode] client disconnected, emitting StopAllDevices to browser";

// Builds the exact compact text of an axis message, with keys ordered axis, dur_ms, pos_pct, type
// as the server writes them. A missing interval is "null". For example, axis_text("L0", "50.0")
// gives {"axis":"L0","dur_ms":null,"pos_pct":50.0,"type":"tcode-cmd"}.
std::string axis_text(std::string_view axis, std::string_view pos, std::string_view dur = "null") {
    return R"({"axis":")" + std::string(axis) + R"(","dur_ms":)" + std::string(dur) + R"(,"pos_pct":)" +
           std::string(pos) + R"(,"type":"tcode-cmd"})";
}

using test::eventually;
using test::accepts_connections;
using test::free_loopback_port;

// A game's blocking T-Code connection.
class TcodeClient {
public:
    // Connects synchronously and records failure instead of throwing, so tests can assert on
    // connected().
    explicit TcodeClient(std::uint16_t port) {
        boost::system::error_code ec;
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        connected_ = !ec;
    }
    bool connected() const { return connected_; }
    // Blocks until every byte is written; returns false on any error, such as the server having
    // closed the socket.
    bool send(std::string_view bytes) {
        boost::system::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }
    // Bytes the server wrote to us (it never should).
    std::size_t bytes_received() {
        boost::system::error_code ec;
        return socket_.available(ec);
    }
    // True when the server ends the connection within `timeout`.
    bool closed_by_server(std::chrono::milliseconds timeout) {
        // Waits for readability; a timeout or a poll error counts as not closed.
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char byte;
        // Peeks without consuming: 0 means the peer ended the connection and a negative result is
        // an error, both taken as closed. Readable data returns a positive count, which is not a
        // close.
        return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }
    // Ends the connection from the client side, the way a game leaving would.
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    // Must stay declared before socket_, which is constructed from it.
    asio::io_context io_;
    tcp::socket socket_{io_};
    bool connected_ = false;
};

// Shared between the collect coroutine and the test thread; mutex guards both vectors, and
// times[i] is when texts[i] arrived.
struct Received {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::chrono::steady_clock::time_point> times;
};

// Appends each message under the lock until next() yields nothing. Its own shared_ptr keeps
// Received alive for as long as the coroutine runs.
Task<void> collect(QueueReceiver receiver, std::shared_ptr<Received> out) {
    for (;;) {
        std::optional<std::string> text = co_await receiver.next();
        if (!text) break;
        std::lock_guard lock(out->mutex);
        out->texts.push_back(std::move(*text));
        out->times.push_back(std::chrono::steady_clock::now());
    }
}

// Keeps only the server's "[tcode] " log lines, in the order they were logged.
std::vector<std::string> tcode_lines(const LogCapture& capture) {
    std::vector<std::string> lines;
    for (std::string& line : capture.lines()) {
        if (line.find("[tcode] ") != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
}

// Returns the stored entry by value, taken inside with_tcode_state, so the test can inspect it
// after the state is released. Nothing stored gives nullopt.
std::optional<PendingAxis> pending_value(const std::string& axis) {
    return with_tcode_state([&](TcodeState& state) -> std::optional<PendingAxis> {
        auto found = state.pending.find(axis);
        if (found == state.pending.end()) return std::nullopt;
        return found->second;
    });
}

std::size_t pending_count() {
    return with_tcode_state([](TcodeState& state) { return state.pending.size(); });
}

// A web app linked through a queue in GAME_LINK, and the runtime the servers run on.
class TcodeServerTest : public ::testing::Test {
protected:
    // Resets config, T-Code state and game link state so each test starts from scratch. It then
    // installs the queue's sender as the web app, so everything the server sends lands in
    // received_ through collect, which runs on the same strand as the queue.
    void SetUp() override {
        reset_config_for_tests();
        reset_tcode_state_for_tests();
        reset_game_link_for_tests();
        OutgoingQueue queue = make_outgoing_queue(strand_);
        with_game_link([&](GameLinkState& state) { state.browser = std::move(queue.sender); });
        spawn_detached(strand_, collect(std::move(queue.receiver), received_));
    }
    // Clears the T-Code and game link state so one test's listener, tasks and pending values do
    // not carry into the next.
    void TearDown() override {
        reset_tcode_state_for_tests();
        reset_game_link_for_tests();
    }

    // Copies the texts under the lock so callers can read them while collect keeps appending.
    std::vector<std::string> messages() {
        std::lock_guard lock(received_->mutex);
        return received_->texts;
    }
    std::size_t message_count() { return messages().size(); }
    std::size_t count_of(const std::string& text) {
        auto all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    // Polls until the text has arrived at least `times` times.
    bool wait_for_message(const std::string& text, std::size_t times = 1) {
        return eventually([&] { return count_of(text) >= times; });
    }

    // Accept loop only, marked listening: ticks are driven by hand with tcode_flush_tick().
    std::uint16_t serve_without_ticker() {
        // Port 0 lets the system pick a free port. std::get throws if the bind returned something
        // other than a listener.
        auto bound = http::bind_listener(runtime_.executor(), {"127.0.0.1", 0});
        http::Listener listener = std::get<http::Listener>(std::move(bound));
        std::uint16_t port = listener.port();
        // The abort callback closes the listener, which is copied into the mutable lambda so
        // close() can be called on it.
        TaskHandle accept = spawn_abortable(runtime_.executor(), tcode_accept_loop(listener),
                                            {[listener]() mutable { listener.close(); }});
        // Marks the server as listening but leaves flush_task unset, so pending values leave only
        // when the test calls tcode_flush_tick.
        with_tcode_state([&](TcodeState& state) {
            state.accept_task = std::move(accept);
            state.listening = true;
        });
        return port;
    }

    // Start and stop are tasks: run on the servers' runtime, awaited here.
    std::optional<std::string> start(std::uint16_t port) {
        // Blocks the test thread until the task finishes on the runtime; returns the task's
        // result, nothing or an error text.
        return asio::co_spawn(runtime_.executor(), start_tcode_server(port), asio::use_future).get();
    }
    void stop() { asio::co_spawn(runtime_.executor(), stop_tcode_server(), asio::use_future).get(); }

    Runtime runtime_{4};
    // Made from runtime_'s executor, so runtime_ must be declared first.
    asio::any_io_executor strand_ = asio::make_strand(runtime_.executor());
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

TEST_F(TcodeServerTest, StartStopsFirstThenListensAndARepeatedStartChangesNothing) {
    std::uint16_t port = free_loopback_port();
    LogCapture capture;
    // start first runs a stop, which logs "server stopped" and sends kStop, and only then listens.
    ASSERT_EQ(start(port), std::nullopt);

    auto lines = tcode_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[tcode] server stopped"), std::string::npos);
    EXPECT_NE(lines[1].find("[tcode] server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos);
    ASSERT_TRUE(wait_for_message(kStop));
    EXPECT_TRUE(with_tcode_state([&](TcodeState& s) {
        return s.listening && s.port == port && s.accept_task && s.flush_task;
    }));

    std::size_t before = message_count();
    // Same port while listening: the checks below expect no new log lines, no messages and a
    // listener that still accepts.
    EXPECT_EQ(start(port), std::nullopt);
    // Gives any stray log line or message time to arrive before counting.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tcode_lines(capture).size(), 2u);
    EXPECT_EQ(message_count(), before);
    EXPECT_TRUE(accepts_connections(port));

    stop();
    EXPECT_EQ(capture.count("[tcode] server stopped"), 2u);
    EXPECT_TRUE(with_tcode_state([&](TcodeState& s) {
        // Stop clears listening, both tasks and the pending values, but keeps the last port.
        return !s.listening && s.port == port && !s.accept_task && !s.flush_task && s.pending.empty();
    }));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
}

TEST_F(TcodeServerTest, AFailedBindReportsTheErrorAndLeavesTheServerStopped) {
    std::uint16_t first = free_loopback_port();
    ASSERT_EQ(start(first), std::nullopt);

    asio::io_context io;
    // Holds the port open so the server's bind to it fails.
    tcp::acceptor occupied(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t taken = occupied.local_endpoint().port();
    LogCapture capture;
    std::optional<std::string> error = start(taken);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "Address already in use");
    // The stop inside start has already ended the first server before the bind fails, so
    // afterwards nothing listens, though the state still names the first port.
    EXPECT_TRUE(capture.contains("[tcode] server stopped"));
    EXPECT_TRUE(capture.contains("[tcode] bind :" + std::to_string(taken) + " failed: Address already in use"));
    EXPECT_TRUE(with_tcode_state([&](TcodeState& s) {
        return !s.listening && s.port == first && !s.accept_task && !s.flush_task;
    }));
    EXPECT_TRUE(eventually([&] { return !accepts_connections(first); }));
}

TEST_F(TcodeServerTest, AxisValuesReachTheWebAppWithTheirIntervals) {
    std::uint16_t port = free_loopback_port();
    ASSERT_EQ(start(port), std::nullopt);
    TcodeClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("L0500\n"));
    EXPECT_TRUE(wait_for_message(axis_text("L0", "50.005001068115234")));
    // CR LF, lone CR and lone LF endings, several tokens on one line, a lower-case axis and an S
    // suffix all pass through to the web app.
    ASSERT_TRUE(client.send("l05000I250\r\nR0999\rV099999 L3500S200\n"));
    EXPECT_TRUE(wait_for_message(axis_text("L0", "50.005001068115234", "250")));
    EXPECT_TRUE(wait_for_message(axis_text("R0", "99.90999603271484")));
    EXPECT_TRUE(wait_for_message(axis_text("V0", "100.0")));
    EXPECT_TRUE(wait_for_message(axis_text("L3", "50.005001068115234")));
}

TEST_F(TcodeServerTest, CommandsWithinOneTickAreCoalescedToTheNewest) {
    std::uint16_t port = serve_without_ticker();
    TcodeClient first(port);
    TcodeClient second(port);
    ASSERT_TRUE(first.send("L0500 R0100\n"));
    // Both values wait in pending, since no ticker runs.
    ASSERT_TRUE(eventually([] { return pending_count() == 2; }));
    ASSERT_TRUE(second.send("L06"));  // split across reads: nothing until its line end
    ASSERT_TRUE(second.send("00I40\n"));
    // The second client's L0 replaces the first's, even across connections; the interval confirms
    // that the newer value won.
    ASSERT_TRUE(eventually([] { return pending_value("L0") && pending_value("L0")->dur_ms == 40u; }));

    ASSERT_TRUE(tcode_flush_tick());
    ASSERT_TRUE(eventually([&] { return message_count() == 2; }));
    std::this_thread::sleep_for(20ms);
    // Each tick sends one message per pending axis, and the first L0500 is never sent. 6000 of
    // 9999 gives 60.00600051879883.
    std::vector<std::string> expected{axis_text("L0", "60.00600051879883", "40"), axis_text("R0", "10.00100040435791")};
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(pending_count(), 0u);

    // The tick emptied pending, so a second tick has nothing to send.
    ASSERT_TRUE(tcode_flush_tick());  // nothing new: nothing sent
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(message_count(), 2u);
}

TEST_F(TcodeServerTest, DstopSendsTheStopFormAndClearsEveryClientsValues) {
    std::uint16_t port = serve_without_ticker();
    TcodeClient first(port);
    TcodeClient second(port);
    ASSERT_TRUE(first.send("R0500 V0500\n"));
    ASSERT_TRUE(eventually([] { return pending_count() == 2; }));
    ASSERT_TRUE(second.send("dStOp L0400\n"));
    // The stop form goes out at once, without waiting for a tick, and clears the values of both
    // clients. The L0400 that follows DSTOP on the same line is stored afterwards.
    ASSERT_TRUE(wait_for_message(kStop));
    ASSERT_TRUE(eventually([] { return pending_value("L0").has_value(); }));
    EXPECT_EQ(pending_count(), 1u);

    ASSERT_TRUE(tcode_flush_tick());
    EXPECT_TRUE(wait_for_message(axis_text("L0", "40.00400161743164")));
    EXPECT_FALSE(second.closed_by_server(50ms));
}

TEST_F(TcodeServerTest, IgnoredTokensGetNoAnswerAndAnInvalidLineIsDroppedWhole) {
    std::uint16_t port = serve_without_ticker();
    TcodeClient client(port);
    // The D tokens and DSTOPX are ignored. The line with an invalid byte loses its L0500, blank
    // lines do nothing, and only R0250 gets stored.
    ASSERT_TRUE(client.send("DSTOPX D1 D0 D2\n\xff L0500\n\n   \nR0250\n"));
    ASSERT_TRUE(eventually([] { return pending_value("R0").has_value(); }));
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_FALSE(client.closed_by_server(100ms));
    EXPECT_EQ(client.bytes_received(), 0u);
    // No tick ran and no stop was parsed, so nothing reaches the web app, and the client gets no
    // reply bytes.
    EXPECT_EQ(message_count(), 0u);
}

TEST_F(TcodeServerTest, ADisconnectDropsTheUnfinishedLineAndStopsEveryAxis) {
    std::uint16_t port = serve_without_ticker();
    TcodeClient stays(port);
    ASSERT_TRUE(stays.send("R0500\n"));
    ASSERT_TRUE(eventually([] { return pending_count() == 1; }));

    LogCapture capture;
    {
        TcodeClient leaves(port);
        ASSERT_TRUE(leaves.send("L0500"));
        // Gives the server time to buffer the unfinished "L0500" before the close, so the test
        // covers a buffered tail being dropped.
        std::this_thread::sleep_for(20ms);
        leaves.close();
    }
    ASSERT_TRUE(capture.wait_for(kDisconnected));
    ASSERT_TRUE(wait_for_message(kStop));
    // The disconnect clears every client's values, including R0 from the client that stays.
    EXPECT_TRUE(eventually([] { return pending_count() == 0; }));
    EXPECT_FALSE(pending_value("L0").has_value());
    EXPECT_FALSE(stays.closed_by_server(20ms));
}

TEST_F(TcodeServerTest, AClientThatNeverEndsItsLineIsClosedAt64KiB) {
    std::uint16_t port = serve_without_ticker();
    TcodeClient client(port);
    // A line of exactly the cap is still served.
    std::string longest_line(TCODE_MAX_LINE_BYTES, 'x');
    // A cap-sized line followed by a line end is still accepted, and the L0500 after it is stored.
    longest_line += "\nL0500\n";
    ASSERT_TRUE(client.send(longest_line));
    ASSERT_TRUE(eventually([] { return pending_value("L0").has_value(); }));
    EXPECT_FALSE(client.closed_by_server(20ms));

    LogCapture capture;
    // Cap plus one bytes with no line end triggers the overflow.
    ASSERT_TRUE(client.send(std::string(TCODE_MAX_LINE_BYTES + 1, 'y')));
    EXPECT_TRUE(client.closed_by_server(test::kDue));
    EXPECT_TRUE(capture.wait_for("[tcode] line longer than 65536 bytes, closing client"));
    // An overflow close is handled like a disconnect: it logs, sends the stop form and clears
    // pending.
    EXPECT_TRUE(capture.wait_for(kDisconnected));
    EXPECT_TRUE(wait_for_message(kStop));
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(TcodeServerTest, AStopLeavesConnectionsOpenAndALaterStartSendsTheirValues) {
    std::uint16_t port = free_loopback_port();
    ASSERT_EQ(start(port), std::nullopt);
    TcodeClient client(port);
    ASSERT_TRUE(client.send("V0100\n"));
    ASSERT_TRUE(wait_for_message(axis_text("V0", "10.00100040435791")));

    stop();
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
    // Stopping closes only the listener; the open connection keeps being read into pending.
    ASSERT_TRUE(client.send("L0300\n"));  // still read and stored while stopped
    EXPECT_TRUE(eventually([] { return pending_value("L0").has_value(); }));
    EXPECT_FALSE(client.closed_by_server(20ms));

    std::uint16_t next = free_loopback_port();
    ASSERT_EQ(start(next), std::nullopt);  // its stop clears L0
    ASSERT_TRUE(client.send("L0500\n"));
    // The new start's ticker carries the fresh value, while the 3000 of 9999 value stored during
    // the stop is never sent.
    EXPECT_TRUE(wait_for_message(axis_text("L0", "50.005001068115234")));
    EXPECT_EQ(count_of(axis_text("L0", "30.003000259399414")), 0u);
}

// Resolves the promise once tcode_flush_ticker returns, so tests can tell when the ticker ended.
Task<void> run_ticker(std::chrono::milliseconds interval, std::shared_ptr<std::promise<void>> ended) {
    co_await tcode_flush_ticker(interval);
    ended->set_value();
}

TEST_F(TcodeServerTest, TheTickerTicksAtOnceAndEndsAtTheFirstTickThatFindsTheServerStopped) {
    with_tcode_state([](TcodeState& s) {
        s.listening = true;
        s.pending.insert_or_assign("L0", PendingAxis{std::nullopt, 50.0f});
    });
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    auto started = std::chrono::steady_clock::now();
    // A long interval, so that only a first tick at once comes well before it, however loaded the
    // machine is.
    spawn_detached(runtime_.executor(), run_ticker(12s, ended));
    ASSERT_TRUE(wait_for_message(axis_text("L0", "50.0")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    with_tcode_state([](TcodeState& s) { s.listening = false; });
    // Clearing listening does not end the ticker while it sleeps; it ends only at the next tick
    // that sees the server stopped.
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);  // asleep until its next tick
    EXPECT_EQ(done.wait_for(test::kDue), std::future_status::ready);

    // Started while the server is not listening, a ticker ends at once.
    auto ended_at_once = std::make_shared<std::promise<void>>();
    auto done_at_once = ended_at_once->get_future();
    // With a one-hour interval, readiness within kDue can only come from a check made before any
    // sleep.
    spawn_detached(runtime_.executor(), run_ticker(1h, ended_at_once));
    EXPECT_EQ(done_at_once.wait_for(test::kDue), std::future_status::ready);
}

TEST_F(TcodeServerTest, TicksFollowTheInterval) {
    // Values stored between ticks leave at the next tick, not before.
    with_tcode_state([](TcodeState& s) { s.listening = true; });
    auto ended = std::make_shared<std::promise<void>>();
    with_tcode_state([](TcodeState& s) { s.pending.insert_or_assign("L0", PendingAxis{std::nullopt, 20.0f}); });
    spawn_detached(runtime_.executor(), run_ticker(2s, ended));
    ASSERT_TRUE(wait_for_message(axis_text("L0", "20.0")));  // the first tick, at once
    with_tcode_state([](TcodeState& s) { s.pending.insert_or_assign("R0", PendingAxis{7u, 1.0f}); });
    // R0 was stored after the first tick, so during these 300 ms of the 2 s interval it must still
    // wait.
    std::this_thread::sleep_for(300ms);  // well inside the interval: nothing leaves yet
    EXPECT_EQ(count_of(axis_text("R0", "1.0", "7")), 0u);
    EXPECT_TRUE(wait_for_message(axis_text("R0", "1.0", "7")));  // the next tick takes it

    with_tcode_state([](TcodeState& s) { s.listening = false; });
    EXPECT_EQ(ended->get_future().wait_for(test::kDue), std::future_status::ready);
}

TEST_F(TcodeServerTest, OverlappingStartsAndStopsLeaveOnlyWhatTheStateDescribes) {
    std::vector<std::uint16_t> ports{free_loopback_port(), free_loopback_port(), free_loopback_port()};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Six threads of 100 calls each: every call with (t + i) % 4 == 3 is a stop, 25 per thread and
    // 150 in all. The other 450 are starts spread over the three ports by (t + i) % 3.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 100; ++i) {
                if ((t + i) % 4 == 3) {
                    stop();
                } else {
                    start(ports[static_cast<std::size_t>(t + i) % ports.size()]);
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();

    // Whatever the last call was, one running server at most, the one the state names.
    auto [listening, port] = with_tcode_state([](TcodeState& s) { return std::pair{s.listening, s.port}; });
    std::this_thread::sleep_for(50ms);
    for (std::uint16_t candidate : ports) {
        // Only the port the state names may still accept, and only while the state says it is
        // listening.
        if (listening && candidate == port) {
            EXPECT_TRUE(accepts_connections(candidate));
        } else {
            EXPECT_TRUE(eventually([&] { return !accepts_connections(candidate); })) << candidate;
        }
    }

    // After a final stop no ticker is left: a value stored under a listening flag set by hand
    // stays where it is.
    stop();
    std::this_thread::sleep_for(50ms);
    for (std::uint16_t candidate : ports) EXPECT_TRUE(eventually([&] { return !accepts_connections(candidate); }));
    std::size_t before = message_count();
    // Any ticker left running would flush this hand-stored value within the 100 ms below; the
    // unchanged counts show none is left.
    with_tcode_state([](TcodeState& s) {
        s.listening = true;
        s.pending.insert_or_assign("L0", PendingAxis{std::nullopt, 5.0f});
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_EQ(message_count(), before);
}

TEST_F(TcodeServerTest, ARealisticStreamFromSeveralClientsIsCoalescedPerTick) {
    std::uint16_t port = free_loopback_port();
    ASSERT_EQ(start(port), std::nullopt);
    // Waits for the kStop from start's own stop, so it is counted before the clients begin.
    ASSERT_TRUE(wait_for_message(kStop));

    constexpr int kClients = 4;
    constexpr auto kRun = 1000ms;
    std::vector<std::thread> clients;
    std::atomic<int> lines_sent{0};
    auto began = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            // Each client ends its connection when its thread returns, and each such disconnect
            // sends one stop form.
            TcodeClient client(port);
            // Paces against an absolute schedule, so send time does not add drift to the 16 ms
            // period.
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - began < kRun) {
                // A failed send, such as after the server closed the socket, ends this client
                // early.
                if (!client.send("L0500I16 R0500I16\n")) return;
                ++lines_sent;
                next += 16ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    for (auto& thread : clients) thread.join();
    auto elapsed = std::chrono::steady_clock::now() - began;
    // One stop form from start, plus one for each client's disconnect.
    ASSERT_TRUE(wait_for_message(kStop, 1 + kClients));
    // Gives the last flushed messages time to arrive before counting.
    std::this_thread::sleep_for(60ms);

    const std::string l0 = axis_text("L0", "50.005001068115234", "16");
    const std::string r0 = axis_text("R0", "50.005001068115234", "16");
    std::size_t l0_count = 0;
    std::size_t r0_count = 0;
    for (const std::string& text : messages()) {
        if (text == l0) {
            ++l0_count;
        } else if (text == r0) {
            ++r0_count;
        } else {
            // Anything other than the two axis forms must be a stop form.
            EXPECT_EQ(text, kStop);
        }
    }
    EXPECT_EQ(count_of(kStop), 1u + kClients);
    // At most one message per axis per 20 ms tick, however many lines arrived.
    const auto ticks = static_cast<std::size_t>(elapsed / 20ms) + 2;
    // About 62 lines per client at 16 ms over 1 s, from four clients, is well over 200.
    EXPECT_GT(lines_sent.load(), 200);
    EXPECT_LE(l0_count, ticks);
    EXPECT_LE(r0_count, ticks);
    EXPECT_GE(l0_count, ticks / 2);
    EXPECT_GE(r0_count, ticks / 2);
}

}  // namespace
}  // namespace qv
