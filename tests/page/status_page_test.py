#!/usr/bin/python3
"""The status page in WebKitGTK against the built program on its fixed ports.

Run under a display, e.g.:
  xvfb-run -a /usr/bin/python3 status_page_test.py --helper build/tests/quorvalink-helper-test \
      --page build/dist/index.html --web-app-origin https://quorvalink.example
"""

import argparse
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

from fake_health import FakeHealth

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

BRIDGE_PORT = 8765
LOVENSE_PORT = 6010
# On the bridge's allowlist: the page pairs from here as it does from the desktop window.
PAGE_BASE = "http://localhost:5173/"
DUE = 30.0  # bound for what is due; only a failure waits this long (a loaded sanitizer run is slow)

VERSION = "0.2.20"
ARGS = None
# What shows whether the bridge answers: the sub-line and the dots of the bridge's two rows, then the
# LAN row, which a failed refresh leaves as it was.
BRIDGE_STATE = ('[document.querySelector(".sub").textContent, document.getElementById("dot-main").className,'
                ' document.getElementById("dot-lovense").className, document.getElementById("dot-lan").className,'
                ' document.getElementById("lan-state").textContent]')
HEALTH_ANSWERED = 'window.__requests.some(r => r.path === "/healthz" && r.status === 200)'

# Runs before the page's own script: records every request the page makes and every repeating
# timer it starts, and lets a test answer GET /debug-log itself.
PAGE_RECORDER = r"""
window.__requests = [];
window.__intervals = [];
window.__logStub = null;
// The page as its first frame shows it: parsed, and no request sent yet (the page boots on "load").
document.addEventListener("DOMContentLoaded", () => {
  window.__firstFrame = {
    sub: document.querySelector(".sub").textContent,
    dots: [...document.querySelectorAll(".dot")].map((dot) => [dot.id, dot.className]),
  };
});
(() => {
  const realSetInterval = window.setInterval.bind(window);
  window.setInterval = (fn, ms) => {
    const id = realSetInterval(fn, ms);
    window.__intervals.push({ id, ms });
    return id;
  };
  const realFetch = window.fetch.bind(window);
  window.fetch = async (url, init = {}) => {
    const entry = {
      path: new URL(String(url)).pathname,
      method: init.method || "GET",
      cache: init.cache || "default",
      headers: Object.assign({}, init.headers || {}),
      body: init.body === undefined ? null : init.body,
      status: null,
    };
    window.__requests.push(entry);
    if (entry.path === "/debug-log" && window.__logStub !== null) {
      const stub = window.__logStub;
      entry.status = stub.status;
      return new Response(stub.body, { status: stub.status });
    }
    try {
      const response = await realFetch(url, init);
      entry.status = response.status;
      return response;
    } catch (error) {
      entry.status = "failed";
      throw error;
    }
  };
})();
"""


def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not context.iteration(False):
            time.sleep(0.005)


