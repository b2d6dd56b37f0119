/*
 * Checks the build's identity constants against fixed values, and parse_semantic_version against a
 * table of texts. Each VersionRow pairs a text with its expected parse, where nullopt means the
 * text must be refused. The rows cover prerelease and build parts, the largest 64-bit major,
 * leading zeros, empty parts and stray characters. The other tests pin the package information and
 * the main window's settings field by field, so changing any of them means changing these tests
 * too.
 */
#include "app/identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// One table row: the text to parse and the full expected result, or nullopt when the parser must
// refuse it.
struct VersionRow {
    const char* text;
    std::optional<SemanticVersion> expected;
};

class SemanticVersionTest : public ::testing::TestWithParam<VersionRow> {};

// Comparing optionals checks presence and every field together, so a parse that keeps a stray
// prerelease or build part fails here.
TEST_P(SemanticVersionTest, ParsesOnlySemanticVersions) {
    const VersionRow& row = GetParam();
    EXPECT_EQ(parse_semantic_version(row.text), row.expected) << row.text;
}

// Prerelease and build default to empty. The function must be constexpr because the static_assert
// below calls it in a constant expression.
constexpr SemanticVersion version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                                  std::string_view prerelease = {}, std::string_view build = {}) {
    return SemanticVersion{major, minor, patch, prerelease, build};
}

// 18446744073709551615 is 2^64 - 1, the largest major a std::uint64_t holds, and one more is
// refused. Leading zeros are refused in numeric parts ("00.2.20", "0.02.20") and in a numeric
// prerelease part ("1.0.0-01"). A lone "-" or "+", an empty identifier ("a..b"), a '_' or a second
// '+' is also refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, SemanticVersionTest,
    ::testing::Values(VersionRow{"0.2.20", version(0, 2, 20)}, VersionRow{"0.0.0", version(0, 0, 0)},
                      VersionRow{"10.200.3000", version(10, 200, 3000)},
                      VersionRow{"18446744073709551615.0.0", version(18446744073709551615ULL, 0, 0)},
                      VersionRow{"1.0.0-alpha.1", version(1, 0, 0, "alpha.1")},
                      VersionRow{"1.0.0-0.3.7", version(1, 0, 0, "0.3.7")},
                      VersionRow{"1.0.0-x-y-z.--", version(1, 0, 0, "x-y-z.--")},
                      VersionRow{"1.0.0-alpha+001", version(1, 0, 0, "alpha", "001")},
                      VersionRow{"1.0.0+20130313144700", version(1, 0, 0, {}, "20130313144700")},
                      VersionRow{"1.0.0+exp.sha-5114f85", version(1, 0, 0, {}, "exp.sha-5114f85")},
                      VersionRow{"", std::nullopt}, VersionRow{"0.2", std::nullopt},
                      VersionRow{"0.2.20.1", std::nullopt}, VersionRow{"0.2.", std::nullopt},
                      VersionRow{".2.20", std::nullopt}, VersionRow{"v0.2.20", std::nullopt},
                      VersionRow{"0.02.20", std::nullopt}, VersionRow{"00.2.20", std::nullopt},
                      VersionRow{"+0.2.20", std::nullopt}, VersionRow{"0.2.20 ", std::nullopt},
                      VersionRow{"0.-2.20", std::nullopt}, VersionRow{"18446744073709551616.0.0", std::nullopt},
                      VersionRow{"1.0.0-", std::nullopt}, VersionRow{"1.0.0+", std::nullopt},
                      VersionRow{"1.0.0-01", std::nullopt}, VersionRow{"1.0.0-a..b", std::nullopt},
                      VersionRow{"1.0.0-a_b", std::nullopt}, VersionRow{"1.0.0+a+b", std::nullopt},
                      VersionRow{"1.0.0+a..b", std::nullopt}));

// The static_assert shows that parse_semantic_version runs at compile time for the build's own
// version text.
TEST(AppIdentityTest, VersionIsTheBuildsVersionParsed) {
    EXPECT_EQ(APP_VERSION, "0.2.20");
    EXPECT_EQ(APP_SEMANTIC_VERSION, version(0, 2, 20));
    EXPECT_EQ(PACKAGE_INFO.version, APP_SEMANTIC_VERSION);
    static_assert(parse_semantic_version("0.2.20") == version(0, 2, 20));
}

TEST(AppIdentityTest, PackageInformation) {
    EXPECT_EQ(PRODUCT_NAME, "Quorvalink Helper");
    EXPECT_EQ(PACKAGE_INFO.name, PRODUCT_NAME);
    EXPECT_EQ(PACKAGE_INFO.authors, QV_APP_AUTHORS);
    EXPECT_EQ(PACKAGE_INFO.package_name, "quorvalink-helper");
    // 85 characters in 87 bytes: the arrow is U+2194, three bytes in UTF-8.
    EXPECT_EQ(PACKAGE_INFO.description,
              "Local bridge for Quorvalink: Quest VR (TCP\xE2\x86\x94WebSocket) and Lovense Game Link emulator.");
    // The size is in bytes, not characters.
    EXPECT_EQ(PACKAGE_INFO.description.size(), 87U);
}

// The window is created hidden; any change to one of these settings has to be made here as well.
TEST(AppIdentityTest, MainWindowIsCreatedHiddenWithItsSizes) {
    EXPECT_EQ(MAIN_WINDOW.label, "main");
    EXPECT_EQ(MAIN_WINDOW.page, "index.html");
    EXPECT_EQ(MAIN_WINDOW.title, "Quorvalink Helper");
    EXPECT_EQ(MAIN_WINDOW.width, 720);
    EXPECT_EQ(MAIN_WINDOW.height, 560);
    EXPECT_EQ(MAIN_WINDOW.min_width, 480);
    EXPECT_EQ(MAIN_WINDOW.min_height, 360);
    EXPECT_FALSE(MAIN_WINDOW.visible);
    EXPECT_TRUE(MAIN_WINDOW.resizable);
    EXPECT_TRUE(MAIN_WINDOW.decorated);
    EXPECT_TRUE(MAIN_WINDOW.closable);
    EXPECT_TRUE(MAIN_WINDOW.scripts_enabled);
    EXPECT_FALSE(MAIN_WINDOW.private_browsing);
    EXPECT_FALSE(MAIN_WINDOW.centered);
}

}  // namespace
}  // namespace qv
