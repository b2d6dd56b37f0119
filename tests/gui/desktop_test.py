#!/usr/bin/python3
"""The desktop program under a virtual display and a private session bus: the tray icon and its
menu as a tray host reads them, the status window, the browser hand-off, the status page inside the
program (through WebKit's remote inspector) and Quit.

Run by CTest inside `xvfb-run -a dbus-run-session`; argv[1] is the program. Uses the fixed ports
8765 and 6010 on loopback, and a free loopback port for the inspector."""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import dbus
from Xlib import X, display, protocol

from desktop_session import Desktop, eventually, free_port, main_window, mapped, port_open
from page_inspector import PageInspector

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/quorvalink-helper-test"
WEB_APP_ORIGIN = os.environ.get("QV_WEB_APP_ORIGIN", "https://quorvalink.example")


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        self.desktop = Desktop(PROGRAM)
        self.x = display.Display()

    def tearDown(self):
        self.desktop.close()
        self.x.close()

    def mapped(self):
        return mapped(self.x)

    def close_window(self, d):
        """A close request (what a window manager sends for the title bar's close button) hides it."""
        window = main_window(self.x)
        protocols = self.x.intern_atom("WM_PROTOCOLS")
        delete = self.x.intern_atom("WM_DELETE_WINDOW")
        window.send_event(protocol.event.ClientMessage(window=window, client_type=protocols,
                                                       data=(32, [delete, X.CurrentTime, 0, 0, 0])))
        self.x.flush()
        self.assertTrue(eventually(lambda: not self.mapped()), "the close request did not hide the window")
        self.assertIsNone(d.program.poll(), "closing the window ended the program")

    def test_menu_window_browser_and_quit(self):
        d = self.desktop
        self.assertTrue(eventually(lambda: port_open(8765)), "the bridge never listened")
        self.assertEqual([e[:2] for e in d.entries()], [
            ("Open status", True), ("Open Quorvalink in browser", True), ("separator", True),
            ("LAN mode: OFF", False), ("Check for updates (v0.2.20 current)", True), ("separator", True),
            ("Quit", True)])

        # The icon is the program's own picture, with no title or tooltip; a click is no menu gesture.
        self.assertEqual((d.item_property("Status"), d.item_property("Title"), d.item_property("ItemIsMenu")),
                         ("Active", "", False))
        self.assertEqual(d.item_property("ToolTip"), ("", [], "", ""))
        (width, height, argb), = d.item_property("IconPixmap")
        self.assertEqual((width, height, len(argb)), (32, 32, 32 * 32 * 4))
        pixels = [tuple(argb[i:i + 4]) for i in range(0, len(argb), 4)]
        self.assertEqual(pixels[0][0], 0, "the corner is not transparent")
        self.assertTrue(any(a == 255 and r > 180 and g < 90 and b < 90 for a, r, g, b in pixels),
                        "no opaque red of the joystick's ball")

        # Window "main" exists from the start, hidden.
        self.assertIsNotNone(eventually(lambda: main_window(self.x)))
        self.assertFalse(self.mapped())

        d.click("Open status")
        self.assertTrue(eventually(self.mapped), "Open status did not show the window")
        geometry = main_window(self.x).get_geometry()
        self.assertEqual((geometry.width, geometry.height), (720, 560))

        self.close_window(d)
        self.assertTrue(port_open(8765))
        d.left_click()
        self.assertTrue(eventually(self.mapped), "a left click on the icon did not show the window")
        self.close_window(d)
        d.middle_click()
        self.assertTrue(eventually(self.mapped), "a middle click on the icon did not show the window")

        d.click("Open Quorvalink in browser")
        self.assertEqual(eventually(d.opened_urls), [WEB_APP_ORIGIN])

        self.assertNotIn("no tray host", d.log())
        d.click("Quit")
        self.assertEqual(d.program.wait(20), 0)
        self.assertFalse(port_open(8765) or port_open(6010), "the ports stayed open after Quit")
        self.assertEqual(d.program.stderr.read(), "", "the program wrote to standard error")


    def test_the_menu_answers_what_hosts_ask(self):
        d = self.desktop
        # LXQt tells the root of each open and close of the menu, every time.
        for _ in range(2):
            revision, numbers, _ = d.host.open_menu()
            d.host.close_menu()
        self.assertEqual(numbers, [i for _, _, i in d.entries()])
        self.assertEqual(d.item_property("IconThemePath"), "")

        menu = d.menu()
        unknown = max(numbers) + 100
        event = (unknown, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        self.assertEqual(menu.AboutToShow(0), False)
        self.assertEqual(menu.AboutToShowGroup([0, numbers[0], unknown]), ([], [unknown]))
        self.assertEqual(menu.EventGroup([(0, "opened") + event[2:], (numbers[0], "hovered") + event[2:], event]),
                         [unknown])
        for refused in (lambda: menu.AboutToShow(unknown), lambda: menu.Event(*event),
                        lambda: menu.GetProperty(unknown, "label")):
            with self.assertRaises(dbus.DBusException) as raised:
                refused()
            self.assertEqual(raised.exception.get_dbus_message(), "there is no menu item %d" % unknown)

        # A property an item leaves at its default is answered with the default.
        expected = [("standard", label, enabled) if label != "separator" else ("separator", "", True)
                    for label, enabled, _ in d.entries()]
        asked = [tuple(menu.GetProperty(i, name) for name in ("type", "label", "enabled")) for i in numbers]
        self.assertEqual(asked, expected)
        self.assertEqual([menu.GetProperty(i, "visible") for i in [0] + numbers], [True] * (len(numbers) + 1))
        self.assertEqual(menu.GetLayout(0, -1, [])[0], revision, "answering the host changed the menu")
        d.program.terminate()
        self.assertEqual((d.program.wait(20), d.program.stderr.read()), (0, ""), "exit code and standard error")


class PageInProgramTest(unittest.TestCase):
    """The embedded status page in the running program, the window never shown."""

    def setUp(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        self.inspector_port = free_port()
        self.desktop = Desktop(PROGRAM, {"WEBKIT_INSPECTOR_HTTP_SERVER": "127.0.0.1:%d" % self.inspector_port})
        self.x = display.Display()
        self.page = PageInspector(self.inspector_port)

    def tearDown(self):
        self.page.close()
        self.desktop.close()
        self.x.close()

    def hidden(self):
        return main_window(self.x) is not None and not mapped(self.x)

    def invoke(self, command, args):
        return self.page.settle("window.__QUORVALINK__.core.invoke(%s, %s)" % (json.dumps(command), args))

    def test_pairs_polls_while_hidden_and_opens_only_the_web_app(self):
        d = self.desktop
        self.page.wait_for_page("quorvalink://localhost/index.html")
        # The first log poll is refused for want of a token; the page pairs, which only an allowed
        # origin can, and polls on with the token.
        self.assertTrue(eventually(lambda: re.search(
            r'\] \[req\] GET /pair from 127\.0\.0\.1:\d+ ua="[^"]*AppleWebKit.*\n(.*\n)*.*\] \[req\] GET /pair -> 200$',
            d.log(), re.M)), d.log())
        self.assertTrue(eventually(lambda: self.page.evaluate("token !== null")))

        # A request of our own shows up in the page's log view while the window stays hidden.
        marker = "/page-poll-marker-%d" % os.getpid()
        with self.assertRaises(urllib.error.HTTPError):
            urllib.request.urlopen("http://127.0.0.1:8765" + marker, timeout=30)
        self.assertTrue(eventually(lambda: self.page.evaluate(
            "document.getElementById('log-pane').textContent.includes(%s)" % json.dumps(marker))),
            "the hidden page's log poll did not show a new line")
        self.assertTrue(self.hidden())

        origin = json.dumps(WEB_APP_ORIGIN)
        for url in (origin, json.dumps(WEB_APP_ORIGIN + "/help")):
            self.assertEqual(self.invoke("open_external", "{url: %s}" % url), ("resolved", None), url)
        self.assertEqual(eventually(lambda: len(d.opened_urls()) == 2 and d.opened_urls()),
                         [WEB_APP_ORIGIN, WEB_APP_ORIGIN + "/help"])

        host = WEB_APP_ORIGIN.split("://", 1)[1]
        refused = [WEB_APP_ORIGIN + ".evil.example", WEB_APP_ORIGIN + ":443", WEB_APP_ORIGIN + "?next=/",
                   WEB_APP_ORIGIN + "#help", WEB_APP_ORIGIN.upper(), "http://" + host, WEB_APP_ORIGIN[:-1]]
        for url in refused:
            self.assertEqual(self.invoke("open_external", "{url: %s}" % json.dumps(url)),
                             ("rejected", "refused to open " + url), url)
        self.assertEqual(self.invoke("open_external", "{url: 42}"),
                         ("rejected", "invalid args for command open_external: url must be a string"))

        # The shell's own modules reach nothing: no exit, no browser, no program run.
        ran = os.path.join(d.root.name, "shell-ran")
        for command, args in [("process.exit", "{code: 3}"), ("process.restart", "{}"),
                              ("opener.open_url", "{url: %s}" % origin),
                              ("shell.execute", "{program: 'sh', args: ['-c', 'touch %s']}" % ran),
                              ("shell.open", "{path: %s}" % origin)]:
            self.assertEqual(self.invoke(command, args), ("rejected", "command %s not allowed" % command))
        self.assertEqual(self.invoke("no_such_command", "{}"), ("rejected", "command no_such_command not found"))
        time.sleep(1)  # room for anything wrongly started to show itself
        self.assertIsNone(d.program.poll(), "a refused command ended the program")
        self.assertFalse(os.path.exists(ran))
        self.assertEqual(d.opened_urls(), [WEB_APP_ORIGIN, WEB_APP_ORIGIN + "/help"])
        self.assertTrue(self.hidden())


def bound(sock, address):
    try:
        sock.bind(address)
        return True
    except OSError:
        time.sleep(0.5)
        return False


class BridgePortTakenTest(unittest.TestCase):
    """Another program holds the bridge's port before the start: the bridge cannot listen, the tray
    and the window run on, and the page says that the bridge does not run."""

    def test_page_shows_the_bridge_not_running(self):
        # (how the port is held)
        rows = [("listening, never answering: requests time out", True),
                ("bound, not listening: connections are refused", False)]
        for holder_kind, listens in rows:
            with self.subTest(holder=holder_kind):
                self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
                holder = socket.socket()
                try:
                    if listens:
                        # A listener keeps the program's bind off the port whatever else lingers there.
                        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        holder.bind(("127.0.0.1", 8765))
                        holder.listen(64)
                    else:
                        # Bound without SO_REUSEADDR, or the program's own bind could share the port. A
                        # connection of an earlier test in TIME_WAIT on the port holds such a bind back
                        # for up to a minute.
                        self.assertTrue(eventually(lambda: bound(holder, ("127.0.0.1", 8765)), 90),
                                        "127.0.0.1:8765 could not be bound")
                    self.check_page_while_held()
                finally:
                    holder.close()

    def check_page_while_held(self):
        inspector_port = free_port()
        d = Desktop(PROGRAM, {"WEBKIT_INSPECTOR_HTTP_SERVER": "127.0.0.1:%d" % inspector_port})
        page = None
        try:
            try:
                page = PageInspector(inspector_port)
            except OSError as error:
                code = d.program.poll()
                raise AssertionError("no inspector (%s); the program %s" % (error, "runs" if code is None else
                                     "ended with %d: %s" % (code, d.program.stderr.read())))
            page.wait_for_page("quorvalink://localhost/index.html")
            state = ('[document.querySelector(".sub").textContent, document.getElementById("dot-main").className,'
                     ' document.getElementById("dot-lovense").className]')
            expected = ["v0.2.20 \u00b7 local bridge not running", "dot off", "dot off"]
            self.assertEqual(eventually(lambda: page.evaluate(state) == expected and expected, 60),
                             expected, page.evaluate(state))
            self.assertFalse(port_open(6010), "the Lovense emulator listens without its bridge")
            self.assertIsNone(d.program.poll(), "the program ended without its bridge")
            d.program.terminate()
            code = d.program.wait(20)
            self.assertEqual((code, d.program.stderr.read()), (0, "[helper] proxy crashed: Address already in use\n"))
        finally:
            if page:
                page.close()
            d.close()


class StartWithoutAppDataFolderTest(unittest.TestCase):
    def test_one_stderr_line_and_the_rest_runs(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        d = Desktop(PROGRAM, unset=("HOME", "XDG_CONFIG_HOME"))  # returns once the tray icon has registered
        try:
            self.assertTrue(eventually(lambda: port_open(8765)), "the bridge never listened")
            with urllib.request.urlopen("http://127.0.0.1:8765/healthz", timeout=30) as reply:
                self.assertEqual(reply.status, 200)
            x = display.Display()
            self.assertIsNotNone(eventually(lambda: main_window(x)))
            x.close()
            d.program.terminate()
            self.assertEqual(d.program.wait(20), 0)
            self.assertEqual(d.program.stderr.read(), "[helper] could not resolve app data dir: "
                             "neither XDG_CONFIG_HOME nor HOME is set to an absolute path\n")
        finally:
            d.close()


class StartWithoutDisplayTest(unittest.TestCase):
    def test_exit_101_and_bridge_never_bound(self):
        self.assertFalse(port_open(8765), "the fixed ports are taken")
        with tempfile.TemporaryDirectory(prefix="qv-gui-") as root:
            env = {"PATH": "/usr/bin:/bin", "HOME": root, "XDG_CONFIG_HOME": root, "LOCALAPPDATA": root}
            done = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 101)
        self.assertIn("error while running Quorvalink Helper", done.stderr)
        self.assertFalse(port_open(8765))


if __name__ == "__main__":
    unittest.main()
