/*
 * Tests PatternV2 playback. `pattern_level` interpolates a keyframe list at a time. The POST
 * handler `lovense_command` runs Setup, Play, Resume, Pause, Stop and SyncTime. The player is
 * exercised through single `pattern_tick` calls and through the `pattern_player` coroutine. Setup
 * stores keyframes and disarms the player. Play and Resume set an anchor of startTime plus
 * offsetTime and arm it, and each tick evaluates the pattern at the anchor plus the fake clock's
 * time since then. A tick forwards a level only when it differs from the last one sent, while
 * Pause and Stop forward 0. A `FakeClock` injected through `reset_pattern_state_for_tests` drives
 * pattern time. The last tests run the player on its own thread and check that it sleeps while
 * nothing is armed and wakes at once on Play.
 */
#include "lovense/pattern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/governor.hpp"
#include "lovense/active_ws.hpp"
#include "lovense/emulator_routes.hpp"
#include "lovense/forwarding.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Acknowledgement body every handled or unhandled command returns.
constexpr std::string_view kOk = R"({"code":200,"type":"OK"})";

using test::FakeClock;

// Calls the handler directly, without a server. The target is fixed to "/command".
http::Response post(std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = "/command";
    request.body = std::move(body);
    return lovense_command(request);
}

// `extra` is spliced in after the type string, so it must start with a comma.
http::Response pattern(const std::string& type, const std::string& extra = "") {
    return post(R"({"command":"PatternV2","type":")" + type + "\"" + extra + "}");
}

// A default-constructed request is enough to drain the queue. Each call returns only the levels
// forwarded since the previous call.
std::vector<std::int64_t> drain_intensities() {
    http::Request request;
    auto body = nlohmann::json::parse(lovense_poll(request).body);
    std::vector<std::int64_t> out;
    for (const auto& command : body["commands"]) out.push_back(command["intensity"].get<std::int64_t>());
    return out;
}

// Copies the stored keyframes under the state mutex, so the player thread is never read
// mid-update.
std::vector<PatternAction> keyframes_now() {
    std::lock_guard lock(PATTERN_STATE().mutex);
    return PATTERN_STATE().state.keyframes;
}

// --- the level of a pattern at a time ---

struct LevelRow {
    // Also the test's name, through the name generator at the end of the instantiation.
    const char* name;
    std::vector<PatternAction> keyframes;
    std::int64_t t;
    std::int64_t expected;
};

class PatternLevel : public ::testing::TestWithParam<LevelRow> {};

// Rows fix what the level is at `t` for a keyframe list.
TEST_P(PatternLevel, Interpolates) {
    const LevelRow& row = GetParam();
    EXPECT_EQ(pattern_level(row.keyframes, row.t), row.expected);
}

// `kStep` holds two keyframes at 500 ms. Just before 500 the ramp 0→40 gives 39.92, which rounds
// to 40. At 500 the later keyframe, 80, wins.
const std::vector<PatternAction> kRamp = {{0, 0}, {1000, 100}};
const std::vector<PatternAction> kStep = {{0, 0}, {500, 40}, {500, 80}, {1000, 80}};

