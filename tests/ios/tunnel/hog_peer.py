"""A local process that holds a server's places, independent of our code.

    hog_peer.py PORT COUNT [PAYLOAD_HEX]
Opens COUNT connections to 127.0.0.1:PORT, sends PAYLOAD on each once it is open, then neither
sends nor answers again (whatever the server sends is read and dropped). A connection the server
ends is opened again at once. Prints "ready" once all COUNT are open; at the end of standard input
prints "reopened N" and exits.
"""
import selectors
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    payload = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else b""
    sel = selectors.DefaultSelector()
    reopened = 0

    def open_one():
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                if payload:
                    s.sendall(payload)
                break
            except OSError:
                time.sleep(0.01)  # refused or reset while sending: try again
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    sel.register(sys.stdin, selectors.EVENT_READ)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            if key.fileobj is sys.stdin:
                if not sys.stdin.buffer.read1(4096):
                    print(f"reopened {reopened}", flush=True)
                    return
                continue
            s = key.fileobj
            try:
                if s.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            sel.unregister(s)
            s.close()
            reopened += 1
            open_one()


main()
