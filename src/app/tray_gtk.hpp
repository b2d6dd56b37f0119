#pragma once
// The tray icon and its menu, on the desktop's StatusNotifier host through Ayatana AppIndicator.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

typedef struct _GtkWidget GtkWidget;

namespace qv {

struct TrayHandlers {
    std::function<void()> show_main_window;
    std::function<void(std::string_view url)> open_url;
    std::function<void(int code)> exit;
    std::function<void()> start_update_check;  // returns at once; the check runs on its own
};

class Tray;

// The icon with the menu of this moment (the LAN line and the release item are read now), or the
// error that stopped it. On the main thread.
std::variant<Tray*, std::string> build_tray(TrayHandlers handlers);

// A new menu for the tray, as of this moment. On the main thread.
std::variant<GtkWidget*, std::string> build_tray_menu(Tray* tray);

// Puts the menu on the tray in place of the one it had. On the main thread.
std::optional<std::string> replace_tray_menu(Tray* tray, GtkWidget* menu);

// What choosing the item with this id does.
void on_tray_menu_event(const TrayHandlers& handlers, std::string_view id);

// Removes the icon's file and the record, once the main loop has ended.
void release_tray(Tray* tray);

}  // namespace qv
