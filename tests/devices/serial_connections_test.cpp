/*
 * Drives the serial device layer against fake boards. Connecting sends identify commands and then
 * a fixed settle sequence, records the device under its port name and empties the cached port
 * list. Writes go through tcode_write_command or write_serial_device, ports are released by
 * disconnect, drop, replace or remove, and scan_serial_ports lists ports alongside all of this.
 * The parameterised suites table the replies, commands, node kinds and port holders that connect,
 * write and scan must handle. Several checks sleep briefly before asserting a board heard nothing,
 * so that a late stray write would have time to arrive.
 */
#include "devices/serial_connections.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "devices/serial_devices.hpp"
#include "devices/serial_port.hpp"
#include "devices/serial_scan.hpp"
#include "http/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fake_board.hpp"
#include "support/log_capture.hpp"
#include "support/serial_test_state.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::BoardScript;
using test::FakeBoard;

// The bytes a successful connect sends after its identify commands; tests wait for them before
// treating a board as settled.
constexpr std::string_view kSettle = "L0500I400\nV000\n";
// Error text for a board that answers identify with nothing, or with only white space.
constexpr std::string_view kSilentError = "opened the port but the board sent nothing back to the T-Code identify";
// A board that never replies, so a read from it waits out its time-out.
const BoardScript kSilent{.reply = std::nullopt};

// What a board received: identify commands, then `rest`.
bool identify_then(const std::string& received, std::string_view rest) {
    // Example: "D0\nD0\n" followed by rest passes, because two identifies at three bytes each
    // cover the six-byte head; an empty head, or any stray byte in it, fails.
    if (!received.ends_with(rest)) return false;
    const std::string head = received.substr(0, received.size() - rest.size());
    return !head.empty() && test::identify_count(head) * 3 == head.size();
}

// Gives the connect's error text, or "connected" on success, so one EXPECT_EQ can check either
// outcome.
std::string connect_error(const std::string& port) {
    auto result = connect_serial_device(port);
    auto* error = std::get_if<std::string>(&result);
    return error ? *error : "connected";
}

// A failure is recorded with its error but does not stop the test; the empty result lets callers
// ASSERT on it.
std::optional<ConnectedDevice> connected(const std::string& port) {
    auto result = connect_serial_device(port);
    if (auto* device = std::get_if<ConnectedDevice>(&result)) return *device;
    ADD_FAILURE() << "connect of " << port << " failed: " << std::get<std::string>(result);
    return std::nullopt;
}

class SerialConnectionsTest : public ::testing::Test {
protected:
    // tcode_write_command is a task: run on a runtime, awaited here.
    http::Response write(const std::string& id, const std::string& command) {
        // co_spawn with use_future hands back a future, and get() blocks this thread until the
        // coroutine has finished on the runtime's executor.
        return boost::asio::co_spawn(runtime_.executor(), tcode_write_command(id, command), boost::asio::use_future)
            .get();
    }

    // A connected board whose received bytes start after the connect's.
    void connect_quietly(FakeBoard& board) {
        ASSERT_TRUE(board.ready());
        ASSERT_TRUE(connected(board.name()));
        ASSERT_TRUE(test::eventually([&] { return board.received().ends_with(kSettle); }));
        // Cleared so that later checks see only bytes sent after the settle sequence.
        board.clear_received();
    }

    // Declared before runtime_, so it is destroyed after the runtime.
    test::SerialTestState state_;
    Runtime runtime_{2};
};

// One reply a board gives to identify, and the info line connect should derive from it.
struct ConnectRow {
    const char* label;
    std::string reply;
    std::string info;
};

class SerialConnect : public SerialConnectionsTest, public ::testing::WithParamInterface<ConnectRow> {};

