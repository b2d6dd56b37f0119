/*
 * Tests parse_version_triplet against a table of texts. It accepts exactly three dot-separated
 * numbers, each optionally led by a single plus sign and any number of zeros, each within 32 bits,
 * and returns nullopt for everything else. Each row checks presence first and then the three
 * values.
 */
#include "app/version_triplet.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// An expected of nullopt means the text must be refused.
struct TripletRow {
    std::string text;
    std::optional<VersionTriplet> expected;
};

class VersionTripletTest : public ::testing::TestWithParam<TripletRow> {};

TEST_P(VersionTripletTest, ParsesExactlyThreeNumbers) {
    const TripletRow& row = GetParam();
    const auto parsed = parse_version_triplet(row.text);
    // Asserting on presence first keeps the dereference below from touching an empty optional.
    ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << '"' << row.text << '"';
    if (parsed) {
        EXPECT_EQ(*parsed, *row.expected) << '"' << row.text << '"';
    }
}

// The largest 32-bit unsigned value. Any piece above it is refused.
constexpr std::uint32_t kMax = 4294967295u;

// Leading zeros do not count toward the limit, as "0.0.00000000004294967295" shows. A piece beyond
// 64 bits must be refused too, not wrapped into range. The final NUL row is built with an explicit
// length of 7 so the NUL is part of the text.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionTripletTest,
    ::testing::Values(
        TripletRow{"0.2.21", VersionTriplet{0, 2, 21}}, TripletRow{"10.0.3", VersionTriplet{10, 0, 3}},
        TripletRow{"+0.+2.+21", VersionTriplet{0, 2, 21}}, TripletRow{"00.002.021", VersionTriplet{0, 2, 21}},
        TripletRow{"+007.0.0", VersionTriplet{7, 0, 0}},
        TripletRow{"4294967295.4294967295.4294967295", VersionTriplet{kMax, kMax, kMax}},
        TripletRow{"0.0.00000000004294967295", VersionTriplet{0, 0, kMax}},
        // Past 32 bits, in any piece.
        TripletRow{"4294967296.0.0", std::nullopt}, TripletRow{"0.4294967296.0", std::nullopt},
        TripletRow{"0.0.4294967296", std::nullopt}, TripletRow{"0.0.18446744073709551617", std::nullopt},
        // Not three pieces.
        TripletRow{"", std::nullopt}, TripletRow{"0", std::nullopt}, TripletRow{"0.3", std::nullopt},
        TripletRow{"0.2.21.1", std::nullopt}, TripletRow{"0.2.21.", std::nullopt},
        TripletRow{"0.2.21..", std::nullopt},
        // Empty pieces and signs without digits.
        TripletRow{"..", std::nullopt}, TripletRow{"0..21", std::nullopt}, TripletRow{".2.21", std::nullopt},
        TripletRow{"0.2.", std::nullopt}, TripletRow{"+.2.21", std::nullopt}, TripletRow{"0.2.+", std::nullopt},
        TripletRow{"++1.0.0", std::nullopt}, TripletRow{"+-1.0.0", std::nullopt},
        // Any other character.
        TripletRow{"v0.2.21", std::nullopt}, TripletRow{"0.2.21-beta", std::nullopt},
        TripletRow{"0.2.21+build", std::nullopt}, TripletRow{" 0.2.21", std::nullopt},
        TripletRow{"0.2.21 ", std::nullopt}, TripletRow{"0. 2.21", std::nullopt},
        TripletRow{"-1.0.0", std::nullopt}, TripletRow{"0.-0.0", std::nullopt}, TripletRow{"0x1.0.0", std::nullopt},
        TripletRow{"1e3.0.0", std::nullopt}, TripletRow{"\xD9\xA1.0.0", std::nullopt},  // ARABIC-INDIC ONE
        TripletRow{std::string("0.2.21\0", 7), std::nullopt}, TripletRow{"0,2,21", std::nullopt}));

}  // namespace
}  // namespace qv
