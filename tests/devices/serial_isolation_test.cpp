// Serial boards under foreign terminals, long commands, stalled boards, busy pools and the exit:
// what is refused before anything is written, what gets its settings back, and which waits one
// board's trouble may cause.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "devices/serial_connections.hpp"
#include "devices/serial_devices.hpp"
#include "devices/serial_scan.hpp"
#include "http/blocking_work.hpp"
#include "http/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_board.hpp"
#include "support/log_capture.hpp"
#include "support/serial_test_state.hpp"
#include "support/terminal_holder.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeBoard;
using test::TerminalHolder;

constexpr std::string_view kSettle = "L0500I400\nV000\n";
constexpr std::string_view kPark = "L0500\nV000\n";
constexpr auto kGenerous = 20s;  // reached only when something is wrong
constexpr auto kStalledWait = 3 * kGenerous;  // a stalled board's write outlasts every wait of a test

// The terminal's settings as another program would find them.
std::optional<termios> settings_of(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    termios settings{};
    const bool read = ::tcgetattr(fd, &settings) == 0;
    ::close(fd);
    if (!read) return std::nullopt;
    return settings;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

class SerialIsolationTest : public ::testing::Test {
protected:
    std::future<http::Response> start_write(const std::string& id, const std::string& command) {
        return boost::asio::co_spawn(runtime_.executor(), tcode_write_command(id, command), boost::asio::use_future);
    }
    http::Response write(const std::string& id, const std::string& command) {
        auto reply = start_write(id, command);
        EXPECT_EQ(reply.wait_for(kGenerous), std::future_status::ready);
        return reply.get();
    }
    void connect_quietly(FakeBoard& board) {
        ASSERT_TRUE(board.ready());
        auto result = connect_serial_device(board.name());
        ASSERT_TRUE(std::holds_alternative<ConnectedDevice>(result)) << std::get<std::string>(result);
        ASSERT_TRUE(test::eventually([&] { return board.received().ends_with(kSettle); }));
        board.clear_received();
    }
    // The board stops reading and its terminal's buffers are full: the next write times out.
    void stall_full(FakeBoard& board) {
        board.stall();
        auto failure = write_serial_device(board.name(), std::string(1 << 20, '5'));
        ASSERT_TRUE(failure);
        ASSERT_FALSE(failure->drop_port);
    }
    // Boards that stopped reading with full buffers, whose next write waits out a time-out that only
    // a failure reaches; `held` gets their records, which outlive the table's hold on them.
    void stall_many(int count, std::vector<std::unique_ptr<FakeBoard>>& boards,
                    std::vector<std::shared_ptr<HeldBoard>>& held) {
        for (int i = 0; i < count; ++i) {
            auto& board = *boards.emplace_back(std::make_unique<FakeBoard>());
            connect_quietly(board);
            stall_full(board);
            auto record = held_board(board.name());
            ASSERT_TRUE(record);
            std::lock_guard io(record->io);
            SerialPort& port = record->device.port_handle;
            // The room the long write left goes a byte at a time, so that even a park's few bytes wait.
            for (int byte = 0; byte < (1 << 16) && !port.send("5"); ++byte) {
            }
            port.set_timeout(kStalledWait);
            held.push_back(std::move(record));
        }
    }
    // Whether a write (or a park) holds every board's port at the same moment.
    static bool all_in_use(const std::vector<std::shared_ptr<HeldBoard>>& held) {
        return std::all_of(held.begin(), held.end(), [](const auto& board) {
            std::unique_lock io(board->io, std::try_to_lock);
            return !io.owns_lock();
        });
    }

    test::SerialTestState state_;
    Runtime runtime_{2};
};

std::string connect_error(const std::string& port) {
    auto result = connect_serial_device(port);
    auto* error = std::get_if<std::string>(&result);
    return error ? *error : "connected";
}

// ---- ports that are somebody else's -------------------------------------------------------------

struct ForeignRow {
    const char* label;
    std::string error;
};

class SerialForeignTerminal : public SerialIsolationTest, public ::testing::WithParamInterface<ForeignRow> {};

TEST_P(SerialForeignTerminal, IsRefusedBeforeAnythingIsWritten) {
    const std::string label = GetParam().label;
    FakeBoard board;
    ASSERT_TRUE(board.ready());
    std::string name = board.name();
    std::optional<TerminalHolder> holder;
    if (label == "controlling_terminal" || label == "open_in_another_program") {
        holder.emplace(label == "controlling_terminal" ? TerminalHolder::As::controlling_terminal
                                                       : TerminalHolder::As::plain_open,
                       board.name());
        ASSERT_TRUE(holder->holding());
    } else if (label == "nul_in_name") {
        name += std::string("\0junk", 5);
    } else {
        name = "/dev/tty1";
        if (::access(name.c_str(), F_OK) != 0) GTEST_SKIP() << "no virtual console here";
    }
    const auto before = settings_of(board.name());
    ASSERT_TRUE(before);
    test::list_serial_ports({SerialPortEntry{name, std::nullopt}});

    EXPECT_EQ(connect_error(name), "open failed: " + GetParam().error);
    const std::vector<PortInfo> expected = {{name, name, GetParam().error, {}, false, true, false}};
    EXPECT_EQ(scan_serial_ports(), expected);
    EXPECT_FALSE(serial_device_held(name));
    EXPECT_FALSE(serial_device_held(board.name()));

    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.received(), "");
    const auto after = settings_of(board.name());
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_settings(*before, *after));
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, SerialForeignTerminal,
    ::testing::Values(
        ForeignRow{"controlling_terminal", "not a serial port (the terminal of a running program, such as a shell)"},
        ForeignRow{"open_in_another_program", "the port is in use by another program"},
        ForeignRow{"nul_in_name", "the port name holds a NUL character"},
        ForeignRow{"virtual_console", "not a serial port (a virtual console)"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the terminal's settings come back ----------------------------------------------------------

struct ReleaseRow {
    const char* label;
};

class SerialSettingsRestored : public SerialIsolationTest, public ::testing::WithParamInterface<ReleaseRow> {};

TEST_P(SerialSettingsRestored, WhenTheHelperLetsThePortGo) {
    const std::string label = GetParam().label;
    FakeBoard board({.reply = label == "failed_identify" ? std::nullopt : std::optional<std::string>("TCode v0.3\r\n")});
    ASSERT_TRUE(board.ready());
    const auto before = settings_of(board.name());
    ASSERT_TRUE(before);
    ASSERT_TRUE(before->c_lflag & ICANON);  // a free terminal starts in line mode

    if (label == "failed_identify") {
        EXPECT_NE(connect_error(board.name()), "connected");
    } else {
        connect_quietly(board);
        const auto held = settings_of(board.name());
        ASSERT_TRUE(held);
        EXPECT_FALSE(held->c_lflag & ICANON);  // raw while the helper has it
        if (label == "disconnect") {
            disconnect_serial_device(board.name());
        } else {
            stall_full(board);
            for (int attempt = 2; attempt <= 3; ++attempt) {
                auto failure = write_serial_device(board.name(), std::string(1 << 20, '5'));
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->drop_port, attempt == 3);
            }
        }
    }
    EXPECT_TRUE(test::eventually([&] { return !board.port_open(); }));
    const auto after = settings_of(board.name());
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_settings(*before, *after));
}

