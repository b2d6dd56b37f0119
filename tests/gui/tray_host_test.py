#!/usr/bin/python3
"""The tray icon and the desktop's tray host: the icon registers at every start, whatever else the
start meets; without a host (no watcher, or a watcher that no host has joined) the program says so
once and its icon appears when a host starts; without a session bus it says that no icon can come;
a host's refusal shows in the log as one line of the host's text, escaped.

Run by CTest inside `xvfb-run -a dbus-run-session`; argv[1] is the program. QV_TRAY_STARTS sets
how many starts the registration test makes (100 unless told). Uses the fixed ports 8765
and 6010 on loopback."""

import os
import socket
import sys
import tempfile
import unittest

from desktop_session import Desktop, TrayHost, eventually, port_open

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/quorvalink-helper-test"
STARTS = int(os.environ.get("QV_TRAY_STARTS", "100"))
NO_HOST_LINE = ("[helper] no tray host on this desktop yet: "
                "the tray icon appears when a StatusNotifier host starts")
NO_BUS_LINE = "[helper] no session bus: the tray icon cannot appear"
MENU = ["Open status", "Open Quorvalink in browser", "separator", "LAN mode: OFF",
        "Check for updates (v0.2.20 current)", "separator", "Quit"]


def held_bridge_port():
    """Another program listening on the bridge's port."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 8765))
    listener.listen()
    return listener


class TrayRegistrationTest(unittest.TestCase):
    def test_the_icon_registers_at_every_start(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        host = TrayHost()
        self.addCleanup(host.close)
        for start in range(STARTS):
            held = held_bridge_port() if start % 2 else None
            unset = ("HOME", "XDG_CONFIG_HOME") if start % 5 == 4 else ()
            what = "start %d (bridge port %s, HOME %s)" % (start, "held" if held else "free",
                                                         "unset" if unset else "set")
            try:
                d = Desktop(PROGRAM, unset=unset, host=host)  # returns once its icon has registered
                try:
                    self.assertEqual([label for label, _, _ in d.entries()], MENU, what)
                    d.program.terminate()
                    code = d.program.wait(30)
                    self.assertEqual(code, 0, "%s exited with %s: %s" % (what, code, d.program.stderr.read()))
                finally:
                    d.close()
            except AssertionError as failure:
                raise AssertionError("%s: %s" % (what, failure)) from None
            finally:
                if held:
                    held.close()


class NoTrayHostTest(unittest.TestCase):
    def test_says_so_once_and_the_icon_appears_when_a_host_starts(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        d = Desktop(PROGRAM, host=None)
        self.addCleanup(d.close)
        self.assertTrue(eventually(lambda: NO_HOST_LINE in d.log(), limit=60), d.log())
        self.assertTrue(port_open(8765), "the bridge does not run without a tray host")

        # A host that starts later gets the icon, and so does the next one after it went away.
        for _ in range(2):
            d.host = TrayHost()
            try:
                d.wait_for_item()
                self.assertEqual([label for label, _, _ in d.entries()], MENU)
            finally:
                d.host.close()
        self.assertEqual(d.log().count(NO_HOST_LINE), 1, d.log())
        d.program.terminate()
        code = d.program.wait(30)
        self.assertEqual((code, d.program.stderr.read()), (0, ""), "exit code and standard error")

    def test_a_watcher_without_a_host_is_no_host(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        host = TrayHost(no_host=True)
        self.addCleanup(host.close)
        d = Desktop(PROGRAM, host=host)  # returns once the icon has registered with the watcher
        self.addCleanup(d.close)
        self.assertTrue(eventually(lambda: NO_HOST_LINE in d.log(), limit=60), d.log())

        # The icon the watcher holds is what a host shows once it starts.
        self.assertEqual(host.start_host(), (d.item_name, d.item_path))
        self.assertEqual([label for label, _, _ in d.entries()], MENU)
        self.assertEqual(d.log().count(NO_HOST_LINE), 1, d.log())
        d.program.terminate()
        self.assertEqual((d.program.wait(30), d.program.stderr.read()), (0, ""), "exit code and standard error")

    def test_without_a_session_bus_it_says_the_icon_cannot_appear(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        with tempfile.TemporaryDirectory(prefix="qv-gui-") as nowhere:
            d = Desktop(PROGRAM, {"DBUS_SESSION_BUS_ADDRESS": "unix:path=%s/bus" % nowhere}, host=None)
            self.addCleanup(d.close)
            self.assertTrue(eventually(lambda: NO_BUS_LINE in d.log(), limit=60), d.log())
            self.assertTrue(eventually(lambda: port_open(8765)), "the bridge does not run without a session bus")
            # Past the moment of the no-host line, which would promise an icon that never comes.
            self.assertFalse(eventually(lambda: NO_HOST_LINE in d.log(), limit=8), d.log())
            self.assertEqual(d.log().count(NO_BUS_LINE), 1, d.log())
            d.program.terminate()
            self.assertEqual(d.program.wait(30), 0)


class TrayHostRefusalTest(unittest.TestCase):
    def test_a_refusal_shows_in_one_escaped_line(self):
        """The host's error text is the host's: it can neither forge a line of its own nor put
        terminal controls into helper.log."""
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        host = TrayHost(refusal="nope\n[00:00:00.000U] [helper] forged line\x1b[2J\x07\u2028end")
        self.addCleanup(host.close)
        d = Desktop(PROGRAM, host=None)
        self.addCleanup(d.close)
        self.assertEqual(host.next_line(30).split()[:1], ["refused"])
        refused = b"] [helper] the tray host refused the tray icon: "
        self.assertTrue(eventually(lambda: refused in d.log_file(), limit=60), d.log_file())

        text = d.log_file().decode("utf-8")  # fails on anything that is not UTF-8
        lines = [line for line in text.split("\n") if refused.decode() in line]
        self.assertEqual(len(lines), 1, text)
        self.assertTrue(lines[0].endswith(": nope\\n[00:00:00.000U] [helper] forged line"
                                          "\\u001b[2J\\u0007\\u2028end"), lines[0])
        self.assertNotIn("\n[00:00:00.000U] [helper] forged line", text)
        for raw in ("\x1b", "\x07", "\u2028"):
            self.assertNotIn(raw, text)
        d.program.terminate()
        self.assertEqual(d.program.wait(30), 0)
        self.assertEqual(d.log().encode(), d.log_file(), "standard output and helper.log differ")


if __name__ == "__main__":
    unittest.main()
