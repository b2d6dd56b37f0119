#pragma once
// The tray icon as the desktop's tray host sees it: an org.kde.StatusNotifierItem on the session
// bus with the menu beside it, registered with the host's StatusNotifierWatcher each time one
// appears. All of it runs on the main thread.

#include <gio/gio.h>

#include <functional>
#include <string>

#include "app/dbus_menu_gtk.hpp"

namespace qv {

struct StatusNotifierEvents {
    std::function<void()> activate;            // what a host sends for a left click
    std::function<void()> secondary_activate;  // and for a middle click
};

class StatusNotifierItem {
public:
    StatusNotifierItem(DbusMenu& menu, StatusNotifierEvents events);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Goes on the session bus and waits for a host, for as long as the program runs. If no host has
    // taken the icon a few seconds from now, the log says so, once; without a session bus it says
    // at once that the icon cannot appear.
    void start();

private:
    static void on_bus(GObject*, GAsyncResult* result, gpointer self);
    static void on_name_acquired(GDBusConnection*, const char* name, gpointer self);
    static void on_name_lost(GDBusConnection*, const char* name, gpointer self);
    static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
    static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
    static void on_registered(GObject* connection, GAsyncResult* result, gpointer self);
    static void on_host_known(GObject* connection, GAsyncResult* result, gpointer self);
    static void on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                                   gpointer self);
    static gboolean on_no_host_yet(gpointer self);
    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError** error, gpointer self);
    void connected(GDBusConnection* connection);
    void no_bus();
    void watch_for_hosts(std::string service);

    DbusMenu& menu_;
    StatusNotifierEvents events_;
    GVariant* icon_pixmaps_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    unsigned registration_ = 0;
    unsigned name_owner_ = 0;
    unsigned watcher_watch_ = 0;
    unsigned no_host_timer_ = 0;
    unsigned host_signal_ = 0;
    std::string service_;  // what the watcher is given to find the item by
    bool registered_ = false;  // with the watcher of this moment
    bool host_ = false;        // and that watcher has a host, which shows the icon
};

}  // namespace qv