// Before the first keyframe the level is 0, and after the last it holds the last position. Halves
// round away from zero in both directions. Positions are clamped to 0 to 100 before interpolation:
// 0→300 is read as 0→100 and gives 50 at the midpoint.
INSTANTIATE_TEST_SUITE_P(
    Rows, PatternLevel,
    ::testing::Values(
        LevelRow{"ramp_middle", kRamp, 500, 50}, LevelRow{"ramp_one_tick_later", kRamp, 516, 52},
        LevelRow{"ramp_end", kRamp, 1000, 100}, LevelRow{"after_end_holds", kRamp, 5000, 100},
        LevelRow{"before_start", {{100, 50}, {200, 60}}, 99, 0}, LevelRow{"ramp_start", kRamp, 0, 0},
        LevelRow{"half_up_rounds_away", {{0, 0}, {1000, 1}}, 500, 1},
        LevelRow{"half_down_rounds_away", {{0, 1}, {1000, 0}}, 500, 1},
        LevelRow{"falling", {{0, 10}, {1000, 0}}, 500, 5},
        LevelRow{"pos_above_range", {{0, 150}}, 0, 100}, LevelRow{"pos_below_range", {{0, -20}}, 10, 0},
        LevelRow{"single_before", {{100, 70}}, 99, 0}, LevelRow{"single_at", {{100, 70}}, 100, 70},
        LevelRow{"step_before", kStep, 499, 40}, LevelRow{"step_at", kStep, 500, 80},
        // Positions out of range are clamped before the segment is interpolated.
        LevelRow{"interpolated_above_range", {{0, 0}, {1000, 300}}, 500, 50},
        LevelRow{"interpolated_from_below_range", {{0, -100}, {1000, 100}}, 250, 25},
        LevelRow{"empty", {}, 0, 0},
        // Arbitrary 64-bit values saturate instead of overflowing.
        LevelRow{"t_min", kRamp, kMin, 0}, LevelRow{"t_max", kRamp, kMax, 100},
        LevelRow{"ts_span_whole_range", {{kMin, 0}, {kMax, 100}}, 0, 100},
        LevelRow{"ts_extremes_before_last", {{kMin, 100}, {kMax, 0}}, kMax - 1, 0},
        LevelRow{"pos_min_to_max", {{0, kMin}, {1000, kMax}}, 500, 50},
        LevelRow{"pos_max_to_min", {{0, kMax}, {1000, kMin}}, 500, 50},
        // A huge position would swallow the small one in double rounding.
        LevelRow{"huge_pos_then_in_range", {{0, 5000000000000000000}, {4611686018427387904, 100}},
                 4611686018427387903, 100},
        LevelRow{"pos_max_last", {{0, 0}, {10, kMax}}, 10, 100},
        LevelRow{"pos_min_last", {{0, 0}, {10, kMin}}, 10, 0}),
    [](const ::testing::TestParamInfo<LevelRow>& info) { return std::string(info.param.name); });

// --- the POST command handler ---

class PatternTest : public ::testing::Test {
protected:
    // The pattern state gets the fake clock's function, so both the handler and the player read
    // test-controlled time. TearDown resets it without the clock.
    void SetUp() override {
        reset_pattern_state_for_tests(clock_.function());
        reset_governor_for_tests();
        reset_lovense_queue_for_tests();
        reset_active_ws_for_tests();
    }
    void TearDown() override {
        reset_pattern_state_for_tests();
        reset_lovense_queue_for_tests();
    }

    // ASSERT inside a helper ends only the helper, not the calling test.
    void setup_ramp() { ASSERT_EQ(pattern("Setup", R"(,"actions":[{"ts":0,"pos":0},{"ts":1000,"pos":100}])").body, kOk); }

    // Starts fixed; only `advance` moves it.
    FakeClock clock_;
};

// None of these bodies reach a handler, and all are still acknowledged with 200. Invalid JSON,
// trailing text, a non-object body or a non-string command are all logged as command="". Command
// names are case-sensitive. A PatternV2 body with an unknown or missing type logs that type
// instead. Deeply nested brackets are only acknowledged.
TEST_F(PatternTest, CommandBodiesWithoutAHandlerAreAcknowledged) {
    struct Row {
        std::string body;
        const char* line;
    };
    const Row rows[] = {
        {"", R"([lovense] command="" (no handler, returning OK))"},
        {"not json", R"([lovense] command="" (no handler, returning OK))"},
        {R"({"command":"GetToys"} trailing)", R"([lovense] command="" (no handler, returning OK))"},
        {R"(["GetToys"])", R"([lovense] command="" (no handler, returning OK))"},
        {R"({"command":5})", R"([lovense] command="" (no handler, returning OK))"},
        {R"({"command":"getToys"})", R"([lovense] command="getToys" (no handler, returning OK))"},
        {R"({"command":"Vibrate","v":10})", R"([lovense] command="Vibrate" (no handler, returning OK))"},
        {R"({"command":"PatternV2","type":"play"})", R"([lovense] PatternV2 unknown type="play")"},
        {R"({"command":"PatternV2"})", R"([lovense] PatternV2 unknown type="")"},
        {std::string(200, '[') + std::string(200, ']'), R"([lovense] command="" (no handler, returning OK))"},
    };
    for (const Row& row : rows) {
        LogCapture capture;
        http::Response reply = post(row.body);
        EXPECT_EQ(reply.status, 200) << row.body;
        EXPECT_EQ(reply.body, kOk) << row.body;
        EXPECT_TRUE(capture.contains(row.line)) << row.body;
    }
    EXPECT_TRUE(drain_intensities().empty());
}

