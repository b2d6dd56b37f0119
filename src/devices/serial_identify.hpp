#pragma once
// The T-Code identify exchange shared by the port scan and the connect: the command, the limits
// of a reply, the keyword test, the board's info line and the axes a board name implies.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kIdentifyCommand = "D0\n";
inline constexpr std::size_t kReplyReadChunk = 512;
inline constexpr std::size_t kReplyLimit = 4096;  // reading stops once more than this is gathered
inline constexpr std::string_view kDefaultBoardName = "T-Code device";

inline constexpr std::array<std::string_view, 6> TCODE_REPLY_KEYWORDS = {"t-code", "tcode", "osr",
                                                                         "sr6",    "ssr",   "tvibe"};

// How long the exchanges wait. One record, so that tests can shrink every wait at once.
struct SerialTimings {
    std::chrono::milliseconds probe_timeout{200};     // port time-out of the fast probe and of a kept port
    std::chrono::milliseconds probe_window{200};      // fast probe: reading after the command
    std::chrono::milliseconds identify_timeout{250};  // deep probe and connect: time-out of each read
    std::chrono::milliseconds identify_window{2500};  // deep probe and connect: per port, from the open
    std::chrono::milliseconds deep_budget{6000};      // deep probe: the whole pass
    std::chrono::milliseconds exit_park_timeout{100}; // port time-out of the last command at exit
};

SerialTimings serial_timings();
void set_serial_timings_for_tests(SerialTimings timings);
void reset_serial_timings_for_tests();

// Whether the reply holds one of the keywords, case-insensitively.
bool is_tcode_reply(std::string_view reply);

// The first line of at least `min_length` bytes once trimmed, without its leading "D"s; empty when
// no line qualifies.
std::string reply_device_line(std::string_view reply, std::size_t min_length);

std::vector<std::string> axes_for_device(std::string_view name);

class SerialPort;

// Sends the identify command before every read until a T-Code reply has come, more than the reply
// limit is gathered, a write or read fails, the helper is quitting, or `window` has passed; so a board that resets when its
// port opens answers once it is up. Returns what was gathered.
std::string repeat_identify(SerialPort& port, std::chrono::milliseconds window);

// Trimmed of Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv
