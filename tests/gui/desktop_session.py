"""A desktop session for the program's tests: a scratch home with a recording fake browser, the
stand-in tray host, the program, and ways to read its tray menu and windows."""

import os
import select
import socket
import subprocess
import sys
import tempfile
import time

import dbus
from Xlib import X

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"


def eventually(condition, limit=20.0):
    """Polls until the condition holds; the bound is only reached when it never does."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class TrayHost:
    """The stand-in tray on the session bus (tests/gui/fake_tray_host.py): a watcher that reports
    each item that registers with it, and a host that reads the items and opens their menus. With
    no_host the watcher runs without a host until start_host(); with a refusal it answers each
    registration with a D-Bus error of that message."""

    def __init__(self, no_host=False, refusal=None):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_tray_host.py")]
                                        + (["--no-host"] if no_host else [])
                                        + (["--refuse=" + refusal] if refusal is not None else []),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.pending = b""
        assert self.next_line(30) == "ready"

    def next_line(self, limit):
        """The host's next line, or None. Read here from the pipe itself: an item that registers
        at once can have its line arrive together with "ready", and a buffered reader would hide it
        from select."""
        deadline = time.monotonic() + limit
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def next_item(self, limit=30, event="registered"):
        """The bus name and object path of the next item that registers (or that the host, started
        late, shows), or None."""
        line = self.next_line(limit)
        if line is None:
            return None
        words = line.split()
        assert words[:1] == [event], line
        return words[1], words[2]

    def send(self, command):
        self.process.stdin.write(command.encode() + b"\n")
        self.process.stdin.flush()

    def tell(self, command, limit=30):
        """Gives the host a command and returns its answer, a line."""
        self.send(command)
        return self.next_line(limit)

    def start_host(self):
        """A host starts beside the watcher; returns the item it then shows, or None."""
        self.send("host")
        return self.next_item(event="shown")

    def open_menu(self):
        """Opens the menu of the last item as a host does: its revision, its numbers and the
        revisions of the LayoutUpdated signals heard so far."""
        line = self.tell("open")
        words = line.split() if line else []
        assert words[:1] == ["opened"], line
        fields = dict(word.split("=", 1) for word in words[1:])
        numbers = lambda text: [int(n) for n in text.split(",") if n]
        return int(fields["revision"]), numbers(fields["ids"]), numbers(fields["updates"])

    def close_menu(self):
        line = self.tell("close")
        assert line == "closed", line

    def close(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


OWN_HOST = "own"


class Desktop:
    """A scratch home with a recording fake browser, a tray host and the program. The host is one of
    its own unless one is given; with None there is none, and nothing waits for the tray icon."""

    def __init__(self, program, extra_env=None, unset=(), host=OWN_HOST):
        self.root = tempfile.TemporaryDirectory(prefix="qv-gui-")
        r = self.root.name
        self.opened = os.path.join(r, "opened-urls")
        apps = os.path.join(r, "data", "applications")
        os.makedirs(apps)
        browser = os.path.join(r, "fake-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.opened)
        os.chmod(browser, 0o755)
        with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        config = os.path.join(r, "config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
                    "x-scheme-handler/http=fake-browser.desktop\n")
        self.env = dict(os.environ, HOME=os.path.join(r, "home"), XDG_CONFIG_HOME=config,
                        XDG_DATA_HOME=os.path.join(r, "data"), XDG_STATE_HOME=os.path.join(r, "state"),
                        LOCALAPPDATA=os.path.join(r, "local"), **(extra_env or {}))
        for name in unset:
            self.env.pop(name, None)
        self.stdout_path = os.path.join(r, "stdout")
        self.stdout = open(self.stdout_path, "w")
        self.own_host = host is OWN_HOST
        self.host = TrayHost() if self.own_host else host
        self.bus = dbus.SessionBus()
        self.program = subprocess.Popen([program], env=self.env, stdout=self.stdout,
                                        stderr=subprocess.PIPE, text=True)
        if self.host:
            try:
                self.wait_for_item()
            except BaseException:
                self.close()
                raise

    def wait_for_item(self):
        """Returns once the program's tray icon has registered with the host."""
        item = self.host.next_item()
        if not item:
            self.program.kill()
            raise AssertionError("no tray icon registered; the program said: " + self.program.communicate()[1])
        self.item_name, self.item_path = item
        bus = dbus.Interface(self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"),
                             "org.freedesktop.DBus")
        owner = int(bus.GetConnectionUnixProcessID(self.item_name))
        assert owner == self.program.pid, "the item registered belongs to process %d" % owner

    def close(self):
        if self.program.poll() is None:
            self.program.terminate()
            try:
                self.program.wait(10)
            except subprocess.TimeoutExpired:  # a failed test can leave it held (thread_check_shim)
                self.program.kill()
                self.program.wait(10)
        self.program.stderr.close()
        self.stdout.close()
        if self.own_host:
            self.host.close()
        self.root.cleanup()

    def menu(self):
        path = self.item_property("Menu")
        return dbus.Interface(self.bus.get_object(self.item_name, path), "com.canonical.dbusmenu")

    def entries(self):
        _, layout = self.menu().GetLayout(0, -1, [])
        out = []
        for item_id, props, _ in layout[2]:
            if props.get("type") == "separator":
                out.append(("separator", True))
            else:
                out.append((str(props["label"]), bool(props.get("enabled", True))))
            out[-1] = out[-1] + (int(item_id),)
        return out

    def click(self, label):
        item_id = next(i for text, _, i in self.entries() if text == label)
        self.menu().Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def item(self):
        return dbus.Interface(self.bus.get_object(self.item_name, self.item_path), ITEM)

    def item_property(self, name):
        props = dbus.Interface(self.bus.get_object(self.item_name, self.item_path), dbus.PROPERTIES_IFACE)
        return props.Get(ITEM, name)

    def left_click(self):
        """What a tray host sends for a left click on the icon."""
        self.item().Activate(dbus.Int32(0), dbus.Int32(0))

    def middle_click(self):
        """What a tray host sends for a middle click on the icon."""
        self.item().SecondaryActivate(dbus.Int32(0), dbus.Int32(0))

    def log(self):
        with open(self.stdout_path) as f:
            return f.read()

    def log_file(self):
        """helper.log as bytes, or b"" before it exists."""
        try:
            with open(os.path.join(self.env["LOCALAPPDATA"], "Quorvalink", "helper.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


def mapped(x):
    window = main_window(x)
    return window is not None and window.get_attributes().map_state == X.IsViewable


def main_window(x):
    """The program's top-level window titled "Quorvalink Helper", or None."""
    root = x.screen().root
    for window in root.query_tree().children:
        name = window.get_wm_name()
        if name == "Quorvalink Helper":
            return window
    return None
