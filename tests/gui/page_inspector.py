"""Runs script in a page of the program through WebKit's remote inspector, which the program's web
views offer when WEBKIT_INSPECTOR_HTTP_SERVER names a loopback address. Standard library only: a
small WebSocket client and the inspector's target messages."""

import base64
import json
import os
import socket
import struct
import time


class PageInspector:
    def __init__(self, port, limit=30.0):
        deadline = time.monotonic() + limit
        while True:
            try:
                self._open(port)
                break
            except (OSError, EOFError, KeyError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.next_id = 0

    def _open(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buffer = b""
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /socket/1/1/WebPage HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (port, key)).encode())
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._chunk()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            self.sock.close()
            raise EOFError("the inspector refused the socket")
        # The page's own target is announced first; commands for the page go through it.
        self.target = self._receive()["params"]["targetInfo"]["targetId"]

    def close(self):
        self.sock.close()

    def _chunk(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("the inspector closed the socket")
        return data

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += self._chunk()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _send(self, message):
        data = json.dumps(message).encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _receive(self):
        message = b""
        while True:
            first, second = self._take(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._take(8))[0]
            message += self._take(n)
            if first & 0x80:
                return json.loads(message)

    def evaluate(self, expression):
        """The expression's value, returned by value; an exception in the page raises here."""
        self.next_id += 1
        call = {"id": self.next_id, "method": "Runtime.evaluate",
                "params": {"expression": expression, "returnByValue": True}}
        self._send({"id": self.next_id, "method": "Target.sendMessageToTarget",
                    "params": {"targetId": self.target, "message": json.dumps(call)}})
        while True:
            message = self._receive()
            method = message.get("method")
            if method == "Target.targetCreated":
                # A navigation may move the page into a new process, and so to a new target.
                self.target = message["params"]["targetInfo"]["targetId"]
                return self.evaluate(expression)
            if method != "Target.dispatchMessageFromTarget":
                continue
            answer = json.loads(message["params"]["message"])
            if answer.get("id") != self.next_id:
                continue
            result = answer["result"]
            if result.get("wasThrown"):
                raise AssertionError("the page threw: %r" % result["result"])
            return result["result"].get("value")

    def wait_for_page(self, url, limit=30.0):
        deadline = time.monotonic() + limit
        while self.evaluate("location.href") != url or self.evaluate("document.readyState") != "complete":
            if time.monotonic() > deadline:
                raise AssertionError("the page never reached " + url)
            time.sleep(0.1)

    def settle(self, promise_expression, limit=20.0):
        """Waits for a promise made in the page: ("resolved", value) or ("rejected", text)."""
        slot = "__outcome%d" % (self.next_id + 1)
        self.evaluate("window.%s = null; Promise.resolve(%s).then("
                      "v => { window.%s = ['resolved', v === undefined ? null : v]; },"
                      "e => { window.%s = ['rejected', String(e && e.message !== undefined ? e.message : e)]; }); 0"
                      % (slot, promise_expression, slot, slot))
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            outcome = self.evaluate("window.%s" % slot)
            if outcome is not None:
                return tuple(outcome)
            time.sleep(0.05)
        raise AssertionError("the page's promise never settled: " + promise_expression)
