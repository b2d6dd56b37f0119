#pragma once
// What the tray menu holds and what its items do, apart from the toolkit that draws it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct TrayMenuEntry {
    bool separator = false;
    std::string id;  // empty for a separator
    std::string text;
    bool enabled = false;

    bool operator==(const TrayMenuEntry&) const = default;
};

// An entry as the tray host knows it: under a number the host reads, clicks and asks about.
struct NumberedEntry {
    int number;
    TrayMenuEntry entry;
};

// The menu in display order: open, visit, separator, lan, the release item, separator, quit.
// The release item offers a check while no newer version is known, else that version's download.
std::vector<TrayMenuEntry> build_tray_menu_items(bool lan_mode, const std::optional<std::string>& latest_version);

// Numbers the entries of a new menu that replaces `shown`: an entry that `shown` holds unchanged
// keeps its number, any other gets `next_number`, which moves on; a number is never handed out twice.
std::vector<NumberedEntry> number_tray_menu(const std::vector<NumberedEntry>& shown, std::vector<TrayMenuEntry> items,
                                            int& next_number);

enum class TrayAction { open, visit, update_check, update_install, quit, none };

// The action of a chosen item; ids are compared exactly, "lan" and unknown ids do nothing.
TrayAction tray_action_for(std::string_view id);

// A download URL is opened only below the releases origin: the origin, "/", and anything.
bool release_url_allowed(std::string_view url);

// Choosing the download item, with the URL stored at this moment: without one nothing happens; one
// below the releases origin is opened; any other is refused with a log line.
void open_release_download(const std::optional<std::string>& url, const std::function<void(std::string_view)>& open);

}  // namespace qv
