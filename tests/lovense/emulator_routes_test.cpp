/*
 * Tests the Lovense emulator in two layers: first the pure helpers in isolation, meaning the query
 * level reader, the Function action parser, saturating rounding and the toy list, then every route
 * end to end through a real test server. Each server test starts from a reset governor, poll
 * queue, active WebSocket and pattern state. With no WebSocket registered, every level a route
 * forwards lands in the poll queue, and `drain_intensities` reads that queue back. Replies, log
 * lines and queued intensities are all checked, so a change to wording, scaling or clamping shows
 * up here.
 */
#include "lovense/emulator_routes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge/pipeline.hpp"
#include "bridge/proxy.hpp"
#include "core/governor.hpp"
#include "http/cors.hpp"
#include "http/router.hpp"
#include "lovense/active_ws.hpp"
#include "lovense/forwarding.hpp"
#include "lovense/pattern.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using http::sync_service;
// Bounds of the 64-bit range, used by the rows that check saturation and out-of-range input.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Acknowledgement body returned by the level, Function and Preset routes, compared byte for byte.
constexpr std::string_view kOk = R"({"code":200,"type":"OK"})";
// The value of "toys" is itself JSON text stored as a string, so its quotes are escaped. The whole
// list must match `dump()` exactly, key order included.
constexpr std::string_view kToyList =
    R"({"code":200,"data":{"appType":"remote","platform":"mac","toys":)"
    R"("{\"qvlnk1\":{\"battery\":100,\"id\":\"qvlnk1\",\"name\":\"max\",\"nickName\":\"Quorvalink\",\"status\":\"1\"}}"},)"
    R"("type":"OK"})";

// Builds a bare GET carrying only method and target; headers and body keep their defaults.
http::Request get(std::string target) {
    http::Request request;
    request.method = "GET";
    request.target = std::move(target);
    return request;
}


// Calls `lovense_poll` directly, not through the server. Polling empties the queue, so each call
// returns only the levels forwarded since the previous drain, oldest first, reduced to their
// intensity field.
std::vector<std::int64_t> drain_intensities() {
    http::Request request = get("/lovense-poll");
    auto body = nlohmann::json::parse(lovense_poll(request).body);
    std::vector<std::int64_t> out;
    for (const auto& command : body["commands"]) out.push_back(command["intensity"].get<std::int64_t>());
    return out;
}

// --- parsers ---

struct LevelParamRow {
    // The query includes its leading '?' or is empty; it is appended to "/Vibrate".
    const char* query;
    std::int64_t expected;
};

class ReadLevelParam : public ::testing::TestWithParam<LevelParamRow> {};

// The query is form-decoded before the number is read. "%2B5" becomes "+5" and reads as 5, while a
// literal '+' becomes a space and the value is rejected. When "v" is present its value decides
// even if "V" is valid (the "abc" row). A repeated key takes its last value. Values outside the
// int64 range give 0 rather than saturating.
TEST_P(ReadLevelParam, ReadsStrictDecimalFromFormDecodedQuery) {
    const LevelParamRow& row = GetParam();
    http::Request request = get(std::string("/Vibrate") + row.query);
    EXPECT_EQ(read_level_param(read_query_map(request)), row.expected) << row.query;
}

// Rows cover: upper- and lowercase keys, junk, decimals, exponents, hex, a leading space, a bare
// sign, leading zeros, empty and missing values, keys that only start with "v", and both edges of
// the int64 range plus one past each.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadLevelParam,
    ::testing::Values(LevelParamRow{"?v=10", 10}, LevelParamRow{"?V=8", 8}, LevelParamRow{"?v=abc&V=8", 0},
                      LevelParamRow{"?v=7.5", 0}, LevelParamRow{"", 0}, LevelParamRow{"?", 0},
                      LevelParamRow{"?v=", 0}, LevelParamRow{"?v=-", 0}, LevelParamRow{"?v=-3", -3},
                      LevelParamRow{"?v=%2B5", 5},  // "+5"
                      LevelParamRow{"?v=+5", 0},    // "+" decodes to a space
                      LevelParamRow{"?v=+-5", 0}, LevelParamRow{"?v=007", 7}, LevelParamRow{"?v=1e3", 0},
                      LevelParamRow{"?v=0x10", 0}, LevelParamRow{"?v=%201", 0}, LevelParamRow{"?v=1&v=7", 7},
                      LevelParamRow{"?x=1&&v=4", 4}, LevelParamRow{"?v", 0}, LevelParamRow{"?vv=3", 0},
                      LevelParamRow{"?v=9223372036854775807", kMax},
                      LevelParamRow{"?v=9223372036854775808", 0},
                      LevelParamRow{"?v=-9223372036854775808", kMin},
                      LevelParamRow{"?v=-9223372036854775809", 0},
                      LevelParamRow{"?v=99999999999999999999999", 0}));

