/*
 * Tests read_manifest, which turns response text into either a Manifest with a version and three
 * download pages or a ManifestUnreadable whose description names the fault. The first two tests
 * check that every field is copied and the version string is kept exactly as received. They also
 * check that keys other than the required ones are ignored, both at the top level and inside
 * downloads. A parameterised table then feeds one fault per row and checks only that the
 * description contains a given fragment, so the wording around it may change.
 */
#include "app/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// A well-formed downloads object with all three required keys, spliced into rows so that each row
// breaks exactly one thing.
constexpr const char* kDownloads =
    R"({"macos":"https://r.example/mac","windows":"https://r.example/win","linux":"https://r.example/linux"})";

// Wraps a downloads value in a top-level object that already has a valid version, so downloads
// rows vary only that part; with_downloads("[]") gives {"version":"0.2.21","downloads":[]}.
std::string with_downloads(const std::string& downloads) {
    return R"({"version":"0.2.21","downloads":)" + downloads + "}";
}

TEST(ManifestReaderTest, ReadsEveryFieldAndIgnoresOtherKeysAtBothLevels) {
    // The repeated "a" sits inside the value of an unknown key and is accepted, unlike a repeat at
    // the top level or inside downloads; unknown values of any type and trailing space, CR, LF and
    // tab are accepted too.
    const auto result = read_manifest(
        R"({"notes":{"a":1,"a":2},"version":"0.2.21","downloads":{"android":7,"macos":"https://r.example/mac",)"
        R"("windows":"https://r.example/win","linux":"https://r.example/linux","more":[null]},"size":[1,{}]})"
        " \r\n\t");
    const auto* manifest = std::get_if<Manifest>(&result);
    // The message is streamed only when the assertion fails, which is exactly when the variant
    // holds ManifestUnreadable, so std::get cannot throw here.
    ASSERT_NE(manifest, nullptr) << std::get<ManifestUnreadable>(result).description;
    EXPECT_EQ(manifest->version, "0.2.21");
    EXPECT_EQ(manifest->downloads.macos_page, "https://r.example/mac");
    EXPECT_EQ(manifest->downloads.windows_page, "https://r.example/win");
    EXPECT_EQ(manifest->downloads.linux_page, "https://r.example/linux");
}

TEST(ManifestReaderTest, VersionTextIsKeptAsReceived) {
    // Blanks, a v prefix, a plus sign and a non-numeric part must all survive, so the reader does
    // no version parsing or trimming.
    const auto result = read_manifest(R"({"version":" v+01.2.x ","downloads":)" + std::string(kDownloads) + "}");
    ASSERT_TRUE(std::holds_alternative<Manifest>(result));
    EXPECT_EQ(std::get<Manifest>(result).version, " v+01.2.x ");
}

// One refusal case: name becomes the test's suffix, text is the whole input handed to
// read_manifest.
struct UnreadableRow {
    std::string name;
    std::string text;
    std::string description;  // part of the description that names the fault
};

class ManifestUnreadableTest : public ::testing::TestWithParam<UnreadableRow> {};

TEST_P(ManifestUnreadableTest, IsRefusedWithADescription) {
    const UnreadableRow& row = GetParam();
    const auto result = read_manifest(row.text);
    const auto* unreadable = std::get_if<ManifestUnreadable>(&result);
    ASSERT_NE(unreadable, nullptr) << row.text;
    // Only containment is checked, so the description may carry extra context such as a position.
    EXPECT_NE(unreadable->description.find(row.description), std::string::npos) << unreadable->description;
}

// Duplicates are reported by level: a top-level repeat names the key, even an ignored one like x,
// while any repeat inside downloads, including an ignored key such as ios, is reported as a
// duplicate key in downloads. Syntax faults are matched by their position text. The ByteOrderMark
// row shows that leading bytes before the brace are refused at column 1, not skipped. The Array
// and String rows show that valid JSON which is not an object is refused.
INSTANTIATE_TEST_SUITE_P(
    Faults, ManifestUnreadableTest,
    ::testing::Values(
        UnreadableRow{"MissingVersion", std::string(R"({"downloads":)") + kDownloads + "}", R"(missing key "version")"},
        UnreadableRow{"MissingDownloads", R"({"version":"0.2.21"})", R"(missing key "downloads")"},
        UnreadableRow{"MissingLinux", with_downloads(R"({"macos":"m","windows":"w"})"), R"(missing key "linux")"},
        UnreadableRow{"MissingMacos", with_downloads(R"({"windows":"w","linux":"l"})"), R"(missing key "macos")"},
        UnreadableRow{"MissingWindows", with_downloads(R"({"macos":"m","linux":"l"})"), R"(missing key "windows")"},
        UnreadableRow{"VersionTwice", R"({"version":"0.2.21","version":"0.2.22","downloads":)" + std::string(kDownloads) + "}",
                      R"(duplicate key "version")"},
        UnreadableRow{"ExtraKeyTwice", R"({"x":1,"x":1,"version":"0.2.21","downloads":)" + std::string(kDownloads) + "}",
                      R"(duplicate key "x")"},
        UnreadableRow{"DownloadsTwice", with_downloads(std::string(kDownloads) + R"(,"downloads":)" + kDownloads),
                      R"(duplicate key "downloads")"},
        UnreadableRow{"LinuxTwice", with_downloads(R"({"macos":"m","windows":"w","linux":"l","linux":"l"})"),
                      R"(duplicate key in "downloads")"},
        UnreadableRow{"ExtraDownloadKeyTwice",
                      with_downloads(R"({"macos":"m","windows":"w","linux":"l","ios":"i","ios":"i"})"),
                      R"(duplicate key in "downloads")"},
        UnreadableRow{"VersionNumber", std::string(R"({"version":21,"downloads":)") + kDownloads + "}",
                      R"("version" is not a string)"},
        UnreadableRow{"VersionNull", std::string(R"({"version":null,"downloads":)") + kDownloads + "}",
                      R"("version" is not a string)"},
        UnreadableRow{"VersionArray", std::string(R"({"version":["0.2.21"],"downloads":)") + kDownloads + "}",
                      R"("version" is not a string)"},
        UnreadableRow{"LinuxNumber", with_downloads(R"({"macos":"m","windows":"w","linux":1})"),
                      R"("linux" is not a string)"},
        UnreadableRow{"WindowsObject", with_downloads(R"({"macos":"m","windows":{},"linux":"l"})"),
                      R"("windows" is not a string)"},
        UnreadableRow{"MacosFalse", with_downloads(R"({"macos":false,"windows":"w","linux":"l"})"),
                      R"("macos" is not a string)"},
        UnreadableRow{"DownloadsString", with_downloads(R"("https://r.example")"), R"("downloads" is not an object)"},
        UnreadableRow{"DownloadsArray", with_downloads(R"([])"), R"("downloads" is not an object)"},
        UnreadableRow{"NotJson", "<html>404</html>", "at line 1 column 1"},
        UnreadableRow{"Empty", "", "at line 1"},
        UnreadableRow{"Cut", with_downloads(kDownloads).substr(0, 40), "at line 1"},
        UnreadableRow{"TrailingText", with_downloads(kDownloads) + " x", "at line 1"},
        UnreadableRow{"SecondObject", with_downloads(kDownloads) + with_downloads(kDownloads), "at line 1"},
        UnreadableRow{"ByteOrderMark", "\xEF\xBB\xBF" + with_downloads(kDownloads), "at line 1 column 1"},
        UnreadableRow{"Array", "[" + with_downloads(kDownloads) + "]", "not a JSON object"},
        UnreadableRow{"String", R"("0.2.21")", "not a JSON object"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv
