"""An HTTP/1.1 server on a device port (the standard library's http.server), for the port
forwarder's tests: GET /status answers like a WebDriverAgent runner, GET /bytes/N sends N bytes
of a repeating pattern in 64 KiB pieces, POST /echo answers with the request body. Offered at a
fixed port that the daemon connects to without a service start:
    "services": {"com.quay.test.http": {"port": 8100, "ssl": false, "listening": true}}
Option "status" of that entry: a number answers /status with that code always; "runner" answers
200 only while a test runner of the device is alive with its test plan started (as WebDriverAgent
serves its page only while it runs), 503 otherwise; without it /status always answers 200.
Log lines: "event": "http" per request (method, path, and the status code of /status),
"http_closed" when the connection ends."""
import http.server
import json

from simcore.registry import service

PATTERN = bytes(range(256)) * 256


class _Server:
    server_name = "quaysim"
    server_port = 8100


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    conn = None

    def log_message(self, format, *args):
        pass

    def _send(self, code, body, kind="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _status_code(self):
        mode = self.conn.options.get("status")
        if mode is None:
            return 200
        if mode == "runner":
            from simcore import xctest
            run = xctest.run_of(self.device)
            with run.lock:
                alive = bool(run.alive)
            return 200 if alive and run.started.is_set() else 503
        return int(mode)

    def do_GET(self):
        if self.path == "/status":
            code = self._status_code()
            self.conn.log_event(event="http", method="GET", path=self.path, status=code)
            if code != 200:
                self._send(code, b'{"value":{"ready":false}}')
                return
            self._send(200, json.dumps({"value": {"ready": True, "message": "WebDriverAgent is ready"},
                                        "sessionId": None}).encode())
            return
        self.conn.log_event(event="http", method="GET", path=self.path)
        if self.path.startswith("/bytes/") and self.path[7:].isdigit():
            n = int(self.path[7:])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n > 0:
                piece = PATTERN[:min(n, len(PATTERN))]
                self.wfile.write(piece)
                n -= len(piece)
        else:
            self._send(404, b'{"error":"unknown path"}')

    def do_POST(self):
        self.conn.log_event(event="http", method="POST", path=self.path)
        length = int(self.headers.get("Content-Length", "0"))
        self._send(200, self.rfile.read(length), "application/octet-stream")


@service("com.quay.test.http", ssl=False)
def http_server(conn, device):
    handler = type("Handler", (_Handler,), {"conn": conn, "device": device})
    try:
        handler(conn.sock, ("device", 0), _Server())
    except OSError:
        pass
    finally:
        conn.log_event(event="http_closed")
