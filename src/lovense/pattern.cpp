/*
 * Answers the emulated Lovense POST commands and plays PatternV2 patterns. lovense_command parses
 * the body once and dispatches on "command". PatternV2 Setup, Play/Resume and Pause/Stop edit the
 * shared PatternCell, and Play/Resume also wake the player. The player coroutine runs on a strand
 * and calls pattern_tick each tick. pattern_tick computes the level at anchor plus elapsed time
 * and forwards it only when it changed. Every path that forwards takes cell.forwarding before
 * cell.mutex and releases cell.mutex before calling forward_intensity.
 */
#include "lovense/pattern.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/logger.hpp"
#include "http/extract.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "lovense/emulator_routes.hpp"
#include "lovense/forwarding.hpp"

namespace qv {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Games send arbitrary 64-bit numbers: sums and differences stop at the ends of the range.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    // The builtin reports overflow instead of wrapping, and the sign of b picks the end: kMax + 1
    // gives kMax, kMin + (-1) gives kMin.
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? kMax : kMin;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // Subtraction can only overflow upward when b is negative: 0 - kMin gives kMax.
    return b < 0 ? kMax : kMin;
}

std::int64_t clamp_level(std::int64_t level) { return std::clamp<std::int64_t>(level, 0, 100); }

// An empty MonotonicClock falls back to steady_clock, so tests can drive time by installing their
// own.
Clock::time_point now_on(const MonotonicClock& clock) { return clock ? clock() : Clock::now(); }

