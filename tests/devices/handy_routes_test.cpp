/*
 * Drives the emulator's HTTP routes, built with build_handy_service on a test server, and the
 * number helpers they rely on. Table-driven suites send request rows and compare status, body and
 * headers. Other tests trace each kind of request: a velocity through the governor into HandyState
 * and onto the web app's queue, slide bounds, mode text, HAMP start and stop, and the HSTP sync
 * time. They also cover bodies the framework rejects before any handler runs, and the saturating
 * conversions. SetUp installs ManualClock as the governor's clock, so command stamps are exact
 * values a test can compare.
 */
#include "devices/handy_routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/governor.hpp"
#include "devices/handy_state.hpp"
#include "link/game_link_state.hpp"
#include "support/browser_stand_in.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_server.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::http_request;
using test::HttpReply;

// The body every accepted PUT returns, except sync.
constexpr const char* kOk = R"({"result":0})";
// Returned with status 404 for any path outside the route table, whatever the method. A listed
// path with the wrong method gets a bare 405 instead.
constexpr const char* kFallback =
    R"({"info":{"code":404,"message":"endpoint not implemented in Quorvalink emulator"},"result":1})";
// The fixed reply of the info endpoint, query string or not.
constexpr const char* kInfo =
    R"({"ble":false,"branch":"Quorvalink","fwFeatures":["HAMP","HSTP","SLIDE_MIN_MAX"],"fwStatus":0,)"
    R"("fwVersion":"4.0.0","hwVersion":3,"model":"Handy"})";
constexpr const char* kStopMessage = R"({"kind":"stop","type":"handy-cmd","value":0})";

// Builds the expected message with keys in alphabetical order. For example, (50, 80, 20) gives
// {"kind":"velocity","slide_max":20,"slide_min":80,"type":"handy-cmd","value":50}.
std::string velocity_message(int value, int slide_min, int slide_max) {
    return R"({"kind":"velocity","slide_max":)" + std::to_string(slide_max) + R"(,"slide_min":)" +
           std::to_string(slide_min) + R"(,"type":"handy-cmd","value":)" + std::to_string(value) + "}";
}

using test::BrowserStandIn;

// A governor clock that only moves when a test moves it.
struct ManualClock {
    // A function-local static, so now() and the tests share one counter. It is atomic so reads
    // through now() and writes from a test don't race.
    static std::atomic<std::int64_t>& ticks() {
        static std::atomic<std::int64_t> t{0};
        return t;
    }
    static std::chrono::steady_clock::time_point now() {
        // One tick is one second after steady_clock's epoch; for example, ticks 2000 gives a
        // time_point of 2000 s.
        return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks().load()));
    }
};

// Copies the governor state while holding its mutex, so level and last_command are read together.
GovernorState governor_snapshot() {
    std::lock_guard lock(GOVERNOR().mutex);
    return GOVERNOR().state;
}

// Copies only the plain fields; serve_task and any other member stay at the defaults of a new
// HandyState.
HandyState handy_snapshot() {
    return with_handy_state([](HandyState& state) {
        HandyState copy;
        copy.mode = state.mode;
        copy.port = state.port;
        copy.listening = state.listening;
        copy.running = state.running;
        copy.velocity = state.velocity;
        copy.slide_min = state.slide_min;
        copy.slide_max = state.slide_max;
        return copy;
    });
}

class HandyRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_handy_state_for_tests();
        // The clock is set before the reset so the governor starts from a known time of 1000 s.
        // Later tests move it to show whether a new stamp was written.
        ManualClock::ticks() = 1000;
        reset_governor_for_tests(&ManualClock::now);
        // The server is built after the state resets, so every route starts from fresh handy and
        // governor state.
        server_.emplace(build_handy_service());
        browser_.emplace();
    }
    void TearDown() override {
        // Torn down in reverse order of SetUp: the web-app link and server go before the state
        // they use is reset.
        browser_.reset();
        server_.reset();
        reset_game_link_for_tests();
        reset_governor_for_tests();
        reset_handy_state_for_tests();
    }

    // Sends no extra headers; the body is empty unless given.
    HttpReply send(const std::string& method, const std::string& target, const std::string& body = {}) {
        return http_request(server_->port(), method, target, {}, body);
    }

    // A 200 reply of the emulator: JSON, not to be cached.
    static void expect_handy_reply(const HttpReply& reply, const std::string& body) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, body);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        EXPECT_EQ(reply.header("cache-control"), "no-store");
    }

    std::optional<test::TestServer> server_;
    std::optional<BrowserStandIn> browser_;
};

