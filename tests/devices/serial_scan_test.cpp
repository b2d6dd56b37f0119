/*
 * Tests scan_serial_ports against fake boards. Each listed port first gets a fast probe that sends
 * D0, and its PortInfo and first [tcode-out] log line follow from whether it opened, answered with
 * a T-Code reply, stayed silent or looked like a CP2102. When no port comes out usable, a deep
 * probe enumerates again, leaves out ports already held by a connection, and asks candidates
 * repeatedly within a window until one answers or its budget is spent. Ports are installed with
 * test::list_serial_ports or a swapped enumerator, timings come from SerialTestState, and log
 * checks keep only [tcode-out] lines.
 */
#include "devices/serial_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "devices/serial_connections.hpp"
#include "devices/serial_devices.hpp"
#include "support/eventually.hpp"
#include "support/fake_board.hpp"
#include "support/log_capture.hpp"
#include "support/serial_test_state.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::BoardScript;
using test::FakeBoard;

// Axis lists the scan is expected to report: two for a generic T-Code reply (even one saying SR6),
// three when the reply names OSR2.
const std::vector<std::string> kTwoAxes = {"L0", "V0"};
const std::vector<std::string> kOsr2Axes = {"L0", "R0", "V0"};
// Only this vendor and product pair turns a silent port into a needs-firmware entry; the row with
// product 0xEA61 shows the product has to match too.
constexpr std::uint16_t kCp2102Vendor = 0x10C4;
constexpr std::uint16_t kCp2102Product = 0xEA60;

// kSilent never replies; kResetsOnOpen answers, but ignores input for 600 ms after each open, so a
// short fast-probe window misses it.
const BoardScript kSilent{.reply = std::nullopt};
const BoardScript kResetsOnOpen{.reply = std::string("TCode v0.3\r\n"), .deaf_after_open = 600ms};

// Keeps only the scan's own lines, so other logging in the capture cannot upset exact comparisons.
std::vector<std::string> tcode_lines(const LogCapture& capture) {
    std::vector<std::string> out;
    for (auto& line : messages(capture)) {
        if (line.starts_with("[tcode-out]")) out.push_back(line);
    }
    return out;
}

// Searches from the start after each replacement and swaps all six characters of "<port>", so
// "CP2102 at <port> did" with port "/dev/pts/3" becomes "CP2102 at /dev/pts/3 did".
std::string replace_port(std::string text, const std::string& port) {
    for (auto at = text.find("<port>"); at != std::string::npos; at = text.find("<port>")) text.replace(at, 6, port);
    return text;
}

// The entry expected for a board that opened but never answered: its name doubles as the display
// name, there are no axes, and only the last flag is set, as in every silent row of the outcome
// table.
PortInfo unidentified_entry(const FakeBoard& board) {
    return {board.name(), board.name(), "opened, no T-Code identify response", {}, false, false, true};
}

class SerialScanTest : public ::testing::Test {
protected:
    // A member, so it lives for the whole test, around both the scan and the checks that follow
    // it.
    test::SerialTestState state_;
};

TEST_F(SerialScanTest, NoPortsGiveAnEmptyListWithoutADeepProbe) {
    // Counts enumerator calls, which is the only sign of whether the scan looked at the port list
    // a second time.
    std::atomic<int> enumerations{0};
    set_serial_enumerator_for_tests([&] {
        ++enumerations;
        return SerialEnumeration(std::vector<SerialPortEntry>{});
    });
    LogCapture capture;
    EXPECT_TRUE(scan_serial_ports().empty());
    // An empty list is neither logged as an error nor announced as a deep probe.
    EXPECT_TRUE(tcode_lines(capture).empty());
    EXPECT_EQ(enumerations, 2);  // the deep probe looked again, found no candidate and said nothing
}

TEST_F(SerialScanTest, EnumerationFailureIsLoggedAndGivesAnEmptyListWithoutADeepProbe) {
    std::atomic<int> enumerations{0};
    set_serial_enumerator_for_tests([&] {
        ++enumerations;
        // Built from a string, the enumeration is a failure, and its text is expected verbatim in
        // the error log line.
        return SerialEnumeration(std::string("udev is not running"));
    });
    LogCapture capture;
    EXPECT_TRUE(scan_serial_ports().empty());
    EXPECT_EQ(tcode_lines(capture), std::vector<std::string>{"[tcode-out] available_ports error: udev is not running"});
    // One call only: unlike an empty list, a failed enumeration is not looked at again.
    EXPECT_EQ(enumerations, 1);
}

