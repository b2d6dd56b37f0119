"""A release server on loopback for the program's release check: HTTPS with a certificate from a
certificate authority made here, serving one manifest that the test changes, recording each request
and, on demand, holding its answer until the test lets it go."""

import http.server
import os
import ssl
import subprocess
import threading
import time


def make_certificates(folder):
    """A fresh authority in folder/ca.pem and a server certificate for 127.0.0.1 signed by it."""
    os.makedirs(folder, exist_ok=True)
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Release test authority")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")


class ReleaseServer:
    def __init__(self, port, certificate_folder):
        certificate, key = make_certificates(certificate_folder)
        self.manifest = "{}"
        self.requests = []  # (monotonic time, path, user agent, HTTP version)
        self.hold = None    # a threading.Event that answers wait for, or None
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                server.requests.append((time.monotonic(), self.path, self.headers.get("User-Agent"),
                                        self.request_version))
                if server.hold is not None:
                    server.hold.wait(60)
                body = server.manifest.encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def serve(self, version, linux_download):
        """A manifest whose other platforms' pages lie on this server too: only the Linux one counts."""
        origin = "https://127.0.0.1:%d" % self.httpd.server_address[1]
        self.manifest = ('{"version": "%s", "notes": "ignored", "downloads": {"macos": "%s/download/macos", '
                         '"windows": "%s/download/windows", "linux": "%s"}}'
                         % (version, origin, origin, linux_download))

    def close(self):
        if self.hold is not None:
            self.hold.set()
        self.httpd.shutdown()
        self.httpd.server_close()
