/*
 * Tests StdoutLines, which writes whole lines to a standard-output descriptor without letting a
 * stalled reader block the writer. Each case connects a pipe, socket pair or pseudo-terminal and
 * floods it with lines while nothing reads. It then checks that put_line drops lines instead of
 * waiting, and that a line cut partway is finished before any later line starts. The chosen mode
 * per descriptor kind is pinned: own_nonblocking for pipes and terminals, send_nowait for sockets,
 * plain_write for a regular file, none for a closed descriptor, and poll_then_write when forced.
 */
#include "core/stdout_lines.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

enum class Kind { pipe, socket, terminal };

// Two connected descriptors: what the test reads, and what stands for standard output.
struct Ends {
    int reader = -1;
    int writer = -1;
    Ends() = default;
    Ends(const Ends&) = delete;
    Ends& operator=(const Ends&) = delete;
    ~Ends() {
        if (reader >= 0) ::close(reader);
        if (writer >= 0) ::close(writer);
    }
};

// Returns false at the first failed setup step, and the Ends destructor closes whatever was opened
// so far. For the terminal, the pseudo-terminal master is the reader and the slave is the writer.
// Only the reader is made non-blocking, so read_available can drain it without hanging, while the
// writer keeps the mode it was created with.
bool connect_ends(Kind kind, Ends& ends) {
    int pair[2];
    if (kind == Kind::pipe) {
        if (::pipe2(pair, O_CLOEXEC) != 0) return false;
        ends.reader = pair[0];
        ends.writer = pair[1];
    } else if (kind == Kind::socket) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
        ends.reader = pair[0];
        ends.writer = pair[1];
    } else {
        ends.reader = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (ends.reader < 0 || ::grantpt(ends.reader) != 0 || ::unlockpt(ends.reader) != 0)
            return false;
        const char* name = ::ptsname(ends.reader);
        if (name == nullptr) return false;
        ends.writer = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios raw{};
        if (ends.writer < 0 || ::tcgetattr(ends.writer, &raw) != 0) return false;
        ::cfmakeraw(&raw);  // bytes through unchanged: no "\r" added before line feeds
        if (::tcsetattr(ends.writer, TCSANOW, &raw) != 0) return false;
    }
    const int flags = ::fcntl(ends.reader, F_GETFL);
    return ::fcntl(ends.reader, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Everything the reader can take now.
std::string read_available(int reader) {
    std::string text;
    char buffer[65536];
    for (;;) {
        // A non-blocking read returns -1 once nothing is buffered, which ends the drain. A return
        // of 0 also ends it.
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Reads until `text` ends with `tail`; false when 10 s pass first.
bool read_until(int reader, std::string& text, const std::string& tail) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!text.ends_with(tail)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The poll result is ignored: poll only paces the loop for up to 50 ms, and the deadline
        // and tail are checked again each round.
        pollfd wait{reader, POLLIN, 0};
        ::poll(&wait, 1, 50);
        text += read_available(reader);
    }
    return true;
}

// Each line is exactly 301 bytes. An 18-byte head with a zero-padded number is filled with 'p' to
// 300 bytes, then a line feed is added. So 4000 lines come to 1,204,000 bytes, and every line can
// be told apart in the output.
std::string numbered_line(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "[test] line %05d ", i);
    std::string line = head;
    line.resize(300, 'p');
    return line + "\n";
}

struct KindCase {
    const char* name;
    Kind kind;
    bool polled_first;  // the fallback for a descriptor that cannot be opened anew
    StdoutMode mode;
};

// GoogleTest uses this to print a parameter as its row name in failure messages.
void PrintTo(const KindCase& row, std::ostream* out) {
    *out << row.name;
}

StdoutLines lines_for(const KindCase& row, int writer) {
    // Builds the struct directly on the shared descriptor with poll_then_write. This exercises
    // that path on a pipe, where open_stdout_lines would pick own_nonblocking.
    if (row.polled_first) return StdoutLines{writer, false, StdoutMode::poll_then_write, {}};
    return open_stdout_lines(writer);
}

class StdoutLinesTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(StdoutLinesTest, ReaderThatNeverReadsHoldsUpNothingAndLinesStayWhole) {
    const KindCase& row = GetParam();
    Ends ends;
    if (!connect_ends(row.kind, ends)) GTEST_SKIP() << "cannot make a " << row.name << " here";
    StdoutLines out = lines_for(row, ends.writer);
    ASSERT_EQ(out.mode, row.mode);
    if (row.mode == StdoutMode::own_nonblocking) {
        EXPECT_NE(out.fd, ends.writer) << "an own description, not the shared one";
    }

