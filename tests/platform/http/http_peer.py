#!/usr/bin/python3
"""Local HTTP and HTTPS servers and a CONNECT proxy for the HTTP client's tests (and the image
downloads and signing requests built on it). Nothing here reaches outside this machine.

    http_peer.py --dir DIR [--root DIR] [--config FILE.json]

Makes a test CA and a server certificate (127.0.0.1, localhost, images.test) with openssl in DIR,
serves files below --root over HTTP and HTTPS on 127.0.0.1, and runs a proxy that sends every
CONNECT and every absolute-form request to 127.0.0.1 (whatever host it names). Prints one line:

    {"http": PORT, "https": PORT, "proxy": PORT, "ca": "DIR/ca.pem"}

Every request is appended to DIR/requests.jsonl: {"scheme","method","path","headers","body"(base64)};
the proxy adds {"proxy": "CONNECT"|"GET", "target": ...}. The config file is read anew for every
request, so a test may change it while the servers run:

    {"status": {"/p": 404}, "redirect": {"/p": "URL"}, "drip": {"/p": {"size": n, "interval": s}},
     "cut_once": ["/p"], "tss": {"status": 200, "reply_b64": "..."}}

"cut_once": the first GET of that path announces the whole length, sends half and closes.
"tss": the answer to POST /TSS/controller?action=2 (default: status 500 and an empty body).
"""
import argparse
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CUT_DONE = set()


def make_certs(folder):
    ca_key = os.path.join(folder, "ca.key")
    ca = os.path.join(folder, "ca.pem")
    key = os.path.join(folder, "server.key")
    csr = os.path.join(folder, "server.csr")
    crt = os.path.join(folder, "server.pem")
    ext = os.path.join(folder, "server.ext")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Quayline Test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:images.test\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
        "-days", "2", "-extfile", ext)
    return ca, crt, key


class Peer:
    def __init__(self, folder, root, config):
        self.folder = folder
        self.root = root
        self.config_path = config
        self.log_path = os.path.join(folder, "requests.jsonl")

    def config(self):
        if not self.config_path:
            return {}
        try:
            with open(self.config_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, record):
        with LOCK, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")


def handler_for(peer, scheme):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _record(self, body=b""):
            peer.log({"scheme": scheme, "method": self.command, "path": self.path,
                      "headers": {k: v for k, v in self.headers.items()},
                      "body": base64.b64encode(body).decode()})

        def _send(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            self._record()
            cfg = peer.config()
            path = urllib.parse.urlsplit(self.path).path
            plain = urllib.parse.unquote(path)
            if path in cfg.get("status", {}):
                self._send(cfg["status"][path], b"no such thing\n")
                return
            if path in cfg.get("redirect", {}):
                self._send(302, b"", [("Location", cfg["redirect"][path])])
                return
            if path in cfg.get("drip", {}):
                d = cfg["drip"][path]
                self.send_response(200)
                self.send_header("Content-Length", str(d["size"]))
                self.end_headers()
                try:
                    for _ in range(d["size"]):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(d["interval"])
                except OSError:
                    pass
                self.close_connection = True
                return
            full = os.path.realpath(os.path.join(peer.root, plain.lstrip("/")))
            if not peer.root or not full.startswith(os.path.realpath(peer.root) + os.sep) or not os.path.isfile(full):
                self._send(404, b"not found\n")
                return
            with open(full, "rb") as f:
                data = f.read()
            cut = path in cfg.get("cut_once", []) or plain in cfg.get("cut_once", [])
            with LOCK:
                if cut and path not in CUT_DONE:
                    CUT_DONE.add(path)
                else:
                    cut = False
            if cut:
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[: len(data) // 2])
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            self._send(200, data, [("Content-Type", "application/octet-stream")])

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            self._record(body)
            if self.path == "/TSS/controller?action=2":
                tss = peer.config().get("tss", {})
                self._send(tss.get("status", 500), base64.b64decode(tss.get("reply_b64", "")),
                           [("Content-Type", "text/xml")])
                return
            self._send(404, b"not found\n")

    return Handler


class Proxy(threading.Thread):
    """CONNECT tunnels and absolute-form requests, all to 127.0.0.1 at the port asked for."""

    def __init__(self, peer):
        super().__init__(daemon=True)
        self.peer = peer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def serve(self, c):
        head = b""
        while b"\r\n\r\n" not in head:
            data = c.recv(4096)
            if not data:
                c.close()
                return
            head += data
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            self.peer.log({"proxy": "CONNECT", "target": target})
            up = socket.create_connection(("127.0.0.1", port))
            c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
        else:
            u = urllib.parse.urlsplit(target)
            self.peer.log({"proxy": method, "target": target})
            up = socket.create_connection(("127.0.0.1", u.port or 80))
            path = u.path + ("?" + u.query if u.query else "")
            up.sendall(f"{method} {path} HTTP/1.1\r\n".encode() + "\r\n".join(lines[1:]).encode("latin-1")
                       + b"\r\n\r\n" + rest)
        threading.Thread(target=self.pump, args=(up, c), daemon=True).start()
        self.pump(c, up)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--root", default="")
    p.add_argument("--config", default="")
    a = p.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    ca, crt, key = make_certs(a.dir)
    peer = Peer(a.dir, a.root, a.config)
    plain = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(peer, "http"))
    secure = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(peer, "https"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    for s in (plain, secure):
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    proxy = Proxy(peer)
    proxy.start()
    print(json.dumps({"http": plain.server_address[1], "https": secure.server_address[1],
                      "proxy": proxy.port, "ca": ca}), flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main())