// One port, probed quickly: its entry and its log line. "<port>" stands for the port's name.
struct OutcomeRow {
    const char* label;
    // A missing path makes the open fail, which is how the open_failed rows are produced.
    bool port_exists;  // false: a name that cannot be opened
    // nullopt makes the fake board stay silent.
    std::optional<std::string> reply;
    // nullopt lists the port as not being USB.
    std::optional<UsbPortIds> usb;
    // Its port field is left empty and its name may contain "<port>"; the test fills both in once
    // the fake board's name is known.
    PortInfo expected;
    // Only the first [tcode-out] line is compared, since silent rows go on to a deep probe that
    // logs more.
    std::string log_line;
};

class SerialScanOutcome : public SerialScanTest, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(SerialScanOutcome, EntryAndLogLineFollowTheOutcome) {
    const OutcomeRow& row = GetParam();
    FakeBoard board({.reply = row.reply});
    ASSERT_TRUE(board.ready());
    // Falls back to a path that cannot exist whenever the row wants the open to fail.
    const std::string port = row.port_exists ? board.name() : "/nonexistent/ttyQV0";
    test::list_serial_ports({SerialPortEntry{port, row.usb}});

    LogCapture capture;
    auto entries = scan_serial_ports();

    PortInfo expected = row.expected;
    expected.port = port;
    expected.name = replace_port(expected.name, port);
    ASSERT_EQ(entries, std::vector<PortInfo>{expected});
    const auto lines = tcode_lines(capture);
    // Asserted rather than expected, so lines.front() below is never read from an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), replace_port(row.log_line, port));
    // Only a usable board spares the other ports the deep probe.
    const bool deep_probed = count_starting(lines, "[tcode-out] fast probe found nothing, deep-probing 1 port(s)") == 1;
    EXPECT_EQ(deep_probed, !expected.usable());
    // Only a usable board has a fixed received text; a silent one is asked again by the deep
    // probe, so what it receives varies.
    if (expected.usable()) {
        EXPECT_EQ(board.received(), "D0\n");
    }
}

// Shared by every row where the port opened but gave no T-Code reply.
const std::string kSilentInfo = "opened, no T-Code identify response";
const std::string kSilentLog = "[tcode-out] <port> opened but did not answer the T-Code identify";