// `level` is the expected result after scaling; `matched` says whether any named level was
// recognised.
struct ActionRow {
    const char* action;
    bool matched;
    std::int64_t level;
};

class ParseFunctionAction : public ::testing::TestWithParam<ActionRow> {};

// Rows show each raw level scaled by 5 with no upper clamp here (40 gives 200), and the largest
// level among the named ones taken. "Stop" gives 0 and drops the levels before it, but a level
// after it still counts. Names are case-sensitive, no space may follow the colon, and Unicode
// white space around an item is trimmed while a zero-width space is not.
TEST_P(ParseFunctionAction, TakesTheLargestNamedLevel) {
    const ActionRow& row = GetParam();
    const FunctionAction parsed = parse_function_action(row.action);
    EXPECT_EQ(parsed.matched, row.matched) << row.action;
    EXPECT_EQ(parsed.level, row.level) << row.action;
}

// Saturation at the scaling step: kMax times 5 clamps to kMax, kMin scales to a negative number
// and ends at 0, and a digit string one past kMax is not matched at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseFunctionAction,
    ::testing::Values(
        ActionRow{"Vibrate:10", true, 50}, ActionRow{"Vibrate:4,Rotate:10", true, 50},
        ActionRow{"Vibrate:10, Pump:16", true, 80}, ActionRow{"Vibrate:40", true, 200},
        ActionRow{"Stop", true, 0}, ActionRow{"Vibrate:10,Stop", true, 0}, ActionRow{"Stop,Vibrate:10", true, 50},
        ActionRow{"Vibrate:-4", true, 0}, ActionRow{"Pump:1", true, 5}, ActionRow{" Stop\t", true, 0},
        ActionRow{"\xE3\x80\x80Vibrate:2\xC2\xA0", true, 10},  // ideographic and no-break spaces
        ActionRow{"\xE2\x80\xA8Rotate:3\xE2\x80\x89,\nPump:1\r", true, 15},
        ActionRow{"\xE2\x80\x8BVibrate:2", false, 0},  // zero-width space is not white space
        ActionRow{"vibrate:10", false, 0}, ActionRow{"Vibrate: 10", false, 0},
        ActionRow{"Vibrate:10.5", false, 0}, ActionRow{"Vibrate:1:2", false, 0}, ActionRow{"Preset:3", false, 0},
        ActionRow{"", false, 0}, ActionRow{",,", false, 0}, ActionRow{"Stopp", false, 0},
        ActionRow{"Vibrate:", false, 0}, ActionRow{"Vibrate:+3", true, 15},
        ActionRow{"Vibrate:9223372036854775807", true, kMax},  // scaled past the range: saturates
        ActionRow{"Vibrate:-9223372036854775808", true, 0},
        ActionRow{"Vibrate:9223372036854775808", false, 0}));

// Halves round away from zero. 2^63 as a double is exactly one past kMax, so it must clamp instead
// of converting, and ±1e300 saturates the same way.
TEST(RoundSaturating, RoundsHalvesAwayFromZeroAndSaturates) {
    EXPECT_EQ(round_saturating(0.5), 1);
    EXPECT_EQ(round_saturating(-0.5), -1);
    EXPECT_EQ(round_saturating(2.4999), 2);
    EXPECT_EQ(round_saturating(1e300), kMax);
    EXPECT_EQ(round_saturating(-1e300), kMin);
    EXPECT_EQ(round_saturating(9223372036854775808.0), kMax);
    EXPECT_EQ(round_saturating(-9223372036854775808.0), kMin);
}

// A client has to parse twice: once for the reply, once for the string held in "toys".
TEST(LovenseToyList, ToysIsJsonText) {
    const nlohmann::ordered_json list = lovense_toy_list();
    EXPECT_EQ(list.dump(), kToyList);
    ASSERT_TRUE(list["data"]["toys"].is_string());
    auto toys = nlohmann::json::parse(list["data"]["toys"].get<std::string>());
    EXPECT_EQ(toys["qvlnk1"]["id"], "qvlnk1");
}

// --- the routes, through a real server ---

class EmulatorRoutesTest : public ::testing::Test {
protected:
    // All four shared states are reset, because the server, the poll queue and the pattern player
    // share them across tests. TearDown empties only the queue.
    void SetUp() override {
        reset_governor_for_tests();
        reset_lovense_queue_for_tests();
        reset_active_ws_for_tests();
        reset_pattern_state_for_tests();
    }
    void TearDown() override { reset_lovense_queue_for_tests(); }

