// T-Code bytes cut into reads of any size: the lines that come out are the input's own lines
// whatever the cuts, and every command of a line is an axis the server knows with a position in
// 0..100, or a stop.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devices/tcode_parser.hpp"
#include "support/fuzz_check.hpp"

namespace {

using qv::fuzz::expect;

// The non-empty lines of the whole text, cut at CR, LF and CR LF: what any cutting into reads
// must give (a CR LF pair split across reads only adds an empty line).
std::vector<std::string> lines_of(std::string_view text, std::string& rest) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!current.empty()) lines.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    rest = current;
    return lines;
}

void check_command(const qv::TcodeCommand& command, std::string_view line) {
    const auto* axis = std::get_if<qv::TcodeAxisCommand>(&command);
    if (!axis) return;  // a stop carries nothing to check
    expect(axis->axis.size() == 2, "an axis name has two characters", line);
    const char letter = axis->axis[0];
    const char digit = axis->axis[1];
    expect(letter == 'L' || letter == 'R' || letter == 'V', "an axis letter is L, R or V", line);
    expect(digit >= '0' && digit <= '9', "an axis number is a digit", line);
    expect(!((letter == 'L' || letter == 'R') && (digit == '1' || digit == '2')), "no unserved axis", line);
    const float pos = axis->value.pos_pct;
    expect(std::isfinite(pos) && pos >= 0.0f && pos <= 100.0f, "a position is within 0..100", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The first bytes choose where the reads end; the rest is the stream.
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 8; ++i) cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    const std::string stream = input.ConsumeRemainingBytesAsString();

    qv::TcodeLineBuffer buffer = qv::new_tcode_line_buffer();
    std::vector<std::string> taken;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t length = std::max<std::size_t>(cuts[i % cuts.size()], 1);
        const std::string_view read = std::string_view(stream).substr(at, length);
        at += read.size();
        qv::TcodeLines lines = qv::take_tcode_lines(buffer, read);
        expect(lines.overflow == (buffer.bytes.size() > qv::TCODE_MAX_LINE_BYTES), "overflow means a long rest");
        for (auto& line : lines.lines) {
            expect(line.find_first_of("\r\n") == std::string::npos, "a line holds no line end", line);
            if (!line.empty()) taken.push_back(std::move(line));
        }
    }
    std::string rest;
    const std::vector<std::string> expected = lines_of(stream, rest);
    expect(taken == expected, "the lines do not depend on how the reads were cut");
    expect(buffer.bytes == rest, "the unfinished rest is kept", buffer.bytes);

    for (const auto& line : expected) {
        const std::vector<qv::TcodeCommand> commands = qv::parse_tcode_line(line);
        if (!qv::fuzz::valid_utf8(line)) expect(commands.empty(), "a line that is not UTF-8 gives nothing", line);
        for (const auto& command : commands) check_command(command, line);
    }
    // A token on its own follows the same rules.
    if (auto command = qv::parse_tcode_token(stream)) check_command(*command, stream);
    return 0;
}
