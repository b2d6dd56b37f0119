#pragma once
// Lets a test assert on the log lines written after a given moment.
//
//   qv::LogCapture capture;
//   do_something();
//   EXPECT_TRUE(capture.wait_for("[config] lan_mode set to true"));
//
// Only the lines still held by the in-memory ring can be seen (the last 500 of the process).
// Lines from other threads that log at the same time are included too.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger.hpp"
#include "support/due.hpp"

namespace qv {

class LogCapture {
  public:
    LogCapture() : start_(total_log_lines()) {}

    // Full lines (with their time prefix) logged since construction, oldest first.
    std::vector<std::string> lines() const {
        // The count and the copy are two separate reads of the ring; retry until no line arrived
        // between them, so that the copy lines up with the count.
        std::vector<std::string> copy;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::uint64_t before = total_log_lines();
            copy = recent_log_lines(static_cast<std::size_t>(before - start_));
            if (total_log_lines() == before) break;
        }
        return copy;
    }

    bool contains(std::string_view needle) const { return count(needle) > 0; }

    std::size_t count(std::string_view needle) const {
        const auto held = lines();
        return static_cast<std::size_t>(std::count_if(
            held.begin(), held.end(),
            [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
    }

    // Polls every 5 ms until a line containing needle shows up or the time is over.
    bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = test::kDue) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (contains(needle)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    std::uint64_t start_;
};

// A log line without its "[HH:MM:SS.mmmU] " time prefix (16 characters).
inline std::string message_of(const std::string& line) { return line.size() >= 16 ? line.substr(16) : line; }

// The captured lines without their time prefixes.
inline std::vector<std::string> messages(const LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) out.push_back(message_of(line));
    return out;
}

inline std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

}  // namespace qv
