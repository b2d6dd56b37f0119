/*
 * Serves a flat tray menu as a D-Bus object of the com.canonical.dbusmenu interface: serve
 * registers the object, and GDBus then routes every method call to on_method_call and every
 * property read to on_get_property. set_items replaces the numbered items and bumps the revision,
 * which hosts compare against the LayoutUpdated signal before fetching the layout again. Item 0 is
 * the root; the items are its only children and have none of their own. Clicks reach the chosen_
 * callback as entry ids, always after the D-Bus reply has been sent.
 */
#include "app/dbus_menu_gtk.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv {
namespace {

// Must match the interface name in kIntrospection, since LayoutUpdated is emitted under it.
constexpr const char* kInterface = "com.canonical.dbusmenu";
constexpr int kRoot = 0;

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg type="i" name="parentId" direction="in"/>
   <arg type="i" name="recursionDepth" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="u" name="revision" direction="out"/>
   <arg type="(ia{sv}av)" name="layout" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="as" name="propertyNames" direction="in"/>
   <arg type="a(ia{sv})" name="properties" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="name" direction="in"/>
   <arg type="v" name="value" direction="out"/>
  </method>
  <method name="Event">
   <arg type="i" name="id" direction="in"/>
   <arg type="s" name="eventId" direction="in"/>
   <arg type="v" name="data" direction="in"/>
   <arg type="u" name="timestamp" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg type="a(isvu)" name="events" direction="in"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg type="i" name="id" direction="in"/>
   <arg type="b" name="needUpdate" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg type="ai" name="ids" direction="in"/>
   <arg type="ai" name="updatesNeeded" direction="out"/>
   <arg type="ai" name="idErrors" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg type="a(ia{sv})" name="updatedProps"/>
   <arg type="a(ias)" name="removedProps"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg type="u" name="revision"/>
   <arg type="i" name="parent"/>
  </signal>
  <signal name="ItemActivationRequested">
   <arg type="i" name="id"/>
   <arg type="u" name="timestamp"/>
  </signal>
 </interface>
</node>)xml";

GDBusInterfaceInfo* menu_interface() {
    // Parsed on the first call and kept for the rest of the process; the XML declares one
    // interface, hence index 0.
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

// No names asked for means every property.
bool wanted(const char* const* names, const char* name) {
    // A null list and an empty list (first element null) both ask for every property; for example,
    // GetLayout with propertyNames [] gets them all.
    if (!names || !*names) return true;
    for (; *names; ++names) {
        if (std::strcmp(*names, name) == 0) return true;
    }
    return false;
}

void add(GVariantBuilder& properties, const char* const* names, const char* name, GVariant* value) {
    if (wanted(names, name)) {
        g_variant_builder_add(&properties, "{sv}", name, value);
    } else {
        // The g_variant_new_* values arrive floating; a builder would have sunk one, so an
        // unwanted value is sunk and released here to avoid leaking it.
        g_variant_unref(g_variant_ref_sink(value));
    }
}

// Only what differs from the protocol's defaults (enabled, visible, a standard item) is sent.
GVariant* item_properties(const TrayMenuEntry* entry, const char* const* names) {
    // The result is a floating a{sv}: a null entry stands for the root, which carries only
    // children-display. A disabled item "Quit" gives { label: "Quit", enabled: false }, while an
    // enabled one gives only its label.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    if (!entry) {
        add(properties, names, "children-display", g_variant_new_string("submenu"));
    } else if (entry->separator) {
        add(properties, names, "type", g_variant_new_string("separator"));
    } else {
        add(properties, names, "label", g_variant_new_string(entry->text.c_str()));
        if (!entry->enabled) add(properties, names, "enabled", g_variant_new_boolean(false));
    }
    return g_variant_builder_end(&properties);
}

// What GetProperty answers for a property an item leaves out of its layout, as the protocol defines
// it; a reference of the caller's own.
GVariant* default_property(std::string_view name) {
    // Names without a default, such as "children-display" or an unknown name, give null; a
    // non-null result is already sunk and must be unreferenced by the caller.
    GVariant* value = nullptr;
    if (name == "type") value = g_variant_new_string("standard");
    if (name == "label") value = g_variant_new_string("");
    if (name == "enabled" || name == "visible") value = g_variant_new_boolean(true);
    return value ? g_variant_ref_sink(value) : nullptr;
}

// The @ conversions take the given GVariants as they are, consuming their floating references.
GVariant* node(int number, GVariant* properties, GVariant* children) {
    return g_variant_new("(i@a{sv}@av)", number, properties, children);
}