INSTANTIATE_TEST_SUITE_P(Releases, SerialSettingsRestored,
                         ::testing::Values(ReleaseRow{"disconnect"}, ReleaseRow{"failed_identify"},
                                           ReleaseRow{"dropped"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the length of a command --------------------------------------------------------------------

struct LengthRow {
    const char* label;
    std::size_t length;  // before the line feed is appended
    int status;
};

class SerialCommandLength : public SerialIsolationTest, public ::testing::WithParamInterface<LengthRow> {};

TEST_P(SerialCommandLength, UpToTheLimitIsWrittenWholeBeyondItNothing) {
    FakeBoard board;
    connect_quietly(board);
    const std::string command = "L0" + std::string(GetParam().length - 2, '5');
    auto reply = write(board.name(), command);
    EXPECT_EQ(reply.status, GetParam().status);
    if (GetParam().status == 200) {
        EXPECT_EQ(reply.body, R"({"ok":true})");
        EXPECT_TRUE(test::eventually([&] { return board.received() == command + "\n"; }));
    } else {
        EXPECT_EQ(reply.body, R"({"error":"command longer than 4096 bytes","ok":false})");
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(board.received(), "");
        EXPECT_TRUE(serial_device_held(board.name()));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SerialCommandLength,
                         ::testing::Values(LengthRow{"limit_with_its_line_feed", kCommandLimit - 1, 200},
                                           LengthRow{"one_byte_over", kCommandLimit, 400},
                                           LengthRow{"a_megabyte", 1 << 20, 400}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- one board's trouble is its own -------------------------------------------------------------

TEST_F(SerialIsolationTest, WritesQueuedForAStalledBoardHoldNoOtherBoardAndFailAtOnceOnceItIsDropped) {
    // A long time-out: the stalled board's three failures take seconds, a healthy write milliseconds.
    auto timings = test::quick_serial_timings();
    timings.probe_timeout = 1500ms;
    set_serial_timings_for_tests(timings);
    FakeBoard healthy;
    FakeBoard stalled;
    connect_quietly(healthy);
    connect_quietly(stalled);
    stall_full(stalled);  // its first failure
    test::fill_port_list_cache();

    // Long commands, so that the little room the terminal frees now and then is soon full again.
    const std::string command = "L0" + std::string(3998, '5');
    std::vector<std::future<http::Response>> queued;
    for (int i = 0; i < 400; ++i) queued.push_back(start_write(stalled.name(), command));
    auto reply = write(healthy.name(), "L0999");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(test::eventually([&] { return healthy.received() == "L0999\n"; }));
    EXPECT_EQ(queued.back().wait_for(0s), std::future_status::timeout);  // the stalled board still holds its own

    int written = 0;
    int failed = 0;
    int gone = 0;
    for (auto& write : queued) {
        ASSERT_EQ(write.wait_for(kGenerous), std::future_status::ready);
        const http::Response answer = write.get();
        if (answer.status == 200) ++written;
        if (answer.body.starts_with(R"({"error":"write failed: )")) ++failed;
        if (answer.body == R"({"error":"no such deviceId","ok":false})") ++gone;
    }
    // Three failures in a row drop the board (a write that fits resets the count); every write
    // still waiting then fails at once instead of waiting out its own time-out.
    EXPECT_GE(failed, 2);
    EXPECT_LE(failed, 3 * (written + 1));
    EXPECT_EQ(written + failed + gone, 400);
    EXPECT_GT(gone, 300) << written << " written, " << failed << " failed";
    EXPECT_FALSE(serial_device_held(stalled.name()));
    EXPECT_FALSE(test::port_list_cached());
    EXPECT_EQ(write(healthy.name(), "L0100").status, 200);
}

TEST_F(SerialIsolationTest, WritesGoOnWhileTheGeneralPoolIsHeldBySlowFetches) {
    FakeBoard board;
    connect_quietly(board);
    // Sixteen fetches from a release server that does not answer, each holding a thread.
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::vector<std::future<http::BlockingOutcome<std::monostate>>> fetches;
    for (int i = 0; i < 16; ++i) {
        auto fetch = [answered] { answered.wait(); };
        fetches.push_back(boost::asio::co_spawn(runtime_.executor(), http::run_blocking(std::move(fetch)),
                                                boost::asio::use_future));
    }
    auto reply = start_write(board.name(), "L0999");
    const bool written = reply.wait_for(kGenerous) == std::future_status::ready;
    answer.set_value();
    ASSERT_TRUE(written);
    EXPECT_EQ(reply.get().status, 200);
    EXPECT_TRUE(test::eventually([&] { return board.received() == "L0999\n"; }));
    for (auto& fetch : fetches) EXPECT_EQ(fetch.wait_for(kGenerous), std::future_status::ready);
}

// However many boards stopped reading, each holding a write, a healthy board's writes go out.
TEST_F(SerialIsolationTest, AHealthyBoardsWritesAnswerWhileEveryStalledBoardHoldsAWrite) {
    constexpr int kStalled = 3 * static_cast<int>(http::kBlockingThreads);
    FakeBoard healthy;
    connect_quietly(healthy);
    std::vector<std::unique_ptr<FakeBoard>> stalled;
    std::vector<std::shared_ptr<HeldBoard>> held;
    stall_many(kStalled, stalled, held);
    std::vector<std::future<http::Response>> pending;
    for (auto& board : stalled) pending.push_back(start_write(board->name(), "L0" + std::string(1000, '5')));
    EXPECT_TRUE(test::eventually([&] { return all_in_use(held); }));

    std::string sent;
    for (int i = 0; i < 20; ++i) {
        const std::string command = "L0" + std::to_string(100 + i);
        auto reply = start_write(healthy.name(), command);
        ASSERT_EQ(reply.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(reply.get().status, 200);
        sent += command + "\n";
    }
    EXPECT_TRUE(test::eventually([&] { return healthy.received() == sent; }));
    for (auto& write : pending) EXPECT_EQ(write.wait_for(0s), std::future_status::timeout);

    for (auto& board : stalled) board->resume();
    for (auto& write : pending) {
        ASSERT_EQ(write.wait_for(kGenerous), std::future_status::ready);
        EXPECT_EQ(write.get().status, 200);
    }
}

// ---- a command cut by a stalled board --------------------------------------------------------------

// Long distinct commands, so that the terminal's buffers fill within a few and the one that finds
// them full is cut part-way.
std::string long_command(int index) { return "L0" + std::to_string(1000 + index) + std::string(3994, '9'); }

// Every line the board read is a whole command that was sent.
void expect_whole_commands(const std::string& received, const std::vector<std::string>& sent) {
    std::size_t start = 0;
    for (auto end = received.find('\n'); end != std::string::npos; end = received.find('\n', start)) {
        const std::string line = received.substr(start, end - start);
        EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end())
            << "a line nobody sent: " << line.substr(0, 40) << "... (" << line.size() << " bytes)";
        start = end + 1;
    }
    EXPECT_EQ(start, received.size()) << "the board's last line is unfinished";
}

class SerialCutCommand : public SerialIsolationTest {
protected:
    // Writes long commands to the stalled board until one fails; `sent` gets each command that
    // may reach the board, the failed one included.
    void cut_a_command(FakeBoard& board, std::vector<std::string>& sent) {
        connect_quietly(board);
        board.stall();
        for (int index = 0; index < 1000; ++index) {
            sent.push_back(long_command(index));
            auto failure = write_serial_device(board.name(), sent.back() + "\n");
            if (failure) {
                EXPECT_TRUE(failure->error.starts_with("write failed: ")) << failure->error;
                EXPECT_FALSE(failure->drop_port);
                return;
            }
        }
        FAIL() << "the stalled board took every command";
    }
};

TEST_F(SerialCutCommand, ArrivesWholeAheadOfTheNextCommandAndNothingIsJoinedToIt) {
    FakeBoard board;
    std::vector<std::string> sent;
    cut_a_command(board, sent);
    // While the board still reads nothing, the rest of the cut command cannot go, so nothing of
    // the next one goes either.
    const std::string refused = "L0111I100";
    EXPECT_EQ(write(board.name(), refused).status, 502);

    board.resume();
    EXPECT_EQ(write(board.name(), "L0999I100").status, 200);
    sent.push_back("L0999I100");
    ASSERT_TRUE(test::eventually([&] { return board.received().ends_with("L0999I100\n"); })) << board.unread();
    expect_whole_commands(board.received(), sent);
    EXPECT_EQ(board.received().find(refused), std::string::npos);
}

struct ParkAfterCutRow {
    const char* label;
    bool at_exit;        // the exit parks the board, else a disconnect does
    bool reads_again;    // the board reads again before it is let go
};

void PrintTo(const ParkAfterCutRow& row, std::ostream* out) { *out << row.label; }

class SerialParkAfterCut : public SerialCutCommand, public ::testing::WithParamInterface<ParkAfterCutRow> {};

TEST_P(SerialParkAfterCut, ParkFollowsTheRestOfTheCutCommandOrTheLogSaysItDidNotGo) {
    FakeBoard board;
    std::vector<std::string> sent;
    cut_a_command(board, sent);
    if (GetParam().reads_again) board.resume();

    LogCapture capture;
    if (GetParam().at_exit) {
        stop_serial_work();
    } else {
        disconnect_serial_device(board.name());
    }
    EXPECT_FALSE(serial_device_held(board.name()));
    const std::string logged = "[tcode-out] disconnected " + board.name();
    if (GetParam().reads_again) {
        ASSERT_TRUE(test::eventually([&] { return board.received().ends_with(kPark); })) << board.received().size();
        const std::string& received = board.received();
        expect_whole_commands(received.substr(0, received.size() - kPark.size()), sent);
        EXPECT_TRUE(capture.contains(logged));
        EXPECT_EQ(capture.count(logged + " ("), 0u);
    } else {
        EXPECT_TRUE(capture.contains(logged + " (the board took none of the park command)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Releases, SerialParkAfterCut,
                         ::testing::Values(ParkAfterCutRow{"disconnect", false, true},
                                           ParkAfterCutRow{"disconnect_of_a_board_still_stalled", false, false},
                                           ParkAfterCutRow{"exit", true, true},
                                           ParkAfterCutRow{"exit_with_the_board_still_stalled", true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- the exit -----------------------------------------------------------------------------------

TEST_F(SerialIsolationTest, StoppingParksEveryBoardRestoresItsSettingsAndOpensNothingMore) {
    FakeBoard first;
    FakeBoard second;
    FakeBoard stalled;
    FakeBoard later;
    ASSERT_TRUE(later.ready());
    const auto before = settings_of(first.name());
    ASSERT_TRUE(before);
    connect_quietly(first);
    connect_quietly(second);
    connect_quietly(stalled);
    stall_full(stalled);
    (void)write(second.name(), "V099");
    ASSERT_TRUE(test::eventually([&] { return second.received() == "V099\n"; }));
    second.clear_received();

    LogCapture capture;
    stop_serial_work();  // returns although one board takes nothing

    for (FakeBoard* board : {&first, &second}) {
        EXPECT_TRUE(test::eventually([&] { return board->received() == kPark; })) << board->received();
        EXPECT_TRUE(test::eventually([&] { return !board->port_open(); }));
        EXPECT_TRUE(capture.contains("[tcode-out] disconnected " + board->name()));
    }
    EXPECT_TRUE(test::eventually([&] { return !stalled.port_open(); }));
    const auto after = settings_of(first.name());
    ASSERT_TRUE(after);
    EXPECT_TRUE(same_settings(*before, *after));

    EXPECT_EQ(connect_error(later.name()), "open failed: the helper is stopping");
    EXPECT_EQ(write(first.name(), "L0100").body, R"({"error":"no such deviceId","ok":false})");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later.opens(), 0);
    EXPECT_EQ(first.received(), kPark);
}

// The exit parks every board at once: a board that stopped reading holds none of the others.
TEST_F(SerialIsolationTest, StoppingParksAllBoardsAtOnce) {
    auto timings = test::quick_serial_timings();
    timings.exit_park_timeout = kStalledWait;
    set_serial_timings_for_tests(timings);
    FakeBoard healthy;
    connect_quietly(healthy);
    std::vector<std::unique_ptr<FakeBoard>> stalled;
    std::vector<std::shared_ptr<HeldBoard>> held;
    stall_many(12, stalled, held);
    for (auto& board : stalled) board->clear_received();

    LogCapture capture;
    auto stopped = std::async(std::launch::async, [] { stop_serial_work(); });
    EXPECT_TRUE(test::eventually([&] { return all_in_use(held); }));
    EXPECT_TRUE(test::eventually([&] { return healthy.received() == kPark; })) << healthy.received();
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);  // the stalled parks are still under way

    for (auto& board : stalled) board->resume();
    ASSERT_EQ(stopped.wait_for(kGenerous), std::future_status::ready);
    for (auto& board : stalled) {
        EXPECT_TRUE(test::eventually([&] { return board->received().ends_with(kPark); }));
        EXPECT_TRUE(test::eventually([&] { return !board->port_open(); }));
        EXPECT_TRUE(capture.contains("[tcode-out] disconnected " + board->name()));
    }
    EXPECT_TRUE(capture.contains("[tcode-out] disconnected " + healthy.name()));
}

}  // namespace
}  // namespace qv