TEST_P(SerialConnect, KeepsTheBoardSettlesItAndEmptiesThePortList) {
    const ConnectRow& row = GetParam();
    FakeBoard board({.reply = row.reply});
    ASSERT_TRUE(board.ready());
    // Filled so the test can see that a fresh connect empties it.
    test::fill_port_list_cache();

    auto device = connected(board.name());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->device_id, board.name());
    EXPECT_EQ(device->info, row.info);
    EXPECT_EQ(held_device_info(board.name()), row.info);
    EXPECT_FALSE(test::port_list_cached());
    ASSERT_TRUE(test::eventually([&] { return board.received().ends_with(kSettle); }));
    // The whole stream must be identify commands followed by the settle bytes, with nothing else
    // in between.
    EXPECT_TRUE(identify_then(board.received(), kSettle)) << board.received();

    // Connecting a held port answers from the table: the board hears nothing, the list stays.
    board.clear_received();
    test::fill_port_list_cache();
    auto again = connected(board.name());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info, row.info);
    EXPECT_TRUE(test::port_list_cached());
    // Leaves time for any stray write to reach the board before checking it heard nothing.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.received(), "");
    // Only one open in all: the second connect did not reopen the port.
    EXPECT_EQ(board.opens(), 1);
}

// Leading upper-case Ds of the first line are stripped: "D0" gives "0" and "DD0 OSR2+" gives "0
// OSR2+". A lone "D" still counts as the first line and leaves an empty info line, although
// "TCode" follows.
INSTANTIATE_TEST_SUITE_P(
    InfoLines, SerialConnect,
    ::testing::Values(ConnectRow{"named", "TCode v0.3\r\n", "TCode v0.3"},
                      ConnectRow{"echoed_identify", "D0\r\nTCode v0.3\r\n", "0"},
                      ConnectRow{"leading_ds", "DD0 OSR2+\r\n", "0 OSR2+"},
                      ConnectRow{"lone_d", "D\r\nTCode\r\n", ""}),
    [](const auto& info) { return std::string(info.param.label); });

