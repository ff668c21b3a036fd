#!/usr/bin/python3
"""A stand-in for the user-space tunnel's local proxy, written from the preamble's format: each
client first sends 16 bytes of IPv6 address and a 4-byte little-endian port; the proxy connects
there and copies bytes both ways. Prints its port, then one JSON line per client:
{"address": text, "port": n, "raw": hex of the 20 bytes}."""
import ipaddress
import json
import socket
import struct
import sys
import threading


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError()
        buf += chunk
    return buf


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(client):
    try:
        raw = read_exact(client, 20)
    except (EOFError, OSError):
        client.close()
        return
    addr = ipaddress.IPv6Address(raw[:16])
    (port,) = struct.unpack("<I", raw[16:])
    target = str(addr.ipv4_mapped) if addr.ipv4_mapped else str(addr)
    print(json.dumps({"address": str(addr), "port": port, "raw": raw.hex()}), flush=True)
    try:
        upstream = socket.create_connection((target, port & 0xFFFF))
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(client, upstream), daemon=True).start()
    pipe(upstream, client)


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print(srv.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), srv.shutdown(socket.SHUT_RDWR)), daemon=True).start()
    while True:
        try:
            c, _ = srv.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if __name__ == "__main__":
    main()
