"""A stand-in for the bridge on its fixed port that answers GET /healthz as the test tells it:
with a JSON body, with text that is not JSON, with silence (the connection stays open, no answer),
or not at all (the port is closed, so connections are refused). Every other path gets a 404."""

import json
import socket
import threading

ADDRESS = ("127.0.0.1", 8765)


class FakeHealth:
    def __init__(self):
        self.lock = threading.Lock()
        self.mode = ("refused", None)
        self.listener = None
        self.connections = []

    def answer_json(self, body):
        self._set("json", json.dumps(body))

    def answer_text(self, text):
        self._set("text", text)

    def answer_nothing(self):
        self._set("silent", None)

    def refuse(self):
        self._set("refused", None)

    def close(self):
        self.refuse()

    def _set(self, kind, body):
        with self.lock:
            self.mode = (kind, body)
            listener, self.listener = self.listener, None
            held, self.connections = self.connections, []
        # Each switch starts afresh: no silent connection or old listener outlives its mode.
        for s in held + ([listener] if listener else []):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        if kind == "refused":
            return
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(ADDRESS)
        listener.listen(16)
        with self.lock:
            self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(connection)
                mode = self.mode
            threading.Thread(target=self._serve, args=(connection, mode), daemon=True).start()

    def _serve(self, connection, mode):
        kind, body = mode
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ", 2)[1].decode("latin-1")
            if path == "/healthz" and kind == "silent":
                while connection.recv(4096):
                    pass
                return
            if path == "/healthz":
                status, content_type = "200 OK", "application/json" if kind == "json" else "text/plain"
            else:
                status, content_type, body = "404 Not Found", "text/plain", "not here"
            data = body.encode()
            connection.sendall(("HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                                "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n"
                                % (status, content_type, len(data))).encode() + data)
        except OSError:
            pass
        finally:
            connection.close()
