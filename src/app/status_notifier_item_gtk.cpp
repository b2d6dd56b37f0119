#include "app/status_notifier_item_gtk.hpp"

#include <unistd.h>

#include <string_view>

#include "app/icon.hpp"
#include "core/logger.hpp"

namespace qv {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemId = "quorvalink-helper";
constexpr guint kNoHostSeconds = 5;
constexpr std::string_view kNoHostLine =
    "[helper] no tray host on this desktop yet: the tray icon appears when a StatusNotifier host starts";
constexpr std::string_view kNoBusLine = "[helper] no session bus: the tray icon cannot appear";

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu">
   <arg name="x" type="i" direction="in"/>
   <arg name="y" type="i" direction="in"/>
  </method>
  <method name="Activate">
   <arg name="x" type="i" direction="in"/>
   <arg name="y" type="i" direction="in"/>
  </method>
  <method name="SecondaryActivate">
   <arg name="x" type="i" direction="in"/>
   <arg name="y" type="i" direction="in"/>
  </method>
  <method name="Scroll">
   <arg name="delta" type="i" direction="in"/>
   <arg name="orientation" type="s" direction="in"/>
  </method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus">
   <arg name="status" type="s"/>
  </signal>
 </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

// The protocol's pictures are ARGB, one 32-bit word a pixel in network byte order.
GVariant* icon_pixmaps(const RgbaImage& icon) {
    std::vector<guint8> argb(icon.pixels.size());
    for (std::size_t at = 0; at + 3 < icon.pixels.size(); at += 4) {
        argb[at] = icon.pixels[at + 3];
        argb[at + 1] = icon.pixels[at];
        argb[at + 2] = icon.pixels[at + 1];
        argb[at + 3] = icon.pixels[at + 2];
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* pixmap = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
    return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

bool cancelled(GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

StatusNotifierItem::StatusNotifierItem(DbusMenu& menu, StatusNotifierEvents events)
    : menu_(menu), events_(std::move(events)), icon_pixmaps_(icon_pixmaps(default_window_icon())) {}

StatusNotifierItem::~StatusNotifierItem() {
    if (no_host_timer_) g_source_remove(no_host_timer_);
    if (cancellable_) {
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (host_signal_) g_dbus_connection_signal_unsubscribe(connection_, host_signal_);
    if (name_owner_) g_bus_unown_name(name_owner_);
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) g_object_unref(connection_);
    g_variant_unref(icon_pixmaps_);
}

void StatusNotifierItem::start() {
    cancellable_ = g_cancellable_new();
    // Everything else waits for this one connection, so no step can run before the bus is there.
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, this);
    no_host_timer_ = g_timeout_add_seconds(kNoHostSeconds, on_no_host_yet, this);
}

void StatusNotifierItem::on_bus(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (!connection) {
        const bool gone = cancelled(error);  // the item is being destroyed
        g_error_free(error);
        if (!gone) static_cast<StatusNotifierItem*>(self)->no_bus();
        return;
    }
    static_cast<StatusNotifierItem*>(self)->connected(connection);
}

// The bus is not tried again, so no host will ever show the icon: say that, not that one may start.
void StatusNotifierItem::no_bus() {
    if (no_host_timer_) g_source_remove(no_host_timer_);
    no_host_timer_ = 0;
    log_line(kNoBusLine);
}

// The item and its menu are on the bus before any host hears of them.
void StatusNotifierItem::connected(GDBusConnection* connection) {
    connection_ = connection;
    if (auto error = menu_.serve(connection, kMenuPath)) {
        log_line("[helper] tray menu unavailable: " + bounded_outside_text(*error));
    }
    static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
    GError* error = nullptr;
    registration_ = g_dbus_connection_register_object(connection, kItemPath, item_interface(), &vtable, this, nullptr, &error);
    if (!registration_) {
        log_line("[helper] tray icon unavailable: " + bounded_outside_text(error->message));
        g_error_free(error);
        return;
    }
    // Hosts find an item by a bus name of this form; the name is our own as long as we run.
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    name_owner_ = g_bus_own_name_on_connection(connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               on_name_acquired, on_name_lost, this, nullptr);
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const char* name, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->watch_for_hosts(name);
}

// Without the name the item is still found by its path on our unique connection name.
void StatusNotifierItem::on_name_lost(GDBusConnection*, const char*, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->watch_for_hosts(kItemPath);
}

void StatusNotifierItem::watch_for_hosts(std::string service) {
    if (watcher_watch_) return;
    service_ = std::move(service);
    // Heard before the item registers, so that a host that starts meanwhile is not missed.
    host_signal_ = g_dbus_connection_signal_subscribe(connection_, kWatcherName, kWatcherName,
                                                      "StatusNotifierHostRegistered", kWatcherPath, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, this, nullptr);
    watcher_watch_ = g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, on_watcher_vanished, this, nullptr);
}

// Each watcher that appears, the first or one that replaced a host that went away, gets the item.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection* connection, const char*, const char*, gpointer self) {
    auto& item = *static_cast<StatusNotifierItem*>(self);
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", item.service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           item.cancellable_, on_registered, self);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    auto& item = *static_cast<StatusNotifierItem*>(self);
    item.registered_ = false;
    item.host_ = false;
}

void StatusNotifierItem::on_registered(GObject* connection, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        // The message is the host's own text.
        if (!cancelled(error)) {
            log_line("[helper] the tray host refused the tray icon: " + bounded_outside_text(error->message));
        }
        g_error_free(error);
        return;
    }
    g_variant_unref(reply);
    auto& item = *static_cast<StatusNotifierItem*>(self);
    item.registered_ = true;
    // A watcher can run with no host beside it (Plasma with its tray removed): then nobody shows the icon.
    g_dbus_connection_call(item.connection_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, item.cancellable_, on_host_known, self);
}

void StatusNotifierItem::on_host_known(GObject* connection, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (!reply) {
        const bool gone = cancelled(error);
        g_error_free(error);
        // A watcher that cannot tell is taken to show the icon itself.
        if (!gone) static_cast<StatusNotifierItem*>(self)->host_ = true;
        return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    auto& item = *static_cast<StatusNotifierItem*>(self);
    item.host_ = item.host_ || host;
}

void StatusNotifierItem::on_host_registered(GDBusConnection*, const char*, const char*, const char*, const char*,
                                            GVariant*, gpointer self) {
    static_cast<StatusNotifierItem*>(self)->host_ = true;
}

gboolean StatusNotifierItem::on_no_host_yet(gpointer self) {
    auto& item = *static_cast<StatusNotifierItem*>(self);
    item.no_host_timer_ = 0;
    if (!item.registered_ || !item.host_) log_line(kNoHostLine);
    return G_SOURCE_REMOVE;
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto& item = *static_cast<StatusNotifierItem*>(self);
    const std::string_view name = method;
    // Answered first, so that the host never waits for the window.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "Activate") {
        item.events_.activate();
    } else if (name == "SecondaryActivate") {
        item.events_.secondary_activate();
    }
    // ContextMenu comes only from hosts that cannot show the menu themselves, and Scroll means nothing here.
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* name, GError** error, gpointer self) {
    auto& item = *static_cast<StatusNotifierItem*>(self);
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(kItemId);
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconPixmap") return g_variant_ref(item.icon_pixmaps_);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
    // No title and no tooltip: the icon alone stands for the program.
    // No icon names either (the picture is sent as pixels), so no theme folder to look them up in.
    if (property == "Title" || property == "IconName" || property == "IconThemePath" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName") {
        return g_variant_new_string("");
    }
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
    if (property == "ItemIsMenu") return g_variant_new_boolean(false);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace qv
