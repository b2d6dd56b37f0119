/*
 * Tests the bridge's HTTP routes end to end, against a server on loopback. Each fixture loads
 * config from a fresh temporary folder, which creates and saves a pairing token, and requests that
 * need it send that token as a bearer header. Tests compare exact status codes, bodies and content
 * types, what reaches the config file, and the log lines captured during each request. Table
 * suites cover which JSON bodies and content types the settings routes accept or refuse, and with
 * which status.
 */
#include "bridge/bridge_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bridge/local_address.hpp"
#include "bridge/proxy.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using test::HeaderList;
using test::HttpReply;
using test::http_request;
using test::TestServer;

// An origin that /pair accepts, used beside WEB_APP_ORIGIN.
const std::string kAllowedOrigin = "http://localhost:5173";
const std::string kTooLargeText = "Failed to buffer the request body: length limit exceeded";
// 2 MiB. The accepted table has a body of exactly this size, and the refused table has one a byte
// larger.
constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// Unix seconds now, used to bracket the deadline that /debug-logging returns.
std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A token is 64 lowercase hex characters.
bool is_lower_hex_token(const std::string& token) {
    return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A first run in a temporary folder: a fresh token, saved; the bridge served on a loopback port.
class BridgeRoutesTest : public ::testing::Test {
protected:
    // Resetting before the load keeps config from an earlier test out. The token is read after the
    // load, once it has been created and saved.
    BridgeRoutesTest() {
        reset_config_for_tests();
        load_config(dir_.path());
        token_ = pairing_token();
    }
    ~BridgeRoutesTest() override { reset_config_for_tests(); }

    HeaderList auth() const { return {{"authorization", "Bearer " + token_}}; }
    std::filesystem::path config_file() const { return dir_.path() / "helper-config.json"; }
    // Re-reads the file on each call, so it shows what is on disk after the latest request.
    std::optional<HelperConfig> saved() const { return parse_config(test::read_file(config_file())); }

    // Every post carries the bearer token. A nullopt content type leaves the header out, which the
    // missing-content-type row needs.
    HttpReply post_json(const std::string& path, const std::string& body,
                        const std::optional<std::string>& content_type = "application/json") {
        HeaderList headers = auth();
        if (content_type) headers.emplace_back("content-type", *content_type);
        return http_request(server_.port(), "POST", path, headers, body);
    }

    test::TempDir dir_{"qv-routes"};
    std::string token_;
    // Members are built before the constructor body runs, so the service exists before
    // load_config. The routes therefore have to read the settings at request time.
    TestServer server_{build_bridge_service()};
};

// ---- /healthz ---------------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, HealthzKeepsItsKeyOrderAndShowsCurrentSettings) {
    HttpReply reply = http_request(server_.port(), "GET", "/healthz");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Comparing the whole string also pins the key order: service, version, lan_mode,
    // debug_logging.
    EXPECT_EQ(reply.body, R"({"service":"quorvalink-helper","version":"0.2.20","lan_mode":false,"debug_logging":false})");

    ASSERT_EQ(post_json("/lan-mode", R"({"enabled":true})").status, 200);
    ASSERT_EQ(post_json("/debug-logging", R"({"minutes":5})").status, 200);
    EXPECT_EQ(http_request(server_.port(), "GET", "/healthz").body,
              R"({"service":"quorvalink-helper","version":"0.2.20","lan_mode":true,"debug_logging":true})");

    // Zero minutes turns debug logging off.
    ASSERT_EQ(post_json("/debug-logging", R"({"minutes":0})").status, 200);
    EXPECT_EQ(http_request(server_.port(), "GET", "/healthz").body,
              R"({"service":"quorvalink-helper","version":"0.2.20","lan_mode":true,"debug_logging":false})");
}

