/*
 * Builds the tray menu as plain entries, gives them the numbers a tray host addresses them by,
 * maps a chosen id to its action, and guards the release download link. build_tray_menu_items
 * produces the entries that number_tray_menu then numbers against what the host already holds,
 * while tray_action_for and open_release_download serve a click on one of them. Nothing here
 * touches a toolkit, so every function works on plain values.
 */
#include "app/tray_menu.hpp"

#include <array>
#include <utility>

#include "app/release_settings.hpp"
#include "core/constants.hpp"
#include "core/logger.hpp"

namespace qv {
namespace {

TrayMenuEntry item(std::string id, std::string text, bool enabled) {
    return TrayMenuEntry{.separator = false, .id = std::move(id), .text = std::move(text), .enabled = enabled};
}

TrayMenuEntry separator() { return TrayMenuEntry{.separator = true, .id = {}, .text = {}, .enabled = false}; }

TrayMenuEntry release_item(const std::optional<std::string>& latest_version) {
    if (latest_version) return item("update_install", "Update to v" + *latest_version, true);
    return item("update_check", "Check for updates (v" + std::string(APP_VERSION) + " current)", true);
}

}  // namespace

std::vector<TrayMenuEntry> build_tray_menu_items(bool lan_mode, const std::optional<std::string>& latest_version) {
    return {
        item("open", "Open status", true),
        item("visit", "Open Quorvalink in browser", true),
        separator(),
        item("lan", lan_mode ? "LAN mode: ON" : "LAN mode: OFF", false),
        release_item(latest_version),
        separator(),
        item("quit", "Quit", true),
    };
}

// A number stands for one entry as it was shown, never for another: a host that clicks an entry of
// the menu it holds gets that entry, and an open menu stays open over a rebuild that left it alone.
std::vector<NumberedEntry> number_tray_menu(const std::vector<NumberedEntry>& shown, std::vector<TrayMenuEntry> items,
                                            int& next_number) {
    // taken marks the shown entries already matched, so two equal new entries, such as the two
    // separators, take two different old numbers instead of both reusing the first.
    std::vector<bool> taken(shown.size(), false);
    auto kept_number = [&](const TrayMenuEntry& entry) -> std::optional<int> {
        for (std::size_t at = 0; at < shown.size(); ++at) {
            if (!taken[at] && shown[at].entry == entry) {
                taken[at] = true;
                return shown[at].number;
            }
        }
        return std::nullopt;
    };
    std::vector<NumberedEntry> numbered;
    numbered.reserve(items.size());
    for (auto& entry : items) {
        const std::optional<int> kept = kept_number(entry);
        // Example: shown holds open as 1 and the check item as 5, and next_number is 8; a rebuild
        // that offers the install item instead keeps 1 for open, gives the install item 8 and
        // leaves next_number at 9.
        const int number = kept ? *kept : next_number++;
        numbered.push_back(NumberedEntry{number, std::move(entry)});
    }
    return numbered;
}

TrayAction tray_action_for(std::string_view id) {
    constexpr std::array<std::pair<std::string_view, TrayAction>, 5> kActions{{
        {"open", TrayAction::open},
        {"visit", TrayAction::visit},
        {"update_check", TrayAction::update_check},
        {"update_install", TrayAction::update_install},
        {"quit", TrayAction::quit},
    }};
    for (const auto& [known, action] : kActions) {
        if (id == known) return action;
    }
    return TrayAction::none;
}

bool release_url_allowed(std::string_view url) {
    const std::size_t origin_length = RELEASES_ORIGIN.size();
    // The character right after the origin must be '/', so the origin followed by any other text
    // fails, and the origin alone fails the size test.
    return url.size() > origin_length && url.substr(0, origin_length) == RELEASES_ORIGIN && url[origin_length] == '/';
}

void open_release_download(const std::optional<std::string>& url, const std::function<void(std::string_view)>& open) {
    if (!url) return;
    if (!release_url_allowed(*url)) {
        // The URL came from the release server: shown bounded and escaped, as all outside text.
        log_line("[update] refusing to open off-host download URL: " + bounded_outside_text(*url));
        return;
    }
    open(*url);
}

}  // namespace qv
