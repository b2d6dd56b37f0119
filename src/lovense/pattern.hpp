#pragma once
// POST commands of the emulated Lovense API and the PatternV2 player: a game hands over a whole
// keyframe pattern once, then only says where playback stands; the player turns it into levels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/governor.hpp"
#include "http/service.hpp"

namespace qv {

inline constexpr std::chrono::milliseconds PATTERN_TICK_MS{16};

struct PatternAction {
    std::int64_t ts = 0;   // position on the pattern's time line, ms
    std::int64_t pos = 0;  // level there, meant as 0..100
};

struct PatternState {
    std::vector<PatternAction> keyframes;  // as received, never sorted
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::int64_t anchor_ms = 0;   // pattern time at started_at
    std::int64_t last_level = 0;  // -1: the next computed level goes out whatever it is
    bool playing = false;
};

struct PatternCell {
    // Taken before `mutex` and held while the player or a Pause/Stop forwards, so that the 0 of a
    // Pause or Stop is never overtaken by a level the player computed before it. Lock order:
    // forwarding, then (briefly) mutex, then the forwarding road's own locks.
    std::mutex forwarding;
    std::mutex mutex;
    MonotonicClock clock;  // steady_clock::now unless a test replaced it
    PatternState state;
    // The player sleeps while no pattern is armed; Play and Resume call this to wake it. Empty
    // while no player runs. Called under `mutex`, so the player cannot go away meanwhile.
    std::function<void()> wake_player;
    std::uint64_t player_generation = 0;  // which player registered `wake_player`
    std::uint64_t player_wakeups = 0;     // returns of the player's timer, for tests
    bool player_asleep = false;
};

PatternCell& PATTERN_STATE();

// The level of the pattern at pattern time t (pure). Keyframes out of ascending order may give 0.
std::int64_t pattern_level(const std::vector<PatternAction>& keyframes, std::int64_t t);

// POST "/", /command, /GetToys and /Function: only the body's "command" decides.
http::Response lovense_command(http::Request& request);

// One tick of the player: the level it forwarded, if it changed.
std::optional<std::int64_t> pattern_tick();

struct PatternPlayerOptions {
    std::chrono::milliseconds tick = PATTERN_TICK_MS;
};

// Ticks at once and then every `tick` while a pattern is armed; late ticks follow each other
// without skipping. With nothing armed it sleeps until a Play or Resume, which ticks at once and
// restarts the grid there.
Task<void> pattern_player(PatternPlayerOptions options = {});

// Tests only: an empty pattern whose times come from `clock` (the real clock when empty).
void reset_pattern_state_for_tests(MonotonicClock clock = {});

}  // namespace qv