GVariant* no_children() { return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0); }

void return_no_such_item(GDBusMethodInvocation* invocation, int number) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "there is no menu item %d", number);
}

}  // namespace

DbusMenu::DbusMenu(std::function<void(std::string_view id)> chosen) : chosen_(std::move(chosen)) {}

// Unregistered before the connection reference is dropped; both fields are zero when serve never
// succeeded.
DbusMenu::~DbusMenu() {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    if (connection_) g_object_unref(connection_);
}

std::optional<std::string> DbusMenu::serve(GDBusConnection* connection, const char* path) {
    static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
    GError* error = nullptr;
    // Passes this as user data, so the object must outlive the registration; the destructor ends
    // it.
    registration_ = g_dbus_connection_register_object(connection, path, menu_interface(), &vtable, this, nullptr, &error);
    if (!registration_) {
        // On failure the message is copied out before the GError is freed, and no connection
        // reference is taken.
        std::string text = error->message;
        g_error_free(error);
        return text;
    }
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    path_ = path;
    return std::nullopt;
}

void DbusMenu::set_items(std::vector<TrayMenuEntry> items) {
    // number_tray_menu is handed the current numbered items and next_number_ along with the new
    // entries. Pointers from find into the old items_ are invalid after this assignment.
    items_ = number_tray_menu(items_, std::move(items), next_number_);
    // The revision rises on every call, even when the new items match the old ones.
    ++revision_;
    if (registration_) {
        // Parent 0 tells hosts that the whole menu changed; before serve succeeds, only the state
        // is updated.
        g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), kInterface, "LayoutUpdated",
                                      g_variant_new("(ui)", revision_, kRoot), nullptr);
    }
}

// The root is known even when there are no items.
bool DbusMenu::known(int number) const { return number == kRoot || find(number); }

void DbusMenu::about_to_show_group(GVariant* parameters, GDBusMethodInvocation* invocation) const {
    GVariantIter* numbers = nullptr;
    g_variant_get(parameters, "(ai)", &numbers);
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    int number = 0;
    // Builds idErrors only: for ids [0, 99] with no item 99, the reply is ([], [99]).
    while (g_variant_iter_next(numbers, "i", &number)) {
        if (!known(number)) g_variant_builder_add(&unknown, "i", number);
    }
    g_variant_iter_free(numbers);
    // The items are always current: none needs an update before it opens.
    GVariant* none = g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0);
    // @ai takes the ready-made empty array, while ai ends the builder of unknown ids.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@aiai)", none, &unknown));
}

// A linear scan; the returned pointer stays valid only until set_items replaces items_.
const NumberedEntry* DbusMenu::find(int number) const {
    auto found = std::find_if(items_.begin(), items_.end(),
                              [&](const NumberedEntry& item) { return item.number == number; });
    return found == items_.end() ? nullptr : &*found;
}

// The menu is flat: the root's children are the items, and an item has none.
GVariant* DbusMenu::layout(int parent, int depth, const char* const* names) const {
    // A non-root parent gives its item with no children whatever the depth; an unknown one gives
    // null, which the caller turns into an error.
    if (parent != kRoot) {
        const NumberedEntry* item = find(parent);
        return item ? node(item->number, item_properties(&item->entry, names), no_children()) : nullptr;
    }
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Depth 0 asks for the root alone; any other value, including -1 for unlimited, lists every
    // item, since the menu has one level.
    if (depth != 0) {
        for (const auto& item : items_) {
            g_variant_builder_add(&children, "v", node(item.number, item_properties(&item.entry, names), no_children()));
        }
    }
    return node(kRoot, item_properties(nullptr, names), g_variant_builder_end(&children));
}

void DbusMenu::event(GVariant* parameters, GDBusMethodInvocation* invocation) {
    int number = 0;
    const char* kind = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // &s borrows the event name from parameters without copying it, while v hands over a new
    // reference to data; data and the timestamp go unused.
    g_variant_get(parameters, "(i&svu)", &number, &kind, &data, &timestamp);
    g_variant_unref(data);
    if (!known(number)) return return_no_such_item(invocation, number);
    // Hosts tell the root when the menu opens and closes; only a click on an item does anything.
    const NumberedEntry* item = find(number);
    // The root is known but has no entry, so its open and close events end here with no id; other
    // kinds on items are ignored too.
    const std::optional<std::string> id =
        item && std::strcmp(kind, "clicked") == 0 ? std::optional(item->entry.id) : std::nullopt;
    // Answered first: the choice may end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The id was copied into the optional, so it survives a callback that calls set_items and
    // replaces items_.
    if (id) chosen_(*id);
}

