// PatternV2 through the emulator's command handler and the player's ticks, on a clock the input
// moves: every level is within 0..100, every reply is JSON, and after a Setup the ticks send
// exactly the levels of the keyframes at the playing position, each when it changes.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/governor.hpp"
#include "http/message.hpp"
#include "lovense/forwarding.hpp"
#include "lovense/pattern.hpp"
#include "support/fuzz_check.hpp"

namespace {

using nlohmann::json;
using qv::fuzz::expect;
using Clock = std::chrono::steady_clock;

// The fake clock. The lambdas given to the pattern and governor resets return it, so time moves
// only when case 2 of the input advances it.
Clock::time_point g_now{};

// small_int can give positions such as -200 or 20000, so expected levels are clamped the same way;
// for example, 150 gives 100 and -5 gives 0.
std::int64_t clamp_level(std::int64_t level) { return std::clamp<std::int64_t>(level, 0, 100); }

// These checks hold whatever the interpolation is. The range check holds for any keyframes. For
// sorted, non-empty keyframes, the level is 0 before the first keyframe, exactly a keyframe's own
// level at its unique timestamp, and within the clamped lowest and highest levels from the first
// keyframe on.
void check_levels(const std::vector<qv::PatternAction>& keyframes, std::int64_t t) {
    const std::int64_t level = qv::pattern_level(keyframes, t);
    expect(level >= 0 && level <= 100, "a pattern level is within 0..100", std::to_string(level));
    if (keyframes.empty() || !std::is_sorted(keyframes.begin(), keyframes.end(),
                                             [](const auto& a, const auto& b) { return a.ts < b.ts; })) {
        return;
    }
    if (t < keyframes.front().ts) expect(level == 0, "silent before the first keyframe");
    std::int64_t lowest = keyframes.front().pos;
    std::int64_t highest = lowest;
    for (const auto& k : keyframes) {
        lowest = std::min(lowest, k.pos);
        highest = std::max(highest, k.pos);
        // A timestamp shared by several keyframes, such as (10,20) and (10,80), has no single own
        // level, so the exact check applies only to a timestamp that appears once.
        const bool alone = std::count_if(keyframes.begin(), keyframes.end(), [&](const auto& o) { return o.ts == k.ts; }) == 1;
        if (alone && k.ts == t) expect(level == clamp_level(k.pos), "at a keyframe, its own level");
    }
    // The bounds cover all keyframes, so this holds after the last keyframe as well.
    if (t >= keyframes.front().ts) {
        expect(level >= clamp_level(lowest) && level <= clamp_level(highest), "between the keyframes' levels");
    }
}

// Holds the command text together with what the model needs to predict the player.
struct Generated {
    std::string body;
    std::optional<std::vector<qv::PatternAction>> setup;  // the keyframes a Setup body carries
    std::optional<std::int64_t> play_anchor;              // startTime + offsetTime of a Play
};

// One draw in eight is a full-range int64; the rest fall in -200..20000.
std::int64_t small_int(FuzzedDataProvider& input) {
    // Mostly near the keyframes; sometimes anything at all, to reach the saturating arithmetic.
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) return input.ConsumeIntegral<std::int64_t>();
    return input.ConsumeIntegralInRange<std::int64_t>(-200, 20000);
}

// Builds a PatternV2 body. A Setup carries 0..12 keyframes, each written at random as an object
// {"ts","pos"} or as a [ts,pos] pair. Play and Resume carry startTime and offsetTime. The other
// types carry only command and type, and "Other" is a type outside the known ones.
Generated generate(FuzzedDataProvider& input) {
    static const char* const kTypes[] = {"Setup", "Play", "Resume", "Pause", "Stop", "SyncTime", "Other"};
    Generated out;
    json body{{"command", "PatternV2"}};
    const char* type = kTypes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
    body["type"] = type;
    if (std::string_view(type) == "Setup") {
        std::vector<qv::PatternAction> keyframes;
        json actions = json::array();
        const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 12);
        for (std::size_t i = 0; i < count; ++i) {
            qv::PatternAction k{small_int(input), small_int(input)};
            keyframes.push_back(k);
            if (input.ConsumeBool()) {
                actions.push_back(json{{"ts", k.ts}, {"pos", k.pos}});
            } else {
                actions.push_back(json::array({k.ts, k.pos}));
            }
        }
        body["actions"] = std::move(actions);
        out.setup = std::move(keyframes);
    } else if (std::string_view(type) == "Play" || std::string_view(type) == "Resume") {
        const auto start = input.ConsumeIntegralInRange<std::int64_t>(-1000, 20000);
        const auto offset = input.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
        body["startTime"] = start;
        body["offsetTime"] = offset;
        // Both terms are bounded, so the sum stays within -2000..21000 and cannot overflow.
        out.play_anchor = start + offset;
    }
    out.body = body.dump();
    return out;
}

