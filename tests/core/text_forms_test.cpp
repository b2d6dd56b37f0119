/*
 * Tests the text helpers used on request targets and log output. They cover splitting a target
 * into path and query, percent-decoding query values, masking token parameters and escaping
 * control characters. Also covered are appending length-limited shown or valid UTF-8 text, body
 * previews, quoted text and a debug form for optional strings. Most are table-driven parameterized
 * tests that pair an input with its exact output. The tables pin the edge cases: empty input,
 * splitting at the first '?' only, keeping empty query parts, replacing invalid UTF-8, and limits
 * that never split a character, an escape or a replacement.
 */
#include "core/text_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::string_literals;

// These are the byte strings the helpers emit for a cut preview and for each invalid sequence;
// they are used to build expected outputs.
const std::string kEllipsis = "\xE2\x80\xA6";
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(TargetPartsTest, PathBeforeFirstQuestionMark) {
    EXPECT_EQ(target_path("/scan?token=t"), "/scan");
    EXPECT_EQ(target_path("/a?b?c"), "/a");
    EXPECT_EQ(target_path("/healthz/"), "/healthz/");
    // An empty target, or one that starts with '?', gives "/" as its path, so the path is never
    // empty.
    EXPECT_EQ(target_path(""), "/");
    EXPECT_EQ(target_path("?x=1"), "/");
}

TEST(TargetPartsTest, QueryIsPresentEvenWhenEmpty) {
    EXPECT_EQ(target_query("/x"), std::nullopt);
    // A bare '?' gives a present but empty query, which differs from nullopt for a target with no
    // '?'. Only the first '?' splits, so any later ones stay in the query.
    EXPECT_EQ(target_query("/x?"), std::optional<std::string_view>(""));
    EXPECT_EQ(target_query("/x?a=1?b"), std::optional<std::string_view>("a=1?b"));
}

TEST(TargetPartsTest, SplitKeepsEmptyParts) {
    using Parts = std::vector<std::string_view>;
    // Splitting on '&' yields n+1 parts for n separators. So empty input is one empty part, and a
    // trailing '&' adds an empty last part.
    EXPECT_EQ(split_query(""), Parts{""});
    EXPECT_EQ(split_query("a"), Parts{"a"});
    EXPECT_EQ(split_query("a&&token=t"), (Parts{"a", "", "token=t"}));
    EXPECT_EQ(split_query("&"), (Parts{"", ""}));
    EXPECT_EQ(split_query("a=1&b=2&"), (Parts{"a=1", "b=2", ""}));
}

// An expected value of nullopt means the raw value is rejected as a whole.
struct DecodeCase {
    std::string raw;
    std::optional<std::string> expected;
};

class PercentDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTest, Decodes) {
    EXPECT_EQ(percent_decode_query_value(GetParam().raw), GetParam().expected);
}

// A '%' with fewer than two characters after it is kept literally, as in "100%", "%4" and "%". A
// '%' followed by two characters that are not both hex rejects the whole value. In "%%41" the
// first '%' sees "%4", and in "ab%4g%41" one bad escape fails the whole value even though a good
// one follows. '+' stays '+'. Each decoded or raw byte is written as one Latin-1 character in
// UTF-8, so a byte at 0x80 or above becomes two output bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, PercentDecodeTest,
    ::testing::Values(DecodeCase{"", ""}, DecodeCase{"a%41b", "aAb"}, DecodeCase{"%e9", "\xC3\xA9"},
                      DecodeCase{"%E9", "\xC3\xA9"}, DecodeCase{"%ff", "\xC3\xBF"},
                      DecodeCase{"%00", "\0"s}, DecodeCase{"100%", "100%"}, DecodeCase{"%4", "%4"},
                      DecodeCase{"%", "%"}, DecodeCase{"%%41", std::nullopt},
                      DecodeCase{"%zz", std::nullopt}, DecodeCase{"%4g", std::nullopt},
                      DecodeCase{"ab%4g%41", std::nullopt}, DecodeCase{"a+b", "a+b"},
                      // Decoded once only: %2541 is "%41", not "A".
                      DecodeCase{"%2541", "%41"},
                      // Each byte of a UTF-8 character becomes a Latin-1 character of its own.
                      DecodeCase{"\xC3\xA9", "\xC3\x83\xC2\xA9"},
                      DecodeCase{"%31%30.0.0.5", "10.0.0.5"}, DecodeCase{"a=b", "a=b"}));

