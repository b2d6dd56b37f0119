#!/usr/bin/python3
"""A small window that offers one file for drag and drop, as a file manager would.

argv: x y uri. Prints "ready" once mapped at (x, y) and "ended" when a drag from it is over."""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, uri = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

window = Gtk.Window(title="drag source")
window.set_default_size(120, 120)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="file"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY | Gdk.DragAction.LINK)
box.drag_source_add_uri_targets()
box.drag_source_add_text_targets()


def on_data_get(_widget, _context, data, _info, _time):
    if not data.set_uris([uri]):
        data.set_text(uri, -1)


def on_end(*_):
    print("ended", flush=True)


box.connect("drag-data-get", on_data_get)
box.connect("drag-end", on_end)
window.connect("map-event", lambda *_: print("ready", flush=True) or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