    // Built when the fixture is constructed, before SetUp runs, and serves
    // `build_emulator_service` on its own port.
    test::TestServer server_{build_emulator_service()};
};

// Follows one GET through the whole path: a 200 JSON reply with a wildcard CORS header, a log of
// the raw value on the 0 to 20 scale, and a queued level of 10 × 5 = 50. The queue depth is 1
// because SetUp emptied the queue.
TEST_F(EmulatorRoutesTest, RoadOfOneRequest) {
    LogCapture capture;
    test::HttpReply reply = test::http_request(server_.port(), "GET", "/Vibrate?v=10");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kOk);
    EXPECT_EQ(reply.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(reply.header("access-control-allow-origin").value_or(""), "*");
    EXPECT_TRUE(capture.contains("[lovense] GET /Vibrate v=10 (raw=0-20)"));
    EXPECT_TRUE(capture.contains("[lovense] no WS, queued for /lovense-poll, intensity=50, queue depth=1"));

    http::Request poll = get("/lovense-poll");
    EXPECT_EQ(lovense_poll(poll).body, R"({"commands":[{"action":"vibrate","intensity":50,"lovense":true}]})");
}

struct LevelRouteRow {
    const char* target;
    std::int64_t forwarded;
    const char* line;
};

// Raw levels are multiplied by 5, then clamped to 0 to 100 when forwarded: 25 gives 125 and then
// 100, -3 gives -15 and then 0, and kMax saturates to 100. A missing "v" is logged as 0. The
// "(raw=0-20)" note appears only on Vibrate lines.
TEST_F(EmulatorRoutesTest, LevelRoutesScaleRawLevels) {
    const LevelRouteRow rows[] = {
        {"/Vibrate?v=20", 100, "[lovense] GET /Vibrate v=20 (raw=0-20)"},
        {"/Vibrate?v=1", 5, "[lovense] GET /Vibrate v=1 (raw=0-20)"},
        {"/Vibrate?v=25", 100, "[lovense] GET /Vibrate v=25 (raw=0-20)"},
        {"/Vibrate?v=-3", 0, "[lovense] GET /Vibrate v=-3 (raw=0-20)"},
        {"/Vibrate?V=8", 40, "[lovense] GET /Vibrate v=8 (raw=0-20)"},
        {"/Vibrate", 0, "[lovense] GET /Vibrate v=0 (raw=0-20)"},
        {"/Vibrate?v=-9223372036854775808", 0, "[lovense] GET /Vibrate v=-9223372036854775808 (raw=0-20)"},
        {"/Vibrate?v=9223372036854775807", 100, "[lovense] GET /Vibrate v=9223372036854775807 (raw=0-20)"},
        {"/Rotate?v=10", 50, "[lovense] GET /Rotate v=10"},
        {"/Pump?v=10", 50, "[lovense] GET /Pump v=10"},
        {"/Stop", 0, "[lovense] GET /Stop"},
    };
    // Each row drains the queue, so each row expects exactly the one level its own request
    // forwarded.
    for (const LevelRouteRow& row : rows) {
        LogCapture capture;
        test::HttpReply reply = test::http_request(server_.port(), "GET", row.target);
        EXPECT_EQ(reply.status, 200) << row.target;
        EXPECT_EQ(reply.body, kOk) << row.target;
        EXPECT_TRUE(capture.contains(row.line)) << row.target;
        EXPECT_EQ(drain_intensities(), std::vector<std::int64_t>{row.forwarded}) << row.target;
    }
}

// The decoded action is logged inside quotes without escaping (the `"x` row). Unmatched actions
// forward nothing, and Vibrate:40 parses to 200 but is clamped to 100 when forwarded.
TEST_F(EmulatorRoutesTest, FunctionRouteForwardsOnlyMatchedActions) {
    struct Row {
        const char* target;
        const char* line;
        std::vector<std::int64_t> forwarded;
    };
    const Row rows[] = {
        {"/Function?action=Vibrate:10", R"([lovense] GET /Function action="Vibrate:10")", {50}},
        {"/Function?action=Vibrate%3A10%2C+Pump%3A16", R"([lovense] GET /Function action="Vibrate:10, Pump:16")", {80}},
        {"/Function?action=Vibrate:40", R"([lovense] GET /Function action="Vibrate:40")", {100}},
        {"/Function?action=Vibrate%3A%22x", R"([lovense] GET /Function action="Vibrate:"x")", {}},
        {"/Function?action=Preset:3", R"([lovense] GET /Function action="Preset:3")", {}},
        {"/Function", R"([lovense] GET /Function action="")", {}},
    };
    for (const Row& row : rows) {
        LogCapture capture;
        test::HttpReply reply = test::http_request(server_.port(), "GET", row.target);
        EXPECT_EQ(reply.body, kOk) << row.target;
        EXPECT_TRUE(capture.contains(row.line)) << row.target;
        EXPECT_EQ(drain_intensities(), row.forwarded) << row.target;
    }
}