std::string repeated(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// A reply connect must refuse, std::nullopt meaning the board never answers, and the exact error
// text it must give.
struct RefusedRow {
    const char* label;
    std::optional<std::string> reply;
    std::string error;
};

class SerialConnectRefused : public SerialConnectionsTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(SerialConnectRefused, ReleasesTheBoardAndSaysWhy) {
    const RefusedRow& row = GetParam();
    FakeBoard board({.reply = row.reply});
    ASSERT_TRUE(board.ready());
    test::fill_port_list_cache();

    // The error comes back, no table entry is made, the cached port list survives and the port is
    // closed again.
    EXPECT_EQ(connect_error(board.name()), row.error);
    EXPECT_FALSE(held_device_info(board.name()));
    EXPECT_TRUE(test::port_list_cached());
    EXPECT_TRUE(test::eventually([&] { return !board.port_open(); }));
    EXPECT_EQ(board.received().find('L'), std::string::npos);  // identify only, no settle commands
}

// In the first row the expected text keeps all 50 two-byte parts and 30 of the 50 letters, which
// is 80 characters but 130 bytes. The two leading spaces and the line end are trimmed before
// counting.
INSTANTIATE_TEST_SUITE_P(
    Replies, SerialConnectRefused,
    ::testing::Values(
        // Cut at 80 characters, not bytes, after trimming.
        RefusedRow{"not_tcode", "  " + repeated("\xC3\xA9", 50) + repeated("a", 50) + "\r\n",
                   "opened the port but the reply was not T-Code: " + repeated("\xC3\xA9", 50) + repeated("a", 30)},
        RefusedRow{"silent", std::nullopt, std::string(kSilentError)},
        RefusedRow{"white_space_only", " \r\n", std::string(kSilentError)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialConnectionsTest, FindsABoardThatResetsOnOpen) {
    // Short identify time-outs inside a long identify window: the board ignores input for 600ms
    // after opening, so it can be reached only by a connect that keeps sending identify within the
    // window.
    set_serial_timings_for_tests({.probe_timeout = 40ms,
                                  .probe_window = 200ms,
                                  .identify_timeout = 40ms,
                                  .identify_window = 2000ms,
                                  .deep_budget = 6000ms});
    FakeBoard board({.reply = std::string("TCode v0.3\r\n"), .deaf_after_open = 600ms});
    ASSERT_TRUE(board.ready());
    auto device = connected(board.name());
    ASSERT_TRUE(device);
    EXPECT_EQ(device->info, "TCode v0.3");
    ASSERT_TRUE(test::eventually([&] { return board.received().ends_with(kSettle); }));
    // More than one identify arrived, so at least one was lost to the deaf period and sent again.
    EXPECT_GT(test::identify_count(board.received()), 1u);
}

// A command as given to the write route, and the exact bytes the board should receive.
struct LineFeedRow {
    const char* label;
    std::string command;
    std::string sent;
};

class SerialWriteLineFeed : public SerialConnectionsTest, public ::testing::WithParamInterface<LineFeedRow> {};

TEST_P(SerialWriteLineFeed, EachCommandEndsWithOneLineFeed) {
    FakeBoard board;
    connect_quietly(board);
    auto reply = write(board.name(), GetParam().command);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // Compared whole, so an extra or doubled line feed fails the check.
    EXPECT_TRUE(test::eventually([&] { return board.received() == GetParam().sent; })) << board.received();
}

// Only a missing final line feed is added. A trailing carriage return still gets one, an empty
// command becomes a lone line feed, and an inner line feed is left alone.
INSTANTIATE_TEST_SUITE_P(Commands, SerialWriteLineFeed,
                         ::testing::Values(LineFeedRow{"appended", "L0500", "L0500\n"},
                                           LineFeedRow{"kept", "L0500\n", "L0500\n"},
                                           LineFeedRow{"empty", "", "\n"},
                                           LineFeedRow{"after_carriage_return", "L0500\r", "L0500\r\n"},
                                           LineFeedRow{"several_lines", "L0100\nR0200", "L0100\nR0200\n"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialConnectionsTest, ThirdFailedWriteInARowDropsTheBoardAndEmptiesThePortList) {
    FakeBoard board;
    connect_quietly(board);
    test::fill_port_list_cache();
    // With the board unplugged, every write fails on the port itself.
    board.unplug();

    LogCapture capture;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto reply = write(board.name(), "L0500");
        EXPECT_EQ(reply.status, 502);
        EXPECT_TRUE(reply.body.starts_with(R"({"error":"write failed: )")) << reply.body;
        EXPECT_TRUE(reply.body.ends_with(R"(","ok":false})")) << reply.body;
        const bool last = attempt == 3;
        // The board stays held, and the port list cached, through the first two failures; the
        // third drops both.
        EXPECT_EQ(held_device_info(board.name()).has_value(), !last) << attempt;
        EXPECT_EQ(test::port_list_cached(), !last) << attempt;
    }
    std::vector<std::string> lines;
    for (auto& line : messages(capture)) {
        if (line.starts_with("[tcode-out] write error on ")) lines.push_back(line);
    }
    // Each failure logs one line naming the port and its error, ending with whether it dropped the
    // port.
    ASSERT_EQ(count_starting(lines, "[tcode-out] write error on " + board.name() + ": write failed: "), 3u);
    EXPECT_TRUE(lines[0].ends_with("(dropping port: false)"));
    EXPECT_TRUE(lines[1].ends_with("(dropping port: false)"));
    EXPECT_TRUE(lines[2].ends_with("(dropping port: true)"));
    // Once dropped the id is unknown, so the route answers with the not-found error instead of
    // trying the port.
    EXPECT_EQ(write(board.name(), "L0500").body, R"({"error":"no such deviceId","ok":false})");
}

TEST_F(SerialConnectionsTest, SuccessfulWriteStartsTheFailureCountAgain) {
    FakeBoard board;
    connect_quietly(board);
    // More than a terminal buffers: a board that takes nothing makes the write time out.
    const std::string flood = "L0" + std::string(1 << 20, '5');
    // fail returns write_serial_device's failure; an empty optional means the write went out.
    const auto fail = [&] { return write_serial_device(board.name(), flood); };
    // recover lets the board read again and waits until it has drained everything pending, so the
    // short write fits.
    const auto recover = [&] {
        board.resume();
        EXPECT_TRUE(test::eventually([&] { return board.unread() == 0; }));
        return write_serial_device(board.name(), "L0500\n");
    };

    board.stall();
    auto first = fail();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->error.starts_with("write failed: ")) << first->error;
    // Neither of the first two failures in a row asks to drop the port.
    EXPECT_FALSE(first->drop_port);
    auto second = fail();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->drop_port);
    // A write that goes out yields no failure.
    EXPECT_EQ(recover(), std::nullopt);

    board.stall();
    // Had the success not reset the count, the first failure here would be the third in a row and
    // set drop_port; only the third of this new run does.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto failure = fail();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->drop_port, attempt == 3) << attempt;
    }
    EXPECT_TRUE(held_device_info(board.name()));  // dropping is the route's, not the write's
}

TEST_F(SerialConnectionsTest, WriteToAnUnknownIdIsRefusedWithoutDropping) {
    FakeBoard board;
    connect_quietly(board);
    std::string other_case = board.name();
    // Upper-cases the held name to show that ids are matched exactly, case included.
    for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::fill_port_list_cache();

    // Both an unheld name and the case-changed one get the not-found reply and a log line that
    // drops nothing.
    for (const std::string& id : {std::string("COM9"), other_case}) {
        LogCapture capture;
        auto reply = write(id, "L0500");
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.body, R"({"error":"no such deviceId","ok":false})");
        EXPECT_TRUE(capture.contains("[tcode-out] write error on " + id + ": no such deviceId (dropping port: false)"));
    }
    // Neither the cached list nor the held board is touched by the refused writes.
    EXPECT_TRUE(test::port_list_cached());
    EXPECT_TRUE(held_device_info(board.name()));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.received(), "");
}

