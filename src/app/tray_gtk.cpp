#include "app/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/icon.hpp"
#include "app/latest_update.hpp"
#include "app/png.hpp"
#include "app/tray_menu.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"

namespace qv {

struct Tray {
    TrayHandlers handlers;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::filesystem::path icon_folder;
};

namespace {

constexpr const char* kIndicatorId = "quorvalink-helper";
constexpr const char* kIconName = "quorvalink-helper";
constexpr const char* kOpenItemKey = "quorvalink-open-item";

struct ItemChoice {
    Tray* tray;
    std::string id;
};

void on_item_activated(GtkMenuItem*, gpointer data) {
    auto* choice = static_cast<ItemChoice*>(data);
    on_tray_menu_event(choice->tray->handlers, choice->id);
}

void free_choice(gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); }

// The indicator takes its icon by name from a folder: write the embedded picture into a private one.
std::variant<std::filesystem::path, std::string> write_icon_folder() {
    // The user's runtime folder when there is one; GLib names a cache folder in its place that may
    // not exist, and then the temporary folder serves.
    const char* runtime = g_get_user_runtime_dir();
    std::error_code ignored;
    std::filesystem::path base = runtime && *runtime && std::filesystem::is_directory(runtime, ignored)
                                     ? std::filesystem::path(runtime)
                                     : std::filesystem::temp_directory_path(ignored);
    std::string pattern = (base / "quorvalink-helper-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::string("cannot make the tray icon's folder");
    std::filesystem::path folder = pattern;
    auto png = encode_png(default_window_icon());
    if (auto* error = std::get_if<std::string>(&png)) return *error;
    const auto& bytes = std::get<std::vector<std::uint8_t>>(png);
    std::ofstream out(folder / (std::string(kIconName) + ".png"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return std::string("cannot write the tray icon");
    return folder;
}

// The menu as of now; its "Open status" item is kept on it for the indicator's middle click.
GtkWidget* build_menu(Tray* tray) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : build_tray_menu_items(lan_mode_enabled(), latest_update_info().version)) {
        GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
        if (!entry.separator) {
            gtk_widget_set_sensitive(item, entry.enabled);
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activated), new ItemChoice{tray, entry.id},
                                  free_choice, GConnectFlags{});
            if (entry.id == "open") g_object_set_data(G_OBJECT(menu), kOpenItemKey, item);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// The indicator takes the menu and, with it, the item its secondary activation (a middle click)
// chooses: an indicator reports no left click, and this is the nearest form of "click the icon to
// show the window". The menu it had is destroyed; our own reference keeps it alive until then.
void put_menu(Tray* tray, GtkWidget* menu) {
    GtkWidget* old_menu = tray->menu;
    if (old_menu) g_object_ref(old_menu);
    tray->menu = menu;
    // The old menu's item must not stay the target while its menu goes.
    app_indicator_set_secondary_activate_target(tray->indicator, nullptr);
    app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
    if (GtkWidget* open_item = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(menu), kOpenItemKey))) {
        app_indicator_set_secondary_activate_target(tray->indicator, open_item);
    }
    if (old_menu) {
        gtk_widget_destroy(old_menu);
        g_object_unref(old_menu);
    }
}

}  // namespace

std::variant<Tray*, std::string> build_tray(TrayHandlers handlers) {
    auto folder = write_icon_folder();
    if (auto* error = std::get_if<std::string>(&folder)) return *error;
    auto* tray = new Tray{std::move(handlers), nullptr, nullptr, std::get<std::filesystem::path>(folder)};
    auto menu = build_tray_menu(tray);
    if (auto* error = std::get_if<std::string>(&menu)) {
        release_tray(tray);
        return *error;
    }
    const std::string theme_path = tray->icon_folder.string();
    tray->indicator = app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  theme_path.c_str());
    if (!tray->indicator) {
        gtk_widget_destroy(std::get<GtkWidget*>(menu));
        release_tray(tray);
        return std::string("cannot create the tray icon");
    }
    // Without a StatusNotifier host the library would fall back to a deprecated XEmbed status icon,
    // and that path reads freed memory (seen under AddressSanitizer): the icon waits for a host.
    APP_INDICATOR_GET_CLASS(tray->indicator)->fallback = nullptr;
    put_menu(tray, std::get<GtkWidget*>(menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

std::variant<GtkWidget*, std::string> build_tray_menu(Tray* tray) {
    GtkWidget* menu = build_menu(tray);
    if (!menu) return std::string("cannot create the tray menu");
    return menu;
}

std::optional<std::string> replace_tray_menu(Tray* tray, GtkWidget* menu) {
    if (!tray->indicator) {
        gtk_widget_destroy(menu);
        return std::string("the tray icon is gone");
    }
    put_menu(tray, menu);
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

void release_tray(Tray* tray) {
    if (!tray) return;
    std::error_code ignored;
    std::filesystem::remove_all(tray->icon_folder, ignored);
    delete tray;  // the main loop has ended: no menu event refers to it any more
}

}  // namespace qv