// White space around the JSON is accepted. Only Vibrate:10 forwards anything (50); Preset:1 and a
// missing action are acknowledged without a level.
TEST_F(PatternTest, GetToysAndFunctionCommands) {
    LogCapture capture;
    http::Response toys = post(" \n{\"command\":\"GetToys\"}\t");
    EXPECT_EQ(toys.body, lovense_toy_list().dump());
    EXPECT_TRUE(capture.contains("[lovense] command=GetToys, returning toy list"));

    EXPECT_EQ(post(R"({"command":"Function","action":"Vibrate:10"})").body, kOk);
    EXPECT_TRUE(capture.contains(R"([lovense] command=Function action="Vibrate:10")"));
    EXPECT_EQ(post(R"({"command":"Function","action":"Preset:1"})").body, kOk);
    EXPECT_EQ(post(R"({"command":"Function"})").body, kOk);
    EXPECT_TRUE(capture.contains(R"([lovense] command=Function action="")"));
    EXPECT_EQ(drain_intensities(), std::vector<std::int64_t>{50});
}

// A body that is not valid UTF-8 gets 400, and a body one byte over 2 MiB gets 413.
TEST_F(PatternTest, BodyThatIsNotTextIsRefusedByTheReader) {
    EXPECT_EQ(post("{\"command\":\"\xFF\"}").status, 400);
    http::Request request;
    request.method = "POST";
    request.body = std::string(2 * 1024 * 1024 + 1, ' ');
    EXPECT_EQ(lovense_command(request).status, 413);
}

// Keyframes may be {ts,pos} objects or [ts,pos] pairs, mixed in one list, and extra keys in an
// object are ignored. One bad keyframe discards the whole list, leaving 0 keyframes with "last ts
// 0". Bad means a missing pos, a repeated key, a non-integer, a string, an out-of-range number, a
// pair of the wrong length, a null, or "actions" that is not an array.
TEST_F(PatternTest, SetupReadsKeyframeListsOrNothing) {
    struct Row {
        const char* actions;
        std::size_t count;
        const char* line;
    };
    const Row rows[] = {
        {R"(,"actions":[{"ts":0,"pos":0},{"ts":1000,"pos":100}])", 2, "Setup, 2 keyframes, last ts 1000 ms"},
        {R"(,"actions":[[0,0],[1000,100]])", 2, "Setup, 2 keyframes, last ts 1000 ms"},
        {R"(,"actions":[{"ts":5,"pos":1,"x":[1]},[7,2]])", 2, "Setup, 2 keyframes, last ts 7 ms"},
        {R"(,"actions":[{"ts":-9223372036854775808,"pos":9223372036854775807}])", 1,
         "Setup, 1 keyframes, last ts -9223372036854775808 ms"},
        {R"(,"actions":[])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":0}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[[0,0],{"ts":1,"ts":2,"pos":3}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":1,"pos":3,"pos":4}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":1.5,"pos":3}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":1,"pos":1e1}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":"1","pos":3}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[{"ts":9223372036854775808,"pos":3}])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[[0,0,0]])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":[[0,null]])", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {R"(,"actions":{"ts":0,"pos":0})", 0, "Setup, 0 keyframes, last ts 0 ms"},
        {"", 0, "Setup, 0 keyframes, last ts 0 ms"},
        // Repeats inside a keyframe count only for the "actions" the body finally holds.
        {R"(,"actions":[{"ts":1,"ts":2,"pos":3}],"actions":[[4,5]])", 1, "Setup, 1 keyframes, last ts 4 ms"},
        {R"(,"actions":[[1,1]],"more":{"actions":[{"ts":1,"ts":1}]})", 1, "Setup, 1 keyframes, last ts 1 ms"},
    };
    // Each row replaces the previous list, so the count checked is that row's alone.
    for (const Row& row : rows) {
        LogCapture capture;
        EXPECT_EQ(pattern("Setup", row.actions).body, kOk) << row.actions;
        EXPECT_EQ(keyframes_now().size(), row.count) << row.actions;
        EXPECT_TRUE(capture.contains(std::string("[lovense] PatternV2 ") + row.line)) << row.actions;
    }
    EXPECT_TRUE(drain_intensities().empty());  // Setup forwards nothing
}

