/*
 * Builds each log line once and hands it to three sinks in turn: standard output through
 * StdoutLines, helper.log through LogFile, and the in-memory LogRing with its running total. Each
 * sink has its own heap-held state and mutex, created at first use, and the sinks are locked one
 * after another, never nested, so a slow sink never holds another sink's lock. The file path is
 * read from the environment once, at first use, and a file that would pass its bound is renamed to
 * "<path>.1" before the next line goes in. The ring and file helpers work on plain records, so
 * they can be tested without the process-wide state.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/fd_write.hpp"
#include "core/stdout_lines.hpp"
#include "core/text_forms.hpp"

namespace qv {
namespace {

struct LogRingState {
    std::mutex mutex;
    LogRing ring = new_log_ring();
    // Counts every line pushed, including those already overwritten, so it can exceed
    // kLogRingCapacity.
    std::uint64_t total = 0;
};

struct LogFileState {
    std::mutex mutex;
    LogFile file;
};

// The state objects are never destroyed: threads that are still running while the process exits
// may log, and must not meet a destroyed mutex.
LogRingState& LOG_RING() {
    static LogRingState* state = new LogRingState;
    return *state;
}

LogFile open_log_file() {
    LogFile file;
    if (auto path = log_file_path()) {
        file.path = std::move(*path);
        file.fd = open_log_file_at(file.path);
    }
    return file;
}

// Decided once, at first use; a file that could not be opened is not tried again.
LogFileState& LOG_FILE() {
    // The lambda runs once, under the static-initialisation guarantee, so the path lookup and the
    // open happen when the first line is logged, not at process start.
    static LogFileState* state = [] {
        auto* s = new LogFileState;
        s->file = open_log_file();
        return s;
    }();
    return *state;
}

// Device plus inode names a file whatever its path is, so comparing the open descriptor's fstat
// with the path's stat tells whether the path still leads to the open file.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool too_full_for(int fd, std::size_t line_size) {
    struct stat held {};
    // When fstat fails, this answers "not full", so the line is written without trying a rollover.
    if (::fstat(fd, &held) != 0) return false;
    // Example: a file of 16777200 bytes and a 20-byte line give 16777220 > 16777216, so the file
    // rolls over; a line that lands exactly on the limit does not.
    return static_cast<std::uint64_t>(held.st_size) + line_size > kLogFileLimit;
}

// The full file becomes "<path>.1" and a new file is opened at the path.
void roll_over(LogFile& file) {
    struct stat held {};
    struct stat named {};
    // The rename happens only while the path still names the open file; if another process has
    // moved it, nothing is renamed and the reopen below takes whatever file is now at the path.
    if (::fstat(*file.fd, &held) == 0 && ::stat(file.path.c_str(), &named) == 0 && same_file(held, named)) {
        std::filesystem::path kept = file.path;
        kept += ".1";
        std::error_code ignored;
        std::filesystem::rename(file.path, kept, ignored);
    }
    ::close(*file.fd);
    file.fd = open_log_file_at(file.path);
}

struct LogStdoutState {
    std::mutex mutex;
    StdoutLines out = open_stdout_lines(STDOUT_FILENO);
};

LogStdoutState& LOG_STDOUT() {
    static LogStdoutState* state = new LogStdoutState;
    return *state;
}

// Example: a 20000-byte message that was cut ends in "… (20000 bytes)", with the full size, not
// the kept size.
std::string cut_marker(std::size_t full_size) {
    return "\xE2\x80\xA6 (" + std::to_string(full_size) + " bytes)";
}

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    // An empty value is treated like an unset one, so log_file_path falls through to the next
    // variable.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

LogRing new_log_ring() {
    LogRing ring;
    ring.slots.reserve(kLogRingCapacity);
    return ring;
}

void ring_push(LogRing& ring, std::string line) {
    // Until the ring is full, lines are appended in order and oldest stays 0.
    if (ring.slots.size() < kLogRingCapacity) {
        ring.slots.push_back(std::move(line));
        return;
    }
    // Once full, the oldest slot is overwritten and oldest moves on; with 500 slots and oldest
    // 499, the next push writes slot 499 and oldest wraps to 0.
    ring.slots[ring.oldest] = std::move(line);
    ring.oldest = (ring.oldest + 1) % ring.slots.size();
}

std::vector<std::string> ring_last(const LogRing& ring, std::size_t count) {
    const std::size_t held = ring.slots.size();
    const std::size_t wanted = count < held ? count : held;
    std::vector<std::string> out;
    out.reserve(wanted);
    // i is a position counted from the oldest line, starting at held - wanted so that only the
    // newest lines are taken. Example: held 500, oldest 10, count 3 gives i 497..499, which are
    // slots 7, 8 and 9. An empty ring gives wanted 0, so the loop never takes a modulo by zero.
    for (std::size_t i = held - wanted; i < held; ++i) {
        out.push_back(ring.slots[(ring.oldest + i) % held]);
    }
    return out;
}

std::string format_time_prefix(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    // A time before the epoch is clamped to 0, which gives "00:00:00.000U".
    const auto nanos = since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
    const std::uint64_t secs = nanos / 1'000'000'000u;
    const std::uint64_t millis = (nanos % 1'000'000'000u) / 1'000'000u;
    char text[32];
    // The date is dropped by the % 24. Example: 3723.456 s past midnight UTC gives
    // "01:02:03.456U".
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%03uU",
                  static_cast<unsigned>(secs / 3600 % 24), static_cast<unsigned>(secs / 60 % 60),
                  static_cast<unsigned>(secs % 60), static_cast<unsigned>(millis));
    return text;
}

std::optional<std::filesystem::path> log_file_path() {
    std::filesystem::path base;
    if (auto local = env_value("LOCALAPPDATA")) {
        base = *local;
    } else if (auto state = env_value("XDG_STATE_HOME");
               state && std::filesystem::path(*state).is_absolute()) {
        // The XDG rules say a relative value is to be ignored.
        base = *state;
    } else if (auto home = env_value("HOME")) {
        base = std::filesystem::path(*home) / ".local" / "state";
    } else {
        return std::nullopt;
    }
    return base / "Quorvalink" / "helper.log";
}

std::optional<int> open_log_file_at(const std::filesystem::path& file) {
    std::error_code ignored;
    // A failure to create the folders is ignored here; the open below then fails and the function
    // returns nullopt.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
    // Owner-only, like the per-user local application-data folder it stands for: in detailed
    // logging mode the lines carry request bodies.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    return fd;
}

std::string bounded_outside_text(std::string_view text) {
    std::string shown;
    shown.reserve(std::min(text.size(), kOutsideTextLimit));
    // append_shown_text returns how many input bytes it consumed, so equality with the size means
    // nothing was cut.
    if (append_shown_text(shown, text, kOutsideTextLimit) == text.size()) return shown;
    return shown + cut_marker(text.size());
}

void append_log_line(LogFile& file, std::string_view line) {
    if (!file.fd) return;
    if (too_full_for(*file.fd, line.size())) {
        roll_over(file);
        // A file that could not be moved aside is still full: the line is missing from it, and
        // the next line tries again.
        if (!file.fd || too_full_for(*file.fd, line.size())) return;
    }
    write_all(*file.fd, line);
}

void log_line(std::string_view message) {
    std::string line;
    // The 40 extra bytes are a reserve hint for the time prefix, the cut marker and the line feed,
    // not a bound.
    line.reserve(std::min(message.size(), kLogMessageLimit) + 40);
    line += '[';
    line += format_time_prefix(std::chrono::system_clock::now());
    line += "] ";
    // Whatever a caller spliced in, the line is valid UTF-8 and within the bound.
    const std::size_t taken = append_valid_text(line, message, line.size() + kLogMessageLimit);
    if (taken < message.size()) line += cut_marker(message.size());
    line += '\n';

    {
        LogStdoutState& out = LOG_STDOUT();
        std::lock_guard lock(out.mutex);
        put_line(out.out, line);
    }
    {
        LogFileState& file = LOG_FILE();
        std::lock_guard lock(file.mutex);
        append_log_line(file.file, line);
    }
    // The ring keeps the line without its line feed, while stdout and the file got it with one.
    line.pop_back();
    {
        LogRingState& state = LOG_RING();
        std::lock_guard lock(state.mutex);
        ring_push(state.ring, std::move(line));
        ++state.total;
    }
}

void set_log_stdout_for_tests(int fd) {
    LogStdoutState& out = LOG_STDOUT();
    std::lock_guard lock(out.mutex);
    // Any description the logger opened itself is closed before the new descriptor is examined, so
    // repeated test swaps do not leak.
    close_stdout_lines(out.out);
    out.out = open_stdout_lines(fd);
}

std::vector<std::string> recent_log_lines(std::size_t count) {
    LogRingState& state = LOG_RING();
    std::lock_guard lock(state.mutex);
    return ring_last(state.ring, count);
}

std::uint64_t total_log_lines() {
    LogRingState& state = LOG_RING();
    std::lock_guard lock(state.mutex);
    return state.total;
}

}  // namespace qv
