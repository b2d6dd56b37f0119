/*
 * Tests the logger. format_time_prefix renders the UTC time of day with milliseconds cut, not
 * rounded, and a fixed-size LogRing keeps the newest lines oldest first. log_line prefixes each
 * message, cuts an overlong one between characters with a byte-count marker, replaces invalid
 * UTF-8 and writes the same text to the ring, standard output and helper.log without blocking on
 * standard output. bounded_outside_text makes foreign text safe for one line within
 * kOutsideTextLimit. Separate tests cover the log file's location, opening and roll-over. Tests
 * that share the process-wide ring or log file tag lines with the process id and a steady-clock
 * count and compare only lines seen by a LogCapture made beforehand.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text_forms.hpp"
#include "json/utf8.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

using test::read_file;

// mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable buffer. On failure the
// test is marked failed and an empty path comes back.
fs::path make_temp_dir() {
    std::string pattern = "/tmp/qv-logger-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return made ? fs::path(made) : fs::path();
}

// Strips "[HH:MM:SS.mmmU] " so that lines can be compared with their messages.
std::string message_of(const std::string& line) {
    // 16 is the prefix length: "[", 13 time characters, "]" and a space. A shorter line yields "".
    return line.size() >= 16 ? line.substr(16) : "";
}

// The log file the logger opened at its first use, found through this process's descriptors.
std::optional<fs::path> open_log_file_of_this_process() {
    // Looks at where each of this process's descriptors points on Linux. Descriptors that vanish
    // or fail to resolve during the scan are skipped, and the first target ending in
    // Quorvalink/helper.log wins.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.filename() == "helper.log" && target.parent_path().filename() == "Quorvalink") {
            return target;
        }
    }
    return std::nullopt;
}

// "[HH:MM:SS.mmmU] " at the start of the line.
bool has_time_prefix(const std::string& line) {
    // A '0' in the shape accepts any digit; every other character must match exactly.
    const std::string_view shape = "[00:00:00.000U] ";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// ---- time prefix ------------------------------------------------------------------------------

struct PrefixCase {
    const char* name;
    system_clock::time_point when;
    const char* expected;
};

class TimePrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TimePrefixTest, FormatsUtcTimeOfDay) {
    EXPECT_EQ(format_time_prefix(GetParam().when), GetParam().expected);
}

const system_clock::time_point kEpoch{};
// Midnight UTC of a fixed day, so each row's added hours and minutes are the expected time of day.
const system_clock::time_point kDay = sys_days{2024y / March / 9};

// Instants before the epoch, even 13 hours into a pre-epoch day, are expected to print as all
// zeros. The rows at .999600 s and 999999 ns show that sub-millisecond parts are dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, TimePrefixTest,
    ::testing::Values(
        PrefixCase{"Epoch", kEpoch, "00:00:00.000U"},
        PrefixCase{"OneNanosecondBeforeEpoch", kEpoch - 1ns, "00:00:00.000U"},
        PrefixCase{"YearsBeforeEpoch", sys_days{1960y / May / 1} + 13h, "00:00:00.000U"},
        PrefixCase{"QuarterSecond", kDay + 14h + 3min + 7s + 250ms, "14:03:07.250U"},
        // Milliseconds are cut, never carried into the seconds.
        PrefixCase{"LastInstantOfDay", kDay + 23h + 59min + 59s + 999600us, "23:59:59.999U"},
        PrefixCase{"JustUnderOneMillisecond", kDay + 999999ns, "00:00:00.000U"},
        PrefixCase{"ExactlyOneMillisecond", kDay + 1ms, "00:00:00.001U"},
        PrefixCase{"Midnight", kDay + 24h, "00:00:00.000U"},
        PrefixCase{"SingleDigitsArePadded", kDay + 1h + 2min + 3s + 4ms, "01:02:03.004U"},
        PrefixCase{"FarFuture", sys_days{2200y / December / 31} + 22h + 10min + 5s + 70ms,
                   "22:10:05.070U"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- ring storage -----------------------------------------------------------------------------

struct RingCase {
    std::size_t pushed;
    std::size_t count;
    std::size_t first;  // 1-based number of the first line expected back
    std::size_t size;
};

class LogRingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(LogRingTest, KeepsTheNewestLinesOldestFirst) {
    const RingCase& c = GetParam();
    LogRing ring = new_log_ring();
    for (std::size_t i = 1; i <= c.pushed; ++i) ring_push(ring, "line " + std::to_string(i));

    const auto lines = ring_last(ring, c.count);
    ASSERT_EQ(lines.size(), c.size);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "line " + std::to_string(c.first + i)) << "at " << i;
    }
    // The slot vector never grows beyond kLogRingCapacity, however many lines were pushed.
    EXPECT_LE(ring.slots.size(), kLogRingCapacity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogRingTest,
    ::testing::Values(RingCase{0, 300, 1, 0},         // empty ring
                      RingCase{120, 300, 1, 120},     // fewer held than asked
                      RingCase{500, 300, 201, 300},   // full ring, last 300
                      RingCase{500, 500, 1, 500},     // exactly full
                      RingCase{501, 500, 2, 500},     // first line is gone
                      RingCase{501, 1000, 2, 500},    // asked for more than the capacity
                      RingCase{1234, 300, 935, 300},  // wrapped more than twice
                      RingCase{1234, 0, 1, 0},        // nothing asked
                      RingCase{3, 2, 2, 2}));         // part of a ring that never filled

TEST(LogRingTest, ReservesItsStorageUpFront) {
    // Storage is reserved when the ring is made, so pushes need not allocate.
    EXPECT_GE(new_log_ring().slots.capacity(), kLogRingCapacity);
}

// ---- log_line through the process-wide ring --------------------------------------------------

TEST(LogLineTest, LineIsPrefixedAndKeptVerbatim) {
    LogCapture capture;
    // An empty message still gets its full prefix, and an embedded newline is kept as is, unlike
    // in bounded_outside_text.
    log_line("[test] plain message");
    log_line("");
    log_line("[test] two\nphysical lines");

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_TRUE(has_time_prefix(line)) << line;
    EXPECT_EQ(message_of(lines[0]), "[test] plain message");
    EXPECT_EQ(lines[1].size(), 16u);  // the prefix, "]" and one space, nothing else
    EXPECT_EQ(lines[1].substr(14), "] ");
    EXPECT_EQ(message_of(lines[2]), "[test] two\nphysical lines");
}

TEST(LogLineTest, PrefixShowsTheTimeOfTheCall) {
    LogCapture capture;
    const auto before = format_time_prefix(system_clock::now());
    log_line("[test] clock");
    const auto after = format_time_prefix(system_clock::now());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Characters 1–13 are the time without brackets. Fixed-width zero-padded times compare
    // correctly as strings, so the check is skipped only when midnight falls between the two
    // readings.
    const std::string prefix = lines[0].substr(1, 13);
    if (before <= after) {  // not across midnight
        EXPECT_LE(before, prefix);
        EXPECT_LE(prefix, after);
    }
}

TEST(LogLineTest, RingHoldsTheLast500LinesOfTheProcess) {
    // The counter is compared as a difference because earlier tests in the same process have
    // already logged lines.
    const std::uint64_t total_before = total_log_lines();
    for (int i = 1; i <= 501; ++i) log_line("[test] ring " + std::to_string(i));
    EXPECT_EQ(total_log_lines() - total_before, 501u);

    // Asking for 1000 yields only the 500 the ring holds, so "ring 1" has fallen out.
    const auto all = recent_log_lines(1000);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(message_of(all.front()), "[test] ring 2");
    EXPECT_EQ(message_of(all.back()), "[test] ring 501");

    const auto last = recent_log_lines(300);
    ASSERT_EQ(last.size(), 300u);
    EXPECT_EQ(message_of(last.front()), "[test] ring 202");
}

TEST(LogLineTest, ConcurrentCallersEachProduceWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 60;  // 480 lines: all still in the ring afterwards
    LogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                log_line("[test] thread " + std::to_string(t) + " line " + std::to_string(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        ASSERT_TRUE(has_time_prefix(line)) << line;
        int t = -1;
        int i = -1;
        char tail = 0;
        ASSERT_EQ(
            std::sscanf(message_of(line).c_str(), "[test] thread %d line %d%c", &t, &i, &tail), 2)
            << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        // Lines from all threads interleave, but each thread's own lines must arrive in the order
        // it logged them.
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    }
}

// Follows the handle that the logger opened at its first use and checks the line reached it.
TEST(LogLineTest, LineIsAppendedToTheOpenLogFile) {
    log_line("[test] open the log file");
    const std::optional<fs::path> open_log = open_log_file_of_this_process();
    if (!open_log) GTEST_SKIP() << "no log file open in this process";

    // The pid and steady-clock count keep the marker distinct from lines that other test processes
    // write to the shared file.
    const std::string marker = "[test] file marker " + std::to_string(::getpid()) + " " +
                               std::to_string(steady_clock::now().time_since_epoch().count());
    log_line(marker);
    // Other test processes append to the same file, so the line need not be the last one.
    const std::string content = read_file(*open_log);
    // Matching "] " before and a newline after proves the marker went in as a whole line of its
    // own.
    EXPECT_NE(content.find("] " + marker + "\n"), std::string::npos);
}

TEST(LogLineTest, OverlongMessageIsCutInTheRingAndTheFile) {
    const std::string marker = "[test] overlong " + std::to_string(::getpid()) + " " +
                               std::to_string(steady_clock::now().time_since_epoch().count()) + " ";
    const std::string message = marker + std::string(1'000'000, 'y');
    LogCapture capture;
    log_line(message);

    // The first kLogMessageLimit bytes are kept, then the marker sequence and the size of the
    // whole message in bytes.
    const std::string expected = message.substr(0, kLogMessageLimit) + "\xE2\x80\xA6 (" +
                                 std::to_string(message.size()) + " bytes)";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), expected);

    const std::optional<fs::path> open_log = open_log_file_of_this_process();
    if (!open_log) GTEST_SKIP() << "no log file open in this process";
    const std::string content = read_file(*open_log);
    const std::size_t at = content.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The file line from the marker up to its newline must equal the ring's cut text exactly.
    EXPECT_EQ(content.substr(at, content.find('\n', at) - at), expected);
}

// The message bound falls between characters: a character that crosses it goes whole, and
// stray continuation bytes before it are no part of the character in front of them.
TEST(LogLineTest, OverlongMessageIsCutBetweenCharacters) {
    struct Row {
        std::string tail;  // from four bytes before the bound on
        std::string kept;  // of the tail
    };
    const std::vector<Row> rows = {
        {"aaa\xC3\xA9z", "aaa"},
        {"\xF0\x9F\x98\x80z", "\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98\x80", "a"},
        // Invalid bytes are counted as the U+FFFD they show as, which a cut never splits.
        {"\xC3\xA9\x80\x80\x80\x80", "\xC3\xA9"},
        {"aa\xC3\xA9\x80\x80", "aa\xC3\xA9"},
        {"\x80\x80\x80\x80\x80", "\xEF\xBF\xBD"},
        {"a\xFF\xFF\xFF", "a\xEF\xBF\xBD"},
        // Under the bound in bytes, over it once shown.
        {"\xFF\xFF", "\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        // The head's fixed text is 30 bytes, so it ends kLogMessageLimit - 4 bytes in and each
        // tail starts four bytes before the bound. In "aaa" plus a two-byte sequence, the sequence
        // would end one byte past the bound, so it is dropped whole.
        const std::string head = "[test] cut between characters " + std::string(kLogMessageLimit - 34, 'y');
        const std::string message = head + row.tail;
        LogCapture capture;
        log_line(message);
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        // The byte count in the marker is the raw message size, before any replacement of invalid
        // bytes.
        EXPECT_EQ(message_of(lines[0]), head + row.kept + "\xE2\x80\xA6 (" + std::to_string(message.size()) + " bytes)")
            << "tail " << ::testing::PrintToString(row.tail);
    }
}

// Whatever a message holds, standard output, helper.log and the ring get the same valid UTF-8:
// each invalid sequence shows as U+FFFD, and the program's own text, control characters
// included, is written as it is.
TEST(LogLineTest, InvalidUtf8IsReplacedEverywhereAndOwnTextKept) {
    struct Row {
        std::string message;
        std::string shown;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<Row> rows = {
        {"[test] stray \xFF byte", "[test] stray " + r + " byte"},
        {"[test] overlong line feed \xC0\x8A.", "[test] overlong line feed " + r + r + "."},
        {"[test] surrogate \xED\xA0\x80 and cut \xE2\x82", "[test] surrogate " + r + r + r + " and cut " + r},
        {"[test] name \x1b\n\xFF", "[test] name \x1b\n" + r},
        {"[test] own text \x1b[1m\tcaf\xC3\xA9\nsecond line", "[test] own text \x1b[1m\tcaf\xC3\xA9\nsecond line"},
    };
    test::TempDir dir("qv-logger-stdout");
    ASSERT_FALSE(dir.path().empty());
    const fs::path out_file = dir.path() / "stdout";
    // Opened in a fresh temporary folder, so the file starts empty even without O_TRUNC.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    const std::string marker = " " + std::to_string(::getpid()) + "-" +
                               std::to_string(steady_clock::now().time_since_epoch().count());
    LogCapture capture;
    set_log_stdout_for_tests(out);
    for (const Row& row : rows) log_line(row.message + marker);
    // Standard output is restored before out is closed, so later log lines never go to a closed
    // descriptor.
    set_log_stdout_for_tests(STDOUT_FILENO);
    ::close(out);

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), rows.size());
    const std::string printed = read_file(out_file);
    // The whole captured stream must be valid UTF-8, not just the lines the rows look for.
    EXPECT_TRUE(utf8::is_valid(printed)) << ::testing::PrintToString(printed);
    const std::optional<fs::path> open_log = open_log_file_of_this_process();
    const std::string content = open_log ? read_file(*open_log) : std::string();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string shown = rows[i].shown + marker;
        EXPECT_EQ(message_of(lines[i]), shown) << "ring, row " << i;
        EXPECT_NE(printed.find("] " + shown + "\n"), std::string::npos) << "stdout, row " << i;
        if (open_log) {
            EXPECT_NE(content.find("] " + shown + "\n"), std::string::npos) << "file, row " << i;
        }
    }
    // Skipping only at the end still counts the ring and standard-output checks when no log file
    // is open.
    if (!open_log) GTEST_SKIP() << "no log file open in this process";
}

// Standard output is a pipe whose reader never reads: the calls must not wait for it, and the
// ring and the file still get every line.
TEST(LogLineTest, StdoutThatNobodyReadsHoldsUpNoLine) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The read end is non-blocking, so the drain loop below stops when the pipe is empty instead
    // of waiting.
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    const std::string marker = "[test] unread stdout " + std::to_string(::getpid()) + " " +
                               std::to_string(steady_clock::now().time_since_epoch().count()) + " ";
    constexpr int kLines = 300;  // 300 KB: several times what a pipe holds
    const std::string filler(1000, 'z');
    LogCapture capture;
    set_log_stdout_for_tests(ends[1]);
    auto logging = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i) log_line(marker + std::to_string(i) + " " + filler);
    });
    // Waits up to 10 s without reading. If log_line blocked on the full pipe, the task is still
    // running here.
    const bool finished = logging.wait_for(10s) == std::future_status::ready;
    char sink[65536];
    // Then drains the pipe until the task ends, so a blocked writer can finish and the future does
    // not hang the test on destruction.
    while (logging.wait_for(10ms) != std::future_status::ready) {
        while (::read(ends[0], sink, sizeof sink) > 0) {
        }
    }
    set_log_stdout_for_tests(STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    // Asserted only after standard output is restored and the pipe is closed, so a failure leaves
    // the logger pointing at the real output.
    ASSERT_TRUE(finished) << "log_line waited for standard output";

    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) expected.push_back(marker + std::to_string(i) + " " + filler);
    std::vector<std::string> ringed;
    for (const auto& line : capture.lines()) {
        if (message_of(line).starts_with(marker)) ringed.push_back(message_of(line));
    }
    EXPECT_EQ(ringed, expected);

    const std::optional<fs::path> open_log = open_log_file_of_this_process();
    if (!open_log) GTEST_SKIP() << "no log file open in this process";
    const std::string content = read_file(*open_log);
    std::size_t from = 0;
    for (const auto& message : expected) {
        // Each search starts at the previous hit, so the lines must appear in order. Other
        // processes' lines may sit between them.
        const std::size_t at = content.find("] " + message + "\n", from);
        ASSERT_NE(at, std::string::npos) << message.substr(0, 60);
        from = at;
    }
}

// ---- outside text in log lines -----------------------------------------------------------------

struct OutsideTextCase {
    const char* name;
    std::string text;
    std::string shown;
};

void PrintTo(const OutsideTextCase& row, std::ostream* out) { *out << row.name; }

class BoundedOutsideTextTest : public ::testing::TestWithParam<OutsideTextCase> {};

TEST_P(BoundedOutsideTextTest, ShowsTheTextOnOneLineWithinTheBound) {
    // Besides the expected text, every shown string must be free of C0 control bytes and DEL, free
    // of the escaped multi-byte sequences, within the bound and valid UTF-8.
    const std::string shown = bounded_outside_text(GetParam().text);
    EXPECT_EQ(shown, GetParam().shown);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "control byte at " << i;
    }
    for (const std::string sequence : {"\xC2\x85", "\xC2\x9b", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        EXPECT_EQ(shown.find(sequence), std::string::npos);
    }
    // The longest possible marker carries the 20-digit maximum of a 64-bit count.
    EXPECT_LE(shown.size(), kOutsideTextLimit + std::string_view("\xE2\x80\xA6 (18446744073709551615 bytes)").size());
    EXPECT_TRUE(utf8::is_valid(shown));
    // One form for outside text: a text that the bound cannot cut (no byte shows as more than six)
    // looks as its body preview does.
    const std::string& text = GetParam().text;
    if (!text.empty() && text.size() * 6 <= kOutsideTextLimit) {
        EXPECT_EQ(body_preview(text, text.size()), "\"" + shown + "\"");
    }
}

const std::string kReplaced = "\xEF\xBF\xBD";  // U+FFFD

std::string repeated(std::size_t n, char c) { return std::string(n, c); }
std::string repeated_replacement(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kReplaced;
    return s;
}
// Builds the expected output for a cut: the kept text, the marker sequence and the full input
// size.
std::string cut(std::string shown, std::size_t full) {
    return shown + "\xE2\x80\xA6 (" + std::to_string(full) + " bytes)";
}

// The bound is 4096 bytes. In ReplacementThatWouldCrossTheBound, 4094 + 3 = 4097 does not fit, so
// the replacement goes and the size 4095 is reported. In RunOfContinuationBytes, each byte shows
// as 3 bytes and 4096 / 3 keeps 1365 of them.
INSTANTIATE_TEST_SUITE_P(
    Table, BoundedOutsideTextTest,
    ::testing::Values(
        OutsideTextCase{"Empty", "", ""},
        OutsideTextCase{"OrdinaryNameIsUnchanged", "Some Game 1.2", "Some Game 1.2"},
        OutsideTextCase{"Utf8QuotesAndBackslashesAreUnchanged", "caf\xC3\xA9 \"\\ \xE2\x9C\x93\xC2\xA0",
                        "caf\xC3\xA9 \"\\ \xE2\x9C\x93\xC2\xA0"},
        OutsideTextCase{"LineBreaksAreEscaped", "a\r\nb\n", "a\\r\\nb\\n"},
        // What a terminal would act on: clear screen, bell, vertical tab, form feed, backspace.
        OutsideTextCase{"TerminalControlsAreEscaped", "\x1b[2J\a\v\f\b\t\x7f", "\\u001b[2J\\u0007\\u000b\\u000c\\u0008\\t\\u007f"},
        OutsideTextCase{"NulIsEscaped", "TCode\0v0.3"s, "TCode\\u0000v0.3"},
        OutsideTextCase{"C1ControlsAreEscaped", "\xC2\x85\xC2\x9b" "1E\xC2\x80\xC2\x9f", "\\u0085\\u009b1E\\u0080\\u009f"},
        OutsideTextCase{"LineSeparatorsAreEscaped", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\xE2\x80\xA7", "a\\u2028b\\u2029c\xE2\x80\xA7"},
        // Not UTF-8: one U+FFFD for each maximal invalid sequence, so the line stays UTF-8.
        OutsideTextCase{"InvalidBytesAreReplaced", "a\x9b\xff\xC0\x8a", "a" + kReplaced + kReplaced + kReplaced + kReplaced},
        OutsideTextCase{"RawCsiByteIsReplaced", "/x\x9b[2J", "/x" + kReplaced + "[2J"},
        OutsideTextCase{"LoneContinuationBytes", "a\x80\xBF" "b\x80", "a" + kReplaced + kReplaced + "b" + kReplaced},
        OutsideTextCase{"TruncatedSequences", "\xC3z\xE2\x82z\xF0\x9F\x98", kReplaced + "z" + kReplaced + "z" + kReplaced},
        OutsideTextCase{"Overlongs", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF", repeated_replacement(9)},
        OutsideTextCase{"OverlongLineFeedIsNoLineFeed", "\xC0\x8A", repeated_replacement(2)},
        OutsideTextCase{"Surrogates", "\xED\xA0\x80\xED\xBF\xBF", repeated_replacement(6)},
        OutsideTextCase{"AboveUnicode", "\xF4\x90\x80\x80\xF5\xFF", repeated_replacement(6)},
        // The replacement is never split by the bound either.
        OutsideTextCase{"ReplacementThatWouldCrossTheBound", repeated(4094, 'a') + "\xFF", cut(repeated(4094, 'a'), 4095)},
        OutsideTextCase{"ReplacementEndingAtTheBound", repeated(4093, 'a') + "\xFF", repeated(4093, 'a') + kReplaced},
        OutsideTextCase{"CharacterBeforeStrayContinuationBytesAtTheBound", repeated(4092, 'a') + "\xC3\xA9" + repeated(4, '\x80'),
                        cut(repeated(4092, 'a') + "\xC3\xA9", 4098)},
        OutsideTextCase{"EscapeEndingAtTheBound", repeated(4090, 'a') + "\x1b", repeated(4090, 'a') + "\\u001b"},
        OutsideTextCase{"LongEscapeThatWouldCrossTheBound", repeated(4091, 'a') + "\x1bz", cut(repeated(4091, 'a'), 4093)},
        // An escape that fits stays; the replacement of the stray byte after it does not fit.
        OutsideTextCase{"EscapeIsNeverGivenBack", repeated(4089, 'a') + "\xC2\x85\x80\x80",
                        cut(repeated(4089, 'a') + "\\u0085", 4093)},
        OutsideTextCase{"ForgedLineStaysInItsOwnLine", "x\n[00:00:00.000U] [pair] forged",
                        "x\\n[00:00:00.000U] [pair] forged"},
        OutsideTextCase{"ExactlyAtTheBound", repeated(4096, 'a'), repeated(4096, 'a')},
        OutsideTextCase{"OneByteOver", repeated(4097, 'a'), cut(repeated(4096, 'a'), 4097)},
        OutsideTextCase{"OneMebibyte", repeated(1 << 20, 'x'), cut(repeated(4096, 'x'), 1 << 20)},
        OutsideTextCase{"EscapeThatWouldCrossTheBound", repeated(4095, 'a') + "\nb", cut(repeated(4095, 'a'), 4097)},
        OutsideTextCase{"OnlyLineFeeds", repeated(3000, '\n'), cut([] {
                            std::string s;
                            // 2048 two-byte escapes fill the 4096 bytes exactly, so the 2049th
                            // line feed is cut.
                            for (int i = 0; i < 2048; ++i) s += "\\n";
                            return s;
                        }(), 3000)},
        // Never cut inside a UTF-8 sequence: the sequence that crosses the bound goes whole.
        OutsideTextCase{"TwoByteSequenceAcrossTheBound", repeated(4095, 'a') + "\xC3\xA9z",
                        cut(repeated(4095, 'a'), 4098)},
        OutsideTextCase{"ThreeByteSequenceAcrossTheBound", repeated(4094, 'a') + "\xE2\x82\xACz",
                        cut(repeated(4094, 'a'), 4098)},
        OutsideTextCase{"FourByteSequenceEndingAtTheBound", repeated(4092, 'a') + "\xF0\x9F\x98\x80z",
                        cut(repeated(4092, 'a') + "\xF0\x9F\x98\x80", 4097)},
        // Stray continuation bytes are no sequence: each is a replacement of its own.
        OutsideTextCase{"RunOfContinuationBytes", repeated(5000, '\x80'), cut(repeated_replacement(1365), 5000)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- log file location and opening ------------------------------------------------------------

class LogFilePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saves each of the three variables, or its absence, so TearDown can restore the
        // environment that later tests see.
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (std::size_t i = 0; i < kNames.size(); ++i) set(kNames[i], saved_[i]);
    }
    // A value is set with overwrite; nullopt removes the variable, which is distinct from setting
    // it to "".
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    static constexpr std::array<const char*, 3> kNames{"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(LogFilePathTest, FollowsLocalAppDataThenXdgStateThenHome) {
    using Env = std::optional<std::string>;
    struct Row {
        Env local, state, home;
        std::optional<fs::path> expected;
    };
    // LOCALAPPDATA wins, then an absolute XDG_STATE_HOME, then HOME/.local/state. Empty values
    // count as unset, a relative XDG_STATE_HOME is passed over, and with none of the three there
    // is no path.
    const std::vector<Row> rows = {
        {"/la", "/xs", "/h", fs::path("/la/Quorvalink/helper.log")},
        {std::nullopt, "/xs", "/h", fs::path("/xs/Quorvalink/helper.log")},
        {std::nullopt, std::nullopt, "/h", fs::path("/h/.local/state/Quorvalink/helper.log")},
        {"", "", "/h", fs::path("/h/.local/state/Quorvalink/helper.log")},  // empty = unset
        {std::nullopt, "relative", "/h", fs::path("/h/.local/state/Quorvalink/helper.log")},
        {"/la", std::nullopt, std::nullopt, fs::path("/la/Quorvalink/helper.log")},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        set("LOCALAPPDATA", row.local);
        set("XDG_STATE_HOME", row.state);
        set("HOME", row.home);
        EXPECT_EQ(log_file_path(), row.expected)
            << "LOCALAPPDATA=" << row.local.value_or("<unset>")
            << " XDG_STATE_HOME=" << row.state.value_or("<unset>")
            << " HOME=" << row.home.value_or("<unset>");
    }
}

TEST(OpenLogFileTest, AppendsToAnExistingFileWithoutTruncating) {
    const fs::path dir = make_temp_dir();
    const fs::path file = dir / "helper.log";
    // An earlier run's line is there before opening; both later opens must add after it and never
    // truncate.
    std::ofstream(file, std::ios::binary) << "[00:00:00.000U] earlier run\n";

    auto fd = open_log_file_at(file);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(*fd, "second\n", 7), 7);
    ::close(*fd);
    fd = open_log_file_at(file);
    ASSERT_TRUE(fd.has_value());
    ASSERT_EQ(::write(*fd, "third\n", 6), 6);
    ::close(*fd);

    EXPECT_EQ(read_file(file), "[00:00:00.000U] earlier run\nsecond\nthird\n");
    fs::remove_all(dir);
}

TEST(OpenLogFileTest, CreatesMissingFoldersAndAnOwnerOnlyFile) {
    const fs::path dir = make_temp_dir();
    const fs::path file = dir / "state" / "Quorvalink" / "helper.log";

    auto fd = open_log_file_at(file);
    ASSERT_TRUE(fd.has_value());
    ::close(*fd);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Neither group nor others may have any permission bit on the new file.
    EXPECT_EQ(info.st_mode & 0077, 0u);
    fs::remove_all(dir);
}

TEST(OpenLogFileTest, UnopenableLocationGivesNothing) {
    const fs::path dir = make_temp_dir();
    std::ofstream(dir / "blocker") << "a file where a folder should be";
    // A regular file standing where a parent folder must be, or a folder at the file's own path,
    // both give no descriptor.
    EXPECT_FALSE(open_log_file_at(dir / "blocker" / "Quorvalink" / "helper.log").has_value());
    EXPECT_FALSE(open_log_file_at(dir).has_value());  // a folder, not a file
    fs::remove_all(dir);
}

// ---- the log file's bound --------------------------------------------------------------------

constexpr std::string_view kEarlierRun = "[earlier run]\n";
constexpr std::string_view kNextLine = "[next line]\n";

struct BoundRow {
    const char* name;
    std::uint64_t size_before;  // of helper.log, which starts with kEarlierRun
    std::size_t line_size;
    bool earlier_kept;          // a helper.log.1 of an older roll-over is there
    // After the line and then kNextLine: the size of helper.log.1 when the first file was moved
    // there, and the size of helper.log.
    std::optional<std::uint64_t> kept_size;
    std::uint64_t current_size;
};

void PrintTo(const BoundRow& row, std::ostream* out) { *out << row.name; }

class LogFileBoundTest : public ::testing::TestWithParam<BoundRow> {};

// A file of row.size_before bytes gets one line of line_size bytes and then kNextLine; the row
// gives the resulting sizes of helper.log and helper.log.1.
TEST_P(LogFileBoundTest, TheLineThatWouldPassTheBoundStartsANewFile) {
    const BoundRow& row = GetParam();
    const test::TempDir dir("qv-log-bound");
    const fs::path path = dir.path() / "helper.log";
    const fs::path kept = dir.path() / "helper.log.1";
    test::write_file(path, kEarlierRun);
    fs::resize_file(path, row.size_before);  // the rest reads as NUL bytes: only the size counts
    if (row.earlier_kept) test::write_file(kept, "[older run]\n");
    // LogFile pairs the path with its descriptor; append_log_line may swap the descriptor when it
    // rolls over.
    LogFile file{path, open_log_file_at(path)};
    ASSERT_TRUE(file.fd.has_value());

    const std::string line = std::string(row.line_size - 1, 'x') + "\n";
    append_log_line(file, line);
    append_log_line(file, kNextLine);
    // After any roll-over the LogFile must still hold an open descriptor, now for the new file.
    ASSERT_TRUE(file.fd.has_value());
    ::close(*file.fd);

    EXPECT_EQ(fs::file_size(path), row.current_size);
    EXPECT_TRUE(read_file(path).ends_with(kNextLine));
    if (row.kept_size) {
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(fs::file_size(kept), *row.kept_size);
        // The kept file must be the one that held the earlier run, not the freshly started one.
        EXPECT_TRUE(read_file(kept).starts_with(kEarlierRun)) << "the moved file is the earlier one";
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        // The file made by the roll-over must be owner-only as well.
        EXPECT_EQ(info.st_mode & 0077, 0u);
    } else {
        EXPECT_EQ(fs::exists(kept), row.earlier_kept);
    }
}

constexpr std::uint64_t kBound = kLogFileLimit;

// LineFillsTheFileExactly reaches kBound exactly, so the line stays and kNextLine starts the new
// file. LineOneByteOver would reach kBound + 1, so the file moves at kBound - 100 and the line
// itself starts the new file.
INSTANTIATE_TEST_SUITE_P(
    Table, LogFileBoundTest,
    ::testing::Values(
        BoundRow{"RoomForBoth", kEarlierRun.size(), 100, false, std::nullopt, kEarlierRun.size() + 100 + kNextLine.size()},
        BoundRow{"LineFillsTheFileExactly", kBound - 100, 100, false, kBound, kNextLine.size()},
        BoundRow{"LineOneByteOver", kBound - 100, 101, false, kBound - 100, 101 + kNextLine.size()},
        BoundRow{"EarlierKeptFileIsReplaced", kBound - 100, 101, true, kBound - 100, 101 + kNextLine.size()},
        // Written before there was a bound.
        BoundRow{"FileAlreadyPastTheBound", kBound + (1 << 20), 50, false, kBound + (1 << 20), 50 + kNextLine.size()}),
    [](const auto& info) { return std::string(info.param.name); });

// Two helpers may share the file: the one that comes second to a full file finds it moved already
// and must not move the new one over it.
TEST(LogFileRollOverTest, FollowsAFileThatAnotherHelperMovedAside) {
    const test::TempDir dir("qv-log-bound");
    const fs::path path = dir.path() / "helper.log";
    const fs::path kept = dir.path() / "helper.log.1";
    test::write_file(path, kEarlierRun);
    fs::resize_file(path, kBound - 10);
    LogFile file{path, open_log_file_at(path)};
    ASSERT_TRUE(file.fd.has_value());

    fs::rename(path, kept);
    test::write_file(path, "[other helper]\n");
    // kNextLine is 12 bytes, so this append would take the old file to kBound + 2. The expected
    // result is that the logger writes to the file now at the path rather than moving it onto
    // helper.log.1.
    append_log_line(file, kNextLine);
    ASSERT_TRUE(file.fd.has_value());
    ::close(*file.fd);

    EXPECT_EQ(read_file(path), "[other helper]\n" + std::string(kNextLine));
    // The file the other helper moved aside must keep its size, so it must not be written or moved
    // again.
    EXPECT_EQ(fs::file_size(kept), kBound - 10);
}

// ---- the capture helper itself ---------------------------------------------------------------

TEST(LogCaptureTest, SeesOnlyLinesAfterItsCreation) {
    // Logged before the capture exists, so the capture must not see it even though the ring still
    // holds it.
    log_line("[test] before capture");
    LogCapture capture;
    EXPECT_TRUE(capture.lines().empty());
    log_line("[test] after capture");
    log_line("[test] after capture");
    EXPECT_FALSE(capture.contains("[test] before capture"));
    EXPECT_EQ(capture.count("[test] after capture"), 2u);
}

TEST(LogCaptureTest, WaitForSeesALineFromAnotherThread) {
    LogCapture capture;
    std::thread writer([] {
        std::this_thread::sleep_for(30ms);
        log_line("[test] late line");
    });
    EXPECT_TRUE(capture.wait_for("[test] late line"));
    writer.join();
    // With a 20 ms limit, a line that never comes makes wait_for return false instead of waiting
    // out its default time.
    EXPECT_FALSE(capture.wait_for("[test] never written", 20ms));
}

}  // namespace
}  // namespace qv