// The anchor is startTime plus offsetTime, added with saturation. A startTime that is not an int64
// integer counts as 0: 1500.0, "1500" and 2^63 all do, and in the last case the offset 7 alone
// remains. Resume anchors the same way, and every row leaves the player armed.
TEST_F(PatternTest, PlayAnchorsAtStartPlusOffsetWithSaturation) {
    setup_ramp();
    struct Row {
        const char* type;
        const char* times;
        std::int64_t anchor;
    };
    const Row rows[] = {
        {"Play", R"(,"startTime":1000,"offsetTime":200)", 1200},
        {"Resume", R"(,"startTime":1500.0)", 0},
        {"Play", R"(,"startTime":"1500")", 0},
        {"Play", R"(,"startTime":9223372036854775807,"offsetTime":1)", kMax},
        {"Play", R"(,"startTime":-9223372036854775808,"offsetTime":-1)", kMin},
        {"Play", R"(,"startTime":9223372036854775808,"offsetTime":7)", 7},
        {"Play", "", 0},
    };
    for (const Row& row : rows) {
        LogCapture capture;
        EXPECT_EQ(pattern(row.type, row.times).body, kOk);
        EXPECT_TRUE(capture.contains(std::string("[lovense] PatternV2 ") + row.type +
                                     " anchor video_ms=" + std::to_string(row.anchor) + " (keyframes=2)"))
            << row.times;
        // Scoped to the loop body, so the lock is released before the next row's request.
        std::lock_guard lock(PATTERN_STATE().mutex);
        EXPECT_EQ(PATTERN_STATE().state.anchor_ms, row.anchor);
        EXPECT_TRUE(PATTERN_STATE().state.playing);
    }
}

// SyncTime answers wall-clock Unix milliseconds, not the fake clock, so the value must fall
// between the two readings taken around the call. The prefix and suffix are checked as text to pin
// the layout. Nothing is logged.
TEST_F(PatternTest, SyncTimeAnswersUnixMillisecondsAndLogsNothing) {
    LogCapture capture;
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    http::Response reply = pattern("SyncTime");
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(reply.body.rfind(R"({"code":200,"data":{"time":)", 0), 0u) << reply.body;
    ASSERT_TRUE(reply.body.ends_with(R"(},"type":"OK"})")) << reply.body;
    const auto time = nlohmann::json::parse(reply.body)["data"]["time"].get<std::int64_t>();
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_TRUE(capture.lines().empty());
}

// --- the player, driven tick by tick on the injected clock ---

TEST_F(PatternTest, RampPlaysFromTheAnchorAndSendsOnlyChanges) {
    // Anchor 500 puts the first tick at t = 500, giving 50. Then 516 gives 51.6, which rounds to
    // 52, and 532 gives 53.2, which rounds to 53. Once past 1000 the level holds at 100 and no
    // further tick sends anything.
    setup_ramp();
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    EXPECT_EQ(pattern_tick(), std::nullopt);  // same time, same level
    clock_.advance(16ms);
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(52));
    clock_.advance(16ms);
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(53));
    clock_.advance(468ms);  // t = 1000
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(100));
    clock_.advance(10s);
    EXPECT_EQ(pattern_tick(), std::nullopt);
    EXPECT_EQ(drain_intensities(), (std::vector<std::int64_t>{50, 52, 53, 100}));
}