// ---- /pair ------------------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, PairHandsTheSavedTokenToAllowedOriginsOnly) {
    ASSERT_TRUE(is_lower_hex_token(token_));
    ASSERT_EQ(saved().value_or(HelperConfig{}).token, token_);

    // A successful pairing for each of these origins logs no "[pair]" line.
    for (const std::string& origin : {kAllowedOrigin, std::string(WEB_APP_ORIGIN), std::string("http://127.0.0.1:4173")}) {
        LogCapture capture;
        HttpReply reply = http_request(server_.port(), "GET", "/pair", {{"origin", origin}});
        EXPECT_EQ(reply.status, 200) << origin;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.body, R"({"token":")" + token_ + R"("})") << origin;
        EXPECT_EQ(count_starting(messages(capture), "[pair]"), 0u);
    }

    struct Refused {
        std::optional<std::string> origin;
        std::string quoted;
    };
    // Matching is exact, so another port or a trailing slash is refused. A missing origin is
    // logged as "". Quote, backslash and tab are escaped in the log line.
    const std::vector<Refused> refused{
        {"http://localhost:5174", R"("http://localhost:5174")"},
        {kAllowedOrigin + "/", R"("http://localhost:5173/")"},
        {std::nullopt, R"("")"},
        {"a\"b\\c\td", R"("a\"b\\c\td")"},
        // Not visible ASCII: counts as no origin at all.
        {kAllowedOrigin + "\x80", R"("")"},
    };
    for (const auto& row : refused) {
        HeaderList headers;
        if (row.origin) headers.emplace_back("origin", *row.origin);
        LogCapture capture;
        HttpReply reply = http_request(server_.port(), "GET", "/pair", headers);
        EXPECT_EQ(reply.status, 403) << row.quoted;
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, "origin not allowed");
        const auto lines = messages(capture);
        EXPECT_EQ(count_starting(lines, "[pair] refused: origin " + row.quoted + " not on the allowlist"), 1u)
            << row.quoted;
        // On a refusal, the token must appear in no captured line.
        for (const auto& line : capture.lines()) EXPECT_EQ(line.find(token_), std::string::npos);
    }
}

// With no config loaded there is no token, and an allowed origin is handed the empty string.
TEST(PairWithoutConfigTest, AllowedOriginGetsTheEmptyToken) {
    reset_config_for_tests();
    TestServer server(build_bridge_service());
    HttpReply reply = http_request(server.port(), "GET", "/pair", {{"origin", kAllowedOrigin}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"token":""})");
}

// ---- settings bodies --------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, LanModeRepliesRepeatsTheValueAndSavesAtOnce) {
    LogCapture capture;
    HttpReply on = post_json("/lan-mode", R"({"enabled":true})");
    EXPECT_EQ(on.status, 200);
    EXPECT_EQ(on.header("content-type"), "application/json");
    EXPECT_EQ(on.body, R"({"lan_mode":true,"ok":true,"restart_required":true})");
    EXPECT_TRUE(lan_mode_enabled());
    ASSERT_TRUE(saved());
    EXPECT_TRUE(saved()->lan_mode);
    // Saving the mode keeps the token already in the file.
    EXPECT_EQ(saved()->token, token_);
    EXPECT_EQ(count_starting(messages(capture), "[config] lan_mode set to true (applies on next restart)"), 1u);

    // An unknown key beside "enabled" is ignored.
    HttpReply off = post_json("/lan-mode", R"({"enabled":false,"extra":1})");
    EXPECT_EQ(off.body, R"({"lan_mode":false,"ok":true,"restart_required":true})");
    ASSERT_TRUE(saved());
    EXPECT_FALSE(saved()->lan_mode);
}

TEST_F(BridgeRoutesTest, DebugLoggingRepliesWithTheDeadlineAndSavesIt) {
    const std::regex reply_shape(R"(^\{"active":(true|false),"ok":true,"until":(\d+)\}$)");
    struct Row {
        std::string body;
        std::uint64_t minutes;  // expected after the 120-minute cap
    };
    // Values above 120 are capped, including the largest 64-bit number. Zero turns logging off and
    // gives until 0.
    const std::vector<Row> rows{
        {R"({"minutes":30})", 30},
        {R"({"minutes":500})", 120},
        {R"({"minutes":18446744073709551615})", 120},
        {R"({"minutes":0})", 0},
    };
    for (const auto& row : rows) {
        const std::uint64_t before = now_seconds();
        HttpReply reply = post_json("/debug-logging", row.body);
        const std::uint64_t after = now_seconds();
        ASSERT_EQ(reply.status, 200) << row.body << " " << reply.body;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reply.body, m, reply_shape)) << reply.body;
        const std::uint64_t until = std::stoull(m[2]);
        EXPECT_EQ(m[1] == "true", row.minutes != 0) << row.body;
        if (row.minutes == 0) {
            EXPECT_EQ(until, 0u);
        } else {
            // The deadline is now plus minutes times 60. For 30 minutes it lies between before +
            // 1800 and after + 1800.
            EXPECT_GE(until, before + row.minutes * 60) << row.body;
            EXPECT_LE(until, after + row.minutes * 60) << row.body;
        }
        // The deadline in the reply is the one saved to the file.
        EXPECT_EQ(saved().value_or(HelperConfig{}).debug_log_until, until) << row.body;
        EXPECT_EQ(debug_logging_active(), row.minutes != 0);
    }
}

