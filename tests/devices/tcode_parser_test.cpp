/*
 * Checks the T-Code parsing layer on its own. parse_tcode_token turns one token into an axis
 * command, a stop command or nothing. An axis command holds the axis name, the position as a
 * percent and an optional interval. parse_tcode_line splits a line on any white space and keeps
 * token order, but yields nothing for a line that is not valid UTF-8. take_tcode_lines cuts a byte
 * stream into lines, keeping the unfinished tail in a TcodeLineBuffer and flagging overflow past
 * TCODE_MAX_LINE_BYTES. Positions are compared as the JSON text the web app receives, so
 * single-precision rounding is pinned digit for digit.
 */
#include "devices/tcode_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device_messages.hpp"
#include "json/writer.hpp"
#include "link/browser_messages.hpp"

namespace qv {
namespace {

// The position as the web app receives it: the JSON text of the axis message's "pos_pct".
std::string wire_position(float pos_pct) {
    // Builds a real axis message with no interval and serializes it compactly. The test therefore
    // compares the exact digits that single precision puts on the wire, rather than floats with a
    // tolerance.
    std::string text = json::compact(tcode_axis_cmd("L0", pos_pct, std::nullopt));
    // Ten is the length of "pos_pct": with its quotes and colon. The value runs up to the next
    // comma, which is there because the "type" key follows pos_pct in the compact text.
    std::size_t from = text.find("\"pos_pct\":") + 10;
    return text.substr(from, text.find(',', from) - from);
}

// One parameter row: the token, the axis expected, the wire text of the position and the interval
// expected. Position and interval are only checked when an axis is expected, and a row that leaves
// dur_ms unset expects no interval.
struct TokenRow {
    std::string_view token;
    std::optional<std::string_view> axis;  // nothing: the token is ignored
    std::string_view position = "";
    std::optional<std::uint32_t> dur_ms = std::nullopt;
};

// Lets gtest name a failing row by its quoted token instead of dumping the struct's bytes.
void PrintTo(const TokenRow& row, std::ostream* os) { *os << '"' << row.token << '"'; }

class TcodeTokenTest : public ::testing::TestWithParam<TokenRow> {};

TEST_P(TcodeTokenTest, AxisNameScaledPositionAndInterval) {
    const TokenRow& row = GetParam();
    std::optional<TcodeCommand> command = parse_tcode_token(row.token);
    if (!row.axis) {
        EXPECT_FALSE(command.has_value());
        return;
    }
    ASSERT_TRUE(command.has_value());
    // A token that parses to another alternative, such as a stop, fails here instead of passing as
    // an axis.
    const auto* axis = std::get_if<TcodeAxisCommand>(&*command);
    ASSERT_NE(axis, nullptr);
    EXPECT_EQ(axis->axis, *row.axis);
    EXPECT_EQ(wire_position(axis->value.pos_pct), row.position);
    EXPECT_EQ(axis->value.dur_ms, row.dur_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TcodeTokenTest,
    ::testing::Values(
        // Three, four and five value digits, all on the 0..9999 scale.
        TokenRow{"L0500", "L0", "50.005001068115234"}, TokenRow{"L05000", "L0", "50.005001068115234"},
        TokenRow{"L050000", "L0", "50.005001068115234"}, TokenRow{"R0999", "R0", "99.90999603271484"},
        TokenRow{"V09999", "V0", "100.0"}, TokenRow{"V099999", "V0", "100.0"}, TokenRow{"V0999", "V0", "99.90999603271484"},
        TokenRow{"L0000", "L0", "0.0"}, TokenRow{"L0000000", std::nullopt}, TokenRow{"L0333", "L0", "33.30332946777344"},
        // Lower-case letters name the upper-case axis; the other served axes.
        TokenRow{"l05000I250", "L0", "50.005001068115234", 250u}, TokenRow{"r9500", "R9", "50.005001068115234"},
        TokenRow{"L3500", "L3", "50.005001068115234"}, TokenRow{"R9500", "R9", "50.005001068115234"},
        TokenRow{"v5500", "V5", "50.005001068115234"},
        // Intervals: lower-case i, leading zeros, the 32-bit limit and past it.
        TokenRow{"L0500i16", "L0", "50.005001068115234", 16u}, TokenRow{"L0500I0016", "L0", "50.005001068115234", 16u},
        TokenRow{"L0500I4294967295", "L0", "50.005001068115234", 4294967295u},
        TokenRow{"L0500I4294967296", "L0", "50.005001068115234"}, TokenRow{"L0500I", "L0", "50.005001068115234"},
        TokenRow{"L0500Ix", "L0", "50.005001068115234"},
        TokenRow{"L0500I000000000000000000007", "L0", "50.005001068115234", 7u},
        // Other suffixes do not spoil the command and give no interval.
        TokenRow{"L0500S200", "L0", "50.005001068115234"}, TokenRow{"L0500XYZ", "L0", "50.005001068115234"},
        TokenRow{"L0500S200I100", "L0", "50.005001068115234"},
        // Ignored: wrong digit counts, unserved axes, other letters, device commands, one character.
        TokenRow{"L05", std::nullopt}, TokenRow{"L050", std::nullopt}, TokenRow{"L000", std::nullopt}, TokenRow{"L0500000", std::nullopt},
        TokenRow{"L0", std::nullopt}, TokenRow{"L0I100", std::nullopt}, TokenRow{"L1500", std::nullopt},
        TokenRow{"L2500", std::nullopt}, TokenRow{"R1500", std::nullopt}, TokenRow{"R2500", std::nullopt},
        TokenRow{"A0500", std::nullopt}, TokenRow{"LX500", std::nullopt}, TokenRow{"D0", std::nullopt},
        TokenRow{"D1", std::nullopt}, TokenRow{"d2", std::nullopt}, TokenRow{"DSTOPX", std::nullopt},
        TokenRow{"DSTO", std::nullopt}, TokenRow{"L", std::nullopt}, TokenRow{"5", std::nullopt},
        TokenRow{"\xc3\xa9", std::nullopt}, TokenRow{"L\xd9\xa0" "500", std::nullopt}));

// Upper, lower and mixed case of the same five letters all give a stop; "DSTOPX" and "DSTO" are in
// the ignored rows above.
TEST(TcodeTokenStop, DstopInAnyCaseIsTheStopCommand) {
    for (std::string_view token : {"DSTOP", "dstop", "dStOp", "DsToP"}) {
        std::optional<TcodeCommand> command = parse_tcode_token(token);
        ASSERT_TRUE(command.has_value()) << token;
        EXPECT_TRUE(std::holds_alternative<TcodeStopCommand>(*command)) << token;
    }
}

TEST(TcodeLine, SplitsAtAnyRunOfWhiteSpaceAndKeepsTokenOrder) {
    // Blanks, tabs, a no-break space and an ideographic space all separate tokens.
    auto commands = parse_tcode_line("  L0500\tR0250 \t V0000\xc2\xa0L3100\xe3\x80\x80" "DSTOP  L0400 ");
    // Six tokens give exactly six commands, so the leading, trailing and doubled separators
    // produce no empty tokens.
    ASSERT_EQ(commands.size(), 6u);
    EXPECT_EQ(std::get<TcodeAxisCommand>(commands[0]).axis, "L0");
    EXPECT_EQ(std::get<TcodeAxisCommand>(commands[1]).axis, "R0");
    EXPECT_EQ(std::get<TcodeAxisCommand>(commands[2]).axis, "V0");
    EXPECT_EQ(std::get<TcodeAxisCommand>(commands[3]).axis, "L3");
    EXPECT_TRUE(std::holds_alternative<TcodeStopCommand>(commands[4]));
    // 4000 of 9999 gives 40.00400161743164, showing that the last token is still parsed after the
    // mixed separators.
    EXPECT_EQ(wire_position(std::get<TcodeAxisCommand>(commands[5]).value.pos_pct), "40.00400161743164");
}

TEST(TcodeLine, IgnoredTokensLeaveTheOthers) {
    // Device commands, unserved axes and unknown words drop out one at a time; unlike bad UTF-8,
    // they do not reject the line as a whole.
    auto commands = parse_tcode_line("D0 L1500 A0500 L0500 D2 xyz");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<TcodeAxisCommand>(commands[0]).axis, "L0");
}

TEST(TcodeLine, InvalidUtf8DropsTheWholeLine) {
    // Each line has one malformed byte sequence after a valid L0500, and the empty result shows
    // that the good token is lost along with it.
    for (std::string_view line : {"L0500 \xff R0500", "L0500 \xc0\xaf", "L0500 \xed\xa0\x80", "L0500 \xe2\x82",
                                  "L0500 \xf4\x90\x80\x80"}) {
        EXPECT_TRUE(parse_tcode_line(line).empty()) << testing::PrintToString(line);
    }
    EXPECT_EQ(parse_tcode_line("L0500 \xf0\x9f\x98\x80").size(), 1u);  // valid four-byte text is fine
}

TEST(TcodeLine, EmptyAndBlankLinesDoNothing) {
    EXPECT_TRUE(parse_tcode_line("").empty());
    EXPECT_TRUE(parse_tcode_line(" \t  ").empty());
}

// Returns only the lines finished in this read; the unfinished tail stays in buffer.bytes for the
// next call.
std::vector<std::string> feed(TcodeLineBuffer& buffer, std::string_view data) {
    return take_tcode_lines(buffer, data).lines;
}

TEST(TcodeLines, CrLfLoneCrAndLoneLfEachEndOneLine) {
    using Lines = std::vector<std::string>;
    for (std::string_view end : {"\r\n", "\r", "\n"}) {
        TcodeLineBuffer buffer = new_tcode_line_buffer();
        std::string text = "L0500" + std::string(end) + "L0600" + std::string(end);
        EXPECT_EQ(feed(buffer, text), (Lines{"L0500", "L0600"})) << testing::PrintToString(end);
        EXPECT_TRUE(buffer.bytes.empty());
    }
    TcodeLineBuffer buffer = new_tcode_line_buffer();
    // Trace: the first LF ends "a" and the second LF gives "". The lone CR then ends "b", and the
    // CR LF right after it ends an empty line before "c".
    EXPECT_EQ(feed(buffer, "a\n\nb\r\r\nc\n"), (Lines{"a", "", "b", "", "c"}));
}

TEST(TcodeLines, ALineSplitAcrossReadsCompletesWithItsLineEnd) {
    using Lines = std::vector<std::string>;
    TcodeLineBuffer buffer = new_tcode_line_buffer();
    // Neither "L05" nor "00 R02" holds a line end, so both reads return nothing and the bytes
    // collect until the CR.
    EXPECT_TRUE(feed(buffer, "L05").empty());
    EXPECT_TRUE(feed(buffer, "00 R02").empty());
    EXPECT_EQ(feed(buffer, "50\r"), (Lines{"L0500 R0250"}));
    // The LF of a CR LF pair that arrives with the next read only adds an empty line.
    EXPECT_EQ(feed(buffer, "\nV0100"), (Lines{""}));
    // Text after the last line end stays buffered, unparsed, until a later read ends it.
    EXPECT_EQ(buffer.bytes, "V0100");
}

TEST(TcodeLines, AnUnfinishedLineIsCappedAt64KiB) {
    TcodeLineBuffer buffer = new_tcode_line_buffer();
    std::string chunk(1024, 'x');
    // Feeds 1 KiB chunks with no line end until the tail holds TCODE_MAX_LINE_BYTES bytes,
    // checking that none of the reads reports overflow.
    for (std::size_t taken = 0; taken < TCODE_MAX_LINE_BYTES; taken += chunk.size()) {
        ASSERT_FALSE(take_tcode_lines(buffer, chunk).overflow);
    }
    EXPECT_EQ(buffer.bytes.size(), TCODE_MAX_LINE_BYTES);  // exactly at the cap is still allowed
    // A line end brings it back to nothing; one byte past the cap is an overflow.
    TcodeLines closed = take_tcode_lines(buffer, "\n");
    EXPECT_FALSE(closed.overflow);
    ASSERT_EQ(closed.lines.size(), 1u);
    EXPECT_EQ(closed.lines[0].size(), TCODE_MAX_LINE_BYTES);
    // Refills the tail to the cap after the line end emptied it, so the single "y" below is
    // exactly one byte too many.
    for (std::size_t taken = 0; taken < TCODE_MAX_LINE_BYTES; taken += chunk.size()) take_tcode_lines(buffer, chunk);
    EXPECT_TRUE(take_tcode_lines(buffer, "y").overflow);

    // Lines finished in the same read as an over-long tail still count.
    TcodeLineBuffer other = new_tcode_line_buffer();
    // "L0500" ends before the tail grows past the cap, so it is still returned even though
    // overflow is set.
    TcodeLines mixed = take_tcode_lines(other, "L0500\n" + std::string(TCODE_MAX_LINE_BYTES + 1, 'x'));
    EXPECT_TRUE(mixed.overflow);
    EXPECT_EQ(mixed.lines, std::vector<std::string>{"L0500"});
}

TEST(TcodePosition, ScaledValuesInSinglePrecision) {
    EXPECT_EQ(wire_position(tcode_position_percent(5000)), "50.005001068115234");
    EXPECT_EQ(wire_position(tcode_position_percent(9999)), "100.0");
    EXPECT_EQ(wire_position(tcode_position_percent(0)), "0.0");
    // The top of the scale must not round above 100 in single precision.
    EXPECT_LE(tcode_position_percent(9999), 100.0f);
}

}  // namespace
}  // namespace qv