// Builds a POST /command request with a JSON content type and passes it straight to
// lovense_command, with no socket involved.
qv::http::Response post_command(std::string body) {
    qv::http::Request request;
    request.method = "POST";
    request.target = "/command";
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    return qv::lovense_command(request);
}

void check_reply(const qv::http::Response& reply) {
    expect(qv::fuzz::valid_utf8(reply.body), "a reply is valid UTF-8", reply.body);
    // Every reply must be UTF-8, but only a 200 reply must also parse as JSON.
    if (reply.status == 200) expect(qv::fuzz::reparse(reply.body).has_value(), "a 200 reply is JSON", reply.body);
}

// Holds the queue lock while it checks each queued intensity, returns the last one (or nothing
// when the queue is empty), and clears the queue so the next call sees only newer commands.
std::optional<std::int64_t> newest_queued_level() {
    qv::LovenseQueue& queue = qv::LOVENSE_QUEUE();
    std::lock_guard lock(queue.mutex);
    std::optional<std::int64_t> newest;
    for (const auto& command : queue.commands) {
        expect(command.intensity >= 0 && command.intensity <= 100, "a queued level is within 0..100");
        newest = command.intensity;
    }
    queue.commands.clear();
    return newest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qv::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    g_now = Clock::time_point{} + std::chrono::hours(1);
    // The clock hooks are installed before any command is posted, so every time the pattern and
    // governor read comes from g_now.
    qv::reset_pattern_state_for_tests([] { return g_now; });
    qv::reset_governor_for_tests([] { return g_now; });
    qv::reset_lovense_queue_for_tests();

    FuzzedDataProvider input(data, size);
    // What the player must do, known from the first generated Setup until a body of the input's
    // own arrives.
    struct Model {
        std::vector<qv::PatternAction> keyframes;
        // -1 is never a valid level, so the first level computed after a Setup or a stop always
        // counts as a change.
        std::int64_t last_level = -1;
        std::optional<std::int64_t> anchor;  // set while playing
        // The fake time when Play or Resume arrived; the time elapsed since then, added to the
        // anchor, gives the playing position.
        Clock::time_point played_at{};
    };
    std::optional<Model> model;
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0: {  // a body of the input's own
                // The player's response to an arbitrary body is not modelled, so tick expectations
                // stop until the next generated Setup.
                check_reply(post_command(input.ConsumeRandomLengthString(512)));
                model.reset();
                break;
            }
            case 1: {
                Generated command = generate(input);
                check_reply(post_command(command.body));
                const std::string type = json::parse(command.body)["type"];
                if (command.setup) {
                    // A Setup replaces the whole model: it is not playing, and last_level is -1.
                    model.emplace();
                    model->keyframes = *command.setup;
                } else if (!model) {
                } else if (command.play_anchor) {
                    // Play and Resume both restart playback from the new anchor at the current
                    // time.
                    model->anchor = command.play_anchor;
                    model->played_at = g_now;
                } else if (type == "Pause" || type == "Stop") {
                    // SyncTime and Other leave the model unchanged; only Pause and Stop clear it.
                    model->anchor.reset();
                    model->last_level = -1;
                }
                break;
            }
            case 2: {
                // Time advances by 0..5000 ms before each tick.
                g_now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 5000));
                const std::optional<std::int64_t> sent = qv::pattern_tick();
                if (sent) expect(*sent >= 0 && *sent <= 100, "a tick's level is within 0..100");
                if (model) {
                    std::optional<std::int64_t> due;
                    if (model->anchor && !model->keyframes.empty()) {
                        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(g_now - model->played_at);
                        // For example, anchor 1000 and 2000 ms since Play give position 3000. The
                        // level is due only when it differs from the last one.
                        const std::int64_t level = qv::pattern_level(model->keyframes, *model->anchor + elapsed.count());
                        if (level != model->last_level) due = level;
                        model->last_level = level;
                    }
                    // When nothing is playing or there are no keyframes, due stays empty, so the
                    // tick must send nothing.
                    expect(sent == due, "a tick sends the pattern's level when it changed, and only then");
                }
                if (sent) expect(newest_queued_level() == sent, "a tick's level is what was forwarded");
                break;
            }
            case 3: {
                // Calls pattern_level directly on random keyframes. They are sorted only when the
                // bool is true, so the order-dependent checks in check_levels run only on those
                // inputs.
                std::vector<qv::PatternAction> frames;
                const auto count = input.ConsumeIntegralInRange<std::size_t>(0, 8);
                for (std::size_t i = 0; i < count; ++i) frames.push_back({small_int(input), small_int(input)});
                if (input.ConsumeBool()) {
                    std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
                }
                check_levels(frames, small_int(input));
                break;
            }
            default:
                newest_queued_level();
                break;
        }
    }
    // Empties whatever the last steps left queued, which still range-checks each entry.
    newest_queued_level();
    return 0;
}
