#!/usr/bin/python3
"""The status window's view as a user meets it: it paints the page's colour from the first frame,
offers no browser menu, and keeps its page whatever the page or a drop asks for.

Run by CTest inside `xvfb-run -a dbus-run-session`; argv[1] is the program. Input is synthesised
with XTest; the page is read through WebKit's remote inspector."""

import json
import os
import select
import subprocess
import sys
import time
import unittest

from Xlib import X, XK, display, error
from Xlib.ext import xtest

from desktop_session import Desktop, eventually, free_port, main_window, mapped, port_open
from page_inspector import PageInspector

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tests/quorvalink-helper-test"
PAGE = "quorvalink://localhost/index.html"
PAGE_BACKGROUND = (0x16, 0x17, 0x1B)
MARGIN_POINT = (10, 300)  # inside the page's 28 px side margin, so always its background


class ViewTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(port_open(8765) or port_open(6010), "the fixed ports are taken")
        port = free_port()
        self.desktop = Desktop(PROGRAM, {"WEBKIT_INSPECTOR_HTTP_SERVER": "127.0.0.1:%d" % port})
        self.x = display.Display()
        self.page = PageInspector(port)
        self.page.wait_for_page(PAGE)
        self.window = eventually(lambda: main_window(self.x))
        self.helpers = []

    def tearDown(self):
        for helper in self.helpers:
            helper.terminate()
            helper.wait(10)
            helper.stdout.close()
        self.page.close()
        self.desktop.close()
        self.x.close()

    # -- X helpers --

    def origin(self):
        root = self.x.screen().root
        at = root.translate_coords(self.window, 0, 0)
        return at.x, at.y

    def pointer_to(self, x, y):
        xtest.fake_input(self.x, X.MotionNotify, x=x, y=y)
        self.x.sync()

    def click(self, x, y, button):
        self.pointer_to(x, y)
        xtest.fake_input(self.x, X.ButtonPress, button)
        xtest.fake_input(self.x, X.ButtonRelease, button)
        self.x.sync()

    def popups(self):
        """Mapped override-redirect windows on screen (menus) and where they are; GTK keeps
        helper windows of its own mapped off screen."""
        out = {}
        for window in self.x.screen().root.query_tree().children:
            try:
                attributes = window.get_attributes()
                if attributes.override_redirect and attributes.map_state == X.IsViewable:
                    geometry = window.get_geometry()
                    if geometry.x + geometry.width > 0 and geometry.y + geometry.height > 0:
                        out[window.id] = (geometry.x, geometry.y)
            except (error.BadWindow, error.BadDrawable):  # gone since the query
                pass
        return out

    def element_centre(self, element_id):
        box = self.page.evaluate("(() => { const r = document.getElementById(%s).getBoundingClientRect();"
                                 " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(element_id))
        ox, oy = self.origin()
        return ox + int(box[0]), oy + int(box[1])

    @staticmethod
    def line_from(helper, limit=30):
        ready, _, _ = select.select([helper.stdout], [], [], limit)
        return helper.stdout.readline().strip() if ready else "(nothing in %d s)" % limit

    def show_window(self):
        self.desktop.click("Open status")
        self.assertTrue(eventually(lambda: mapped(self.x)), "Open status did not show the window")

    def assert_page_kept(self, what):
        self.assertEqual(self.page.evaluate("location.href"), PAGE, what)
        self.assertEqual(self.page.evaluate("window.__kept"), "yes", what + " replaced the document")

    # -- tests --

    def test_first_frame_is_the_page_colour_and_no_browser_menu(self):
        # Every sample of the margin, from the first moment the window is on screen, is the
        # page's background: the window never shows another colour first (the bare X window's
        # black, the toolkit's light grey, the view's white).
        self.desktop.click("Open status")
        samples = []
        unmapped_until = time.monotonic() + 20
        deadline = None
        while deadline is None or time.monotonic() < deadline:
            time.sleep(0.002)  # leaves the X server to the program between samples
            try:
                image = self.window.get_image(MARGIN_POINT[0], MARGIN_POINT[1], 1, 1, X.ZPixmap, 0xFFFFFFFF)
            except error.BadMatch:  # not on screen
                self.assertFalse(samples, "the window left the screen")
                self.assertLess(time.monotonic(), unmapped_until, "Open status did not show the window")
                continue
            blue, green, red = image.data[0], image.data[1], image.data[2]
            samples.append((red, green, blue))
            if deadline is None:
                deadline = time.monotonic() + 1.5
        self.assertEqual({"#%02x%02x%02x" % s for s in samples}, {"#16171b"}, "%d samples" % len(samples))

        # A right click on the page gives no menu (no Back, Forward, Stop or Reload); in the filter
        # box the text-editing menu stays. A menu from the first click would also take the second
        # click, so the filter box's menu shows that the first made none.
        self.page.evaluate("window.__menus = 0; document.addEventListener('contextmenu', () => window.__menus++); 0")
        ox, oy = self.origin()
        body = (ox + MARGIN_POINT[0], oy + MARGIN_POINT[1])
        before = self.popups()
        self.click(*body, button=3)
        self.assertTrue(eventually(lambda: self.page.evaluate("window.__menus") == 1))
        time.sleep(0.5)  # room for a menu to show
        self.assertEqual([v for k, v in self.popups().items() if k not in before], [],
                         "a right click on the page opened a menu")
        filter_box = self.element_centre("filter")
        self.click(*filter_box, button=3)
        seen = {}

        def menu_at_filter():
            now = {k: v for k, v in self.popups().items() if k not in before}
            seen.update(now)
            return [v for v in now.values() if abs(v[0] - filter_box[0]) < 40 and abs(v[1] - filter_box[1]) < 40]

        self.assertTrue(eventually(menu_at_filter), "no editing menu in the filter box; menus seen: %r" % seen)
        near_body = [v for v in seen.values() if abs(v[0] - body[0]) < 40 and abs(v[1] - body[1]) < 40]
        self.assertEqual(near_body, [], "a right click on the page opened a menu")
        self.assertEqual(len(seen), 1, seen)
        escape = self.x.keysym_to_keycode(XK.string_to_keysym("Escape"))
        xtest.fake_input(self.x, X.KeyPress, escape)
        xtest.fake_input(self.x, X.KeyRelease, escape)
        self.x.sync()

    def test_page_stays_through_navigation_new_window_and_drop(self):
        d = self.desktop
        self.page.evaluate("window.__kept = 'yes'; 0")

        self.page.evaluate("location.href = 'http://127.0.0.1:8765/stray-navigation'; 0")
        time.sleep(1)  # room for a navigation to happen
        self.assert_page_kept("a navigation from the page")

        self.show_window()
        # A window.open under a real click (a user gesture, so no pop-up blocker stands in the way),
        # as the page's own fallback in openExternal would make.
        self.page.evaluate("window.__clicks = 0; document.addEventListener('click', () => {"
                           " window.__opened = window.open('http://127.0.0.1:8765/stray-window', '_blank');"
                           " window.__clicks++; }); 0")
        ox, oy = self.origin()
        self.click(ox + MARGIN_POINT[0], oy + MARGIN_POINT[1], button=1)
        self.assertTrue(eventually(lambda: self.page.evaluate("window.__clicks") == 1))
        self.assertIsNone(self.page.evaluate("window.__opened"), "window.open made a window")

        # A file dragged from another program and dropped onto the page.
        dropped = os.path.join(d.root.name, "dropped.html")
        with open(dropped, "w") as f:
            f.write("<!doctype html><title>dropped</title>")
        source = subprocess.Popen([sys.executable, os.path.join(HERE, "drag_source.py"), "900", "100",
                                   "file://" + dropped], stdout=subprocess.PIPE, text=True)
        self.helpers.append(source)
        self.assertEqual(self.line_from(source), "ready")
        self.page.evaluate("window.__dragged = 0; document.addEventListener('dragenter', () => window.__dragged++); 0")
        self.pointer_to(960, 160)
        xtest.fake_input(self.x, X.ButtonPress, 1)
        self.x.sync()
        target = (ox + 360, oy + 420)
        for step in range(1, 31):
            self.pointer_to(960 + (target[0] - 960) * step // 30, 160 + (target[1] - 160) * step // 30)
            time.sleep(0.03)
        self.assertTrue(eventually(lambda: self.page.evaluate("window.__dragged") > 0), "the drag never reached the page")
        xtest.fake_input(self.x, X.ButtonRelease, 1)
        self.x.sync()
        self.assertEqual(self.line_from(source), "ended")
        time.sleep(1)  # room for a navigation to happen
        self.assert_page_kept("a dropped file")

        self.assertNotIn("/stray-", d.log())
        self.assertIsNone(d.program.poll())


if __name__ == "__main__":
    unittest.main()
