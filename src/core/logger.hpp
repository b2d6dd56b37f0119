#pragma once
// The helper's one diagnostic channel: every line goes to standard output, to helper.log and to an
// in-memory ring that the status page reads. Nothing here ever fails towards the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t kLogRingCapacity = 500;

// Outside text (anything a client or a request supplied) shows at most this many bytes in a line.
inline constexpr std::size_t kOutsideTextLimit = 4096;
// A whole message is cut at this many bytes, whatever a caller spliced into it.
inline constexpr std::size_t kLogMessageLimit = 16384;
// helper.log never grows past this many bytes: the line that would take it past the bound starts
// a new file, and the full one is kept as helper.log.1 (replacing an earlier one).
inline constexpr std::uint64_t kLogFileLimit = 16 * 1024 * 1024;

// Prefixes the message with "[HH:MM:SS.mmmU] " (UTC time of day) and writes the line to stdout,
// the log file and LOG_RING. Safe from any thread, also while the caller holds its own locks.
// The message is written as valid UTF-8: each invalid sequence shows as U+FFFD, every other byte,
// control characters and line feeds included, is kept as it is (outside text in it has gone
// through bounded_outside_text). Over kLogMessageLimit bytes in that form, it is cut between
// characters and marked like outside text. Never waits for standard output: a line it cannot
// take at once is missing there only.
// (stdout_lines.hpp says how a line it takes only in part is finished.)
void log_line(std::string_view message);

// Points the logger's standard output at `fd` (STDOUT_FILENO puts it back). For tests.
void set_log_stdout_for_tests(int fd);

// Outside text as a log line shows it (`append_shown_text`, text_forms.hpp): decoded as UTF-8
// with U+FFFD for every invalid sequence, so that helper.log stays valid UTF-8, and control
// characters and the Unicode line separators escaped, so that it can neither start a line of its
// own nor steer a terminal; at most kOutsideTextLimit bytes of that, cut between characters and
// followed by "… ({n} bytes)" with its full length in bytes when it was longer.
std::string bounded_outside_text(std::string_view text);

// Copies of the last min(count, held) lines of LOG_RING, oldest first.
std::vector<std::string> recent_log_lines(std::size_t count);

// Number of lines logged by this process so far (also those already pushed out of the ring).
std::uint64_t total_log_lines();

// "HH:MM:SS.mmmU" for the UTC time of day; milliseconds are cut, never rounded. A time before
// 1970 gives "00:00:00.000U".
std::string format_time_prefix(std::chrono::system_clock::time_point when);

// LOCALAPPDATA, else $XDG_STATE_HOME, else $HOME/.local/state; then Quorvalink/helper.log.
// An empty variable counts as unset, so a relative path in the working folder never results.
std::optional<std::filesystem::path> log_file_path();

// Opens the file for appending (never truncating), creating it and any missing folder above it.
// The descriptor is close-on-exec. nullopt when it cannot be opened.
std::optional<int> open_log_file_at(const std::filesystem::path& file);

// The log file behind LOG_FILE and where it lives; a plain record so it can be tested alone.
struct LogFile {
    std::filesystem::path path;
    std::optional<int> fd;  // nothing when it could not be opened
};

// Appends `line` (its line feed included); a write error only loses the line. A line that would
// take the file past kLogFileLimit first moves the file to "<path>.1" and goes to a new file at
// `path`. When the file at `path` is no longer the open one (another helper sharing it has moved
// it), the line goes to the file now at `path` and nothing is moved.
void append_log_line(LogFile& file, std::string_view line);

// Bounded first-in first-out storage behind LOG_RING; a plain record so it can be tested alone.
struct LogRing {
    std::vector<std::string> slots;  // capacity kLogRingCapacity, reserved up front
    std::size_t oldest = 0;          // index of the oldest line once the ring is full
};

LogRing new_log_ring();
void ring_push(LogRing& ring, std::string line);
std::vector<std::string> ring_last(const LogRing& ring, std::size_t count);

}  // namespace qv