// Both "/GetToys" and "/GetToysName" log the same "/GetToys" line; "/" logs a separate line and
// returns the same list.
TEST_F(EmulatorRoutesTest, ToyListRoutes) {
    const std::pair<const char*, const char*> rows[] = {
        {"/", "[lovense] GET /, returning toy list (server identity)"},
        {"/GetToys", "[lovense] GET /GetToys, returning toy list"},
        {"/GetToysName", "[lovense] GET /GetToys, returning toy list"},
    };
    for (const auto& [target, line] : rows) {
        LogCapture capture;
        test::HttpReply reply = test::http_request(server_.port(), "GET", target);
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, kToyList) << target;
        EXPECT_TRUE(capture.contains(line)) << target;
    }
    EXPECT_TRUE(drain_intensities().empty());
}

// The decoded query is logged as a JSON object with keys in sorted order, and a repeated key keeps
// its last value. Quotes, backslashes and control characters are escaped, with NUL shown as "\0".
// Preset never forwards a level.
TEST_F(EmulatorRoutesTest, PresetLogsTheWholeQueryAndForwardsNothing) {
    const std::pair<const char*, const char*> rows[] = {
        {"/Preset?name=wave", R"([lovense] GET /Preset {"name": "wave"})"},
        {"/Preset?time=0&name=pulse+x", R"([lovense] GET /Preset {"name": "pulse x", "time": "0"})"},
        {"/Preset?a=%22q%5C%0A&a=%09t", R"([lovense] GET /Preset {"a": "\tt"})"},
        {"/Preset?k%22=%5C", R"([lovense] GET /Preset {"k\"": "\\"})"},
        {"/Preset?n=%0D%0A%00", R"([lovense] GET /Preset {"n": "\r\n\0"})"},
        {"/Preset", "[lovense] GET /Preset {}"},
    };
    for (const auto& [target, line] : rows) {
        LogCapture capture;
        test::HttpReply reply = test::http_request(server_.port(), "GET", target);
        EXPECT_EQ(reply.body, kOk) << target;
        EXPECT_TRUE(capture.contains(line)) << target;
    }
    EXPECT_TRUE(drain_intensities().empty());
}

// An unknown path gets a 404 with a fixed body, and the log carries the method, the full target
// and the request body.
TEST_F(EmulatorRoutesTest, UnknownPathsReachTheFallback) {
    LogCapture capture;
    test::HttpReply reply = test::http_request(server_.port(), "PUT", "/nope?x=1", {}, "ab");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "not handled by Quorvalink Helper Lovense emulator");
    EXPECT_TRUE(capture.contains(R"([lovense] UNMATCHED PUT /nope?x=1 body="ab")"));

    reply = test::http_request(server_.port(), "GET", "/vibrate?v=10");  // paths are case-sensitive
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(capture.wait_for("[lovense] UNMATCHED GET /vibrate?v=10 body="));
    EXPECT_TRUE(drain_intensities().empty());

    // "/Vibrate" exists but answers only some methods, so DELETE gets 405 instead of reaching the
    // fallback.
    EXPECT_EQ(test::http_request(server_.port(), "DELETE", "/Vibrate").status, 405);
}

// POST "/command" reads its body as JSON even when the content type is text/plain, and Function
// forwards exactly as the GET route does.
TEST_F(EmulatorRoutesTest, PostCommandsGoThroughTheSameRoad) {
    test::HttpReply reply = test::http_request(server_.port(), "POST", "/command",
                                               {{"content-type", "text/plain"}},
                                               R"({"command":"Function","action":"Vibrate:10"})");
    EXPECT_EQ(reply.body, kOk);
    EXPECT_EQ(drain_intensities(), std::vector<std::int64_t>{50});

    // The body's command decides the answer, not the path: POST /GetToys with no body is only
    // acknowledged.
    reply = test::http_request(server_.port(), "POST", "/GetToys");
    EXPECT_EQ(reply.body, kOk);  // an empty body has no command
    reply = test::http_request(server_.port(), "POST", "/GetToys", {}, R"({"command":"GetToys"})");
    EXPECT_EQ(reply.body, kToyList);
}

}  // namespace
}  // namespace qv