def port_taken(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Helper:
    """The built program with a scratch home, on its fixed ports."""

    def __init__(self, binary):
        self.binary = binary
        self.root = tempfile.TemporaryDirectory(prefix="qv-page-")
        self.home = os.path.join(self.root.name, "home")
        self.config_home = os.path.join(self.root.name, "config")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_STATE_HOME": os.path.join(self.root.name, "state"),
            "LOCALAPPDATA": os.path.join(self.root.name, "local"),
        }
        for key in ("HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "LOCALAPPDATA"):
            os.makedirs(self.env[key], exist_ok=True)
        # The helper is a desktop program: it shares this test's display and session bus.
        for key in ("DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "ASAN_OPTIONS",
                    "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                self.env[key] = os.environ[key]
        self.process = None
        self.stdout = []
        self.lock = threading.Lock()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        if self.running():
            return
        deadline = time.monotonic() + DUE
        while port_taken(BRIDGE_PORT) or port_taken(LOVENSE_PORT):
            if time.monotonic() > deadline:
                raise RuntimeError("ports 8765/6010 are taken by another process")
            time.sleep(0.05)
        with self.lock:
            self.stdout = []
        self.process = subprocess.Popen([self.binary], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, args=(self.process.stdout,), daemon=True).start()
        if not self.wait_for_line("[helper] LAN mode"):
            raise RuntimeError("the helper did not start: " + "\n".join(self.stdout))

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.stdout.append(line.rstrip("\n"))

    def lines(self):
        with self.lock:
            return list(self.stdout)

    def wait_for_line(self, fragment, timeout=DUE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(fragment in line for line in self.lines()):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()
        self.process = None

    def config(self):
        path = os.path.join(self.config_home, ARGS.app_identifier, "helper-config.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def request(self, method, path, port=BRIDGE_PORT, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DUE)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8")
        finally:
            connection.close()

    def authorized(self, path):
        status, body = self.request("GET", path, headers={"Authorization": "Bearer " + self.config()["token"]})
        assert status == 200, (path, status, body)
        return json.loads(body)


class Page:
    """One WebKit view in a window that is never shown, like the program's hidden status window."""

    def __init__(self):
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript(PAGE_RECORDER, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                              WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(720, 560)
        self.window.add(self.view)
        self.window.show_all()
        with open(ARGS.page, encoding="utf-8", newline="") as f:
            self.html = f.read()

    def load(self):
        finished = []
        handler = self.view.connect("load-changed",
                                    lambda _v, event: finished.append(1) if event == WebKit2.LoadEvent.FINISHED else None)
        self.view.load_html(self.html, PAGE_BASE)
        deadline = time.monotonic() + DUE
        while not finished and time.monotonic() < deadline:
            pump(0.01)
        self.view.disconnect(handler)
        assert finished, "the page did not load"

    def js(self, expression):
        """The JSON value of a script expression (None for undefined)."""
        results = []
        self.view.evaluate_javascript(f"JSON.stringify({expression})", -1, None, None, None,
                                      lambda view, result: results.append(result))
        deadline = time.monotonic() + DUE
        while not results and time.monotonic() < deadline:
            pump(0.005)
        assert results, f"no answer to {expression}"
        value = self.view.evaluate_javascript_finish(results[0])
        return None if value.is_undefined() else json.loads(value.to_string())

    def wait(self, expression, timeout=DUE):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.js(expression)
            if value:
                return value
            pump(0.02)
        raise AssertionError(f"not true within {timeout} s: {expression}")

    def click(self, element_id):
        self.js(f'document.getElementById("{element_id}").click()')

    def text(self, element_id):
        return self.js(f'document.getElementById("{element_id}").textContent')

    def type_filter(self, text):
        self.js(f'(() => {{ const f = document.getElementById("filter"); f.value = {json.dumps(text)};'
                ' f.dispatchEvent(new Event("input")); })()')

    def pane(self):
        """The log pane's blocks as [class, text]."""
        return self.js('[...document.getElementById("log-pane").children].map(e => [e.className, e.textContent])')

    def requests(self):
        return self.js("window.__requests")

    def wait_for_polls(self, count):
        """Waits until the page has sent `count` more log polls than it had so far."""
        seen = self.js('window.__requests.filter(r => r.path === "/debug-log").length')
        self.wait(f'window.__requests.filter(r => r.path === "/debug-log").length >= {seen + count}')

    def wait_equal(self, expression, expected):
        value, _ = self.eventually_equal(expression, lambda: expected)
        assert value == expected, f"{expression} is {value!r}, not {expected!r} within {DUE} s"

    def eventually_equal(self, expression, expected_of):
        """Waits until the page's value equals what expected_of() gives at that moment."""
        deadline = time.monotonic() + DUE
        while True:
            value, expected = self.js(expression), expected_of()
            if value == expected or time.monotonic() > deadline:
                return value, expected
            pump(0.05)

    def stub_log(self, lines, status=200):
        body = json.dumps({"lines": lines}) if lines is not None else "Quorvalink Helper: pairing token required"
        self.js(f"window.__logStub = {json.dumps({'status': status, 'body': body})}")


def assert_paired_after_401(test, requests, refused_authorization, token):
    """The first refused poll is followed by one pairing, then by a poll with the new token."""
    polls = [(r["path"], r["status"], r["headers"].get("Authorization")) for r in requests
             if r["path"] in ("/debug-log", "/pair") and r["status"] != "failed"]
    refused = polls.index(("/debug-log", 401, refused_authorization))
    after = polls[refused + 1:]
    pairing = next(i for i, p in enumerate(after) if p[0] == "/pair")
    test.assertEqual(after[pairing], ("/pair", 200, None))
    retry = next(p for p in after[pairing + 1:] if p[0] == "/debug-log")
    test.assertEqual(retry, ("/debug-log", 200, "Bearer " + token))


class StatusPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.helper = Helper(ARGS.helper)
        cls.page = Page()

    @classmethod
    def tearDownClass(cls):
        cls.helper.stop()

    def shown_lines(self):
        return [text for _, text in self.page.pane()]

    def load_with_helper(self):
        self.helper.start()
        self.page.load()
        self.page.wait('document.querySelector("#log-pane .line") !== null')

    def test_page_booted_before_the_bridge_pairs_on_the_first_401(self):
        self.helper.stop()
        self.page.load()
        self.assertEqual(self.page.js('document.documentElement.lang'), "en")
        self.assertEqual(self.page.js("document.title"), "Quorvalink Helper")
        # The build's own version from the first frame on, before any answer could bring one.
        self.assertEqual(self.page.js("window.__firstFrame"), {
            "sub": f"v{VERSION} \u00b7 local bridge running",
            "dots": [["dot-main", "dot"], ["dot-lovense", "dot"], ["dot-lan", "dot off"], ["dot-debug", "dot off"]]})
        self.assertEqual(self.page.pane(), [["empty", "Waiting for requests\u2026"]])
        # No bridge: the first health refresh is refused, and the bridge's rows say so.
        self.page.wait_equal(BRIDGE_STATE, [f"v{VERSION} \u00b7 local bridge not running", "dot off", "dot off",
                                            "dot off", "off"])
        rows = {i: (self.page.js(f'document.getElementById("{d}").className'), self.page.text(i))
                for d, i in [("dot-main", "bridge-addr"), ("dot-lovense", "lovense-addr"),
                             ("dot-lan", "lan-state"), ("dot-debug", "debug-state")]}
        self.assertEqual(rows, {"bridge-addr": ("dot off", "localhost:8765"),
                                "lovense-addr": ("dot off", "localhost:6010"),
                                "lan-state": ("dot off", "off"), "debug-state": ("dot off", "off")})
        self.assertEqual(self.page.text("line-count"), "0 lines")
        texts = {"#open-app": "Open Quorvalink", "#open-help": "Help", "#toggle-debug": "Enable detailed logging",
                 "#copy-log": "Copy log", "#clear-log": "Clear view", ".section-title": "Recent activity",
                 "label": " Auto-scroll",
                 ".hint": "Logs also stream to your terminal (if the helper was launched from one) and to a file on"
                          " disk. Linux: ~/.local/state/Quorvalink/helper.log. Tail with"
                          " tail -f ~/.local/state/Quorvalink/helper.log.Closing this window keeps the helper"
                          " running in the tray. Quit from there."}
        for selector, text in texts.items():
            self.assertEqual(self.page.js(f'document.querySelector("{selector}").textContent'), text)
        self.assertEqual(self.page.js('document.getElementById("filter").placeholder'), "Filter\u2026")
        self.assertEqual(self.page.js('document.getElementById("auto-scroll").checked'), True)
        self.page.wait_for_polls(2)  # failed polls leave everything as it was
        self.assertEqual(self.page.pane(), [["empty", "Waiting for requests\u2026"]])

        self.helper.start()
        self.page.wait('document.querySelector("#log-pane .line") !== null')
        self.page.wait_equal(BRIDGE_STATE, [f"v{VERSION} \u00b7 local bridge running", "dot", "dot", "dot off", "off"])
        token = self.helper.config()["token"]
        self.assertEqual(self.page.js("token"), token)
        # The first answered poll had no token: 401, a pairing, then the retry with the token.
        assert_paired_after_401(self, self.page.requests(), None, token)
        # The address load ran once, at boot, and failed: the row keeps its default for good.
        self.assertEqual(self.page.text("lovense-addr"), "localhost:6010")
        self.assertEqual([r["status"] for r in self.page.requests() if r["path"] == "/localip"], ["failed"])

    def test_bridge_state_follows_each_health_refresh(self):
        """A refresh without an answer marks the bridge as not running; the next answered one as running."""
        self.helper.stop()
        fake = FakeHealth()
        self.addCleanup(fake.close)
        answered = {"status": "ok", "version": "7.7.7", "lan_mode": True, "debug_logging": False}
        fake.answer_json(answered)
        self.page.load()
        running = ["v7.7.7 \u00b7 local bridge running", "dot", "dot", "dot", "on"]
        # The version half keeps the last answered version; the LAN row its last answered state.
        not_running = ["v7.7.7 \u00b7 local bridge not running", "dot off", "dot off", "dot", "on"]
        self.page.wait_equal(BRIDGE_STATE, running)
        # (how the refresh goes unanswered)
        rows = [
            ("connection refused", fake.refuse),
            ("no answer until the time-out", fake.answer_nothing),
            ("an answer that is not JSON", lambda: fake.answer_text("Not Found")),
        ]
        for failure, make_it_fail in rows:
            with self.subTest(failure=failure):
                make_it_fail()
                self.page.js("refreshHealth()")  # the 5 s timer would do it too, later
                self.page.wait_equal(BRIDGE_STATE, not_running)
                fake.answer_json(answered)
                self.page.js("refreshHealth()")
                self.page.wait_equal(BRIDGE_STATE, running)

    def test_boot_order_request_forms_and_first_render_of_the_bridge_lines(self):
        self.helper.start()
        # Outside text that reaches the log: markup in a user agent, an unknown emulator request.
        self.helper.request("GET", "/pair", headers={"User-Agent": '<img src=x onerror="window.__pwned=1">'})
        self.helper.request("GET", "/no-such-route", port=LOVENSE_PORT)
        self.load_with_helper()
        token = self.helper.config()["token"]

        requests = self.page.requests()
        first = requests[:4]
        self.assertEqual((first[0]["path"], first[0]["cache"], first[0]["headers"]), ("/pair", "default", {}))
        self.assertEqual(sorted(r["path"] for r in first[1:]), ["/debug-log", "/healthz", "/localip"])
        for r in requests:
            with self.subTest(request=r["path"]):
                if r["path"] != "/pair":
                    self.assertEqual(r["cache"], "no-store")
                wants_token = r["path"] in ("/localip", "/debug-log")
                self.assertEqual(r["headers"], {"Authorization": "Bearer " + token} if wants_token else {})

        # The page shows the build's version from the start; the bridge's answer names the same one.
        self.page.wait(HEALTH_ANSWERED)
        self.assertEqual(self.page.text("version"), f"v{VERSION}")
        local = self.helper.authorized("/localip")
        self.page.wait(f'document.getElementById("lovense-addr").textContent === "{local["ip"]}:6010"')

        self.assertEqual([i["ms"] for i in self.page.js("window.__intervals")], [1000, 5000])

        # What the pane shows is the bridge's own list, as text.
        shown, received = self.page.eventually_equal("lastLines", lambda: self.helper.authorized("/debug-log")["lines"])
        self.assertEqual(shown, received)
        pane = self.page.pane()
        self.assertEqual([text for _, text in pane], received)
        self.assertEqual(self.page.text("line-count"), f"{len(pane)} lines")
        markup = [block for block in pane if "<img src=x" in block[1]]
        self.assertEqual([cls for cls, _ in markup], ["line scope-req"], pane)
        self.assertEqual(self.page.js('document.querySelectorAll("#log-pane img").length'), 0)
        self.assertIsNone(self.page.js("window.__pwned"))
        unmatched = [block for block in pane if "[lovense] UNMATCHED" in block[1]]
        self.assertEqual([cls for cls, _ in unmatched], ["line unmatched"])

    def test_change_rule_of_the_log_poll(self):
        self.load_with_helper()
        # (received before, received next, re-rendered?)
        rows = [
            (["a", "b"], ["a", "b"], False),
            (["a", "b"], ["x", "b"], False),  # earlier lines differ: not a change
            (["a", "b"], ["a", "c"], True),
            (["a", "b"], ["a", "b", "c"], True),
            (["a", "b"], ["a"], True),
            (["a", "b"], [], True),
            ([], [], False),
            (["a", "b"], None, False),  # an answer that is not JSON is ignored
        ]
        for before, after, changes in rows:
            with self.subTest(before=before, after=after):
                self.page.stub_log(before)
                expected = before if before else ["No activity yet."]
                self.page.wait_equal("lastLines", before)
                self.page.wait_for_polls(1)
                self.assertEqual(self.shown_lines(), expected)
                self.page.js('document.getElementById("log-pane").firstChild.__mark = 1')
                if after is None:
                    self.page.stub_log(None, status=401)
                else:
                    self.page.stub_log(after)
                self.page.wait_for_polls(2)
                rerendered = self.page.js('document.getElementById("log-pane").firstChild.__mark !== 1')
                self.assertEqual(rerendered, changes)
                self.assertEqual(self.page.js("lastLines"), after if changes else before)

    def test_scope_classes_filter_and_count(self):
        self.load_with_helper()
        # (line, scope class)
        rows = [
            ("[10:00:00.000U] [req] GET /pair from 127.0.0.1:5000", "scope-req"),
            ("[10:00:00.001U] [lovense] UNMATCHED GET /x from 127.0.0.1:5001", "unmatched"),
            ("[10:00:00.002U] [lovense] command=GetToys, returning toy list", "scope-lovense"),
            ("[10:00:00.003U] [ws] client connected", "scope-ws"),
            ("[10:00:00.004U] [helper] starting v0.2.20", "scope-helper"),
            ("[10:00:00.005U] [browser] message", "scope-browser"),
            ("[10:00:00.006U] [req] [lovense] both tags", "scope-req"),
            ("[10:00:00.007U] [config] loaded helper config", ""),
            ("[10:00:00.008U] [tcode] listening", ""),
            ("[10:00:00.009U] [REQ] unmatched in other case", ""),
        ]
        lines = [line for line, _ in rows]
        self.page.stub_log(lines)
        self.page.wait_equal("lastLines", lines)
        expected = [["line " + scope if scope else "line", line] for line, scope in rows]
        self.assertEqual(self.page.pane(), expected)
        self.assertEqual(self.page.text("line-count"), f"{len(lines)} lines")

        # (filter text, lines shown)
        filters = [
            ("LOVENSE", [lines[1], lines[2], lines[6]]),
            ("  lovense\t", [lines[1], lines[2], lines[6]]),
            ("unmatched", [lines[1], lines[9]]),
            ("[ws]", [lines[3]]),
            ("nothing like it", []),
            ("", lines),
        ]
        for text, shown in filters:
            with self.subTest(filter=text):
                self.page.type_filter(text)
                self.assertEqual(self.shown_lines(), shown or ["No activity yet."])
                count = len(shown)
                self.assertEqual(self.page.text("line-count"), f"{count} line" if count == 1 else f"{count} lines")

        # Enough lines to scroll: a render follows the newest line only while Auto-scroll is checked.
        at_bottom = ('(() => { const p = document.getElementById("log-pane");'
                     ' return [p.scrollTop > 0, p.scrollTop + p.clientHeight >= p.scrollHeight - 1]; })()')
        self.assertEqual(self.page.js('document.getElementById("auto-scroll").checked'), True)
        for count, auto_scroll, expected in ((80, True, [True, True]), (81, False, [False, False])):
            with self.subTest(auto_scroll=auto_scroll):
                self.page.js(f'document.getElementById("auto-scroll").checked = {json.dumps(auto_scroll)}')
                self.page.js('document.getElementById("log-pane").scrollTop = 0')
                stubbed = [f"[10:00:00.000U] [req] line {i}" for i in range(count)]
                self.page.stub_log(stubbed)
                self.page.wait_equal("lastLines", stubbed)
                self.assertEqual(self.page.js(at_bottom), expected)

    def test_copy_takes_every_line_and_clear_empties_the_view_until_the_next_poll(self):
        self.load_with_helper()
        lines = ["[10:00:00.000U] [req] one", "[10:00:00.001U] [lovense] two", "[10:00:00.002U] [helper] three"]
        self.page.stub_log(lines)
        self.page.wait_equal("lastLines", lines)
        self.page.type_filter("two")
        # Timers recorded, so that the label's 1200 ms count from the last copy without waiting them out.
        self.page.js("(() => { window.__timers = []; window.setTimeout = (fn, ms) => window.__timers.push({fn, ms})"
                     " - 1; window.clearTimeout = (id) => { if (window.__timers[id]) window.__timers[id].cleared = true; };"
                     " })()")
        clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        clipboard.set_text("before", -1)
        self.page.click("copy-log")
        self.page.wait('document.getElementById("copy-log").textContent === "Copied"')
        self.assertEqual(clipboard.wait_for_text(), "\n".join(lines))
        self.page.click("copy-log")
        self.page.wait("window.__timers.length === 2")
        self.assertEqual(self.page.js("window.__timers.map(t => [t.ms, !!t.cleared])"), [[1200, True], [1200, False]])
        self.page.js("window.__timers[1].fn()")
        self.assertEqual(self.page.text("copy-log"), "Copy log")

        # A refusing clipboard shows nothing.
        self.page.js('navigator.clipboard.writeText = () => Promise.reject(new Error("denied"))')
        self.page.click("copy-log")
        self.page.wait_for_polls(1)
        self.assertEqual((self.page.text("copy-log"), self.page.js("window.__timers.length")), ("Copy log", 2))

        self.page.js('document.getElementById("filter").value = ""')
        self.page.click("clear-log")
        self.assertEqual(self.page.pane(), [["empty", "No activity yet."]])
        self.assertEqual((self.page.text("line-count"), self.page.js("lastLines")), ("0 lines", []))
        self.page.wait_equal("lastLines", lines)
        self.assertEqual(self.shown_lines(), lines)

    def test_logging_switch_sends_60_then_0_minutes_and_refreshes_health(self):
        self.load_with_helper()
        self.page.wait(HEALTH_ANSWERED)
        # Without the health timer, only the refresh that follows the switch can update the row.
        self.page.js("window.__intervals.filter(i => i.ms === 5000).forEach(i => clearInterval(i.id))")
        token = self.helper.config()["token"]
        # (state before the click, body sent, state after it)
        rows = [
            (("dot off", "off", "Enable detailed logging"), {"minutes": 60}, ("dot", "on", "Disable detailed logging")),
            (("dot", "on", "Disable detailed logging"), {"minutes": 0}, ("dot off", "off", "Enable detailed logging")),
        ]
        for before, body, after in rows:
            with self.subTest(body=body):
                state = '[document.getElementById("dot-debug").className, document.getElementById("debug-state")' \
                        '.textContent, document.getElementById("toggle-debug").textContent]'
                self.assertEqual(tuple(self.page.js(state)), before)
                sent = len(self.page.requests())
                self.page.click("toggle-debug")
                self.page.wait_equal(state, list(after))
                posts = [r for r in self.page.requests()[sent:] if r["method"] == "POST"]
                self.assertEqual([(r["path"], json.loads(r["body"]), r["headers"]) for r in posts],
                                 [("/debug-logging", body, {"Content-Type": "application/json",
                                                            "Authorization": "Bearer " + token})])
                health = json.loads(self.helper.request("GET", "/healthz")[1])
                self.assertEqual(health["debug_logging"], body["minutes"] > 0)
                until = self.helper.config()["debug_log_until"]
                if body["minutes"]:
                    self.assertTrue(time.time() + 55 * 60 < until < time.time() + 65 * 60, until)
                else:
                    self.assertEqual(until, 0)
        # The switch-off request came while logging was on, so the request log shows its body.
        self.assertTrue(any("[req] POST /debug-logging" in line and '{"minutes":0}' in line
                            for line in self.helper.lines()), self.helper.lines())

    def test_link_buttons_go_through_the_shell_then_fall_back_to_a_new_window(self):
        self.load_with_helper()
        origin = ARGS.web_app_origin
        self.assertNotIn("@WEB_APP_ORIGIN@", self.page.html)
        # (shell's answer to the call, or None without a shell; console lines; a window opened?)
        rows = [
            ("resolve", [], False),
            ("reject", [["[helper] open_external failed", "Error: browser missing"]], True),
            (None, [], True),
        ]
        for answer, console_lines, opened in rows:
            for button, url in (("open-app", origin), ("open-help", origin + "/help")):
                with self.subTest(shell=answer, button=button):
                    self.page.js(
                        "(() => { window.__calls = []; window.__console = []; window.__opened = [];"
                        " console.error = (...a) => window.__console.push(a.map(String));"
                        " window.open = (...a) => { window.__opened.push(a); return null; };"
                        f" const answer = {json.dumps(answer)};"
                        " window.__QUORVALINK__ = answer === null ? undefined : { core: { invoke: (cmd, args) => {"
                        " window.__calls.push([cmd, args]); return answer === 'resolve' ? Promise.resolve(null)"
                        " : Promise.reject(new Error('browser missing')); } } }; })()")
                    self.page.click(button)
                    done = "window.__opened.length > 0" if opened else "window.__calls.length > 0"
                    self.page.wait(done)
                    pump(0.1)
                    calls = [["open_external", {"url": url}]] if answer else []
                    self.assertEqual(self.page.js("window.__calls"), calls)
                    self.assertEqual(self.page.js("window.__console"), console_lines)
                    self.assertEqual(self.page.js("window.__opened"), [[url, "_blank", "noopener"]] if opened else [])

    def test_stale_token_pairs_again_and_retries_once(self):
        self.load_with_helper()
        token = self.helper.config()["token"]
        stale = "0" * 64
        self.page.js(f'token = "{stale}"')
        sent = len(self.page.requests())
        self.page.wait(f'token === "{token}"')
        self.page.wait_for_polls(1)
        assert_paired_after_401(self, self.page.requests()[sent:], "Bearer " + stale, token)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--helper", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--web-app-origin", required=True)
    parser.add_argument("--app-identifier", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