TEST_F(SerialConnectionsTest, DisconnectSendsTheLastCommandAndReleasesTheBoardOnce) {
    FakeBoard board;
    connect_quietly(board);

    LogCapture capture;
    disconnect_serial_device(board.name());
    EXPECT_FALSE(held_device_info(board.name()));
    EXPECT_TRUE(test::eventually([&] { return !board.port_open(); }));
    // The board hears only these two lines, since connect_quietly cleared the settle bytes.
    EXPECT_EQ(board.received(), "L0500\nV000\n");
    EXPECT_EQ(capture.count("[tcode-out] disconnected"), 1u);
    EXPECT_TRUE(capture.contains("[tcode-out] disconnected " + board.name()));

    board.clear_received();
    // A second disconnect of the same name does nothing: no second log line and no bytes.
    disconnect_serial_device(board.name());
    EXPECT_EQ(capture.count("[tcode-out] disconnected"), 1u);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.received(), "");
}

// A scan that probes a silent port for as long as the test wants: the fast probe's one read
// waits out its time-out unless the board goes away.
class SerialDuringScanTest : public SerialConnectionsTest {
protected:
    void SetUp() override {
        // Starts from quick timings and lengthens only the probe read, so a scan blocks on a
        // silent board while connects stay fast.
        auto timings = test::quick_serial_timings();
        timings.probe_timeout = 10s;  // the scan's read; a connect's identify reads stay short
        set_serial_timings_for_tests(timings);
    }
    // Starts the scan and returns once it is probing `slow`.
    std::future<std::vector<PortInfo>> scan_held_up_by(const FakeBoard& slow) {
        // The scan runs on its own thread; the future carries its port list.
        auto scan = std::async(std::launch::async, [] { return scan_serial_ports(); });
        // The one identify reaching the silent board shows the scan is now inside that port's
        // probe read.
        EXPECT_TRUE(test::eventually([&] { return slow.received() == "D0\n"; }));
        return scan;
    }
    static bool running(std::future<std::vector<PortInfo>>& scan) {
        // A zero wait that times out means the scan has not finished yet.
        return scan.wait_for(0s) == std::future_status::timeout;
    }
};

TEST_F(SerialDuringScanTest, WritesToAHeldBoardGoOnWhileAScanProbesAnotherPort) {
    FakeBoard held;
    FakeBoard slow(kSilent);
    connect_quietly(held);
    // The scan lists the held board first and then the silent one; the checks below expect entries
    // in this order.
    test::list_serial_ports({held.entry(), slow.entry()});

    auto scan = scan_held_up_by(slow);
    auto reply = write(held.name(), "L0999");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(test::eventually([&] { return held.received() == "L0999\n"; }));
    // The write completed while the scan was still blocked on the other port.
    EXPECT_TRUE(running(scan));

    slow.unplug();  // ends the probe's read
    auto entries = scan.get();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].usable());
    // The silent board is still listed, as unidentified, once its read ends.
    EXPECT_TRUE(entries[1].unidentified);
}

