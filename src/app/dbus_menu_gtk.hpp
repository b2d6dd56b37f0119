#pragma once
// The tray menu as a tray host reads and clicks it: the com.canonical.dbusmenu interface, served
// over GDBus on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "app/tray_menu.hpp"

namespace qv {

class DbusMenu {
public:
    // Told the id of each item a host clicks, on the main thread.
    explicit DbusMenu(std::function<void(std::string_view id)> chosen);
    ~DbusMenu();
    DbusMenu(const DbusMenu&) = delete;
    DbusMenu& operator=(const DbusMenu&) = delete;

    // Serves the menu on the connection at the path; the error's text when it cannot.
    std::optional<std::string> serve(GDBusConnection* connection, const char* path);

    // Replaces the items, and tells hosts to read the layout again. An item that stays as it was
    // keeps its number, so a host keeps a menu it shows open; a new or changed one gets a number
    // never used before, so a host that still holds the old layout cannot click it by mistake.
    void set_items(std::vector<TrayMenuEntry> items);

private:
    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError** error, gpointer self);
    const NumberedEntry* find(int number) const;
    bool known(int number) const;  // the root or an item
    void about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) const;
    GVariant* layout(int parent, int depth, const char* const* names) const;
    void event(GVariant* parameters, GDBusMethodInvocation* invocation);
    void event_group(GVariant* parameters, GDBusMethodInvocation* invocation);

    std::function<void(std::string_view id)> chosen_;
    std::vector<NumberedEntry> items_;
    int next_number_ = 1;  // 0 is the root
    unsigned revision_ = 0;
    GDBusConnection* connection_ = nullptr;
    std::string path_;
    unsigned registration_ = 0;
};

}  // namespace qv