// --- the route table, fresh state ---

struct RouteRow {
    // Becomes the test name suffix through the instantiation's name function, so it must be a
    // valid gtest name and unique.
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: empty body
};

class HandyRouteTable : public HandyRoutesTest, public ::testing::WithParamInterface<RouteRow> {};

TEST_P(HandyRouteTable, AnswersAsTheApiDoes) {
    const RouteRow& row = GetParam();
    LogCapture capture;
    HttpReply reply = send(row.method, row.target);
    EXPECT_EQ(reply.status, row.status);
    // A null body in the row stands for an empty reply body.
    EXPECT_EQ(reply.body, row.body ? row.body : "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");  // the CORS layer covers all
    // Only answers produced by a handler carry no-store; the 404 fallback and the 405 must not.
    if (row.status == 200) {
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        EXPECT_EQ(reply.header("content-type"), "application/json");
    } else {
        EXPECT_FALSE(reply.header("cache-control").has_value());
    }
    // The fallback 404 is JSON too, even without the cache header.
    if (row.status == 404) {
        EXPECT_EQ(reply.header("content-type"), "application/json");
    }
    if (row.status == 405) {
        // No handler ran: nothing logged, nothing set running.
        EXPECT_FALSE(capture.contains("[handy-emu]"));
        EXPECT_FALSE(handy_snapshot().running);
    }
    // No read-only request or rejected route queues anything for the web app.
    EXPECT_TRUE(browser_->take().empty());
}