TEST_F(SerialDuringScanTest, ConnectWaitsForARunningScanUnlessItsPortIsHeld) {
    FakeBoard held;
    FakeBoard slow(kSilent);
    FakeBoard fresh;
    connect_quietly(held);
    ASSERT_TRUE(fresh.ready());
    test::list_serial_ports({held.entry(), slow.entry()});

    auto scan = scan_held_up_by(slow);
    ASSERT_TRUE(connected(held.name()));  // from the table, at once
    EXPECT_TRUE(running(scan));
    // Connecting a port that is not held must wait for the scan, so it runs on its own thread.
    auto waiting = std::async(std::launch::async, [&] { return connect_serial_device(fresh.name()); });
    // Still pending after 200ms, with the fresh board having heard nothing, so the connect did not
    // touch the port while the scan ran.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(fresh.received(), "");

    slow.unplug();
    scan.get();
    // Once the scan returns, the waiting connect goes through and identifies and settles the fresh
    // board as usual.
    auto result = waiting.get();
    ASSERT_TRUE(std::holds_alternative<ConnectedDevice>(result)) << std::get<std::string>(result);
    EXPECT_TRUE(test::eventually([&] { return identify_then(fresh.received(), kSettle); }));
}

// Nodes that are not terminals are refused before anything is written to them.
struct NodeRow {
    // Names the node the test creates; error is the reason both connect and scan must report.
    const char* label;
    std::string error;
};

class SerialRefusedNode : public SerialConnectionsTest, public ::testing::WithParamInterface<NodeRow> {};

