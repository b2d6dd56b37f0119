#include "app/tray_gtk.hpp"

#include "app/dbus_menu_gtk.hpp"
#include "app/latest_update.hpp"
#include "app/status_notifier_item_gtk.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"

namespace qv {

class Tray {
public:
    explicit Tray(TrayHandlers handlers)
        : handlers_(std::move(handlers)),
          menu_([this](std::string_view id) { on_tray_menu_event(handlers_, id); }),
          // A left click on the icon shows the window, and so does a middle click.
          item_(menu_, StatusNotifierEvents{.activate = [this] { handlers_.show_main_window(); },
                                            .secondary_activate = [this] { handlers_.show_main_window(); }}) {}

    void put_menu(TrayMenu menu) { menu_.set_items(std::move(menu)); }
    void show() { item_.start(); }

private:
    TrayHandlers handlers_;
    DbusMenu menu_;
    StatusNotifierItem item_;
};

std::variant<Tray*, std::string> build_tray(TrayHandlers handlers) {
    auto menu = build_tray_menu();
    if (auto* error = std::get_if<std::string>(&menu)) return *error;
    auto* tray = new Tray(std::move(handlers));
    tray->put_menu(std::get<TrayMenu>(std::move(menu)));
    tray->show();
    return tray;
}

std::variant<TrayMenu, std::string> build_tray_menu() {
    return build_tray_menu_items(lan_mode_enabled(), latest_update_info().version);
}

std::optional<std::string> replace_tray_menu(Tray* tray, TrayMenu menu) {
    tray->put_menu(std::move(menu));
    return std::nullopt;
}

void on_tray_menu_event(const TrayHandlers& handlers, std::string_view id) {
    switch (tray_action_for(id)) {
        case TrayAction::open: handlers.show_main_window(); break;
        case TrayAction::visit: handlers.open_url(WEB_APP_ORIGIN); break;
        case TrayAction::update_check: handlers.start_update_check(); break;
        // The URL stored now, not the one known when the menu was built.
        case TrayAction::update_install: open_release_download(latest_update_info().download_url, handlers.open_url); break;
        case TrayAction::quit: handlers.exit(0); break;
        case TrayAction::none: break;
    }
}

void release_tray(Tray* tray) { delete tray; }  // the main loop has ended: nothing calls into it any more

}  // namespace qv