// The last argument names each instance by its label, so a failure reads as, for example,
// Outcomes/SerialScanOutcome.EntryAndLogLineFollowTheOutcome/silent_cp2102.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SerialScanOutcome,
    ::testing::Values(
        OutcomeRow{"answered", true, "TCode v0.3\r\n", std::nullopt,
                   {"", "TCode v0.3", "TCode v0.3", kTwoAxes, false, false, false},
                   "[tcode-out] detected TCode v0.3 at <port>"},
        // The reply names the board, whatever the USB ids and product text say.
        OutcomeRow{"answered_on_cp2102", true, "OSR2+ v3\r\n",
                   UsbPortIds{kCp2102Vendor, kCp2102Product, "CP2102 USB to UART Bridge Controller"},
                   {"", "OSR2+ v3", "OSR2+ v3", kOsr2Axes, false, false, false},
                   "[tcode-out] detected OSR2+ v3 at <port>"},
        // A lone "D" is the fast probe's info line, and leaves it empty.
        OutcomeRow{"answered_without_info", true, "D\r\nSR6\r\n", std::nullopt,
                   {"", "T-Code device", "", kTwoAxes, false, false, false},
                   "[tcode-out] detected T-Code device at <port>"},
        OutcomeRow{"silent_cp2102", true, std::nullopt,
                   UsbPortIds{kCp2102Vendor, kCp2102Product, "CP2102 USB to UART Bridge Controller"},
                   {"", "NimbleStroker Dev Kit (firmware needed)", "CP2102 detected, no T-Code response", {}, true,
                    false, false},
                   "[tcode-out] CP2102 at <port> did not answer T-Code identify, flagging needs_firmware"},
        OutcomeRow{"silent_usb_with_product", true, std::nullopt, UsbPortIds{0x2341, 0x0043, "Arduino Uno"},
                   {"", "Arduino Uno", kSilentInfo, {}, false, false, true}, kSilentLog},
        OutcomeRow{"silent_usb_with_empty_product", true, std::nullopt, UsbPortIds{0x2341, 0x0043, ""},
                   {"", "<port>", kSilentInfo, {}, false, false, true}, kSilentLog},
        OutcomeRow{"silent_near_cp2102", true, std::nullopt, UsbPortIds{kCp2102Vendor, 0xEA61, std::nullopt},
                   {"", "<port>", kSilentInfo, {}, false, false, true}, kSilentLog},
        OutcomeRow{"silent_not_usb", true, std::nullopt, std::nullopt,
                   {"", "<port>", kSilentInfo, {}, false, false, true}, kSilentLog},
        // A reply without a keyword counts as silence, and its text is not reported.
        OutcomeRow{"answered_not_tcode", true, "ok printer ready\r\n", std::nullopt,
                   {"", "<port>", kSilentInfo, {}, false, false, true}, kSilentLog},
        OutcomeRow{"open_failed", false, std::nullopt, std::nullopt,
                   {"", "<port>", "No such file or directory", {}, false, true, false},
                   "[tcode-out] <port> could not be opened: No such file or directory"},
        // A port that cannot be opened is blocked, CP2102 or not.
        OutcomeRow{"open_failed_usb", false, std::nullopt, UsbPortIds{kCp2102Vendor, kCp2102Product, "CP2102"},
                   {"", "CP2102", "No such file or directory", {}, false, true, false},
                   "[tcode-out] <port> could not be opened: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.label); });

// The reply the held board gives, and the info and axes its listed entry should carry.
struct HeldRow {
    const char* label;
    std::string reply;
    std::string info;
    std::vector<std::string> axes;
};

class SerialScanHeld : public SerialScanTest, public ::testing::WithParamInterface<HeldRow> {};

TEST_P(SerialScanHeld, HeldPortIsListedFromTheTableUnopenedAndSparesTheDeepProbe) {
    const HeldRow& row = GetParam();
    FakeBoard held({.reply = row.reply});
    FakeBoard silent(kSilent);
    ASSERT_TRUE(held.ready() && silent.ready());
    // The connection opens the held port before the scan, making it a held port the scan must not
    // reopen.
    ASSERT_TRUE(std::holds_alternative<ConnectedDevice>(connect_serial_device(held.name())));
    // Waits until the connection's traffic has reached a line ending in V000, so nothing from the
    // connect lands after the clear below.
    ASSERT_TRUE(test::eventually([&] { return held.received().ends_with("V000\n"); }));
    // From here on, the received text shows only what the scan sends to the held port.
    held.clear_received();
    test::list_serial_ports({held.entry(), silent.entry()});

    LogCapture capture;
    auto entries = scan_serial_ports();

    // The held entry uses its info as both name and info, and stays first, ahead of the silent
    // board, as in the listing.
    const std::vector<PortInfo> expected = {{held.name(), row.info, row.info, row.axes, false, false, false},
                                            unidentified_entry(silent)};
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(silent.received(), "D0\n");  // the fast probe only
    // The held port counts as a usable board, so no deep probe is announced.
    EXPECT_EQ(count_starting(tcode_lines(capture), "[tcode-out] fast probe found nothing"), 0u);
    // Gives any late write to the held port time to arrive before the check that nothing was sent.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(held.received(), "");
    EXPECT_EQ(held.opens(), 1);  // the connect's open, nothing since

    // The deep probe's candidates leave out held ports, by their exact name.
    std::string other_case = held.name();
    // An upper-case copy of the held name, e.g. "/dev/pts/4" becoming "/DEV/PTS/4", is a different
    // port, so it must stay among the candidates.
    for (char& c : other_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The candidates keep their listed order, with only the entry whose name matches exactly
    // removed.
    EXPECT_EQ(skip_opened_ports({held.entry(), silent.entry(), SerialPortEntry{other_case, std::nullopt}}),
              (std::vector<std::string>{silent.name(), other_case}));
}

INSTANTIATE_TEST_SUITE_P(Held, SerialScanHeld,
                         ::testing::Values(HeldRow{"named", "OSR2+ v3\r\n", "OSR2+ v3", kOsr2Axes},
                                           // An empty stored info is the name too, not the default name.
                                           HeldRow{"empty_info", "D\r\nTCode\r\n", "", kTwoAxes}),
                         [](const auto& info) { return std::string(info.param.label); });

// The fast probe gets 40 ms and 200 ms windows, too short for a board deaf for 600 ms, while each
// 2000 ms identify window outlasts that deafness; the 6000 ms budget equals three such windows.
class SerialDeepProbeTest : public ::testing::Test {
protected:
    // Windows long enough for a board that is deaf for 600 ms after each open.
    test::SerialTestState state_{SerialTimings{.probe_timeout = 40ms,
                                               .probe_window = 200ms,
                                               .identify_timeout = 40ms,
                                               .identify_window = 2000ms,
                                               .deep_budget = 6000ms}};
};

TEST_F(SerialDeepProbeTest, FindsABoardThatResetsOnOpenReplacesItsEntryAtTheEndAndStops) {
    // The deep probe takes its info line from the first line of two characters or more.
    FakeBoard first({.reply = std::string("D\r\nOSR2+ v3\r\n"), .deaf_after_open = 600ms});
    FakeBoard silent(kSilent);
    FakeBoard second(kResetsOnOpen);
    ASSERT_TRUE(first.ready() && silent.ready() && second.ready());
    // The first board gets the CP2102 ids, so its fast-probe line is the needs-firmware one before
    // the deep probe finds it.
    test::list_serial_ports({first.usb_entry(kCp2102Vendor, kCp2102Product), silent.entry(), second.entry()});

    LogCapture capture;
    auto entries = scan_serial_ports();

    // The identified board's CP2102 entry is dropped and its new entry comes last, after the
    // entries that were not identified.
    const std::vector<PortInfo> expected = {unidentified_entry(silent), unidentified_entry(second),
                                            {first.name(), "OSR2+ v3", "OSR2+ v3", kOsr2Axes, false, false, false}};
    EXPECT_EQ(entries, expected);
    const std::vector<std::string> lines = {
        "[tcode-out] CP2102 at " + first.name() + " did not answer T-Code identify, flagging needs_firmware",
        "[tcode-out] " + silent.name() + " opened but did not answer the T-Code identify",
        "[tcode-out] " + second.name() + " opened but did not answer the T-Code identify",
        "[tcode-out] fast probe found nothing, deep-probing 3 port(s) for a board that resets on open",
        "[tcode-out] deep probe identified OSR2+ v3 at " + first.name()};
    EXPECT_EQ(tcode_lines(capture), lines);
    EXPECT_GT(test::identify_count(first.received()), 1u);  // asked again until it was up
    EXPECT_EQ(silent.received(), "D0\n");  // only the fast probe: the deep probe stopped at the first board
    // The second board answers too, but is never reached, because the deep probe had already found
    // the first one.
    EXPECT_EQ(second.received(), "D0\n");
}

TEST_F(SerialScanTest, ReplyIsCappedAFewHundredBytesPastTheLimit) {
    // A reply thousands of bytes long with a keyword up front, so it is usable, but the read has
    // to stop.
    FakeBoard chatty({.reply = "TCode " + std::string(8000, 'x') + "\r\n"});
    ASSERT_TRUE(chatty.ready());
    test::list_serial_ports({chatty.entry()});

    auto entries = scan_serial_ports();

    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].usable());
    // The cut reply has no line feed left, so the info line is all that was read.
    EXPECT_TRUE(entries[0].info.starts_with("TCode xxx"));
    // Reading stops in the first chunk that crosses the limit, so the kept info lies above
    // kReplyLimit by at most one read chunk.
    EXPECT_GT(entries[0].info.size(), kReplyLimit);
    EXPECT_LE(entries[0].info.size(), kReplyLimit + kReplyReadChunk);
}

// The real waits: every silent candidate takes its whole identify window, so the budget of the
// deep probe admits three of four.
TEST(SerialScanRealTimings, DeepProbeStopsWhenItsBudgetIsSpent) {
    // Default-constructed timings are the real ones, not the short test windows.
    test::SerialTestState state{SerialTimings{}};
    std::vector<std::unique_ptr<FakeBoard>> boards;
    std::vector<SerialPortEntry> entries;
    // Four silent boards, so the fast probe finds nothing usable and the deep probe gets four
    // candidates.
    for (int i = 0; i < 4; ++i) {
        boards.push_back(std::make_unique<FakeBoard>(kSilent));
        ASSERT_TRUE(boards.back()->ready());
        entries.push_back(boards.back()->entry());
    }
    test::list_serial_ports(entries);

    LogCapture capture;
    auto result = scan_serial_ports();

    // A budget cut leaves every port listed, each as unidentified, in the listed order.
    ASSERT_EQ(result.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(result[i], unidentified_entry(*boards[i]));
    const auto lines = tcode_lines(capture);
    // Four fast-probe lines, the deep-probe announcement and the budget message, with no
    // identification line in between.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "[tcode-out] fast probe found nothing, deep-probing 4 port(s) for a board that resets on open");
    EXPECT_EQ(lines[5], "[tcode-out] deep-probe pass budget spent, stopping early");
    // Each of the first three was asked more than once, so each used its identify window before
    // the budget ran out.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_GT(test::identify_count(boards[i]->received()), 1u) << i;
    EXPECT_EQ(boards[3]->received(), "D0\n");  // the fast probe's identify, no deep probe
}

}  // namespace
}  // namespace qv