TEST_P(SerialRefusedNode, IsABlockedPortAndAFailedConnectAndReceivesNothing) {
    const std::string label = GetParam().label;
    test::TempDir dir;
    std::string path = (dir.path() / "node").string();
    // Stays -1 unless the fifo row opens a reader.
    int fifo_reader = -1;
    if (label == "regular_file") {
        std::ofstream(path).flush();
    } else if (label == "fifo") {
        // The reader below opens with O_NONBLOCK, because a plain read-only open of a FIFO waits
        // for a writer.
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Held open so that anything written would wait here to be read.
        fifo_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_reader, 0);
    } else if (label == "directory") {
        std::filesystem::create_directory(path);
    } else {
        // The remaining row uses /dev/null, a character device that is not a terminal.
        path = "/dev/null";
    }
    // The node is the only port the scan will list.
    test::list_serial_ports({SerialPortEntry{path, std::nullopt}});

    // Connect prefixes the reason with "open failed: "; the scan reports the same reason on its
    // own.
    EXPECT_EQ(connect_error(path), "open failed: " + GetParam().error);
    const std::vector<PortInfo> expected = {{path, path, GetParam().error, {}, false, true, false}};
    EXPECT_EQ(scan_serial_ports(), expected);

    if (label == "regular_file") {
        // Still empty, so nothing was written into the file.
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
    if (fifo_reader >= 0) {
        char byte = 0;
        EXPECT_EQ(::read(fifo_reader, &byte, 1), 0);  // no writer ever came, nothing was written
        ::close(fifo_reader);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, SerialRefusedNode,
    ::testing::Values(NodeRow{"regular_file", "not a serial port (a regular file)"},
                      NodeRow{"fifo", "not a serial port (a FIFO)"},
                      NodeRow{"directory", "not a serial port (a directory)"},
                      NodeRow{"character_device", "not a serial port (a character device that is not a terminal)"}),
    [](const auto& info) { return std::string(info.param.label); });

// Another program holds the port the ways programs do. Root ignores the exclusive flag when it
// opens a terminal, so tests run as root rely on the lock and on reading the flag.
struct HolderRow {
    // lock takes an exclusive flock on the holder's descriptor; exclusive sets TIOCEXCL on it.
    const char* label;
    bool lock;
    bool exclusive;
};

class SerialPortHeldElsewhere : public SerialConnectionsTest, public ::testing::WithParamInterface<HolderRow> {};

TEST_P(SerialPortHeldElsewhere, IsBlockedAndNeverWrittenTo) {
    FakeBoard board;
    ASSERT_TRUE(board.ready());
    // O_NOCTTY keeps the port from becoming this process's controlling terminal.
    const int holder = ::open(board.name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (GetParam().lock) {
        // LOCK_NB makes the lock fail at once instead of waiting if it is already taken.
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    if (GetParam().exclusive) {
        ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    }
    test::list_serial_ports({board.entry()});

    // Each row, whichever way the port is held, gives this same reason.
    const std::string in_use = "the port is in use by another program";
    EXPECT_EQ(connect_error(board.name()), "open failed: " + in_use);
    const std::vector<PortInfo> expected = {{board.name(), board.name(), in_use, {}, false, true, false}};
    EXPECT_EQ(scan_serial_ports(), expected);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(board.received(), "");

    ::ioctl(holder, TIOCNXCL);
    ::close(holder);
    // Once the other program lets go, the port is the helper's.
    EXPECT_TRUE(connected(board.name()));
}

INSTANTIATE_TEST_SUITE_P(Holders, SerialPortHeldElsewhere,
                         ::testing::Values(HolderRow{"lock_and_exclusive", true, true},
                                           HolderRow{"lock", true, false},
                                           HolderRow{"exclusive", false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(SerialConnectionsTest, UnpluggedHeldBoardIsConnectedAnewUnderItsName) {
    // A stable name whose board can be swapped, as a udev link follows a re-plugged board.
    test::TempDir dir;
    const std::string link = (dir.path() / "ttyQV").string();
    FakeBoard before({.reply = std::string("TCode v0.2\r\n")});
    FakeBoard after({.reply = std::string("OSR2+ v3\r\n")});
    ASSERT_TRUE(before.ready() && after.ready());
    // The link first points at the board that is then unplugged.
    std::filesystem::create_symlink(before.name(), link);
    ASSERT_TRUE(connected(link));
    before.unplug();
    std::filesystem::remove(link);
    // The link is replaced by one to the other board under the same path.
    std::filesystem::create_symlink(after.name(), link);
    test::fill_port_list_cache();

    // The held entry for the link is stale, so connect opens, identifies and settles the new board
    // and empties the cached list.
    auto device = connected(link);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->info, "OSR2+ v3");
    // The table entry under the link name now holds the new board's info line.
    EXPECT_EQ(held_device_info(link), "OSR2+ v3");
    EXPECT_FALSE(test::port_list_cached());
    EXPECT_TRUE(test::eventually([&] { return identify_then(after.received(), kSettle); }));
    auto reply = write(link, "L0100");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(test::eventually([&] { return after.received().ends_with("L0100\n"); }));
}

TEST_F(SerialConnectionsTest, ReplacingARecordReleasesTheOldPortWithoutWritingToIt) {
    FakeBoard old_board;
    FakeBoard new_board;
    ASSERT_TRUE(old_board.ready() && new_board.ready());
    // Opens a board's port directly with a 40ms time-out, bypassing connect, so no identify or
    // settle bytes are sent.
    auto open = [](const FakeBoard& board) {
        auto opened = SerialPort::open(board.name(), 40ms);
        EXPECT_TRUE(std::holds_alternative<SerialPort>(opened)) << std::get<std::string>(opened);
        return std::move(std::get<SerialPort>(opened));
    };
    // Both records use the id "board", so the second insert replaces the first.
    insert_serial_device(SerialDevice{"board", "old", open(old_board), 0});
    ASSERT_TRUE(test::eventually([&] { return old_board.port_open(); }));
    insert_serial_device(SerialDevice{"board", "new", open(new_board), 0});

    EXPECT_TRUE(test::eventually([&] { return !old_board.port_open(); }));
    EXPECT_EQ(held_device_info("board"), "new");
    EXPECT_TRUE(test::eventually([&] { return new_board.port_open(); }));
    // Replacing closed the old port without sending it anything, not even the park lines a
    // disconnect sends.
    EXPECT_EQ(old_board.received(), "");
    EXPECT_TRUE(connected(old_board.name()));  // released for real: the helper can open it again

    // Removal returns true while a record exists and closes its port without writing; a second
    // removal finds nothing and returns false.
    EXPECT_TRUE(remove_serial_device("board"));
    EXPECT_TRUE(test::eventually([&] { return !new_board.port_open(); }));
    EXPECT_EQ(new_board.received(), "");
    EXPECT_FALSE(remove_serial_device("board"));
}

}  // namespace
}  // namespace qv
