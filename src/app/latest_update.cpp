/*
 * Keeps the one process-wide record of the newest release and reads or replaces it, each call
 * holding the mutex only for a single copy, compare or swap.
 */
#include "app/latest_update.hpp"

#include <utility>

namespace qv {

LatestUpdate& LATEST_UPDATE() {
    static LatestUpdate latest;
    return latest;
}

UpdateInfo latest_update_info() {
    LatestUpdate& latest = LATEST_UPDATE();
    std::lock_guard lock(latest.mutex);
    return latest.info;
}

bool store_latest_update(std::string version, std::string download_url) {
    LatestUpdate& latest = LATEST_UPDATE();
    std::lock_guard lock(latest.mutex);
    // A stored nullopt never equals a string, so the first store after start or after a clear
    // always reports a change.
    const bool changed = latest.info.version != version;
    latest.info.version = std::move(version);
    latest.info.download_url = std::move(download_url);
    return changed;
}

bool clear_latest_update() {
    LatestUpdate& latest = LATEST_UPDATE();
    std::lock_guard lock(latest.mutex);
    const bool changed = latest.info.version.has_value();
    latest.info = UpdateInfo{};
    return changed;
}


}  // namespace qv
