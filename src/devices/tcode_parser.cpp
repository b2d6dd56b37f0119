/*
 * Turns incoming T-Code text into commands. A per-connection line buffer gathers bytes and splits
 * off whole lines ended by CR, LF or CRLF. It keeps an unfinished tail and flags it when it grows
 * past the line limit. Each line must be valid UTF-8. It is split on Unicode white space, and
 * every token is parsed on its own, so unknown tokens are dropped while the rest of the line still
 * counts.
 */
#include "devices/tcode_parser.hpp"

#include "json/utf8.hpp"

namespace qv {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_upper(text[i]) != upper[i]) return false;
    }
    return true;
}

std::size_t digit_run(std::string_view text, std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && is_digit(text[end])) ++end;
    return end - from;
}

// A run of decimal digits as a 32-bit number; nothing when it is empty or too large.
std::optional<std::uint32_t> read_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The check runs after each digit, and a value up to UINT32_MAX times ten plus nine still
        // fits in 64 bits, so a long digit run stops without wrapping.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The value digits brought to 0..9999 by their count; nothing for a count without a rule.
std::optional<std::uint32_t> scale_value(std::string_view digits) {
    if (digits.size() < 3 || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The digit count sets the scale. For example, "500" becomes 5000, "5000" stays 5000, and
    // "12345" becomes 1234.
    std::uint32_t scaled = digits.size() == 3 ? value * 10 : digits.size() == 4 ? value : value / 10;
    return scaled > 9999 ? 9999 : scaled;
}

bool is_unserved_axis(char letter, char digit) {
    return (letter == 'L' || letter == 'R') && (digit == '1' || digit == '2');
}

}  // namespace

TcodeLineBuffer new_tcode_line_buffer() {
    TcodeLineBuffer buffer;
    buffer.bytes.reserve(TCODE_BUFFER_INITIAL_BYTES);
    return buffer;
}

TcodeLines take_tcode_lines(TcodeLineBuffer& buffer, std::string_view data) {
    TcodeLines out;
    std::string& bytes = buffer.bytes;
    bytes.append(data);
    // Lines are taken from a moving start; the consumed front is removed once at the end.
    std::size_t start = 0;
    // For example, the data "A\r\nB\rC" yields the lines A and B, and "C" waits in the buffer for
    // its end.
    for (;;) {
        std::size_t end = bytes.find_first_of("\r\n", start);
        if (end == std::string::npos) break;
        out.lines.emplace_back(bytes, start, end - start);
        start = end + 1;
        // The CR and LF are paired only when both are in the buffer. A CR that ends one call's
        // data, with its LF in the next call, yields an extra empty line.
        if (bytes[end] == '\r' && start < bytes.size() && bytes[start] == '\n') ++start;
    }
    bytes.erase(0, start);
    // The flag looks only at the unfinished tail left after whole lines were taken.
    out.overflow = bytes.size() > TCODE_MAX_LINE_BYTES;
    return out;
}

float tcode_position_percent(std::uint32_t scaled) {
    // For example, 5000 gives about 50.005, and 9999 gives 100.
    float percent = static_cast<float>(scaled) / 99.99f;
    return percent > 100.0f ? 100.0f : percent;
}

std::optional<TcodeCommand> parse_tcode_token(std::string_view token) {
    // DSTOP is matched in any letter case; every other token starting with D is refused below.
    if (equals_ignoring_case(token, "DSTOP")) return TcodeStopCommand{};
    // A one-character token may still be several bytes long; none of them is a command.
    if (token.empty() || utf8::decode_at(token, 0).length == token.size()) return std::nullopt;
    if (token[0] == 'D' || token[0] == 'd') return std::nullopt;

    const char letter = ascii_upper(token[0]);
    if (letter != 'L' && letter != 'R' && letter != 'V') return std::nullopt;
    if (!is_digit(token[1])) return std::nullopt;
    // L1, L2, R1 and R2 are refused even though their form is valid.
    if (is_unserved_axis(letter, token[1])) return std::nullopt;

    const std::size_t count = digit_run(token, 2);
    std::optional<std::uint32_t> scaled = scale_value(token.substr(2, count));
    if (!scaled) return std::nullopt;

    // The axis name is the uppercased letter plus its digit, so "l0500" becomes axis L0 at about
    // 50.005 percent with no duration.
    TcodeAxisCommand command{std::string{letter, token[1]}, PendingAxis{std::nullopt, tcode_position_percent(*scaled)}};
    const std::size_t after = 2 + count;
    if (after < token.size() && ascii_upper(token[after]) == 'I') {
        command.value.dur_ms = read_u32(token.substr(after + 1, digit_run(token, after + 1)));
    }
    return command;
}

std::vector<TcodeCommand> parse_tcode_line(std::string_view line) {
    std::vector<TcodeCommand> commands;
    // A line that is not valid UTF-8 yields no commands at all.
    if (!utf8::is_valid(line)) return commands;
    std::size_t at = 0;
    while (at < line.size()) {
        // Skip a run of white space, then take the token up to the next white space.
        const utf8::Step point = utf8::decode_at(line, at);
        if (utf8::is_white_space(*point.code)) {
            at += point.length;
            continue;
        }
        std::size_t end = at;
        while (end < line.size()) {
            const utf8::Step next = utf8::decode_at(line, end);
            if (utf8::is_white_space(*next.code)) break;
            end += next.length;
        }
        if (auto command = parse_tcode_token(line.substr(at, end - at))) commands.push_back(std::move(*command));
        at = end;
    }
    return commands;
}

}  // namespace qv
