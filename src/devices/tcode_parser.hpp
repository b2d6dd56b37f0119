#pragma once
// The text rules of the T-Code TCP server: cutting received bytes into lines and lines into axis
// and stop commands. Pure functions; the server applies what they return.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// One axis's newest value, as kept until the next flush.
struct PendingAxis {
    std::optional<std::uint32_t> dur_ms;  // from an "I" suffix
    float pos_pct = 0.0f;                 // 0.0 to 100.0

    friend bool operator==(const PendingAxis&, const PendingAxis&) = default;
};

struct TcodeAxisCommand {
    std::string axis;  // "L0", "R3", "V9", ...
    PendingAxis value;

    friend bool operator==(const TcodeAxisCommand&, const TcodeAxisCommand&) = default;
};

// DSTOP in any case.
struct TcodeStopCommand {
    friend bool operator==(const TcodeStopCommand&, const TcodeStopCommand&) = default;
};

using TcodeCommand = std::variant<TcodeAxisCommand, TcodeStopCommand>;

// Longest unfinished line a connection may hold; beyond it the client is dropped.
inline constexpr std::size_t TCODE_MAX_LINE_BYTES = 65536;
inline constexpr std::size_t TCODE_BUFFER_INITIAL_BYTES = 4096;

// Received bytes not yet closed by a line end.
struct TcodeLineBuffer {
    std::string bytes;
};

TcodeLineBuffer new_tcode_line_buffer();

struct TcodeLines {
    std::vector<std::string> lines;  // complete lines, line ends removed, in order
    bool overflow = false;           // the unfinished rest is longer than TCODE_MAX_LINE_BYTES
};

// Appends `data` and takes every line that CR, LF or CR LF closes. A CR LF pair split across two
// reads leaves an empty line, which the line rules skip.
TcodeLines take_tcode_lines(TcodeLineBuffer& buffer, std::string_view data);

// One token: nothing when it fits no rule.
std::optional<TcodeCommand> parse_tcode_token(std::string_view token);

// One line: nothing when it is not valid UTF-8; otherwise the commands of its white-space
// separated tokens, in order.
std::vector<TcodeCommand> parse_tcode_line(std::string_view line);

// The scaled value 0..9999 as a position in percent, computed in single precision.
float tcode_position_percent(std::uint32_t scaled);

}  // namespace qv