// A JSON integer within the signed 64-bit range; a fraction or exponent makes a float, which fails.
std::optional<std::int64_t> as_int64(const Json& value) {
    // The parser stores non-negative integers as unsigned, so this branch must come first. A value
    // like 9223372036854775808 is refused here rather than wrapped to a negative number.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kMax)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // Reached for negative integers only. Booleans, strings and floats fall through to nullopt.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

const Json* member(const Json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

std::string text_key(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::int64_t int_key(const Json& body, std::string_view key) {
    const Json* value = member(body, key);
    // A missing key and a non-integer value both read as 0, so a Play with only offsetTime 250
    // anchors at 250.
    return value ? as_int64(*value).value_or(0) : 0;
}

// The DOM keeps the last of duplicate keys, but a keyframe object may name "ts" and "pos" only
// once. This pass over the text finds such repeats in the elements of the top-level "actions"
// array (the last "actions" key, as the DOM holds it).
class RepeatedKeyframeKeys {
public:
    bool found() const { return found_; }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }

    // Depth 3 after the push is root object, then the actions array, then this element, so each
    // element starts with fresh ts/pos flags.
    bool start_object(std::size_t) {
        open('o');
        if (stack_.size() == 3 && in_actions_) seen_ts_ = seen_pos_ = false;
        return true;
    }
    bool start_array(std::size_t) {
        open('a');
        // Only an array opened directly under the root object, right after an "actions" key,
        // counts.
        if (stack_.size() == 2 && stack_[0] == 'o' && top_key_is_actions_) in_actions_ = true;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() {
        // Size 2 here is the actions-level array closing, before the pop.
        if (stack_.size() == 2) in_actions_ = false;
        return close();
    }
    bool key(Json::string_t& k) {
        if (stack_.size() == 1) {
            top_key_is_actions_ = k == "actions";
            if (top_key_is_actions_) found_ = false;  // a later "actions" replaces the earlier one
        } else if (stack_.size() == 3 && in_actions_ && stack_[2] == 'o') {
            // For keys other than ts and pos this binds seen_pos_, but the check below leaves it
            // untouched.
            bool& seen = k == "ts" ? seen_ts_ : seen_pos_;
            if (k == "ts" || k == "pos") {
                if (seen) found_ = true;
                seen = true;
            }
        }
        return true;
    }
    // Returning false stops the SAX parse at the first error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    void open(char kind) { stack_.push_back(kind); }
    bool close() {
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    std::vector<char> stack_;
    bool top_key_is_actions_ = false;
    bool in_actions_ = false;
    bool seen_ts_ = false;
    bool seen_pos_ = false;
    bool found_ = false;
};

// Takes either [ts, pos] or an object with integer "ts" and "pos"; extra members are ignored.
// [1000, 50] gives {1000, 50}, while [1000, 50.5] fails because 50.5 is a float.
std::optional<PatternAction> read_keyframe(const Json& value) {
    if (value.is_array()) {
        if (value.size() != 2) return std::nullopt;
        auto ts = as_int64(value[0]);
        auto pos = as_int64(value[1]);
        if (!ts || !pos) return std::nullopt;
        return PatternAction{*ts, *pos};
    }
    if (!value.is_object()) return std::nullopt;
    const Json* ts = member(value, "ts");
    const Json* pos = member(value, "pos");
    if (!ts || !pos) return std::nullopt;
    auto ts_value = as_int64(*ts);
    auto pos_value = as_int64(*pos);
    if (!ts_value || !pos_value) return std::nullopt;
    return PatternAction{*ts_value, *pos_value};
}

// Any element that fails empties the whole list.
std::vector<PatternAction> read_keyframes(const Json& body, std::string_view text) {
    const Json* actions = member(body, "actions");
    if (!actions || !actions->is_array()) return {};
    std::vector<PatternAction> keyframes;
    keyframes.reserve(actions->size());
    for (const Json& element : *actions) {
        auto keyframe = read_keyframe(element);
        if (!keyframe) return {};
        keyframes.push_back(*keyframe);
    }
    // The DOM has already collapsed {"ts":1,"ts":2} into a single ts of 2, so only the raw text
    // still shows the repeat.
    RepeatedKeyframeKeys repeats;
    Json::sax_parse(text, &repeats);
    if (repeats.found()) return {};
    return keyframes;
}

// Not JSON, JSON with more text after it, or nested too deeply: null.
Json parse_body(std::string_view text) {
    auto parsed = qv::json::read(text);
    auto* doc = std::get_if<qv::json::Document>(&parsed);
    // Any failure the reader reports becomes null, so every later key lookup reads as empty.
    return doc ? std::move(doc->value) : Json(nullptr);
}

template <class Step>
auto with_pattern(PatternCell& cell, Step&& step) {
    // The step's result is computed under cell.mutex and returned by value after the lock is
    // released.
    std::lock_guard lock(cell.mutex);
    return step(cell.state);
}

// Setup clears started_at, so a Setup during playback stops output until the next Play or Resume.
bool armed(const PatternState& state) { return state.playing && !state.keyframes.empty() && state.started_at; }

void wake_player(PatternCell& cell) {
    std::lock_guard lock(cell.mutex);
    // The registration destructor takes the same mutex, so the function cannot be cleared while it
    // is being called.
    if (cell.wake_player) cell.wake_player();
}

// After each tick: whether the player may sleep until it is woken.
bool player_may_sleep(PatternCell& cell) {
    std::lock_guard lock(cell.mutex);
    ++cell.player_wakeups;
    cell.player_asleep = !armed(cell.state);
    return cell.player_asleep;
}

// Makes a running player reachable from Play and Resume for as long as its frame lives.
class PlayerRegistration {
public:
    PlayerRegistration(PatternCell& cell, std::function<void()> wake) : cell_(cell) {
        std::lock_guard lock(cell_.mutex);
        // The generation lets an older player's destructor see that a newer player has registered,
        // so it leaves that player's wake function in place.
        generation_ = ++cell_.player_generation;
        cell_.wake_player = std::move(wake);
        cell_.player_asleep = false;
    }
    ~PlayerRegistration() {
        std::lock_guard lock(cell_.mutex);
        if (cell_.player_generation != generation_) return;
        cell_.wake_player = nullptr;
        cell_.player_asleep = false;  // gone, not asleep
    }
    PlayerRegistration(const PlayerRegistration&) = delete;
    PlayerRegistration& operator=(const PlayerRegistration&) = delete;

private:
    PatternCell& cell_;
    std::uint64_t generation_ = 0;
};

// Runs on a strand: a wake-up posted there cancels whatever wait is pending, and cannot fall
// between the check that sends the player to sleep and the wait itself.
Task<void> player_loop(std::chrono::milliseconds tick) {
    PatternCell& cell = PATTERN_STATE();
    // The timer is held by shared_ptr so the posted cancel can still reach it after this frame is
    // gone.
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    PlayerRegistration registration(cell, [timer] {
        boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
    // Deadlines advance by whole ticks, so late ticks come back to back instead of being skipped.
    auto deadline = Clock::now();
    bool asleep = false;
    for (;;) {
        // time_point::max never expires, so a sleeping player only returns through a cancel.
        timer->expires_at(asleep ? Clock::time_point::max() : deadline);
        auto [error] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error == boost::asio::error::operation_aborted) {
            deadline = Clock::now();  // woken by a Play or Resume: tick at once, the grid restarts here
        } else if (error) {
            // Any other timer error ends the loop; the registration destructor then clears
            // wake_player.
            co_return;
        }
        pattern_tick();
        // With a 16 ms tick and the first tick at 0, a tick that finishes at 40 sets the deadline
        // to 16, then 32. Those waits expire at once, so ticks run back to back until the player
        // catches up.
        deadline += tick;
        asleep = player_may_sleep(cell);
    }
}

http::Response pattern_setup(const Json& body, std::string_view text) {
    std::vector<PatternAction> keyframes = read_keyframes(body, text);
    const std::size_t count = keyframes.size();
    const std::int64_t last_ts = keyframes.empty() ? 0 : keyframes.back().ts;
    PatternCell& cell = PATTERN_STATE();
    {
        // A tick already computing finishes its send first; none follows this Setup.
        std::lock_guard forwarding(cell.forwarding);
        with_pattern(cell, [&](PatternState& state) {
            state.keyframes = std::move(keyframes);
            // With -1, the first level after the next Play goes out even if it equals the level
            // sent before.
            state.last_level = -1;
            state.started_at.reset();
        });
    }
    log_line("[lovense] PatternV2 Setup, " + std::to_string(count) + " keyframes, last ts " +
             std::to_string(last_ts) + " ms");
    return lovense_ok_reply();
}

http::Response pattern_play(const Json& body, const std::string& type) {
    // startTime 5000 and offsetTime 250 mean pattern time 5250 at the moment started_at is taken.
    const std::int64_t anchor = saturating_add(int_key(body, "startTime"), int_key(body, "offsetTime"));
    PatternCell& cell = PATTERN_STATE();
    const std::size_t count = with_pattern(cell, [&](PatternState& state) {
        state.anchor_ms = anchor;
        state.started_at = now_on(cell.clock);
        state.playing = true;
        // Play without keyframes sets playing but does not arm, so the player goes back to sleep
        // after one tick.
        return state.keyframes.size();
    });
    log_line("[lovense] PatternV2 " + type + " anchor video_ms=" + std::to_string(anchor) +
             " (keyframes=" + std::to_string(count) + ")");
    // This runs after with_pattern has released the mutex, because wake_player locks it again.
    wake_player(cell);
    return lovense_ok_reply();
}

http::Response pattern_halt(const std::string& type) {
    PatternCell& cell = PATTERN_STATE();
    // Holding forwarding lets a tick already sending finish first. The next tick sees playing
    // false, so this 0 is the last level sent.
    std::lock_guard forwarding(cell.forwarding);
    with_pattern(cell, [](PatternState& state) {
        state.playing = false;
        state.started_at.reset();
        // Like Setup: a later Resume always sends its first level, even one equal to the last.
        state.last_level = -1;
    });
    log_line("[lovense] PatternV2 " + type);
    // Only forwarding is held here; cell.mutex is already free, as the lock order requires.
    forward_intensity(0);
    return lovense_ok_reply();
}

http::Response sync_time_reply() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch reports 0 rather than a negative time.
    const std::int64_t ms =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count(), 0);
    // ordered_json keeps the keys in the order code, data, type.
    nlohmann::ordered_json reply;
    reply["code"] = 200;
    reply["data"] = nlohmann::ordered_json{{"time", ms}};
    reply["type"] = "OK";
    return http::json_response(200, json::compact(reply));
}

http::Response pattern_command(const Json& body, std::string_view text) {
    const std::string type = text_key(body, "type");
    if (type == "Setup") return pattern_setup(body, text);
    if (type == "Play" || type == "Resume") return pattern_play(body, type);
    if (type == "Pause" || type == "Stop") return pattern_halt(type);
    if (type == "SyncTime") return sync_time_reply();
    // Unknown types are only logged; the caller still gets an OK.
    log_line("[lovense] PatternV2 unknown type=\"" + bounded_outside_text(type) + "\"");
    return lovense_ok_reply();
}

}  // namespace

PatternCell& PATTERN_STATE() {
    static PatternCell cell;
    return cell;
}

std::int64_t pattern_level(const std::vector<PatternAction>& keyframes, std::int64_t t) {
    if (keyframes.empty()) return 0;
    // At or after the last ts, the last position is held and clamped: a final {2000, 150} gives
    // 100.
    if (t >= keyframes.back().ts) return clamp_level(keyframes.back().pos);
    if (t < keyframes.front().ts) return 0;
    // Linear scan for the segment containing t. With unsorted keyframes no segment may match, and
    // the result is 0.
    for (std::size_t i = 0; i + 1 < keyframes.size(); ++i) {
        const PatternAction& from = keyframes[i];
        const PatternAction& to = keyframes[i + 1];
        if (!(from.ts <= t && t < to.ts)) continue;
        // Positions are clamped first: huge ones would lose a small one to double rounding.
        const std::int64_t from_pos = clamp_level(from.pos);
        const std::int64_t to_pos = clamp_level(to.pos);
        const std::int64_t d = std::max<std::int64_t>(saturating_sub(to.ts, from.ts), 1);
        const double f = static_cast<double>(saturating_sub(t, from.ts)) / static_cast<double>(d);
        // For from {1000, 20}, to {2000, 80} and t 1250: d is 1000, f is 0.25, and x = 60 × 0.25 +
        // 20 = 35.
        const double x = static_cast<double>(to_pos - from_pos) * f + static_cast<double>(from_pos);
        // x is rounded by round_saturating and clamped to 0..100.
        return clamp_level(round_saturating(x));
    }
    return 0;
}

http::Response lovense_command(http::Request& request) {
    auto body_text = http::read_text_body(request);
    // A refusal from body reading is returned to the client as it is.
    if (auto* refusal = std::get_if<http::Response>(&body_text)) return std::move(*refusal);
    const std::string& text = std::get<std::string>(body_text);
    // A body that is not JSON yields an empty command and ends at the no-handler OK reply.
    const Json body = parse_body(text);
    const std::string command = text_key(body, "command");

    if (command == "GetToys") {
        log_line("[lovense] command=GetToys, returning toy list");
        return http::json_response(200, json::compact(lovense_toy_list()));
    }
    if (command == "Function") {
        const std::string action = text_key(body, "action");
        log_line("[lovense] command=Function action=\"" + bounded_outside_text(action) + "\"");
        const FunctionAction parsed = parse_function_action(action);
        // An action that does not match forwards nothing but is still answered OK.
        if (parsed.matched) forward_intensity(parsed.level);
        return lovense_ok_reply();
    }
    if (command == "PatternV2") return pattern_command(body, text);
    log_line("[lovense] command=\"" + bounded_outside_text(command) + "\" (no handler, returning OK)");
    return lovense_ok_reply();
}

std::optional<std::int64_t> pattern_tick() {
    PatternCell& cell = PATTERN_STATE();
    // Held across both the computation and the send, so Setup, Pause and Stop wait for a tick that
    // is mid-send.
    std::lock_guard forwarding(cell.forwarding);
    const std::optional<std::int64_t> changed = with_pattern(cell, [&](PatternState& state) -> std::optional<std::int64_t> {
        if (!armed(state)) return std::nullopt;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_on(cell.clock) - *state.started_at);
        // A negative elapsed time from a clock going backwards counts as 0. Anchor 5000 with 300
        // ms elapsed gives t 5300.
        const std::int64_t t = saturating_add(state.anchor_ms, std::max<std::int64_t>(elapsed.count(), 0));
        const std::int64_t level = pattern_level(state.keyframes, t);
        const std::int64_t previous = state.last_level;
        state.last_level = level;
        // Unchanged levels are not resent: a hold at 40 sends 40 once.
        if (level == previous) return std::nullopt;
        return level;
    });
    // PATTERN_STATE is free again here; only the forwarding lock stays held.
    if (changed) forward_intensity(*changed);
    return changed;
}

Task<void> pattern_player(PatternPlayerOptions options) {
    try {
        // A tick below 1 ms is raised to 1 ms, so the deadline always advances.
        const auto tick = std::max(options.tick, std::chrono::milliseconds(1));
        auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
        // The loop runs on its own strand, which also receives the wake-up posts, so a wake-up and
        // the loop's steps never interleave.
        auto playing = boost::asio::co_spawn(strand, player_loop(tick), boost::asio::use_awaitable);
        co_await std::move(playing);
    } catch (const std::exception& e) {
        log_line("[lovense] pattern player stopped: " + bounded_outside_text(e.what()));
    }
}

void reset_pattern_state_for_tests(MonotonicClock clock) {
    PatternCell& cell = PATTERN_STATE();
    // Same lock order as everywhere else in this file: forwarding first, then mutex.
    std::lock_guard forwarding(cell.forwarding);
    std::lock_guard lock(cell.mutex);
    cell.clock = std::move(clock);
    cell.state = PatternState{};
}

}  // namespace qv
