/*
 * Tests the helper config. This covers the JSON reader parse_config, the writer serialize_config,
 * generate_pairing_token, and load_config, which reads a folder's helper-config.json or starts
 * over with a fresh token. It also covers the setters, which save on every change, and
 * save_config, which writes a temporary file and renames it into place. Config state is
 * process-wide, so ConfigTest resets it in SetUp and TearDown and works in a fresh mkdtemp folder.
 * file_record and stray_files read back what a call left on disk. Only the first load_config fixes
 * the file that later changes are saved to; before any load, the setters change memory only.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/utf8.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

// Wall-clock seconds since the epoch, the same scale as debug_log_until.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Exactly 64 characters, all lowercase hex; any uppercase letter fails.
bool is_lower_hex_token(const std::string& token) {
    return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ConfigTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX in place, which is why a mutable string is passed through
    // data(). The ASSERT stops the test when no folder could be made.
    void SetUp() override {
        reset_config_for_tests();
        std::string pattern = "/tmp/qv-config-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        file_ = dir_ / "helper-config.json";
    }
    void TearDown() override {
        reset_config_for_tests();
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Names in the folder other than the config file itself: leftovers of a save.
    std::vector<std::string> stray_files() const {
        std::vector<std::string> names;
        // Not recursive: for a stale folder only its name is listed, not its contents.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path() != file_) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // If the file does not parse, this records a failure showing the file text and returns a
    // default record, so the comparison that follows fails instead of throwing.
    HelperConfig file_record() const {
        auto parsed = parse_config(read_file(file_));
        EXPECT_TRUE(parsed.has_value()) << read_file(file_);
        return parsed.value_or(HelperConfig{});
    }

    fs::path dir_;
    fs::path file_;
};

// ---- reader -----------------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string text;
    // nullopt means the text must be refused.
    std::optional<HelperConfig> expected;
};

class ParseConfigTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfigTest, AcceptsOnlyTheRecordShapes) {
    // Compares the whole optional, so every accepted case pins all three fields.
    EXPECT_EQ(parse_config(GetParam().text), GetParam().expected) << GetParam().text;
}

const std::optional<HelperConfig> kRefused = std::nullopt;

// A record is either an object with token and lan_mode, plus an optional debug_log_until that
// defaults to 0, or an array of two or three values in that order. Unknown keys of any kind are
// skipped, even when repeated. 18446744073709551615 is the largest 64-bit value.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseConfigTest,
    ::testing::Values(
        ParseCase{"WrittenFile",
                  "{\n  \"token\": \"abc\",\n  \"lan_mode\": true,\n  \"debug_log_until\": 5\n}",
                  HelperConfig{"abc", true, 5}},
        ParseCase{"UntilMissingIsZero", R"({"token":"abc","lan_mode":false})",
                  HelperConfig{"abc", false, 0}},
        ParseCase{"AnyKeyOrder", R"({"debug_log_until":7,"lan_mode":true,"token":"t"})",
                  HelperConfig{"t", true, 7}},
        ParseCase{"EmptyToken", R"({"token":"","lan_mode":true})", HelperConfig{"", true, 0}},
        ParseCase{"ExtraKeysOfAnyKindSkipped",
                  R"({"x":{"deep":[1,{"y":null}]},"token":"t","lan_mode":false,"n":-1.5,)"
                  R"("x":"twice is fine for unknown keys"})",
                  HelperConfig{"t", false, 0}},
        ParseCase{"KeysCompareAfterUnescaping", R"({"to\u006ben":"t","lan_mode":true})",
                  HelperConfig{"t", true, 0}},
        ParseCase{"TokenIsUnescaped", R"({"token":"a\"b\\c\u00e9","lan_mode":true})",
                  HelperConfig{"a\"b\\c\xc3\xa9", true, 0}},
        ParseCase{"JsonWhitespaceAround", " \t\r\n{\"token\":\"t\",\"lan_mode\":true} \r\n\t",
                  HelperConfig{"t", true, 0}},
        ParseCase{"LargestUntil",
                  R"({"token":"t","lan_mode":true,"debug_log_until":18446744073709551615})",
                  HelperConfig{"t", true, std::numeric_limits<std::uint64_t>::max()}},
        ParseCase{"ArrayOfTwo", R"(["t", true])", HelperConfig{"t", true, 0}},
        ParseCase{"ArrayOfThree", R"(["t", false, 42])", HelperConfig{"t", false, 42}}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeating a known key is refused, although unknown keys may repeat. debug_log_until must be a
// plain unsigned integer: a sign (even -0), a fraction or an exponent is refused.
// 18446744073709551616 is one past the 64-bit limit. Anything before or after the value other than
// JSON whitespace is refused.
INSTANTIATE_TEST_SUITE_P(
    Refused, ParseConfigTest,
    ::testing::Values(
        ParseCase{"Empty", "", kRefused}, ParseCase{"OnlyWhitespace", " \n ", kRefused},
        ParseCase{"ByteOrderMark", "\xEF\xBB\xBF{\"token\":\"t\",\"lan_mode\":true}", kRefused},
        ParseCase{"TrailingText", R"({"token":"t","lan_mode":true} x)", kRefused},
        ParseCase{"SecondValue", R"({"token":"t","lan_mode":true}{})", kRefused},
        ParseCase{"NonJsonWhitespace", "{\"token\":\"t\",\"lan_mode\":true}\xC2\xA0", kRefused},
        ParseCase{"Truncated", R"({"token":"t","lan_mode":tr)", kRefused},
        ParseCase{"MissingLanMode", R"({"token":"t"})", kRefused},
        ParseCase{"MissingToken", R"({"lan_mode":true})", kRefused},
        ParseCase{"KeysAreCaseSensitive", R"({"Token":"t","lan_mode":true})", kRefused},
        ParseCase{"DuplicateToken", R"({"token":"a","token":"b","lan_mode":true})", kRefused},
        ParseCase{"DuplicateLanMode", R"({"token":"a","lan_mode":true,"lan_mode":true})", kRefused},
        ParseCase{"DuplicateUntil",
                  R"({"token":"a","lan_mode":true,"debug_log_until":1,"debug_log_until":1})",
                  kRefused},
        ParseCase{"LanModeNumber", R"({"token":"t","lan_mode":1})", kRefused},
        ParseCase{"LanModeString", R"({"token":"t","lan_mode":"true"})", kRefused},
        ParseCase{"LanModeNull", R"({"token":"t","lan_mode":null})", kRefused},
        ParseCase{"TokenNull", R"({"token":null,"lan_mode":true})", kRefused},
        ParseCase{"TokenNumber", R"({"token":5,"lan_mode":true})", kRefused},
        ParseCase{"UntilNegative", R"({"token":"t","lan_mode":true,"debug_log_until":-5})",
                  kRefused},
        ParseCase{"UntilMinusZero", R"({"token":"t","lan_mode":true,"debug_log_until":-0})",
                  kRefused},
        ParseCase{"UntilFraction", R"({"token":"t","lan_mode":true,"debug_log_until":1.5})",
                  kRefused},
        ParseCase{"UntilExponent", R"({"token":"t","lan_mode":true,"debug_log_until":1e3})",
                  kRefused},
        ParseCase{"UntilBeyond64Bits",
                  R"({"token":"t","lan_mode":true,"debug_log_until":18446744073709551616})",
                  kRefused},
        ParseCase{"UntilString", R"({"token":"t","lan_mode":true,"debug_log_until":"5"})",
                  kRefused},
        ParseCase{"UntilNull", R"({"token":"t","lan_mode":true,"debug_log_until":null})", kRefused},
        ParseCase{"InvalidUtf8InToken", "{\"token\":\"\xFF\",\"lan_mode\":true}", kRefused},
        ParseCase{"LoneSurrogateInToken", R"({"token":"\ud800","lan_mode":true})", kRefused},
        ParseCase{"ArrayOfOne", R"(["t"])", kRefused},
        ParseCase{"ArrayOfFour", R"(["t", true, 1, 2])", kRefused},
        ParseCase{"ArrayWrongOrder", R"([true, "t"])", kRefused},
        ParseCase{"ArrayBadUntil", R"(["t", true, -1])", kRefused},
        ParseCase{"String", R"("token")", kRefused}, ParseCase{"Number", "12", kRefused},
        ParseCase{"Null", "null", kRefused}, ParseCase{"Bool", "true", kRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- writer -----------------------------------------------------------------------------------

TEST(SerializeConfigTest, WritesExactlyFiveLinesWithoutFinalLineFeed) {
    // Two-space indent, a fixed key order, debug_log_until written even when 0, and no final line
    // feed.
    EXPECT_EQ(
        serialize_config(HelperConfig{"0a1b", true, 1700000000}),
        "{\n  \"token\": \"0a1b\",\n  \"lan_mode\": true,\n  \"debug_log_until\": 1700000000\n}");
    EXPECT_EQ(serialize_config(HelperConfig{}),
              "{\n  \"token\": \"\",\n  \"lan_mode\": false,\n  \"debug_log_until\": 0\n}");
}

TEST(SerializeConfigTest, RoundTripsThroughTheReader) {
    // The literal is split after \x01 because a hex escape would otherwise swallow the following
    // "c". The records cover escapes, a control byte, multibyte UTF-8 and the largest deadline.
    const std::vector<HelperConfig> records = {
        {generate_pairing_token(), false, 0},
        {"q\"uote\\back/slash\ttab\nline\x01"
         "ctl",
         true, 12},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& record : records) {
        EXPECT_EQ(parse_config(serialize_config(record)), record) << serialize_config(record);
    }
}

TEST(PairingTokenTest, Is64LowerCaseHexAndFreshEachTime) {
    const std::string first = generate_pairing_token();
    const std::string second = generate_pairing_token();
    EXPECT_TRUE(is_lower_hex_token(first)) << first;
    EXPECT_TRUE(is_lower_hex_token(second)) << second;
    // Two equal tokens would show no fresh randomness; a chance collision in 256 bits is
    // negligible.
    EXPECT_NE(first, second);
}

// ---- loading ----------------------------------------------------------------------------------

TEST_F(ConfigTest, FirstRunMakesATokenAndSavesAnOwnerOnlyFile) {
    LogCapture capture;
    // There is no file yet, so this is the first-run path: a new token, the default lan_mode and
    // deadline, and a save.
    load_config(dir_);

    const std::string token = pairing_token();
    EXPECT_TRUE(is_lower_hex_token(token)) << token;
    EXPECT_FALSE(lan_mode_enabled());
    EXPECT_FALSE(debug_logging_active());
    EXPECT_EQ(read_file(file_), serialize_config(HelperConfig{token, false, 0}));
    EXPECT_EQ(capture.count("] [config] first run: generated a new pairing token"), 1u);
    EXPECT_FALSE(capture.contains("[config] loaded"));

    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    // Masking with 0777 compares only the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigTest, MissingFolderIsCreated) {
    // Two missing levels; both must be created for the save to land.
    const fs::path nested = dir_ / "config" / "example.quorvalink.helper";
    load_config(nested);
    EXPECT_EQ(parse_config(read_file(nested / "helper-config.json")),
              (HelperConfig{pairing_token(), false, 0}));
}

struct LoadCase {
    const char* name;
    std::string file_text;
    // Kept only when the whole record reads and its token is not empty.
    bool keeps_file;             // loaded as it is, the file is left untouched
    std::string expected_token;  // empty: a fresh token is expected
    bool expected_lan_mode;
    std::uint64_t expected_until;
};

class LoadConfigTest : public ConfigTest, public ::testing::WithParamInterface<LoadCase> {};

// A refused file, or one with an empty token, leads to a fresh token. An empty token still keeps
// the lan_mode and deadline as read, while a refused file falls back to the defaults.
TEST_P(LoadConfigTest, LoadsOrStartsOver) {
    const LoadCase& c = GetParam();
    write_file(file_, c.file_text);
    LogCapture capture;
    load_config(dir_);

    if (c.keeps_file) {
        EXPECT_EQ(pairing_token(), c.expected_token);
        EXPECT_EQ(read_file(file_), c.file_text) << "a readable file is not rewritten";
        EXPECT_TRUE(capture.contains(std::string("] [config] loaded helper config (lan_mode=") +
                                     (c.expected_lan_mode ? "true" : "false") + ")"));
        EXPECT_FALSE(capture.contains("first run"));
    } else {
        EXPECT_TRUE(is_lower_hex_token(pairing_token())) << pairing_token();
        EXPECT_EQ(file_record(),
                  (HelperConfig{pairing_token(), c.expected_lan_mode, c.expected_until}));
        EXPECT_TRUE(capture.contains("] [config] first run: generated a new pairing token"));
        EXPECT_FALSE(capture.contains("[config] loaded"));
    }
    EXPECT_EQ(lan_mode_enabled(), c.expected_lan_mode);
    // Debug logging is active exactly when the deadline is later than now.
    EXPECT_EQ(debug_logging_active(), c.expected_until > now_seconds());
}

// Computed once at static start-up, an hour ahead, so it is still in the future when the table
// runs.
const std::string kFuture = std::to_string(now_seconds() + 3600);

INSTANTIATE_TEST_SUITE_P(
    Table, LoadConfigTest,
    ::testing::Values(
        LoadCase{"WrittenFile", serialize_config(HelperConfig{"abc", true, 5}), true, "abc", true,
                 5},
        LoadCase{"CompactFileKeptAsItIs", R"({"token":"abc","lan_mode":false})", true, "abc", false,
                 0},
        LoadCase{"ThreeCharacterTokenUsedUnchanged", R"(["xyz", true])", true, "xyz", true, 0},
        LoadCase{"ExtraKeyLoaded", R"({"token":"abc","lan_mode":true,"theme":"dark"})", true, "abc",
                 true, 0},
        LoadCase{"DeadlineAheadSurvivesARestart",
                 R"({"token":"abc","lan_mode":false,"debug_log_until":)" + kFuture + "}", true,
                 "abc", false, std::stoull(kFuture)},
        // A fresh token, the rest of the record as read.
        LoadCase{"EmptyTokenKeepsLanMode", R"({"token":"","lan_mode":true,"debug_log_until":9})",
                 false, "", true, 9},
        LoadCase{"WithoutLanModeStartsOver", R"({"token":"abc"})", false, "", false, 0},
        LoadCase{"ByteOrderMarkStartsOver",
                 "\xEF\xBB\xBF" + serialize_config(HelperConfig{"abc", true, 0}), false, "", false,
                 0},
        LoadCase{"InvalidUtf8StartsOver", "{\"token\":\"\xC3\",\"lan_mode\":true}", false, "",
                 false, 0},
        LoadCase{"EmptyFileStartsOver", "", false, "", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Deadline 5 is long past, so debug logging is off. The file keeps its extra key untouched until
// the first change. That change rewrites the file from the record, dropping the extra key but
// keeping the past deadline.
TEST_F(ConfigTest, ExtraKeyAndPastDeadlineLastUntilTheNextChange) {
    const std::string text = R"({"token":"abc","lan_mode":false,"debug_log_until":5,"theme":1})";
    write_file(file_, text);
    load_config(dir_);
    EXPECT_FALSE(debug_logging_active());
    EXPECT_EQ(read_file(file_), text);

    set_lan_mode(true);
    EXPECT_EQ(read_file(file_), serialize_config(HelperConfig{"abc", true, 5}));
}

TEST_F(ConfigTest, FirstLoadFixesWhereChangesAreSaved) {
    const fs::path second = dir_ / "second";
    load_config(dir_);
    // The second folder's file must stay at lan_mode false after set_lan_mode.
    load_config(second);  // reads and writes its own file, but the path stays the first one
    set_lan_mode(true);

    EXPECT_TRUE(file_record().lan_mode);
    auto other = parse_config(read_file(second / "helper-config.json"));
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(other->lan_mode);
}

// ---- setters ----------------------------------------------------------------------------------

TEST_F(ConfigTest, WithoutLoadSettingsStayInMemory) {
    const fs::path cwd_file = fs::current_path() / "helper-config.json";
    // Whether the file existed is recorded first, so the test proves that the setters neither
    // create nor remove it.
    const bool existed = fs::exists(cwd_file);
    LogCapture capture;

    // Before any load the token is empty.
    EXPECT_EQ(pairing_token(), "");
    set_lan_mode(true);
    EXPECT_TRUE(lan_mode_enabled());
    // A nonzero return is the deadline that was set.
    EXPECT_NE(set_debug_logging(10), 0u);
    EXPECT_TRUE(debug_logging_active());

    EXPECT_TRUE(capture.contains("] [config] lan_mode set to true (applies on next restart)"));
    EXPECT_TRUE(capture.contains("] [config] request-body logging enabled"));
    EXPECT_FALSE(capture.contains("write failed"));
    EXPECT_EQ(fs::exists(cwd_file), existed);
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigTest, SetLanModeSavesAndLogsEvenWhenUnchanged) {
    load_config(dir_);
    const std::string token = pairing_token();
    LogCapture capture;

    // Each call rewrites the file, even with an unchanged value, and so replaces foreign text.
    // Each call also logs.
    set_lan_mode(true);
    EXPECT_EQ(file_record(), (HelperConfig{token, true, 0}));
    write_file(file_, "overwritten by someone else");
    set_lan_mode(true);
    EXPECT_EQ(file_record(), (HelperConfig{token, true, 0}));
    set_lan_mode(false);
    EXPECT_EQ(file_record(), (HelperConfig{token, false, 0}));

    EXPECT_EQ(capture.count("] [config] lan_mode set to true (applies on next restart)"), 2u);
    EXPECT_EQ(capture.count("] [config] lan_mode set to false (applies on next restart)"), 1u);
    EXPECT_TRUE(stray_files().empty());
}

TEST_F(ConfigTest, SetDebugLoggingCapsAt120MinutesAndSaves) {
    struct Row {
        std::uint64_t minutes;
        std::uint64_t expected_seconds;  // added to now; 0 means switched off
    };
    // Seconds are minutes times 60, capped at 7200; 121 minutes would give 7260 and becomes 7200.
    // 0 turns logging off. The largest uint64 would overflow the multiplication but still gives
    // 7200.
    const std::vector<Row> rows = {
        {30, 1800},
        {0, 0},
        {1, 60},
        {120, 7200},
        {121, 7200},
        {500, 7200},
        {std::numeric_limits<std::uint64_t>::max(), 7200},  // no overflow
    };
    load_config(dir_);
    for (const Row& row : rows) {
        LogCapture capture;
        const std::uint64_t before = now_seconds();
        const std::uint64_t until = set_debug_logging(row.minutes);
        const std::uint64_t after = now_seconds();

        if (row.expected_seconds == 0) {
            EXPECT_EQ(until, 0u);
            EXPECT_FALSE(debug_logging_active());
            EXPECT_TRUE(capture.contains("] [config] request-body logging disabled"));
        } else {
            // The clock may tick during the call, so the deadline is checked against now read
            // before and after.
            EXPECT_GE(until, before + row.expected_seconds) << row.minutes;
            EXPECT_LE(until, after + row.expected_seconds) << row.minutes;
            EXPECT_TRUE(debug_logging_active());
            EXPECT_TRUE(capture.contains("] [config] request-body logging enabled"));
        }
        // Every call saves the returned deadline.
        EXPECT_EQ(file_record().debug_log_until, until);
    }
}

// ---- saving -----------------------------------------------------------------------------------

TEST_F(ConfigTest, SaveReplacesTheFileAndMakesItOwnerOnly) {
    write_file(file_, std::string(4096, 'x'));  // longer than the new text: no tail may remain
    // Starting from 0644 shows that the save itself sets owner-only permissions.
    ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);

    save_config(file_, HelperConfig{"tok", true, 3});

    EXPECT_EQ(read_file(file_), serialize_config(HelperConfig{"tok", true, 3}));
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(stray_files().empty());
}

// Makes every write past a few bytes fail with EFBIG, even for root.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ turns an oversized write into an EFBIG error instead of ending the
        // process. Only the soft limit is lowered.
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    // Restores the old size limit, then the old signal handler.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(ConfigTest, FailedWriteKeepsTheOldFileAndLogsTheOsError) {
    const std::string old_text = serialize_config(HelperConfig{"old-token", false, 0});
    write_file(file_, old_text);
    LogCapture capture;
    {
        // 16 bytes is shorter than any serialized record, so the save's write fails partway.
        FileSizeLimit limit(16);  // the temporary file gets a partial write, then EFBIG
        save_config(file_, HelperConfig{"new-token", true, 0});
    }
    // Read after the scope, once the limit is lifted.
    EXPECT_EQ(read_file(file_), old_text);
    EXPECT_TRUE(capture.contains("] [config] write failed: File too large"));
    EXPECT_TRUE(stray_files().empty()) << "the temporary file is removed";
}

TEST_F(ConfigTest, UnwritableFolderIsReportedNotCreated) {
    write_file(dir_ / "blocker", "a file where a folder should be");
    LogCapture capture;
    // A file in place of the folder gives ENOTDIR, and the blocking file is left as it was.
    save_config(dir_ / "blocker" / "helper-config.json", HelperConfig{"t", false, 0});
    EXPECT_TRUE(capture.contains("] [config] write failed: Not a directory"));
    EXPECT_EQ(read_file(dir_ / "blocker"), "a file where a folder should be");
}

TEST_F(ConfigTest, UnserializableTokenIsReportedAndNothingWritten) {
    const std::string old_text = serialize_config(HelperConfig{"old-token", false, 0});
    write_file(file_, old_text);
    LogCapture capture;
    // An invalid byte in the token makes serialization fail before any file is touched.
    save_config(file_, HelperConfig{"bad \xFF byte", true, 0});
    EXPECT_TRUE(capture.contains("] [config] serialize failed: "));
    EXPECT_FALSE(capture.contains("write failed"));
    EXPECT_EQ(read_file(file_), old_text);
    EXPECT_TRUE(stray_files().empty());
}

// A save killed between writing its temporary file and renaming it leaves the temporary behind.
class StaleTemporaryTest : public ConfigTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleTemporaryTest, LoadRemovesThemAndSavesLeaveNone) {
    // Runs with the config file present and missing. Only names starting with
    // "helper-config.json.tmp-" count as stale temporaries.
    const bool file_present = GetParam();
    const HelperConfig on_disk{std::string(64, 'a'), false, 0};
    if (file_present) write_file(file_, serialize_config(on_disk));
    // One whole newer record and one torn one, from two earlier runs.
    write_file(dir_ / "helper-config.json.tmp-4242-1", serialize_config(HelperConfig{std::string(64, 'b'), true, 0}));
    write_file(dir_ / "helper-config.json.tmp-4243-7", R"({"token": "cc)");
    const std::vector<std::string> unrelated{"helper-config.json.bak", "notes.tmp-1-1", "other.json.tmp-1-1"};
    for (const auto& name : unrelated) write_file(dir_ / name, "keep");

    // Loading removes both temporaries, even the whole, newer record, without reading them.
    load_config(dir_);
    if (file_present) {
        EXPECT_EQ(pairing_token(), on_disk.token) << "the temporaries are not read";
    }
    // Two saves, each of which must leave no temporary behind.
    set_lan_mode(true);
    set_lan_mode(false);

    std::vector<std::string> left = stray_files();
    std::sort(left.begin(), left.end());
    // unrelated is already in sorted order, so the sorted listing compares equal only if all three
    // remain and nothing else does.
    EXPECT_EQ(left, unrelated);
    EXPECT_EQ(file_record().token, pairing_token());
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, StaleTemporaryTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Present" : "Missing"); });

// The names in the folder are anybody's: one that cannot be removed (a folder, which unlink
// refuses even to root) shows in its outside form, and the line stays one line of UTF-8.
TEST_F(ConfigTest, StaleTemporaryThatCannotBeRemovedIsLoggedInItsOutsideForm) {
    // The name carries control bytes, a newline, text shaped like a log line, and an invalid byte.
    const fs::path stale = dir_ / "helper-config.json.tmp-\x1b[2J\n[00:00:00.000U] forged\xFF";
    // A folder cannot be unlinked, so removal fails and must be logged.
    ASSERT_TRUE(fs::create_directory(stale));
    write_file(stale / "inside", "keep");
    LogCapture capture;
    load_config(dir_);

    std::vector<std::string> reported;
    for (const auto& line : capture.lines()) {
        if (line.find("[config] could not remove stale temporary ") != std::string::npos) reported.push_back(line);
    }
    ASSERT_EQ(reported.size(), 1u);
    const std::string& line = reported[0];
    EXPECT_TRUE(line.ends_with("] [config] could not remove stale temporary " + dir_.string() +
                               "/helper-config.json.tmp-\\u001b[2J\\n[00:00:00.000U] forged\xEF\xBF\xBD: Is a directory"))
        << line;
    EXPECT_TRUE(utf8::is_valid(line));
    // No byte below 0x20, so the report cannot break into several log lines.
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    EXPECT_TRUE(fs::exists(stale / "inside"));
}

TEST_F(ConfigTest, OverlappingChangesLeaveTheLatestRecordOnDisk) {
    load_config(dir_);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    // A fixed seed makes every run try the same mix of changes.
    std::mt19937 random(2024);
    for (int round = 0; round < kRounds; ++round) {
        // All changes of a round start together, so the last saves really overlap.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            const unsigned choice = random();
            threads.emplace_back([&start, choice] {
                start.arrive_and_wait();
                // Bit i of choice picks the setter for step i, and bit i+8 picks its value:
                // lan_mode on or off, or 30 minutes or off.
                for (int i = 0; i < 3; ++i) {
                    if ((choice >> i) & 1u) {
                        set_lan_mode((choice >> (i + 8)) & 1u);
                    } else {
                        set_debug_logging((choice >> (i + 8)) & 1u ? 30 : 0);
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();

        // After the joins, the file must hold the same record as memory, so no older save replaced
        // a later one.
        const HelperConfig on_disk = file_record();
        ASSERT_EQ(on_disk.token, pairing_token()) << "round " << round;
        ASSERT_EQ(on_disk.lan_mode, lan_mode_enabled()) << "round " << round;
        // Compares only whether a deadline is set, since each enable computes its own.
        ASSERT_EQ(on_disk.debug_log_until != 0, debug_logging_active()) << "round " << round;
    }
    EXPECT_TRUE(stray_files().empty());
}

}  // namespace
}  // namespace qv
