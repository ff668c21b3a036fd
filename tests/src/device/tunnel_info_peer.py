"""A stand-in for the tunnel-information interface: GET /tunnel/<udid> answers with the record
stored for that UDID in the JSON file given as argument (re-read at every request, so a test can
change it), 404 with a lone line end when there is none, as the interface does. Prints its port
once listening; stops at end of stdin."""
import http.server
import json
import sys
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        prefix = "/tunnel/"
        records = {}
        try:
            with open(sys.argv[1], encoding="utf-8") as f:
                records = json.load(f)
        except (OSError, ValueError):
            pass
        udid = urllib.parse.unquote(self.path[len(prefix):]) if self.path.startswith(prefix) else None
        if udid in records:
            body, code = json.dumps(records[udid]).encode(), 200
        else:
            body, code = b"\n", 404  # the interface's empty error text
        self.send_response(code)
        self.send_header("Content-Type", "application/json" if code == 200 else "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
server.shutdown()