TEST(RedactTokenParamTest, MasksOnlyLowerCaseTokenPrefix) {
    // A part is masked only when it starts with the exact lower-case "token=". Everything after
    // '=' is replaced, even when it is empty. A bare "token", other casings, longer names and
    // percent-encoded forms are left unchanged.
    EXPECT_EQ(redact_token_param("token=abc"), "token=REDACTED");
    EXPECT_EQ(redact_token_param("token="), "token=REDACTED");
    EXPECT_EQ(redact_token_param("token"), "token");
    EXPECT_EQ(redact_token_param("Token=abc"), "Token=abc");
    EXPECT_EQ(redact_token_param("mytoken=abc"), "mytoken=abc");
    EXPECT_EQ(redact_token_param("%74oken=abc"), "%74oken=abc");
    EXPECT_EQ(redact_token_param(""), "");
}

class ShownPathTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(ShownPathTest, MasksEveryTokenPart) {
    EXPECT_EQ(shown_path(GetParam().first), GetParam().second);
}

// Every query part that redact_token_param would mask is masked, including repeated token parts.
// The '&' separators and empty parts are kept byte for byte. The path is normalised as target_path
// does it, so "" becomes "/" and "?token=t" gains a leading "/".
INSTANTIATE_TEST_SUITE_P(
    Table, ShownPathTest,
    ::testing::Values(std::pair{"/scan?token=t&x=1", "/scan?token=REDACTED&x=1"},
                      std::pair{"/x?token=t&b=2", "/x?token=REDACTED&b=2"},
                      std::pair{"/x?a=1&token=", "/x?a=1&token=REDACTED"},
                      std::pair{"/x?a&&token=t", "/x?a&&token=REDACTED"},
                      std::pair{"/x?token=a&token=b", "/x?token=REDACTED&token=REDACTED"},
                      std::pair{"/x?Token=t", "/x?Token=t"},
                      std::pair{"/x?mytoken=t", "/x?mytoken=t"},
                      std::pair{"/x?%74oken=t", "/x?%74oken=t"}, std::pair{"/x?", "/x?"},
                      std::pair{"/x", "/x"}, std::pair{"/x?&", "/x?&"},
                      std::pair{"?token=t", "/?token=REDACTED"}, std::pair{"", "/"}));

struct EscapeCase {
    char32_t code;
    std::string escape;  // empty: shown as it is
};

class ControlEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(ControlEscapeTest, WritesControlsAndLineSeparatorsAsEscapes) {
    EXPECT_EQ(control_escape(GetParam().code), GetParam().escape);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ControlEscapeTest,
    ::testing::Values(EscapeCase{0x00, "\\u0000"}, EscapeCase{'\n', "\\n"}, EscapeCase{'\r', "\\r"},
                      EscapeCase{'\t', "\\t"}, EscapeCase{0x07, "\\u0007"}, EscapeCase{0x08, "\\u0008"},
                      EscapeCase{0x0B, "\\u000b"}, EscapeCase{0x0C, "\\u000c"}, EscapeCase{0x1B, "\\u001b"},
                      EscapeCase{0x1F, "\\u001f"}, EscapeCase{0x7F, "\\u007f"}, EscapeCase{0x80, "\\u0080"},
                      EscapeCase{0x85, "\\u0085"}, EscapeCase{0x9B, "\\u009b"}, EscapeCase{0x9F, "\\u009f"},
                      EscapeCase{0x2028, "\\u2028"}, EscapeCase{0x2029, "\\u2029"},
                      // The neighbours of each range are shown.
                      EscapeCase{' ', ""}, EscapeCase{'~', ""}, EscapeCase{'\\', ""}, EscapeCase{'"', ""},
                      EscapeCase{0xA0, ""}, EscapeCase{0xE9, ""}, EscapeCase{0x2027, ""}, EscapeCase{0x202A, ""},
                      EscapeCase{0xFFFD, ""}, EscapeCase{0x1F600, ""}));

struct ShownTextCase {
    const char* name;
    std::string before;  // what `out` already holds
    std::string bytes;
    std::size_t limit;
    std::string shown;   // `out` afterwards
    // This is the number of input bytes the call consumed.
    std::size_t taken;
};

class ShownTextTest : public ::testing::TestWithParam<ShownTextCase> {};

