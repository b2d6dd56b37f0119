#pragma once
// The release check: fetches the manifest on the pool for blocking work, compares its version
// with this build's and keeps a newer release in LATEST_UPDATE. It never downloads anything.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "app/manifest_fetch.hpp"
#include "core/constants.hpp"
#include "http/task.hpp"

namespace qv {

// The manifest's place below RELEASES_ORIGIN (app/release_settings.hpp).
inline constexpr std::string_view UPDATE_MANIFEST_PATH = "/helper/latest.json";
inline constexpr std::string_view UPDATE_USER_AGENT = "QuorvalinkHelper/" QV_APP_VERSION;
inline constexpr std::int64_t UPDATE_HTTP_TIMEOUT_SECS = 10;
inline constexpr std::int64_t UPDATE_CHECK_DELAY_SECS = 5;
inline constexpr std::int64_t UPDATE_CHECK_INTERVAL_SECS = 21600;

// The release check's waits; tests shrink them.
struct UpdateTimings {
    std::chrono::milliseconds http_time_limit = std::chrono::seconds(UPDATE_HTTP_TIMEOUT_SECS);
    std::chrono::milliseconds check_delay = std::chrono::seconds(UPDATE_CHECK_DELAY_SECS);
    std::chrono::milliseconds check_interval = std::chrono::seconds(UPDATE_CHECK_INTERVAL_SECS);
};

UpdateTimings update_timings();
void set_update_timings_for_tests(UpdateTimings timings);
void reset_update_timings_for_tests();

// The request every check sends, with the time limit of the current timings.
ManifestRequest update_manifest_request();

// The blocking fetch a check runs; `fetch_manifest` unless a test put another in.
using ManifestFetcher = std::function<ManifestFetchResult(const ManifestRequest&)>;
void set_manifest_fetcher_for_tests(ManifestFetcher fetcher);  // empty: fetch_manifest again

// Called after a check that changed LATEST_UPDATE (the tray rebuilds its menu); empty: nothing.
void set_update_change_handler(std::function<void()> handler);

// One check; true when it stored a different newer version or cleared a stored one. Every
// failure is logged and returns false without touching LATEST_UPDATE. Checks may overlap: the one
// that finishes last decides what is stored.
Task<bool> check_for_update();

// Forever: wait the delay, check, call the change handler on a change, wait the interval. Ends
// only when its runtime stops.
Task<void> update_loop();

// One check, then the change handler on a change.
Task<void> check_updates_now();

}  // namespace qv