struct AcceptedRow {
    const char* name;
    std::string path;
    std::string content_type;
    std::string body;
    std::string reply_start;  // the reply up to the part that depends on the clock
};

class AcceptedBodyTest : public BridgeRoutesTest, public ::testing::WithParamInterface<AcceptedRow> {};

TEST_P(AcceptedBodyTest, IsReadAsTheRecord) {
    const auto& row = GetParam();
    HttpReply reply = post_json(row.path, row.body, row.content_type);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(reply.body.starts_with(row.reply_start)) << reply.body;
}

const std::string kLanOn = R"({"lan_mode":true,"ok":true,"restart_required":true})";
const std::string kLanOff = R"({"lan_mode":false,"ok":true,"restart_required":true})";
const std::string kDebugOn = R"({"active":true,"ok":true,"until":)";

// A valid body padded with an ignored key to exactly `size` bytes.
std::string padded_lan_body(std::size_t size) {
    const std::string head = R"({"enabled":true,"pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// A one-element array is read by position as the record. A charset parameter or any "+json"
// subtype passes the content-type check. White space around the value and text after it are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedBodyTest,
    ::testing::Values(
        AcceptedRow{"Plain", "/lan-mode", "application/json", R"({"enabled":true})", kLanOn},
        AcceptedRow{"False", "/lan-mode", "application/json", R"({"enabled":false})", kLanOff},
        AcceptedRow{"ExtraKeysIgnored", "/lan-mode", "application/json",
                    R"({"other":{"deep":[1,{"x":null}]},"enabled":true,"more":"x"})", kLanOn},
        AcceptedRow{"OneElementArray", "/lan-mode", "application/json", "[true]", kLanOn},
        AcceptedRow{"CharsetParameter", "/lan-mode", "application/json; charset=utf-8", R"({"enabled":true})",
                    kLanOn},
        AcceptedRow{"PlusJsonSubtype", "/lan-mode", "application/vnd.example+json", R"({"enabled":true})",
                    kLanOn},
        AcceptedRow{"SurroundingWhiteSpace", "/lan-mode", "application/json", " \r\n\t{\"enabled\":true} \n",
                    kLanOn},
        AcceptedRow{"TextAfterTheValue", "/lan-mode", "application/json", R"({"enabled":true}garbage)", kLanOn},
        AcceptedRow{"ExactlyTheBodyLimit", "/lan-mode", "application/json", padded_lan_body(kJsonBodyLimit), kLanOn},
        AcceptedRow{"MinutesArray", "/debug-logging", "application/json", "[30]", kDebugOn},
        AcceptedRow{"MinutesThenGarbage", "/debug-logging", "application/json", R"({"minutes":5}garbage)",
                    kDebugOn}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedRow {
    const char* name;
    std::string path;
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string reason_part;  // a piece the plain-text reason must hold
};

class RefusedBodyTest : public BridgeRoutesTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(RefusedBodyTest, LeavesSettingsAndFileUntouched) {
    const auto& row = GetParam();
    // A snapshot of the file, to show the refused request did not rewrite it.
    const std::string file_before = test::read_file(config_file());
    LogCapture capture;

    HttpReply reply = post_json(row.path, row.body, row.content_type);

    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_TRUE(reply.header("content-type").value_or("").starts_with("text/plain")) << reply.body;
    EXPECT_NE(reply.body.find(row.reason_part), std::string::npos) << reply.body;
    EXPECT_EQ(test::read_file(config_file()), file_before);
    EXPECT_FALSE(lan_mode_enabled());
    EXPECT_FALSE(debug_logging_active());
    // A refused body sets nothing, so no "[config]" line may appear.
    EXPECT_EQ(count_starting(messages(capture), "[config]"), 0u);
}

// 415 for a content type that is not JSON, 400 for an empty or unreadable body, 422 for JSON of
// the wrong shape. The wrong shapes are a wrong type, null, a missing or repeated key, or a bare
// value (the reason then names the body record). minutes must be a whole number from 0 to 2^64-1,
// with no sign, fraction or exponent. 413 is for a body over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedBodyTest,
    ::testing::Values(
        RefusedRow{"TextPlain", "/lan-mode", "text/plain", R"({"enabled":true})", 415, "Content-Type"},
        RefusedRow{"NoContentType", "/lan-mode", std::nullopt, R"({"enabled":true})", 415, "Content-Type"},
        RefusedRow{"BarePlusJson", "/lan-mode", "application/+json", R"({"enabled":true})", 415, "Content-Type"},
        RefusedRow{"JsonSuffixWithoutPlus", "/debug-logging", "application/xjson", R"({"minutes":1})", 415,
                   "Content-Type"},
        RefusedRow{"Empty", "/lan-mode", "application/json", "", 400, ""},
        RefusedRow{"OnlyWhiteSpace", "/debug-logging", "application/json", "  \n", 400, ""},
        RefusedRow{"Broken", "/lan-mode", "application/json", R"({"enabled":)", 400, ""},
        RefusedRow{"BrokenLiteral", "/lan-mode", "application/json", "tru", 400, ""},
        RefusedRow{"EnabledAsString", "/lan-mode", "application/json", R"({"enabled":"true"})", 422, "enabled"},
        RefusedRow{"EnabledAsNumber", "/lan-mode", "application/json", R"({"enabled":1})", 422, "enabled"},
        RefusedRow{"EnabledNull", "/lan-mode", "application/json", R"({"enabled":null})", 422, "enabled"},
        RefusedRow{"EnabledMissing", "/lan-mode", "application/json", R"({})", 422, "enabled"},
        RefusedRow{"EnabledTwice", "/lan-mode", "application/json", R"({"enabled":true,"enabled":true})", 422,
                   "enabled"},
        RefusedRow{"EmptyArray", "/lan-mode", "application/json", "[]", 422, "LanModeBody"},
        RefusedRow{"ArrayOfString", "/lan-mode", "application/json", R"(["true"])", 422, "enabled"},
        RefusedRow{"BareBoolean", "/lan-mode", "application/json", "true", 422, "LanModeBody"},
        // A longer array counts as broken JSON, as the framework's reader has it.
        RefusedRow{"LongerArray", "/lan-mode", "application/json", "[true,false]", 400, ""},
        RefusedRow{"MinutesNegative", "/debug-logging", "application/json", R"({"minutes":-1})", 422, "minutes"},
        RefusedRow{"MinutesFraction", "/debug-logging", "application/json", R"({"minutes":1.5})", 422, "minutes"},
        RefusedRow{"MinutesExponent", "/debug-logging", "application/json", R"({"minutes":1e3})", 422, "minutes"},
        RefusedRow{"MinutesWholeFloat", "/debug-logging", "application/json", R"({"minutes":5.0})", 422,
                   "minutes"},
        RefusedRow{"MinutesAsString", "/debug-logging", "application/json", R"({"minutes":"5"})", 422, "minutes"},
        RefusedRow{"MinutesNull", "/debug-logging", "application/json", R"({"minutes":null})", 422, "minutes"},
        RefusedRow{"MinutesBeyond64Bits", "/debug-logging", "application/json",
                   R"({"minutes":18446744073709551616})", 422, "minutes"},
        RefusedRow{"MinutesTwice", "/debug-logging", "application/json", R"({"minutes":1,"minutes":2})", 422,
                   "minutes"},
        RefusedRow{"MinutesMissing", "/debug-logging", "application/json", R"({"enabled":true})", 422, "minutes"},
        RefusedRow{"BareNumber", "/debug-logging", "application/json", "30", 422, "DebugLoggingBody"},
        RefusedRow{"OverTheBodyLimit", "/lan-mode", "application/json", padded_lan_body(kJsonBodyLimit + 1), 413,
                   kTooLargeText}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- /debug-log -------------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, DebugLogReturnsTheLast300LinesOldestFirst) {
    // 350 lines against a 300-line window, so at least the first 50 fall out.
    for (int i = 0; i < 350; ++i) log_line("[test] window line " + std::to_string(i));

    HttpReply reply = http_request(server_.port(), "GET", "/debug-log", auth());

    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // Parsing without exceptions gives a discarded value on bad input, which fails the object
    // check below with the body shown.
    const auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed.size() == 1 && parsed.contains("lines")) << reply.body.substr(0, 200);
    const auto& lines = parsed["lines"];
    ASSERT_EQ(lines.size(), 300u);
    // Each line starts with a time stamp of the form HH:MM:SS.mmm, then "U] ".
    const std::regex prefix(R"(^\[\d\d:\d\d:\d\d\.\d\d\dU\] )");
    for (const auto& line : lines) ASSERT_TRUE(std::regex_search(line.get<std::string>(), prefix)) << line;
    // The route itself is not logged. Lines of other threads may slip in between, so the test's
    // own lines must fill the rest of the window in order, ending with the newest.
    std::vector<int> numbers;
    for (const auto& line : lines) {
        const std::string m = message_of(line.get<std::string>());
        // substr(19) skips the 19 characters of "[test] window line ".
        if (m.starts_with("[test] window line ")) numbers.push_back(std::stoi(m.substr(19)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), 349);
    for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    const std::size_t foreign = lines.size() - numbers.size();
    // Each line from another thread pushes the window's start forward by one. With two such lines
    // the first number is 52.
    EXPECT_EQ(numbers.front(), 50 + static_cast<int>(foreign));
}

// ---- /log -------------------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, BrowserLogKeepsTheTextInOneLine) {
    struct Row {
        std::string body;
        std::string entry;
    };
    // Line breaks and tabs are escaped, while leading blanks and valid UTF-8 pass through. A body
    // over 4096 bytes is cut to its first 4096, followed by a marker and the full size.
    const std::vector<Row> rows{
        {"hello", "[browser] hello"},
        {"two\nlines", "[browser] two\\nlines"},  // a line feed cannot start a line of its own
        {"cr\r\nlf", "[browser] cr\\r\\nlf"},
        {std::string(1'000'000, 'w'), "[browser] " + std::string(4096, 'w') + "\xE2\x80\xA6 (1000000 bytes)"},
        {"  blanks kept, tab escaped \t", "[browser]   blanks kept, tab escaped \\t"},
        {"caf\xC3\xA9", "[browser] caf\xC3\xA9"},
        {"", "[browser] "},
    };
    for (const auto& row : rows) {
        LogCapture capture;
        HttpReply reply = http_request(server_.port(), "POST", "/log", auth(), row.body);
        EXPECT_EQ(reply.status, 204);
        EXPECT_EQ(reply.body, "");
        // A 204 reply has no body and no content-length header.
        EXPECT_FALSE(reply.header("content-length")) << "a 204 carries no length";
        std::vector<std::string> entries;
        for (const auto& m : messages(capture)) {
            if (m.starts_with("[browser]")) entries.push_back(m);
        }
        EXPECT_EQ(entries, std::vector<std::string>{row.entry});
    }
}

TEST_F(BridgeRoutesTest, BrowserLogRefusesInvalidUtf8WithoutLogging) {
    // None of these bodies is valid UTF-8, so each is refused with 400 before anything is logged.
    for (const std::string& body : {std::string("\xff"), std::string("ok\xC3"), std::string("\xED\xA0\x80")}) {
        LogCapture capture;
        HttpReply reply = http_request(server_.port(), "POST", "/log", auth(), body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.header("content-type").value_or("").starts_with("text/plain"));
        EXPECT_EQ(count_starting(messages(capture), "[browser]"), 0u);
    }
}

// ---- /localip ---------------------------------------------------------------------------------

TEST_F(BridgeRoutesTest, LocalIpNamesTheAddressAndTheEmulatorPort) {
    HttpReply reply = http_request(server_.port(), "GET", "/localip", auth());
    const auto address = local_ipv4();
    const std::string ip = address ? address->to_string() : "127.0.0.1";
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    // The second field is a fixed port, 6010.
    EXPECT_EQ(reply.body, R"({"ip":")" + ip + R"(","lovensePort":6010})");
}

}  // namespace
}  // namespace qv