TEST_P(ShownTextTest, StopsBeforeTheFirstCharacterThatDoesNotFit) {
    std::string out = GetParam().before;
    // The limit applies to the whole length of out, including what it held before, so the returned
    // count can fall short of the input.
    EXPECT_EQ(append_shown_text(out, GetParam().bytes, GetParam().limit), GetParam().taken);
    EXPECT_EQ(out, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShownTextTest,
    ::testing::Values(
        ShownTextCase{"everything_fits", "", "a\xC3\xA9\x1b\xFF", 64, "a\xC3\xA9\\u001b" + kReplacement, 5},
        ShownTextCase{"character_is_not_split", "", "ab\xE2\x82\xAC", 4, "ab", 2},
        ShownTextCase{"character_ending_at_the_limit", "", "ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC", 5},
        ShownTextCase{"escape_is_not_split", "", "a\n\x1b", 8, "a\\n", 2},
        ShownTextCase{"replacement_is_not_split", "", "a\xFF", 3, "a", 1},
        // A truncated sequence is one replacement and is taken whole.
        ShownTextCase{"invalid_sequence_taken_whole", "", "\xE2\x82z", 3, kReplacement, 2},
        ShownTextCase{"stray_bytes_after_a_character", "", "\xC3\xA9\x80\x80\x80\x80", 7,
                      "\xC3\xA9" + kReplacement, 3},
        ShownTextCase{"zero_limit", "", "abc", 0, "", 0},
        ShownTextCase{"limit_counts_what_is_held", "\"", "abc", 3, "\"ab", 2},
        ShownTextCase{"nothing_fits_when_already_over", "abcd", "e", 3, "abcd", 0}),
    [](const auto& info) { return std::string(info.param.name); });

class ValidTextTest : public ::testing::TestWithParam<ShownTextCase> {};

TEST_P(ValidTextTest, ReplacesOnlyInvalidSequencesAndStopsBetweenCharacters) {
    std::string out = GetParam().before;
    EXPECT_EQ(append_valid_text(out, GetParam().bytes, GetParam().limit), GetParam().taken);
    EXPECT_EQ(out, GetParam().shown);
}

// Unlike append_shown_text, controls and line separators pass through unchanged, and only invalid
// bytes are replaced. The six bad bytes between 'a' and 'z' each become a replacement: 20 output
// bytes from 8 taken. In replacement_ending_at_the_limit, 1+3 bytes fill the limit of 4, so 'b' is
// left. In valid_text_after_a_replacement_is_kept, 3+3+2 bytes fit in 10 but the next three-byte
// character would not, so 6 input bytes are taken.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidTextTest,
    ::testing::Values(
        ShownTextCase{"controls_are_kept", "", "a\n\x1b[2J\t\xC2\x85\xE2\x80\xA8", 64, "a\n\x1b[2J\t\xC2\x85\xE2\x80\xA8", 12},
        ShownTextCase{"invalid_sequences_are_replaced", "", "a\xFF\xC0\x8A\xED\xA0\x80z", 64,
                      "a" + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement + "z", 8},
        ShownTextCase{"truncated_sequence_at_the_end", "", "ab\xF0\x9F\x98", 64, "ab" + kReplacement, 5},
        ShownTextCase{"character_is_not_split", "", "ab\xE2\x82\xAC", 4, "ab", 2},
        ShownTextCase{"character_ending_at_the_limit", "", "ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC", 5},
        ShownTextCase{"replacement_is_not_split", "", "a\xFF", 3, "a", 1},
        ShownTextCase{"replacement_ending_at_the_limit", "", "a\xFF" "b", 4, "a" + kReplacement, 2},
        ShownTextCase{"valid_text_after_a_replacement_is_kept", "", "\xFF" "caf\xC3\xA9\xE2\x82\xAC", 10,
                      kReplacement + "caf\xC3\xA9", 6},
        ShownTextCase{"stray_bytes_after_a_character", "", "\xC3\xA9\x80\x80\x80\x80", 7, "\xC3\xA9" + kReplacement, 3},
        ShownTextCase{"zero_limit", "", "abc", 0, "", 0},
        ShownTextCase{"limit_counts_what_is_held", "[x] ", "abc\xFF", 6, "[x] ab", 2},
        ShownTextCase{"nothing_fits_when_already_over", "abcd", "e", 3, "abcd", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct PreviewCase {
    const char* name;
    std::string bytes;
    std::size_t limit;
    std::string expected;
};

class BodyPreviewTest : public ::testing::TestWithParam<PreviewCase> {};

// The bytes are wrapped in double quotes, and quotes and backslashes inside are left as they are.
TEST_P(BodyPreviewTest, Renders) {
    EXPECT_EQ(body_preview(GetParam().bytes, GetParam().limit), GetParam().expected);
}

// The surrounding quotes do not count toward the limit. When bytes are left past the limit, the
// ellipsis and "[+NB]" follow, where N is the untaken count: 600 bytes at a limit of 512 leave 88.
// Unlike append_shown_text, a character cut by the limit turns its taken first byte into a
// replacement, and the cut byte counts in "[+1B]". Overlong, surrogate and out-of-range sequences
// give one replacement per byte. A truncated sequence gives a single replacement.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyPreviewTest,
    ::testing::Values(
        PreviewCase{"empty", "", 512, ""}, PreviewCase{"empty_with_zero_limit", "", 0, ""},
        PreviewCase{"line_feed", "a\nb", 256, "\"a\\nb\""},
        // Quotes and backslashes are kept; control characters are escaped.
        PreviewCase{"controls_escaped", "\"\\\r\t\x01\x1b[2J\xC2\x9b", 256, "\"\"\\\\r\\t\\u0001\\u001b[2J\\u009b\""},
        PreviewCase{"exactly_at_limit", std::string(512, 'x'), 512,
                    "\"" + std::string(512, 'x') + "\""},
        PreviewCase{"over_limit", std::string(600, 'x'), 512,
                    "\"" + std::string(512, 'x') + kEllipsis + "[+88B]\""},
        PreviewCase{"zero_limit", "abc", 0, "\"" + kEllipsis + "[+3B]\""},
        PreviewCase{"character_cut_by_limit", "\xC3\xA9", 1,
                    "\"" + kReplacement + kEllipsis + "[+1B]\""},
        PreviewCase{"valid_multibyte_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 64,
                    "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        PreviewCase{"lone_continuation", "a\x80z", 64, "\"a" + kReplacement + "z\""},
        // Maximal subparts: a truncated 3-byte sequence is one replacement, the stray byte
        // after it another.
        PreviewCase{"truncated_sequence_one_replacement", "\xE2\x82z", 64,
                    "\"" + kReplacement + "z\""},
        PreviewCase{"truncated_then_stray", "\xE2\x82\x80\x80", 64,
                    "\"\xE2\x82\x80" + kReplacement + "\""},
        PreviewCase{"overlong_each_byte", "\xC0\xAF", 64,
                    "\"" + kReplacement + kReplacement + "\""},
        PreviewCase{"overlong_three_byte", "\xE0\x80\xAF", 64,
                    "\"" + kReplacement + kReplacement + kReplacement + "\""},
        PreviewCase{"surrogate", "\xED\xA0\x80", 64,
                    "\"" + kReplacement + kReplacement + kReplacement + "\""},
        PreviewCase{"above_unicode", "\xF4\x90\x80\x80", 64,
                    "\"" + kReplacement + kReplacement + kReplacement + kReplacement + "\""},
        PreviewCase{"four_byte_cut_after_three", "\xF0\x9F\x98", 64, "\"" + kReplacement + "\""},
        PreviewCase{"invalid_lead_bytes", "\xF5\xFF", 64,
                    "\"" + kReplacement + kReplacement + "\""},
        PreviewCase{"line_feed_inside_invalid_run", "\xE2\n", 64, "\"" + kReplacement + "\\n\""},
        PreviewCase{"raw_csi_byte", "/x\x9b[2J", 64, "\"/x" + kReplacement + "[2J\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuotedTextTest, EscapesQuoteBackslashAndTab) {
    EXPECT_EQ(quoted_text(""), "\"\"");
    EXPECT_EQ(quoted_text("http://localhost:5174"), "\"http://localhost:5174\"");
    // These cases show that only quote, backslash and tab are escaped; the other characters here
    // pass through.
    EXPECT_EQ(quoted_text("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
}

class DebugFormTest
    : public ::testing::TestWithParam<std::pair<std::optional<std::string>, std::string>> {};

TEST_P(DebugFormTest, Renders) {
    EXPECT_EQ(debug_form(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugFormTest,
    ::testing::Values(
        std::pair{std::optional<std::string>{}, "None"s},
        std::pair{std::optional<std::string>{""}, "Some(\"\")"s},
        std::pair{std::optional<std::string>{"192.168.1.50"}, "Some(\"192.168.1.50\")"s},
        std::pair{std::optional<std::string>{"a\"b\\c"}, "Some(\"a\\\"b\\\\c\")"s},
        std::pair{std::optional<std::string>{"\t\r\n\0"s}, "Some(\"\\t\\r\\n\\0\")"s},
        std::pair{std::optional<std::string>{"\x01\x1f\x7f"}, "Some(\"\\u{1}\\u{1f}\\u{7f}\")"s},
        // Latin-1 output of the query decoder: C1 controls, no-break space and soft hyphen are
        // escaped; other Latin-1 letters and signs are shown.
        std::pair{std::optional<std::string>{"\xC2\x80\xC2\x9F\xC2\xA0\xC2\xAD"},
                  "Some(\"\\u{80}\\u{9f}\\u{a0}\\u{ad}\")"s},
        std::pair{std::optional<std::string>{"\xC3\xA9\xC2\xA1\xC3\xBF'"},
                  "Some(\"\xC3\xA9\xC2\xA1\xC3\xBF'\")"s},
        std::pair{std::optional<std::string>{"\xE2\x80\x8B\xEF\xBB\xBF"},
                  "Some(\"\\u{200b}\\u{feff}\")"s},
        std::pair{std::optional<std::string>{"\xE2\x82\xAC"}, "Some(\"\xE2\x82\xAC\")"s}));

}  // namespace
}  // namespace qv