TEST_F(PatternTest, ArraysPlayLikeObjects) {
    // Pair keyframes play exactly like objects: 250 ms into the 0→100 ramp gives 25.
    pattern("Setup", R"(,"actions":[[0,0],[1000,100]])");
    pattern("Play", R"(,"startTime":250)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(25));
}

// Both positions clamp to 100, so the level is 100 whatever the huge one would round to.
TEST_F(PatternTest, HugePositionPlaysAsItsClampedLevel) {
    // Anchor 2^62 − 1 lies inside the segment from 0 to 2^62.
    pattern("Setup", R"(,"actions":[[0,5000000000000000000],[4611686018427387904,100]])");
    pattern("Play", R"(,"startTime":4611686018427387903)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(100));
}

TEST_F(PatternTest, PauseSendsZeroAndResumeAlwaysSendsItsFirstLevel) {
    // Pause forwards 0 and stops the ticks. Resume at the same position then sends 50 even though
    // the level before the pause was also 50, because the last value sent was the 0. Stop behaves
    // the same way and keeps the keyframes.
    setup_ramp();
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    LogCapture capture;
    EXPECT_EQ(pattern("Pause").body, kOk);
    EXPECT_TRUE(capture.contains("[lovense] PatternV2 Pause"));
    clock_.advance(1s);
    EXPECT_EQ(pattern_tick(), std::nullopt);

    // Back at the same position: the level equals the one before the pause, yet the toy is at 0.
    pattern("Resume", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    EXPECT_EQ(pattern("Stop").body, kOk);
    EXPECT_TRUE(capture.contains("[lovense] PatternV2 Stop"));
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    EXPECT_EQ(drain_intensities(), (std::vector<std::int64_t>{50, 0, 50, 0, 50}));
    EXPECT_EQ(keyframes_now().size(), 2u);  // the keyframes stay for the next Play
}

TEST_F(PatternTest, SetupStopsThePlayerUntilTheNextPlay) {
    // A second Setup disarms the player, so the tick after it sends nothing. The next Play sends
    // 50 although the last value sent was also 50.
    setup_ramp();
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    setup_ramp();
    clock_.advance(100ms);
    EXPECT_EQ(pattern_tick(), std::nullopt);
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));  // equal to the last one, sent again
    EXPECT_EQ(drain_intensities(), (std::vector<std::int64_t>{50, 50}));
}

TEST_F(PatternTest, PlayWithoutSetupArmsButSendsNothing) {
    // Play with no keyframes is acknowledged and armed but ticks send nothing. The later Play at
    // 1000 lands at the end of the ramp, giving 100.
    LogCapture capture;
    EXPECT_EQ(pattern("Play", R"(,"startTime":0)").body, kOk);
    EXPECT_TRUE(capture.contains("[lovense] PatternV2 Play anchor video_ms=0 (keyframes=0)"));
    EXPECT_EQ(pattern_tick(), std::nullopt);
    setup_ramp();  // clears started_at: still idle until another Play
    EXPECT_EQ(pattern_tick(), std::nullopt);
    pattern("Play", R"(,"startTime":1000)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(100));
}

TEST_F(PatternTest, GetStopDoesNotStopThePattern) {
    // GET /Stop forwards 0 directly but leaves the pattern armed. 100 ms later the tick sends 60
    // for t = 600.
    setup_ramp();
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(50));
    http::Request stop;
    stop.method = "GET";
    stop.target = "/Stop";
    lovense_get_stop(stop);
    clock_.advance(100ms);
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(60));
    EXPECT_EQ(drain_intensities(), (std::vector<std::int64_t>{50, 0, 60}));
}

TEST_F(PatternTest, ExtremeAnchorsSaturate) {
    // kMax plus kMax saturates to kMax, and an hour later the position is still past the end,
    // giving 100. kMin plus kMin stays before the first keyframe, giving 0, which is sent because
    // it differs from the 100.
    setup_ramp();
    pattern("Play", R"(,"startTime":9223372036854775807,"offsetTime":9223372036854775807)");
    clock_.advance(1h);
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(100));
    pattern("Play", R"(,"startTime":-9223372036854775808,"offsetTime":-9223372036854775808)");
    clock_.advance(1h);
    EXPECT_EQ(pattern_tick(), std::optional<std::int64_t>(0));
}

