#!/usr/bin/python3
# Stands in for the desktop's tray on the session bus: a StatusNotifierWatcher that items register
# with, and a host that reads items and opens their menus with the calls LXQt's and Xfce's panels
# make. It prints one line for each thing that happened:
#   registered <bus name> <object path>   an item registered (and the host, if there is one, read it)
#   shown <bus name> <object path>        the host, started later, read an item
#   opened revision=<r> ids=<i,...> updates=<r,...>   the menu of the last item, opened
#   closed                                and closed again
#   failed <what>: <error>                the item refused one of the host's calls
# "updates" lists the revisions of every LayoutUpdated the host heard. With --no-host the watcher
# runs without a host (IsStatusNotifierHostRegistered false) until "host" comes on standard input;
# "open" and "close" there open and close the menu of the item that registered last.
# With --refuse=<message> the watcher answers every registration with a D-Bus error carrying that
# message and prints "refused <service>".
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
IFACE = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
# What libdbusmenu-qt asks of each item when it reads a layout.
ITEM_PROPERTIES = ["type", "label", "visible", "enabled", "icon-name", "icon-data", "shortcut",
                   "toggle-type", "toggle-state", "children-display"]


def say(*words):
    print(*words, flush=True)


class Failed(Exception):
    pass


def call(what, method, *args):
    try:
        return method(*args)
    except dbus.DBusException as e:
        raise Failed("%s: %s" % (what, e.get_dbus_message()))


class Watcher(dbus.service.Object):
    def __init__(self, host):
        self.items = []
        self.host = host
        self.updates = []
        name = dbus.service.BusName(IFACE, bus)
        super().__init__(name, "/StatusNotifierWatcher")
        bus.add_signal_receiver(lambda revision, parent: self.updates.append(int(revision)),
                                "LayoutUpdated", MENU)

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if REFUSAL is not None:
            say("refused", service)
            raise dbus.DBusException(REFUSAL, name="org.kde.StatusNotifierWatcher.Error.Refused")
        path = service if service.startswith("/") else "/StatusNotifierItem"
        bus_name = sender if service.startswith("/") else service
        self.items.append((bus_name, path))
        self.StatusNotifierItemRegistered(bus_name + path)
        # The host reads the item once the watcher has answered, as a separate process would.
        GLib.idle_add(self.registered, bus_name, path)

    def registered(self, bus_name, path):
        if not self.host or self.read(bus_name, path):
            say("registered", bus_name, path)
        return False

    def read(self, bus_name, path):
        """What a host asks of a new item: its properties all at once (Xfce), then one by one
        (LXQt, which asks IconThemePath first), then its menu's whole layout."""
        try:
            item = bus.get_object(bus_name, path)
            props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
            call("GetAll", props.GetAll, ITEM)
            for name in ("IconThemePath", "Menu", "Status", "IconName", "IconPixmap", "ToolTip"):
                call("Get " + name, props.Get, ITEM, name)
            self.menu_of(bus_name, path).GetLayout(0, -1, [])
            return True
        except Failed as e:
            say("failed", e)
            return False

    def menu_of(self, bus_name, path):
        props = dbus.Interface(bus.get_object(bus_name, path), dbus.PROPERTIES_IFACE)
        return dbus.Interface(bus.get_object(bus_name, props.Get(ITEM, "Menu")), MENU)

    def command(self, line):
        try:
            if line == "host":
                self.host = True
                self.StatusNotifierHostRegistered()
                for bus_name, path in self.items:
                    if self.read(bus_name, path):
                        say("shown", bus_name, path)
            elif line == "open":
                self.open_menu()
            elif line == "close":
                menu = self.menu_of(*self.items[-1])
                call("Event(0, closed)", menu.Event, 0, "closed", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
                say("closed")
        except Failed as e:
            say("failed", e)
        except dbus.DBusException as e:
            say("failed", "%s: %s" % (line, e.get_dbus_message()))

    def open_menu(self):
        """As libdbusmenu-qt opens a menu: AboutToShow on the root, its layout, then "opened"."""
        menu = self.menu_of(*self.items[-1])
        call("AboutToShow(0)", menu.AboutToShow, 0)
        revision, layout = call("GetLayout", menu.GetLayout, 0, 1, ITEM_PROPERTIES)
        call("Event(0, opened)", menu.Event, 0, "opened", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        say("opened", "revision=%d" % revision, "ids=" + ",".join(str(int(i)) for i, _, _ in layout[2]),
            "updates=" + ",".join(map(str, self.updates)))

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service): pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item): pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self): pass

    def properties(self):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(self.host), "ProtocolVersion": 0}

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.properties()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.properties()


REFUSAL = next((a[len("--refuse="):] for a in sys.argv if a.startswith("--refuse=")), None)
watcher = Watcher(host="--no-host" not in sys.argv)


def on_input(source, condition):
    line = source.readline()
    if not line:
        return False
    watcher.command(line.strip())
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
say("ready")
GLib.MainLoop().run()
