#pragma once
// The newer release the last successful check found. Its mutex is held only to compare and
// replace or to copy, never across a wait, so the tray may read it from any thread.

#include <mutex>
#include <optional>
#include <string>

namespace qv {

struct UpdateInfo {
    // Set together or cleared together.
    std::optional<std::string> version;       // the manifest's text as received
    std::optional<std::string> download_url;  // this platform's download page of that release
};

struct LatestUpdate {
    std::mutex mutex;
    UpdateInfo info;
};

LatestUpdate& LATEST_UPDATE();

// Copies of both fields.
UpdateInfo latest_update_info();

// Stores a newer release; true when no version was stored or the stored text differs. The URL is
// replaced either way.
bool store_latest_update(std::string version, std::string download_url);

// Forgets the stored release; true when there was one.
bool clear_latest_update();

}  // namespace qv
