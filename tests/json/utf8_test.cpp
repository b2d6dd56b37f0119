/*
 * Checks the utf8 helpers on hand-made byte strings. first_invalid gives the byte offset of the
 * first fault, is_valid must agree with it, and lossy replaces each faulty subpart with kFffd. A
 * second test round-trips append through decode_at.
 */
#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    // Offset in bytes of the first invalid byte, or nullopt for valid input.
    std::optional<std::size_t> first_invalid;
    std::string lossy;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FindsTheFirstFaultAndReplacesEachMaximalSubpart) {
    const Utf8Case& row = GetParam();
    EXPECT_EQ(utf8::first_invalid(row.bytes), row.first_invalid);
    EXPECT_EQ(utf8::is_valid(row.bytes), !row.first_invalid.has_value());
    EXPECT_EQ(utf8::lossy(row.bytes), row.lossy);
    // Whatever the input, lossy's output must itself pass is_valid.
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(row.bytes)));
}

// The three bytes lossy writes in place of each faulty subpart.
const std::string kFffd = "\xEF\xBF\xBD";

// The number of kFffd copies shows how faults are split. A sequence cut short counts once, as with
// the two bytes before 'a'. Overlong, surrogate and above-maximum sequences give one copy per
// byte, and first_invalid points at their lead byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"empty", "", std::nullopt, ""},
        Utf8Case{"ascii_and_four_byte", "a\xF0\x9F\x98\x80z", std::nullopt, "a\xF0\x9F\x98\x80z"},
        Utf8Case{"lone_continuation", "ab\x80", 2, "ab" + kFffd},
        Utf8Case{"overlong_two_byte", "\xC0\xAF", 0, kFffd + kFffd},
        Utf8Case{"overlong_three_byte", "\xE0\x80\xAF", 0, kFffd + kFffd + kFffd},
        Utf8Case{"surrogate", "x\xED\xA0\x80", 1, "x" + kFffd + kFffd + kFffd},
        Utf8Case{"above_max", "\xF4\x90\x80\x80", 0, kFffd + kFffd + kFffd + kFffd},
        Utf8Case{"truncated_is_one_subpart", "\xE2\x82" "a", 0, kFffd + "a"},
        Utf8Case{"truncated_at_end", "ok\xF0\x9F\x98", 2, "ok" + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8EncodeTest, AppendWritesEachLengthAndDecodesBack) {
    for (char32_t code : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) {
        std::string text;
        utf8::append(text, code);
        // Decoding from offset 0 must return the same code point and consume the whole string,
        // which shows append wrote exactly one sequence.
        const utf8::Step step = utf8::decode_at(text, 0);
        EXPECT_EQ(step.code, code);
        EXPECT_EQ(step.length, text.size());
    }
}

}  // namespace
}  // namespace qv