    // 1.2 MB: many times what any of these descriptors buffers.
    constexpr int kLines = 4000;
    // The flood runs on another thread, so a write that blocks shows up as a timeout here instead
    // of hanging the test.
    auto flood = std::async(std::launch::async, [&] {
        std::vector<LinePut> puts;
        for (int i = 0; i < kLines; ++i) puts.push_back(put_line(out, numbered_line(i)));
        return puts;
    });
    if (flood.wait_for(10s) != std::future_status::ready) {
        while (flood.wait_for(10ms) != std::future_status::ready) read_available(ends.reader);
        FAIL() << "a write waited for the reader";
    }
    const std::vector<LinePut> puts = flood.get();
    // At least one dropped line proves that the flood really filled the descriptor's buffer.
    EXPECT_GT(std::count(puts.begin(), puts.end(), LinePut::dropped), 0);

    // Once the reader reads again, a cut line is finished before the next one starts.
    std::string text = read_available(ends.reader);
    const std::string after = "[test] after the reader came back\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Even after a drain, put_line can still drop while a cut line is owed or the buffer is full.
    // So it retries until the marker line is accepted or 10 s pass.
    LinePut last = put_line(out, after);
    while (last == LinePut::dropped && std::chrono::steady_clock::now() < deadline) {
        text += read_available(ends.reader);
        last = put_line(out, after);
    }
    // Empty put_line calls push out any owed rest of a line until out.unfinished is empty.
    while (!out.unfinished.empty() && std::chrono::steady_clock::now() < deadline) {
        text += read_available(ends.reader);
        put_line(out, "");
    }
    ASSERT_TRUE(read_until(ends.reader, text, after));

    std::string expected;
    // A line that was not dropped must appear once, whole and in order, including one that was
    // begun and finished later.
    for (int i = 0; i < kLines; ++i) {
        if (puts[static_cast<std::size_t>(i)] != LinePut::dropped) expected += numbered_line(i);
    }
    EXPECT_EQ(text, expected + after);
    close_stdout_lines(out);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StdoutLinesTest,
    ::testing::Values(KindCase{"Pipe", Kind::pipe, false, StdoutMode::own_nonblocking},
                      KindCase{"PipePolledFirst", Kind::pipe, true, StdoutMode::poll_then_write},
                      KindCase{"Socket", Kind::socket, false, StdoutMode::send_nowait},
                      KindCase{"Terminal", Kind::terminal, false, StdoutMode::own_nonblocking}),
    [](const auto& info) { return std::string(info.param.name); });

class StdoutLinesCutTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(StdoutLinesCutTest, PartOfALineIsFinishedBeforeAnyLaterLine) {
    Ends ends;
    ASSERT_TRUE(connect_ends(Kind::pipe, ends));
    // A pipe of exactly 8192 bytes makes the cut point known. If the size cannot be set, the test
    // is skipped.
    if (::fcntl(ends.writer, F_SETPIPE_SZ, 8192) != 8192) GTEST_SKIP() << "pipe size cannot be set";
    StdoutLines out = lines_for(GetParam(), ends.writer);

    // (Built in two steps: g++ 12 warns wrongly about std::string(n, c) + "\n".)
    std::string first(10000, 'a');
    std::string second(100, 'b');
    std::string third(100, 'c');
    for (std::string* line : {&first, &second, &third}) *line += '\n';
    // The first line is 10001 bytes and only 8192 fit, so it is begun with 1809 bytes owed. The
    // second line is dropped because that rest cannot go out while the pipe is full. After the
    // reader takes 8192 bytes, the third line first sends the 1809 owed bytes and then its own
    // 101, so it comes out whole.
    EXPECT_EQ(put_line(out, first), LinePut::begun);
    EXPECT_EQ(put_line(out, second), LinePut::dropped);  // the rest of the first is still owed
    EXPECT_EQ(read_available(ends.reader), first.substr(0, 8192));
    EXPECT_EQ(put_line(out, third), LinePut::whole);
    EXPECT_EQ(read_available(ends.reader), first.substr(8192) + third);
    close_stdout_lines(out);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StdoutLinesCutTest,
    ::testing::Values(KindCase{"Pipe", Kind::pipe, false, StdoutMode::own_nonblocking},
                      KindCase{"PipePolledFirst", Kind::pipe, true, StdoutMode::poll_then_write}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StdoutLinesOpenTest, RegularFileAndClosedDescriptor) {
    char path[] = "/tmp/qv-stdout-lines-XXXXXX";
    // The file is unlinked at once, so no name is left behind while its descriptor stays open.
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::unlink(path);
    StdoutLines to_file = open_stdout_lines(file);
    EXPECT_EQ(to_file.mode, StdoutMode::plain_write);
    EXPECT_EQ(to_file.fd, file) << "a file keeps its own position and flags";
    EXPECT_EQ(put_line(to_file, "[test] to a file\n"), LinePut::whole);
    ::close(file);

    // The descriptor number was closed just before, so open_stdout_lines picks none, and the line
    // is dropped instead of written.
    StdoutLines closed = open_stdout_lines(file);
    EXPECT_EQ(closed.mode, StdoutMode::none);
    EXPECT_EQ(put_line(closed, "[test] to nowhere\n"), LinePut::dropped);
}

}  // namespace
}  // namespace qv