// A Pause or Stop answered is the last word: no level the player computed before it may follow its
// 0. The test stalls the player on the governor's lock right after it computed a level, lets the
// Pause or Stop arrive meanwhile, and then lets both go.
TEST_F(PatternTest, NoLevelOvertakesTheZeroOfPauseOrStop) {
    setup_ramp();
    // Twenty rounds alternate Stop and Pause. The sleeps give each thread time to reach its wait
    // before the lock is released, and the last forwarded level must be 0 every time.
    for (int round = 0; round < 20; ++round) {
        pattern("Play", R"(,"startTime":500)");
        clock_.advance(16ms);
        std::unique_lock governor(GOVERNOR().mutex);
        std::thread player([] { pattern_tick(); });
        std::this_thread::sleep_for(20ms);
        std::thread halt([round] { pattern(round % 2 ? "Pause" : "Stop"); });
        std::this_thread::sleep_for(20ms);
        governor.unlock();
        player.join();
        halt.join();
        const std::vector<std::int64_t> levels = drain_intensities();
        ASSERT_FALSE(levels.empty()) << "round " << round;
        ASSERT_EQ(levels.back(), 0) << "round " << round;
    }
}

// With a one-hour tick, the first level can only come from a tick at start-up. The second player
// starts after 50 was already sent, so a tick before the clock advance sends nothing, and the
// first level it forwards is 60 for t = 600.
TEST_F(PatternTest, PlayerTaskTicksAtOnceAndKeepsTicking) {
    setup_ramp();
    pattern("Play", R"(,"startTime":500)");
    boost::asio::io_context io;
    boost::asio::co_spawn(io, pattern_player(PatternPlayerOptions{.tick = 1h}), boost::asio::detached);
    std::thread first_runner([&] { io.run(); });
    std::vector<std::int64_t> first;
    EXPECT_TRUE(test::eventually([&] {
        const auto drained = drain_intensities();
        first.insert(first.end(), drained.begin(), drained.end());
        return !first.empty();
    }));
    io.stop();
    first_runner.join();
    EXPECT_EQ(first, std::vector<std::int64_t>{50});

    boost::asio::io_context io2;
    boost::asio::co_spawn(io2, pattern_player(PatternPlayerOptions{.tick = 2ms}), boost::asio::detached);
    std::thread runner([&] { io2.run(); });
    clock_.advance(100ms);
    const auto deadline = Clock::now() + test::kDue;
    std::vector<std::int64_t> seen;
    while (seen.empty() && Clock::now() < deadline) {
        seen = drain_intensities();
        std::this_thread::sleep_for(5ms);
    }
    io2.stop();
    runner.join();
    EXPECT_EQ(seen, std::vector<std::int64_t>{60});
}

// --- the player task sleeps while nothing is armed ---

struct PlayerWatch {
    // Copies of the pattern state's player counters: how many times the player task woke, and
    // whether it is currently asleep.
    std::uint64_t wakeups = 0;
    bool asleep = false;
};

// Read under the state mutex, so both fields come from the same moment.
PlayerWatch player_watch() {
    std::lock_guard lock(PATTERN_STATE().mutex);
    return {PATTERN_STATE().player_wakeups, PATTERN_STATE().player_asleep};
}

