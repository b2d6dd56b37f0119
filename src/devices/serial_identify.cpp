/*
 * Implements the identify exchange. The timings sit in a guarded setting so tests can swap them.
 * Replies are decoded lossily as UTF-8, and the keyword and board-name tests then compare
 * ASCII-lowered text, so "OSR2" matches "osr2". repeat_identify resends the identify command every
 * round and reads one chunk, testing everything gathered so far. reply_device_line then picks the
 * info line from what came back.
 */
#include "devices/serial_identify.hpp"


#include "core/guarded_setting.hpp"
#include "devices/serial_port.hpp"
#include "http/blocking_lanes.hpp"
#include "json/utf8.hpp"

namespace qv {
namespace {

GuardedSetting<SerialTimings>& timings_record() {
    static GuardedSetting<SerialTimings> record;
    return record;
}

// The keywords and axis names are ASCII, and no other character lower-cases into an ASCII letter
// they hold, so ASCII case folding finds what full case folding would.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool white_space_at(std::string_view text, std::size_t pos, std::size_t& length) {
    auto step = utf8::decode_at(text, pos);
    length = step.length;
    return step.code && utf8::is_white_space(*step.code);
}

}  // namespace

SerialTimings serial_timings() { return timings_record().get(); }

void set_serial_timings_for_tests(SerialTimings timings) { timings_record().set(timings); }

void reset_serial_timings_for_tests() { set_serial_timings_for_tests(SerialTimings{}); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && white_space_at(text, 0, length)) text.remove_prefix(length);
    // From the back: find the start of the last character by skipping continuation bytes.
    while (!text.empty()) {
        // For text that ends in a two-byte character, start steps back over its one continuation
        // byte to the lead byte.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The decoded character must end exactly at the text's end; a malformed tail that decodes
        // shorter stops the trimming instead of cutting part of it.
        if (!white_space_at(text, start, length) || start + length != text.size()) break;
        text.remove_suffix(length);
    }
    return text;
}

bool is_tcode_reply(std::string_view reply) {
    if (reply.empty()) return false;
    const std::string text = ascii_lower(utf8::lossy(reply));
    for (auto keyword : TCODE_REPLY_KEYWORDS) {
        if (contains(text, keyword)) return true;
    }
    return false;
}

std::string reply_device_line(std::string_view reply, std::size_t min_length) {
    const std::string text = utf8::lossy(reply);
    std::string_view rest = text;
    while (true) {
        auto feed = rest.find('\n');
        std::string_view line = trim_white_space(rest.substr(0, feed));
        // The length is checked before the leading Ds are stripped. For "D\nDOSR2 v3\n" with
        // min_length 3, "D" is too short, and "DOSR2 v3" qualifies and comes back as "OSR2 v3".
        if (line.size() >= min_length) {
            while (!line.empty() && line.front() == 'D') line.remove_prefix(1);
            return std::string(line);
        }
        // The last piece has no line feed, so once it fails the length test there is nothing left
        // to try.
        if (feed == std::string_view::npos) return {};
        rest.remove_prefix(feed + 1);
    }
}

std::string repeat_identify(SerialPort& port, std::chrono::milliseconds window) {
    std::string gathered;
    const auto window_end = std::chrono::steady_clock::now() + window;
    // Each round's read can wait up to the port's time-out, so the exchange may outlast the window
    // by about one read.
    while (std::chrono::steady_clock::now() < window_end) {
        if (http::blocking_lane_closed(http::BlockingLane::serial)) break;  // the helper is quitting
        // write_all returns error text on failure, so a filled optional ends the exchange.
        if (port.write_all(kIdentifyCommand)) break;
        (void)port.flush();
        SerialRead read = port.read_some(kReplyReadChunk);
        if (read.kind == SerialRead::Kind::failed) break;
        if (read.kind == SerialRead::Kind::data) {
            gathered += read.bytes;
            // The limit is checked after appending, so the result can exceed kReplyLimit by up to
            // one chunk.
            if (gathered.size() > kReplyLimit) break;
        }
        if (is_tcode_reply(gathered)) break;
    }
    return gathered;
}

std::vector<std::string> axes_for_device(std::string_view name) {
    const std::string lower = ascii_lower(name);
    // The tests run in order and the first match wins. "OSR2+" lowers to "osr2+", has no "sr6",
    // and gets L0, R0, V0; a name matching none gets L0 and V0.
    if (contains(lower, "sr6") || contains(lower, "sr-6")) return {"L0", "L1", "L2", "R0", "R1", "R2", "V0"};
    if (contains(lower, "osr2") || contains(lower, "osr-2")) return {"L0", "R0", "V0"};
    if (contains(lower, "ssr1")) return {"L0", "V0"};
    if (contains(lower, "tvibe")) return {"V0"};
    return {"L0", "V0"};
}

}  // namespace qv