// Clicked ids are copied while the events are read, the reply listing unknown ids is sent, and
// only then is chosen_ called in event order, once for each click, duplicates included.
void DbusMenu::event_group(GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<std::string> chosen;
    GVariantBuilder unknown;
    g_variant_builder_init(&unknown, G_VARIANT_TYPE("ai"));
    int number = 0;
    const char* kind = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    while (g_variant_iter_next(events, "(i&svu)", &number, &kind, &data, &timestamp)) {
        g_variant_unref(data);
        const NumberedEntry* item = find(number);
        if (item && std::strcmp(kind, "clicked") == 0) chosen.push_back(item->entry.id);
        // An unknown id is reported in idErrors rather than failing the whole call.
        if (!known(number)) g_variant_builder_add(&unknown, "i", number);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &unknown));
    for (const auto& id : chosen) chosen_(id);
}

// self is the DbusMenu registered by serve. GDBus delivers only the seven methods of the
// introspected interface, so the last branch takes the one left over.
void DbusMenu::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto& menu = *static_cast<DbusMenu*>(self);
    const std::string_view name = method;
    if (name == "GetLayout") {
        int parent = 0;
        int depth = 0;
        const char** names = nullptr;
        // ^a&s gives a null-terminated array of strings borrowed from parameters; only the array
        // itself is freed afterwards.
        g_variant_get(parameters, "(ii^a&s)", &parent, &depth, &names);
        GVariant* tree = menu.layout(parent, depth, names);
        g_free(names);
        if (!tree) return return_no_such_item(invocation, parent);
        // The revision lets a host match this layout against LayoutUpdated signals.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", menu.revision_, tree));
    } else if (name == "GetGroupProperties") {
        GVariantIter* numbers = nullptr;
        const char** names = nullptr;
        g_variant_get(parameters, "(ai^a&s)", &numbers, &names);
        GVariantBuilder found;
        g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
        auto add_item = [&](int number) {
            if (number == kRoot) {
                g_variant_builder_add(&found, "(i@a{sv})", kRoot, item_properties(nullptr, names));
            } else if (const NumberedEntry* item = menu.find(number)) {
                g_variant_builder_add(&found, "(i@a{sv})", number, item_properties(&item->entry, names));
            }
        };
        // An empty id list means every item, though not the root; the loop below then adds
        // nothing. Unknown ids are skipped silently, and a repeated id is listed twice.
        if (g_variant_iter_n_children(numbers) == 0) {
            for (const auto& item : menu.items_) add_item(item.number);
        }
        int number = 0;
        while (g_variant_iter_next(numbers, "i", &number)) add_item(number);
        g_variant_iter_free(numbers);
        g_free(names);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
    } else if (name == "GetProperty") {
        int number = 0;
        const char* property = nullptr;
        g_variant_get(parameters, "(i&s)", &number, &property);
        if (!menu.known(number)) return return_no_such_item(invocation, number);
        const NumberedEntry* item = menu.find(number);
        // The full dictionary (null names means every property) is built and sunk so that it can
        // be looked up and then released.
        GVariant* properties = g_variant_ref_sink(item_properties(item ? &item->entry : nullptr, nullptr));
        // The lookup returns a new reference or null; an enabled item has no "enabled" key, so
        // that case falls to default_property, which answers true.
        GVariant* value = g_variant_lookup_value(properties, property, nullptr);
        g_variant_unref(properties);
        if (!value) value = default_property(property);
        // For example, "children-display" asked of an item, or any unknown name.
        if (!value) {
            return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                         "menu item %d has no property %s", number, property);
        }
        // The out argument is a variant, so the value is wrapped once more; the wrapper holds its
        // own reference, which is why ours is dropped next.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
        g_variant_unref(value);
    } else if (name == "Event") {
        menu.event(parameters, invocation);
    } else if (name == "EventGroup") {
        menu.event_group(parameters, invocation);
    } else if (name == "AboutToShow") {
        int number = 0;
        g_variant_get(parameters, "(i)", &number);
        // An unknown id gets an error; a known one always answers false.
        if (!menu.known(number)) return return_no_such_item(invocation, number);
        // The items are always current: nothing to refresh before the menu opens.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", false));
    } else {  // AboutToShowGroup
        menu.about_to_show_group(parameters, invocation);
    }
}

GVariant* DbusMenu::on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                    GError** error, gpointer) {
    const std::string_view property = name;
    // Version 3 of the dbusmenu protocol; IconThemePath is an empty string array, and any other
    // name sets an error and returns null.
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

}  // namespace qv
