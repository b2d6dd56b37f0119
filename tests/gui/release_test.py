#!/usr/bin/python3
"""The release check of the running program and the tray's release item, against a loopback HTTPS
server with a certificate authority made for the run.

Run by CTest inside `xvfb-run -a dbus-run-session`: argv[1] is the tests' build of the program,
whose release check asks https://127.0.0.1:18443 and trusts only argv[2]/ca.pem; argv[3] is the
thread-check shim (tests/gui/thread_check_shim.cpp). Uses the fixed ports 8765, 6010 and 18443 on
loopback."""

import os
import sys
import tempfile
import threading
import time
import unittest

from Xlib import display

from desktop_session import Desktop, eventually, mapped, port_open
from release_server import ReleaseServer

PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/quorvalink-helper-test"
CERTIFICATES = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/release-ca"
THREAD_CHECK_SHIM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/libqv_thread_check_shim.so"
RELEASES_PORT = 18443
RELEASES_ORIGIN = "https://127.0.0.1:%d" % RELEASES_PORT
CHECK_DELAY = 5.0


class ReleaseItemTest(unittest.TestCase):
    def setUp(self):
        for port in (8765, 6010, RELEASES_PORT):
            self.assertFalse(port_open(port), "port %d is taken" % port)
        self.server = ReleaseServer(RELEASES_PORT, CERTIFICATES)
        self.desktop = None

    def tearDown(self):
        if self.desktop:
            self.desktop.close()
        self.server.close()

    def start(self, extra_env=None):
        started = time.monotonic()
        self.desktop = Desktop(PROGRAM, extra_env)
        return started

    def release_item(self):
        return self.desktop.entries()[4][0]

    def test_first_check_after_the_delay_then_a_newer_release_is_offered_and_opened(self):
        s = self.server
        s.serve("0.2.20", RELEASES_ORIGIN + "/download/0.2.20")
        started = self.start()
        d = self.desktop
        self.assertEqual(self.release_item(), "Check for updates (v0.2.20 current)")
        revision_before, layout_before = d.menu().GetLayout(0, -1, [])

        self.assertTrue(eventually(lambda: s.requests, limit=60), "the release check never asked")
        at, path, agent, version = s.requests[0]
        self.assertGreaterEqual(at - started, CHECK_DELAY - 0.5, "the first check came before its delay")
        self.assertEqual((path, agent, version), ("/helper/latest.json", "QuorvalinkHelper/0.2.20", "HTTP/1.1"))
        self.assertTrue(eventually(lambda: "[updater] up to date (current 0.2.20, latest 0.2.20)" in d.log()))
        # Nothing changed, so the menu was not rebuilt: the same items under the same ids, the same revision.
        revision_after, layout_after = d.menu().GetLayout(0, -1, [])
        self.assertEqual([int(i) for i, _, _ in layout_after[2]], [int(i) for i, _, _ in layout_before[2]])
        self.assertEqual(revision_after, revision_before)

        # "Check for updates" hands the check off: while the server holds its answer the menu still
        # answers and still shows the old item.
        s.serve("0.2.21", RELEASES_ORIGIN + "/download/linux/0.2.21")
        s.hold = threading.Event()
        d.click("Check for updates (v0.2.20 current)")
        # The host shows the menu while the check runs, as a user who chose from it may.
        revision, shown, _ = d.host.open_menu()
        self.assertTrue(eventually(lambda: len(s.requests) == 2), "the menu's check never asked")
        self.assertEqual(self.release_item(), "Check for updates (v0.2.20 current)")
        s.hold.set()
        self.assertTrue(eventually(lambda: self.release_item() == "Update to v0.2.21"), d.entries())
        # The rebuild is announced with a new revision, and only the release item is new: the host
        # keeps the rest of the menu it shows.
        rebuilt_revision, rebuilt, updates = d.host.open_menu()
        self.assertGreater(rebuilt_revision, revision)
        self.assertEqual(updates, [rebuilt_revision])
        self.assertEqual(rebuilt[:4] + rebuilt[5:], shown[:4] + shown[5:])
        self.assertNotIn(rebuilt[4], shown)
        self.assertIn("[updater] new release v0.2.21 available, download %s/download/linux/0.2.21" % RELEASES_ORIGIN,
                      d.log())

        # The new menu's "Open status" is what a middle click on the icon chooses now.
        x = display.Display()
        self.addCleanup(x.close)
        d.middle_click()
        self.assertTrue(eventually(lambda: mapped(x)), "a middle click after the rebuild did not show the window")

        d.click("Update to v0.2.21")
        self.assertEqual(eventually(d.opened_urls), [RELEASES_ORIGIN + "/download/linux/0.2.21"])
        self.assertEqual(len(s.requests), 2, "a check ran that nothing asked for")
        self.assertIsNone(d.program.poll())
        d.program.terminate()
        self.assertEqual(d.program.wait(20), 0)
        self.assertEqual(d.program.stderr.read(), "")

    def test_a_download_off_the_releases_origin_is_refused(self):
        s = self.server
        off_host = "https://127.0.0.2:%d/download/linux" % RELEASES_PORT
        s.serve("0.2.21", off_host)
        self.start()
        d = self.desktop
        self.assertTrue(eventually(lambda: self.release_item() == "Update to v0.2.21", limit=60), d.log())
        d.click("Update to v0.2.21")
        line = "[update] refusing to open off-host download URL: " + off_host
        self.assertTrue(eventually(lambda: line in d.log()), d.log())
        time.sleep(1)  # room for a wrongly opened browser to show itself
        self.assertEqual(d.opened_urls(), [])

    def test_a_check_that_ends_after_quit_hands_nothing_to_another_thread(self):
        """A check that finds a newer release just after the main loop has ended: its menu rebuild
        must neither run on its own worker nor keep the program from ending."""
        s = self.server
        s.serve("0.2.21", RELEASES_ORIGIN + "/download/linux/0.2.21")
        s.hold = threading.Event()
        scratch = tempfile.TemporaryDirectory(prefix="qv-gui-")
        self.addCleanup(scratch.cleanup)
        report = os.path.join(scratch.name, "thread-report")
        resume = os.path.join(scratch.name, "resume")
        # The sanitizer build wants its runtime first; the shim carries none and is loaded before it.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.start({"LD_PRELOAD": THREAD_CHECK_SHIM, "QV_THREAD_REPORT": report,
                    "QV_RESUME_AFTER_MAIN_LOOP": resume,
                    "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
        d = self.desktop

        def reported():
            try:
                with open(report) as f:
                    return f.read()
            except FileNotFoundError:
                return ""

        d.middle_click()  # the window's calls on the main thread, which the shim must not report
        self.assertTrue(eventually(lambda: s.requests, limit=60), "the release check never asked")
        d.click("Quit")
        self.assertTrue(eventually(lambda: "main loop ended" in reported()), reported())
        s.hold.set()
        self.assertTrue(eventually(lambda: "[updater] new release v0.2.21 available" in d.log()), d.log())
        time.sleep(1)  # room for the check's menu rebuild to be handed over
        with open(resume, "w"):
            pass
        self.assertEqual(d.program.wait(30), 0)
        self.assertEqual(reported(), "main loop ended\n")
        self.assertEqual(d.program.stderr.read(), "")


if __name__ == "__main__":
    unittest.main()
