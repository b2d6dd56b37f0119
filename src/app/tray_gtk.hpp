#pragma once
// The tray icon and its menu, on the desktop's StatusNotifier host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/tray_menu.hpp"

namespace qv {

struct TrayHandlers {
    std::function<void()> show_main_window;
    std::function<void(std::string_view url)> open_url;
    std::function<void(int code)> exit;
    std::function<void()> start_update_check;  // returns at once; the check runs on its own
};

using TrayMenu = std::vector<TrayMenuEntry>;

class Tray;

// The icon with the menu of this moment (the LAN line and the release item are read now), or the
// error that stopped it. The icon shows as soon as a tray host takes it. On the main thread.
std::variant<Tray*, std::string> build_tray(TrayHandlers handlers);

// A new menu for the tray, as of this moment. On the main thread.
std::variant<TrayMenu, std::string> build_tray_menu();

// Puts the menu on the tray in place of the one it had. On the main thread.
std::optional<std::string> replace_tray_menu(Tray* tray, TrayMenu menu);

// What choosing the item with this id does.
void on_tray_menu_event(const TrayHandlers& handlers, std::string_view id);

// Takes the icon off the bus, once the main loop has ended.
void release_tray(Tray* tray);

}  // namespace qv
