#pragma once
// The tray icon and its menu, on the desktop's StatusNotifier host through Ayatana AppIndicator.

#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace qv {

struct TrayHandlers {
    std::function<void()> show_main_window;
    std::function<void(std::string_view url)> open_url;
    std::function<void(int code)> exit;
};

class Tray;

// The icon with the menu of this moment (the LAN line is read now), or the error that stopped it.
std::variant<Tray*, std::string> build_tray(TrayHandlers handlers);

// What choosing the item with this id does.
void on_tray_menu_event(const TrayHandlers& handlers, std::string_view id);

// Removes the icon's file and the record, once the main loop has ended.
void release_tray(Tray* tray);

}  // namespace qv
