#!/usr/bin/python3
"""An HTTP/2 server peer for the framer's tests, built on python3-hyperframe so that every frame
it sends and every frame it records is exact. XPC payloads come from the simulator's own codec.

    frames_peer.py MODE [SETTINGS_JSON]

Listens on 127.0.0.1, prints the port, serves one connection as MODE says, then prints one JSON
line: {"preface": bool, "frames": [...], "xpc": [...], "error": text|null}."""
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from hyperframe.frame import (DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,  # noqa: E402
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

from simcore import xpc  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


class Peer:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.frames = []
        self.xpc = []
        self.streams = {1: bytearray(), 3: bytearray()}
        self.eof = False
        # Credit the host grants us (it starts at the protocol's 65,535 until its SETTINGS).
        self.conn_window = 65535
        self.stream_window = {1: 65535, 3: 65535}
        self.initial = 65535

    def fill(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(1 << 16)
            if not data:
                self.eof = True
                raise EOFError()
            self.buf += data

    def take(self, n):
        self.fill(n)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def preface(self):
        return self.take(len(PREFACE)) == PREFACE

    def read_frame(self):
        frame, length = Frame.parse_frame_header(memoryview(self.take(9)))
        frame.parse_body(memoryview(self.take(length)))
        rec = {"type": type(frame).__name__.replace("Frame", "").upper(), "flags": sorted(frame.flags),
               "stream": frame.stream_id, "len": length}
        if isinstance(frame, SettingsFrame):
            rec["settings"] = {str(k): v for k, v in frame.settings.items()}
            if "ACK" not in frame.flags:
                for k, v in frame.settings.items():
                    if k == 4:
                        for s in self.stream_window:
                            self.stream_window[s] += v - self.initial
                        self.initial = v
        elif isinstance(frame, WindowUpdateFrame):
            rec["increment"] = frame.window_increment
            if frame.stream_id == 0:
                self.conn_window += frame.window_increment
            else:
                self.stream_window[frame.stream_id] = self.stream_window.get(frame.stream_id, self.initial) + \
                    frame.window_increment
        elif isinstance(frame, DataFrame):
            if length <= 64:
                rec["data"] = bytes(frame.data).hex()
            self.streams.setdefault(frame.stream_id, bytearray()).extend(frame.data)
            self.decode_xpc(frame.stream_id)
        elif isinstance(frame, HeadersFrame):
            rec["block"] = bytes(frame.data).hex()
        self.frames.append(rec)
        return frame

    def decode_xpc(self, stream):
        buf = self.streams[stream]
        while len(buf) >= 24:
            magic, flags, body_len, msg_id = struct.unpack("<IIQQ", buf[:24])
            if magic != xpc.WRAPPER_MAGIC or len(buf) < 24 + body_len:
                return
            data = bytes(buf[:24 + body_len])
            del buf[:24 + body_len]
            pos = [0]

            def read_exact(n):
                out = data[pos[0]:pos[0] + n]
                pos[0] += n
                return out
            f, body, mid = xpc.Reader(read_exact).message()
            self.xpc.append({"stream": stream, "flags": f, "id": mid, "body_len": body_len,
                             "body": _jsonable(body)})

    def read_until_eof(self):
        try:
            while True:
                self.read_frame()
        except EOFError:
            pass

    def read_until_xpc(self, count):
        while len(self.xpc) < count:
            self.read_frame()

    def send(self, frame):
        self.sock.sendall(frame.serialize())

    def send_data(self, stream, data):
        f = DataFrame(stream)
        f.data = data
        self.send(f)

    def send_window_update(self, stream, increment):
        f = WindowUpdateFrame(stream)
        f.window_increment = increment
        self.send(f)

    def send_xpc(self, stream, flags, body=None):
        self.send_data(stream, xpc.encode_message(flags, body))

    def handshake(self, settings):
        """Preface and the host's three opening frames, then our SETTINGS."""
        ok = self.preface()
        for _ in range(2):
            self.read_frame()
        f = SettingsFrame(0)
        f.settings = settings
        self.send(f)
        return ok

    def send_within_credit(self, stream, total, chunk):
        """Sends `total` bytes in frames of `chunk`, waiting for the host's credit."""
        sent = 0
        while sent < total:
            n = min(chunk, total - sent)
            while self.conn_window < n or self.stream_window[stream] < n:
                self.read_frame()
            self.send_data(stream, bytes((sent + i) % 251 for i in range(n)))
            self.conn_window -= n
            self.stream_window[stream] -= n
            sent += n


def _jsonable(v):
    if isinstance(v, dict):
        return {k: _jsonable(e) for k, e in v.items()}
    if isinstance(v, list):
        return [_jsonable(e) for e in v]
    if isinstance(v, bytes):
        return {"$bytes": v.hex()}
    if isinstance(v, xpc.UInt64):
        return {"$uint64": int(v)}
    if isinstance(v, (int, float, str, bool)) or v is None:
        return v
    return str(v)


def xpc_setup(p):
    """Device side of the set-up over raw frames; replies are plain XPC messages."""
    p.read_until_xpc(1)
    p.send_xpc(1, xpc.ALWAYS_SET, {})
    p.read_until_xpc(2)
    p.send_xpc(3, xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE)
    p.read_until_xpc(3)
    p.send_xpc(1, 0x201)


def run(mode, settings, p):
    preface = p.handshake(settings) if mode != "no_settings" else None
    if mode == "opening":
        p.read_frame()  # the ACK
        p.send_data(1, b"\0" * 65536)
    elif mode == "no_settings":
        preface = p.preface()
        for _ in range(2):
            p.read_frame()
        ping = PingFrame(0)
        ping.opaque_data = b"12345678"
        p.send(ping)
        p.send(SettingsFrame(0))
        p.send_data(1, b"hello")
        p.send_data(3, b"world")
    elif mode == "pieces":
        p.read_frame()
        for piece in (b"abcd", b"efgh", b"ij"):
            p.send_data(1, piece)
        padded = DataFrame(3, flags=["PADDED"])
        padded.data = b"pad"
        padded.pad_length = 5
        p.send(padded)
    elif mode in ("stream5", "goaway", "rst", "rst_unknown", "stream0"):
        p.read_frame()
        if mode == "stream5":
            p.send_data(5, b"x")
        elif mode == "stream0":
            f = WindowUpdateFrame(0)
            f.window_increment = 1
            p.send(f)
            p.send_data(3, b"ok")
            p.sock.sendall(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")  # DATA on stream 0
        elif mode == "goaway":
            p.send(GoAwayFrame(0))
        else:
            f = RstStreamFrame(1)
            f.error_code = 8 if mode == "rst" else 0x99
            p.send(f)
    elif mode == "flow":
        p.read_frame()
        p.send_within_credit(1, 3 << 20, 16384)
    elif mode == "step":
        # A quarter of the window, then nothing more until credit for it comes back on the
        # connection and on the stream.
        p.read_frame()
        p.send_within_credit(1, 1 << 18, 16384)
        start = len(p.frames)
        while not all(any(f["type"] == "WINDOWUPDATE" and f["stream"] == s for f in p.frames[start:]) for s in (0, 1)):
            p.read_frame()
        p.send_data(1, b"\xee" * 16)
    elif mode == "overflow":
        p.read_frame()
        for _ in range(((1 << 20) // 16384) + 1):
            p.send_data(1, b"\x01" * 16384)
    elif mode == "xpc":
        p.read_frame()
        xpc_setup(p)
        # Replies to what the host sends next: each message on stream 1 is answered on stream 3
        # with the body it carried.
        answered = 3
        while True:
            p.read_frame()
            while len(p.xpc) > answered:
                m = p.xpc[answered]
                answered += 1
                p.send_xpc(3, xpc.ALWAYS_SET | xpc.DATA_FLAG, {"echo": _unjson(m["body"])} if m["body"] else {})
    elif mode == "writes":
        # Credit for everything the case writes (the host keeps to our windows), then "go" on
        # stream 3: once the host has read it, it has taken the credit too.
        for stream in (0, 1, 3):
            p.send_window_update(stream, 1 << 20)
        p.send_data(3, b"go")
    elif mode == "silent":
        p.read_frame()
    elif mode == "noread":
        p.read_frame()
        # All the credit there is, so that the host's writes stop at the full socket buffers.
        for stream in (0, 1):
            p.send_window_update(stream, 0x7FFFFFFF - 65535)
        sys.stdin.buffer.read()  # reads nothing more until the test is done
        return preface
    p.read_until_eof()
    return preface


def _unjson(v):
    if isinstance(v, dict):
        if "$bytes" in v:
            return bytes.fromhex(v["$bytes"])
        if "$uint64" in v:
            return xpc.UInt64(v["$uint64"])
        return {k: _unjson(e) for k, e in v.items()}
    if isinstance(v, list):
        return [_unjson(e) for e in v]
    return v


def main():
    mode = sys.argv[1]
    settings = {int(k): v for k, v in json.loads(sys.argv[2]).items()} if len(sys.argv) > 2 else {}
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    p = Peer(sock)
    preface, error = None, None
    try:
        preface = run(mode, settings, p)
    except EOFError:
        pass
    except Exception as e:  # reported to the test, which fails on it
        error = f"{type(e).__name__}: {e}"
    print(json.dumps({"preface": preface, "frames": p.frames, "xpc": p.xpc, "error": error}), flush=True)
    sock.close()


if __name__ == "__main__":
    main()