// Paths match exactly: a query string is ignored, while a trailing slash or different letter case
// misses and falls back. A listed path with another method gets 405 with an empty body.
INSTANTIATE_TEST_SUITE_P(
    Routes, HandyRouteTable,
    ::testing::Values(
        RouteRow{"connected", "GET", "/api/v2/connected", 200, R"({"connected":true})"},
        RouteRow{"connected_query", "GET", "/api/v2/connected?x=1", 200, R"({"connected":true})"},
        RouteRow{"info", "GET", "/api/v2/info", 200, kInfo},
        RouteRow{"info_query", "GET", "/api/v2/info?timeout=5000", 200, kInfo},
        RouteRow{"mode_fresh", "GET", "/api/v2/mode", 200, R"({"mode":"","result":0})"},
        RouteRow{"velocity_fresh", "GET", "/api/v2/hamp/velocity", 200, R"({"result":0,"velocity":0})"},
        RouteRow{"slide_min_fresh", "GET", "/api/v2/slide/min", 200, R"({"min":0,"result":0})"},
        RouteRow{"slide_max_fresh", "GET", "/api/v2/slide/max", 200, R"({"max":100,"result":0})"},
        RouteRow{"status_unlisted", "GET", "/api/v2/status", 404, kFallback},
        RouteRow{"root", "GET", "/", 404, kFallback},
        RouteRow{"trailing_slash", "GET", "/api/v2/info/", 404, kFallback},
        RouteRow{"upper_case", "GET", "/API/V2/INFO", 404, kFallback},
        RouteRow{"unlisted_put", "PUT", "/api/v3/hamp/start", 404, kFallback},
        RouteRow{"unlisted_delete", "DELETE", "/nowhere", 404, kFallback},
        RouteRow{"post_hamp_start", "POST", "/api/v2/hamp/start", 405, nullptr},
        RouteRow{"get_hstp_sync", "GET", "/api/v2/hstp/sync", 405, nullptr},
        RouteRow{"delete_mode", "DELETE", "/api/v2/mode", 405, nullptr},
        RouteRow{"get_hamp_stop", "GET", "/api/v2/hamp/stop", 405, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandyRoutesTest, EveryOptionsRequestIsAPreflightThatReachesNoHandler) {
    LogCapture capture;
    for (const char* target : {"/api/v2/hamp/start", "/api/v2/hamp/velocity", "/not/a/route"}) {
        // A preflight shaped as a browser would send it, with an origin and the method it wants to
        // use.
        HttpReply reply = http_request(server_->port(), "OPTIONS", target,
                                       {{"Origin", "http://game.example"}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.body, "") << target;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << target;
        // The same answer for every target, whether or not it is a route, because no handler sees
        // OPTIONS.
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET,PUT,POST,OPTIONS") << target;
        EXPECT_EQ(reply.header("access-control-allow-headers"), "*") << target;
        // No max-age and no credentials header is sent.
        EXPECT_FALSE(reply.header("access-control-max-age").has_value()) << target;
        EXPECT_FALSE(reply.header("access-control-allow-credentials").has_value()) << target;
    }
    EXPECT_FALSE(capture.contains("[handy-emu]"));
    // No handler ran, so nothing was logged and nothing was set running.
    EXPECT_FALSE(handy_snapshot().running);
}

// --- velocity through the governor to the web app ---

struct VelocityRow {
    const char* name;
    std::string body;
    int expected;
};

class HandyVelocity : public HandyRoutesTest, public ::testing::WithParamInterface<VelocityRow> {};

TEST_P(HandyVelocity, GovernedStoredAndSentAsAVelocityMessage) {
    const VelocityRow& row = GetParam();
    // Moving the clock away from SetUp's 1000 s proves that the stamp checked below was written by
    // this request.
    ManualClock::ticks() = 2000;
    expect_handy_reply(send("PUT", "/api/v2/hamp/velocity", row.body), kOk);

    const GovernorState governor = governor_snapshot();
    // The governor level is the clamped, truncated value, e.g. 55.9 gives 55.
    EXPECT_EQ(governor.level, row.expected);
    EXPECT_EQ(governor.last_command, ManualClock::now());  // every velocity request is a command
    const HandyState state = handy_snapshot();
    EXPECT_EQ(state.velocity, row.expected);
    EXPECT_TRUE(state.running);
    // A velocity of 0 is a velocity message too, never a stop.
    EXPECT_EQ(browser_->take(), std::vector<std::string>{velocity_message(row.expected, 0, 100)});
    expect_handy_reply(send("GET", "/api/v2/hamp/velocity"),
                       R"({"result":0,"velocity":)" + std::to_string(row.expected) + "}");
}

// A number is truncated toward zero and then held to 0..100, e.g. 250 gives 100 and -0.5 gives 0.
// Any body that is not a JSON object with a numeric velocity counts as 0, including 1e400 (which
// does not parse), text after the JSON, and strings. Whitespace around the object is accepted, and
// a later duplicate key wins.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HandyVelocity,
    ::testing::Values(VelocityRow{"fraction_truncated", R"({"velocity":55.9})", 55},
                      VelocityRow{"whole", R"({"velocity":64})", 64},
                      VelocityRow{"above_range", R"({"velocity":250})", 100},
                      VelocityRow{"negative", R"({"velocity":-20})", 0},
                      VelocityRow{"negative_fraction", R"({"velocity":-0.5})", 0},
                      VelocityRow{"huge_float", R"({"velocity":1e30})", 100},
                      VelocityRow{"huge_negative_float", R"({"velocity":-1e30})", 0},
                      VelocityRow{"largest_unsigned", R"({"velocity":18446744073709551615})", 100},
                      VelocityRow{"beyond_unsigned", R"({"velocity":123456789012345678901234567890})", 100},
                      VelocityRow{"smallest_signed", R"({"velocity":-9223372036854775808})", 0},
                      VelocityRow{"overflowing_exponent_is_not_json", R"({"velocity":1e400})", 0},
                      VelocityRow{"digits_in_a_string", R"({"velocity":"80"})", 0},
                      VelocityRow{"boolean", R"({"velocity":true})", 0},
                      VelocityRow{"null", R"({"velocity":null})", 0},
                      VelocityRow{"empty_body", "", 0},
                      VelocityRow{"not_json", "velocity=80", 0},
                      VelocityRow{"json_then_text", R"({"velocity":80} trailing)", 0},
                      VelocityRow{"surrounding_whitespace", " \n{\"velocity\":80}\t ", 80},
                      VelocityRow{"array_body", R"([{"velocity":80}])", 0},
                      VelocityRow{"number_body", "80", 0},
                      VelocityRow{"capital_key", R"({"Velocity":80})", 0},
                      VelocityRow{"later_duplicate_wins", R"({"velocity":10,"velocity":70})", 70},
                      VelocityRow{"other_keys_ignored", R"({"mode":"x","velocity":33,"min":5})", 33}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandyRoutesTest, VelocityWithNoWebAppLinkedStillCounts) {
    // With no web app linked, the governor and HandyState still take the velocity, and nothing is
    // queued.
    browser_->unlink();
    expect_handy_reply(send("PUT", "/api/v2/hamp/velocity", R"({"velocity":42})"), kOk);
    EXPECT_EQ(governor_snapshot().level, 42);
    EXPECT_EQ(handy_snapshot().velocity, 42);
    EXPECT_TRUE(handy_snapshot().running);
    EXPECT_TRUE(browser_->take().empty());
}

// --- slide bounds ---

struct SlideRow {
    const char* name;
    const char* target;
    const char* body;
    int expected;
};

class HandySlide : public HandyRoutesTest, public ::testing::WithParamInterface<SlideRow> {};

TEST_P(HandySlide, StoresTheClampedBoundAndNothingElse) {
    const SlideRow& row = GetParam();
    // Prefilled values show that a bound PUT changes only its own bound and leaves the motion
    // untouched.
    with_handy_state([](HandyState& state) {
        state.running = true;
        state.velocity = 40;
        state.slide_min = 7;
        state.slide_max = 77;
    });
    expect_handy_reply(send("PUT", row.target, row.body), kOk);

    const HandyState state = handy_snapshot();
    const bool is_min = std::string(row.target) == "/api/v2/slide/min";
    EXPECT_EQ(is_min ? state.slide_min : state.slide_max, row.expected);
    EXPECT_EQ(is_min ? state.slide_max : state.slide_min, is_min ? 77 : 7);  // the other bound stays
    EXPECT_TRUE(state.running);
    EXPECT_EQ(state.velocity, 40);
    // Slide PUTs are not governor commands, so the level stays at its reset value of 0.
    EXPECT_EQ(governor_snapshot().level, 0);
    EXPECT_TRUE(browser_->take().empty());
    const std::string expected_get = is_min ? R"({"min":)" + std::to_string(row.expected) + R"(,"result":0})"
                                            : R"({"max":)" + std::to_string(row.expected) + R"(,"result":0})";
    expect_handy_reply(send("GET", row.target), expected_get);
}

// Values are held to 0..100 and truncated, e.g. 33.7 gives 33 and 100.9 gives 100. A missing,
// null, string or non-object value gives 0 for min and 100 for max.
INSTANTIATE_TEST_SUITE_P(
    Bounds, HandySlide,
    ::testing::Values(SlideRow{"min_fraction", "/api/v2/slide/min", R"({"min":33.7})", 33},
                      SlideRow{"min_missing", "/api/v2/slide/min", "{}", 0},
                      SlideRow{"min_empty_body", "/api/v2/slide/min", "", 0},
                      SlideRow{"min_negative", "/api/v2/slide/min", R"({"min":-5})", 0},
                      SlideRow{"min_huge", "/api/v2/slide/min", R"({"min":1e30})", 100},
                      SlideRow{"min_huge_negative", "/api/v2/slide/min", R"({"min":-1e30})", 0},
                      SlideRow{"min_largest_unsigned", "/api/v2/slide/min", R"({"min":18446744073709551615})", 100},
                      SlideRow{"max_fraction_over", "/api/v2/slide/max", R"({"max":100.9})", 100},
                      SlideRow{"max_negative", "/api/v2/slide/max", R"({"max":-1})", 0},
                      SlideRow{"max_missing", "/api/v2/slide/max", "{}", 100},
                      SlideRow{"max_null", "/api/v2/slide/max", R"({"max":null})", 100},
                      SlideRow{"max_digits_in_string", "/api/v2/slide/max", R"({"max":"50"})", 100},
                      SlideRow{"max_array_body", "/api/v2/slide/max", R"([20])", 100},
                      SlideRow{"max_plain", "/api/v2/slide/max", R"({"max":20})", 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandyRoutesTest, BoundsAreIndependentAndTravelWithTheNextVelocity) {
    // min 80 above max 20 is accepted: the bounds are not checked against each other.
    expect_handy_reply(send("PUT", "/api/v2/slide/min", R"({"min":80})"), kOk);
    expect_handy_reply(send("PUT", "/api/v2/slide/max", R"({"max":20})"), kOk);
    EXPECT_TRUE(browser_->take().empty());
    expect_handy_reply(send("PUT", "/api/v2/hamp/velocity", R"({"velocity":50})"), kOk);
    // Slide PUTs queue nothing; the stored bounds travel unchanged with the next velocity message.
    EXPECT_EQ(browser_->take(), std::vector<std::string>{velocity_message(50, 80, 20)});
}

// --- mode ---

struct ModeRow {
    const char* name;
    const char* body;
    const char* stored;
};

class HandyMode : public HandyRoutesTest, public ::testing::WithParamInterface<ModeRow> {};

TEST_P(HandyMode, StoresAndLogsTheModeText) {
    const ModeRow& row = GetParam();
    LogCapture capture;
    expect_handy_reply(send("PUT", "/api/v2/mode", row.body), kOk);
    const std::vector<std::string> lines = capture.lines();
    // Exactly one log line per mode PUT.
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected_line = std::string("[handy-emu] mode -> ") + row.stored;
    // Compares only the end of the line, so any prefix the logger adds before the message is
    // allowed.
    EXPECT_EQ(lines[0].substr(lines[0].size() - expected_line.size()), expected_line);
    // The expected body is built with nlohmann so its escaping matches the reply for any stored
    // text.
    expect_handy_reply(send("GET", "/api/v2/mode"), nlohmann::json{{"mode", row.stored}, {"result", 0}}.dump());
    const HandyState state = handy_snapshot();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.velocity, 0);
    EXPECT_TRUE(browser_->take().empty());
}

// A JSON string is stored verbatim, even when empty. A non-string value, an empty body or a
// non-object body stores HAMP.
INSTANTIATE_TEST_SUITE_P(Bodies, HandyMode,
                         ::testing::Values(ModeRow{"hstp", R"({"mode":"HSTP"})", "HSTP"},
                                           ModeRow{"any_text", R"({"mode":"whatever mode"})", "whatever mode"},
                                           ModeRow{"empty_text", R"({"mode":""})", ""},
                                           ModeRow{"number", R"({"mode":1})", "HAMP"},
                                           ModeRow{"empty_body", "", "HAMP"},
                                           ModeRow{"not_an_object", R"(["HSTP"])", "HAMP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- HAMP start and stop ---

TEST_F(HandyRoutesTest, StopTellsTheWebAppOnlyWhenSomethingMoved) {
    LogCapture idle;
    // A stop while idle is logged and answered, but sends nothing.
    expect_handy_reply(send("PUT", "/api/v2/hamp/stop"), kOk);
    EXPECT_TRUE(browser_->take().empty());
    EXPECT_EQ(idle.count("[handy-emu] HAMP stop"), 1u);

    expect_handy_reply(send("PUT", "/api/v2/hamp/velocity", R"({"velocity":40})"), kOk);
    browser_->take();
    LogCapture moving;
    // The body of a stop request is not read.
    expect_handy_reply(send("PUT", "/api/v2/hamp/stop", "ignored body"), kOk);
    // Queued by the time the game has its reply.
    EXPECT_EQ(browser_->take(), std::vector<std::string>{kStopMessage});
    EXPECT_EQ(moving.count("[handy-emu] HAMP stop"), 1u);
    const HandyState state = handy_snapshot();
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.velocity, 0);
    // The governor keeps the last level: its own dead-man stop still applies.
    EXPECT_EQ(governor_snapshot().level, 40);
}

// The earlier velocity and stop leave running false with velocity 0, so the start's effect is
// isolated.
TEST_F(HandyRoutesTest, StartSetsRunningOnlyAndSendsNothing) {
    expect_handy_reply(send("PUT", "/api/v2/hamp/velocity", R"({"velocity":30})"), kOk);
    expect_handy_reply(send("PUT", "/api/v2/hamp/stop"), kOk);
    browser_->take();
    LogCapture capture;
    // The velocity in the start body is ignored: start only sets running.
    expect_handy_reply(send("PUT", "/api/v2/hamp/start", R"({"velocity":90})"), kOk);
    EXPECT_EQ(capture.count("[handy-emu] HAMP start"), 1u);
    EXPECT_TRUE(handy_snapshot().running);
    EXPECT_TRUE(browser_->take().empty());
    expect_handy_reply(send("GET", "/api/v2/hamp/velocity"), R"({"result":0,"velocity":0})");
    // Running with velocity 0 still counts as moving for the next stop.
    expect_handy_reply(send("PUT", "/api/v2/hamp/stop"), kOk);
    EXPECT_EQ(browser_->take(), std::vector<std::string>{kStopMessage});
}

// --- HSTP sync ---

TEST_F(HandyRoutesTest, SyncAnswersTheTimeWhateverTheBody) {
    for (const char* body : {"", "not json", R"({"mode":"HSTP","velocity":90})"}) {
        LogCapture capture;
        // before and after bracket the request, so the reported time must fall between them.
        const auto before = unix_millis(std::chrono::system_clock::now());
        HttpReply reply = send("PUT", "/api/v2/hstp/sync", body);
        const auto after = unix_millis(std::chrono::system_clock::now());
        EXPECT_EQ(reply.status, 200) << body;
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        auto parsed = nlohmann::json::parse(reply.body);
        ASSERT_TRUE(parsed.is_object()) << reply.body;
        // Exactly three keys: offset, result and time.
        EXPECT_EQ(parsed.size(), 3u);
        EXPECT_EQ(parsed["offset"], 0);
        EXPECT_EQ(parsed["result"], 0);
        ASSERT_TRUE(parsed["time"].is_number_unsigned());
        EXPECT_GE(parsed["time"].get<std::uint64_t>(), before);
        EXPECT_LE(parsed["time"].get<std::uint64_t>(), after);
        // The keys must appear in the order offset, result, time, with time last.
        EXPECT_EQ(reply.body.rfind(R"({"offset":0,"result":0,"time":)", 0), 0u) << reply.body;
        EXPECT_FALSE(capture.contains("[handy-emu]"));
    }
    const HandyState state = handy_snapshot();
    // Sync changes neither the mode nor the motion, even with a body that names a mode and
    // velocity.
    EXPECT_EQ(state.mode, "");
    EXPECT_FALSE(state.running);
    EXPECT_EQ(governor_snapshot().level, 0);
    EXPECT_TRUE(browser_->take().empty());
}

// --- bodies the framework refuses ---

TEST_F(HandyRoutesTest, RefusedBodiesChangeNothing) {
    // Records a command at level 7, stamped at SetUp's 1000 s.
    governor_note_command(7);
    const GovernorState governor_before = governor_snapshot();
    ManualClock::ticks() = 5000;  // a command recorded now would show a new stamp
    // The two escaped bytes make the mode text invalid UTF-8, while every field would otherwise be
    // acceptable to its route.
    const std::string invalid_utf8 = std::string(R"({"velocity":90,"mode":"H)") + "\xC3\x28" + R"(","min":50,"max":5})";
    // 2 MiB of padding exceeds the framework's body length limit, so the request gets 413 before
    // parsing.
    const std::string oversized = R"({"velocity":90,"pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
    for (const char* target : {"/api/v2/mode", "/api/v2/hamp/velocity", "/api/v2/slide/min", "/api/v2/slide/max",
                               "/api/v2/hstp/sync"}) {
        LogCapture capture;
        HttpReply bad = send("PUT", target, invalid_utf8);
        EXPECT_EQ(bad.status, 400) << target;
        // Only the start of the message is fixed; the framework appends the decoding detail.
        EXPECT_EQ(bad.body.rfind("Request body didn't contain valid UTF-8: ", 0), 0u) << target << ": " << bad.body;
        EXPECT_FALSE(bad.header("cache-control").has_value()) << target;

        HttpReply big = send("PUT", target, oversized);
        EXPECT_EQ(big.status, 413) << target;
        EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded") << target;
        // Neither rejected body reached a handler on any route.
        EXPECT_FALSE(capture.contains("[handy-emu]")) << target;
    }
    const GovernorState governor_after = governor_snapshot();
    // An unchanged level and stamp show that no governor command was recorded after the clock
    // moved.
    EXPECT_EQ(governor_after.level, governor_before.level);
    EXPECT_EQ(governor_after.last_command, governor_before.last_command);
    const HandyState state = handy_snapshot();
    EXPECT_EQ(state.mode, "");
    EXPECT_EQ(state.velocity, 0);
    EXPECT_FALSE(state.running);
    EXPECT_EQ(state.slide_min, 0);
    EXPECT_EQ(state.slide_max, 100);
    EXPECT_TRUE(browser_->take().empty());
}

// --- conversions of request numbers ---

TEST(HandyNumbers, TruncationSaturatesInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        double given;
        std::int64_t expected;
    } rows[] = {{55.9, 55},
                {-3.7, -3},
                {0.0, 0},
                {1e30, kMax},
                {-1e30, kMin},
                {9223372036854775808.0, kMax},  // 2^63, one past the largest
                {-9223372036854775808.0, kMin},  // exactly the smallest
                {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
                {std::numeric_limits<double>::infinity(), kMax},
                {-std::numeric_limits<double>::infinity(), kMin},
                {std::nan(""), 0}};
    // Truncates toward zero (-3.7 gives -3), saturates at the int64 limits for values beyond them
    // and for infinities, and gives 0 for NaN.
    for (const auto& row : rows) EXPECT_EQ(truncate_saturating(row.given), row.expected) << row.given;
}

TEST(HandyNumbers, SlideBoundClampsThenTruncates) {
    const struct {
        double given;
        int expected;
    } rows[] = {{33.7, 33}, {100.9, 100}, {-1, 0}, {99.999, 99}, {1e300, 100}, {-1e300, 0}, {std::nan(""), 0}};
    // Clamps to 0..100 before truncating, so 100.9 gives 100 and 99.999 gives 99; NaN gives 0.
    for (const auto& row : rows) EXPECT_EQ(slide_bound(row.given), row.expected) << row.given;
}

TEST(HandyNumbers, UnixMillisCutsSubMillisecondsAndFloorsAtTheEpoch) {
    using std::chrono::system_clock;
    // 5 s plus 999999 µs is 5999 ms: the sub-millisecond part is dropped, not rounded.
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::seconds(5) + std::chrono::microseconds(999999))), 5999u);
    EXPECT_EQ(unix_millis(system_clock::time_point(std::chrono::seconds(0))), 0u);
    // A time before the epoch gives 0 instead of a wrapped unsigned value.
    EXPECT_EQ(unix_millis(system_clock::time_point(-std::chrono::seconds(3))), 0u);
}

}  // namespace
}  // namespace qv