// Polls until `done` holds or the generous bound has passed; true when it held.
template <class Done>
bool eventually(Done done) {
    // A 10 s bound on real time, independent of the fake clock.
    const auto deadline = Clock::now() + 10s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A player ticking every `tick` of real time on its own thread; the pattern's time stays on the
// fixture's clock.
class RunningPlayer {
public:
    // `io_` is declared before `runner_`, so the context exists before the thread runs it. The
    // destructor stops the context and then joins the thread.
    explicit RunningPlayer(std::chrono::milliseconds tick) {
        boost::asio::co_spawn(io_, pattern_player(PatternPlayerOptions{.tick = tick}), boost::asio::detached);
        runner_ = std::thread([this] { io_.run(); });
    }
    ~RunningPlayer() {
        io_.stop();
        runner_.join();
    }
    RunningPlayer(const RunningPlayer&) = delete;
    RunningPlayer& operator=(const RunningPlayer&) = delete;

private:
    boost::asio::io_context io_;
    std::thread runner_;
};

class PatternPlayerSleep : public PatternTest {
protected:
    // Collects forwarded levels until `expected` have arrived (or the bound has passed).
    std::vector<std::int64_t> levels_until(std::size_t expected) {
        // Levels accumulate in `levels_` across calls, so `expected` counts every level since the
        // test began.
        eventually([&] {
            for (std::int64_t level : drain_intensities()) levels_.push_back(level);
            return levels_.size() >= expected;
        });
        return levels_;
    }

    // Asleep, and no wake-up follows over a short while.
    void expect_sleeping() {
        ASSERT_TRUE(eventually([] { return player_watch().asleep; }));
        const std::uint64_t wakeups = player_watch().wakeups;
        std::this_thread::sleep_for(60ms);  // 30 ticks of the 2 ms grid
        EXPECT_EQ(player_watch().wakeups, wakeups);
        EXPECT_TRUE(player_watch().asleep);
    }

    // Awake and ticking although the level does not change.
    void expect_ticking() {
        const std::uint64_t wakeups = player_watch().wakeups;
        // Five wake-ups show the player is still ticking on its grid even though it sends no
        // level.
        EXPECT_TRUE(eventually([&] { return player_watch().wakeups >= wakeups + 5; }));
        EXPECT_FALSE(player_watch().asleep);
    }

    std::vector<std::int64_t> levels_;
};

// Each row leaves nothing armed: no keyframes and no Play, keyframes without a Play, a Play
// without keyframes, or a Play disarmed by a later Setup. In every case the player must fall
// asleep and stay asleep.
TEST_F(PatternPlayerSleep, NothingArmedLetsThePlayerSleep) {
    struct Row {
        const char* name;
        const char* setup;  // "" for no Setup
        const char* play;   // "" for no Play
    };
    const Row rows[] = {
        {"empty", "", ""},
        {"loaded", R"(,"actions":[[0,0],[1000,100]])", ""},
        {"armed_without_pattern", "", R"(,"startTime":0)"},
        {"played_then_set_up_again", R"(,"actions":[[0,0],[1000,100]])", R"(,"startTime":0)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh state per row; the clock function must be passed again or the player would read
        // real time.
        reset_pattern_state_for_tests(clock_.function());
        // Play runs before Setup, so the last row tests Setup disarming a Play.
        if (*row.play) pattern("Play", row.play);
        if (*row.setup) pattern("Setup", row.setup);
        RunningPlayer player(2ms);
        expect_sleeping();
    }
    EXPECT_TRUE(drain_intensities().empty());
}

// A Play after a long sleep ticks at once: with an hour between ticks, only a wake-up can bring
// the first level, and a second Play cuts the pending hour short too.
TEST_F(PatternPlayerSleep, PlayAfterALongIdleTicksAtOnce) {
    setup_ramp();
    // With a one-hour tick, it first waits until the player is asleep, so only the wake-up from
    // Play can bring the level. The second Play at 800 must cut the pending hour short to send 80.
    RunningPlayer player(1h);
    ASSERT_TRUE(eventually([] { return player_watch().asleep; }));
    pattern("Play", R"(,"startTime":500)");
    EXPECT_EQ(levels_until(1), std::vector<std::int64_t>{50});
    pattern("Play", R"(,"startTime":800)");
    EXPECT_EQ(levels_until(2), (std::vector<std::int64_t>{50, 80}));
}

// Each arm command wakes the player, which keeps ticking without further commands (60 arrives
// after only a clock advance). The halt command forwards 0 and the player goes back to sleep. The
// second row re-anchors at 500, so it starts again at 50.
TEST_F(PatternPlayerSleep, WokenPlayerKeepsTickingUntilPauseOrStop) {
    struct Row {
        const char* arm;
        const char* halt;
    };
    const Row rows[] = {{"Play", "Pause"}, {"Resume", "Stop"}};
    setup_ramp();
    RunningPlayer player(2ms);
    ASSERT_TRUE(eventually([] { return player_watch().asleep; }));
    std::vector<std::int64_t> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.arm) + " then " + row.halt);
        pattern(row.arm, R"(,"startTime":500)");
        expected.push_back(50);
        EXPECT_EQ(levels_until(expected.size()), expected);
        expect_ticking();
        clock_.advance(100ms);  // the grid goes on: the next level comes without another command
        expected.push_back(60);
        EXPECT_EQ(levels_until(expected.size()), expected);

        pattern(row.halt);
        expected.push_back(0);
        EXPECT_EQ(levels_until(expected.size()), expected);
        expect_sleeping();
    }
}

}  // namespace
}  // namespace qv
