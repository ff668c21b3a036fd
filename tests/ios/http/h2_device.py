#!/usr/bin/python3
"""The device side of RemoteXPC on python3-h2, keeping HTTP/2 flow control both ways: it sends
only what the host's windows allow, and the host's DATA counts against the windows it grants
(h2 fails the connection with FLOW_CONTROL_ERROR when the host sends more).

    h2_device.py MODE [ARG...]

Listens on 127.0.0.1, prints the port, serves one connection, then prints one JSON line:
{"received": {stream: bytes}, "pattern_ok": {stream: bool} (the bytes were (i % 251)), "xpc": [{"stream", "flags", "body_len",
"payload_len", "payload_ok"}], "max_data_frame": n, "events": [...], "error": text|null}.

Modes:
  bodies STREAM:SIZE...  the XPC set-up, then one message per argument on that stream whose body
                         holds "payload": SIZE bytes of (i % 251); then reads until the end.
  receive [WINDOW]       h2's default settings (or INITIAL_WINDOW_SIZE = WINDOW), no credit beyond
                         them; takes the host's DATA and returns credit as it takes it.
  xpc_receive            the XPC set-up on default settings, then decodes the host's messages.
  stingy                 default settings; takes DATA but never returns credit.
  echo                   default settings; sends what arrives on stream 1 back on stream 3.
  xpc_echo               the XPC set-up, then answers every message on stream 1 with the same
                         message on stream 3 once it has read it whole.
  xpc_mute               the XPC set-up, then takes the host's messages and never answers.
  xpc_stingy             the XPC set-up, then takes DATA but returns no more credit.
"""
import json
import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402

from simcore import xpc  # noqa: E402

PATTERN = bytes(range(251))


def pattern(n):
    return (PATTERN * (n // 251 + 1))[:n]


class Device:
    def __init__(self, sock, window=None, ack=True):
        self.sock = sock
        self.ack = ack
        config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                           header_encoding=None)
        self.h2 = h2.connection.H2Connection(config)
        if window is not None:
            self.h2.local_settings = h2.settings.Settings(client=False, initial_values={
                h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        self.h2.initiate_connection()
        self.flush()
        self.buffers = {1: bytearray(), 3: bytearray()}
        self.received = {}
        self.pattern_ok = {}
        self.events = []
        self.max_data_frame = 0
        self.xpc = []
        self.eof = False

    def flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self):
        """Reads once and handles what arrived; EOFError at the end."""
        data = self.sock.recv(1 << 16)
        if not data:
            self.eof = True
            raise EOFError()
        try:
            events = self.h2.receive_data(data)
        finally:
            self.flush()
        for ev in events:
            name = type(ev).__name__
            if not self.events or self.events[-1] != name:
                self.events.append(name)
            if isinstance(ev, h2.events.DataReceived):
                s = ev.stream_id
                at = self.received.get(s, 0)
                self.pattern_ok[s] = self.pattern_ok.get(s, True) and bytes(ev.data) == _at(at, len(ev.data))
                self.received[s] = at + len(ev.data)
                self.max_data_frame = max(self.max_data_frame, ev.flow_controlled_length)
                self.buffers.setdefault(s, bytearray()).extend(ev.data)
                if self.ack:
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, s)
            elif isinstance(ev, h2.events.ConnectionTerminated):
                raise RuntimeError(f"connection terminated: {ev.error_code!r} {ev.additional_data!r}")
        self.flush()

    def read_exact(self, stream, n):
        buf = self.buffers.setdefault(stream, bytearray())
        while len(buf) < n:
            self.pump()
        out = bytes(buf[:n])
        del buf[:n]
        return out

    def send(self, stream, data):
        """DATA as the host's windows and frame size allow, waiting for its WINDOW_UPDATE."""
        data = memoryview(data)
        while data:
            n = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size, len(data))
            if n <= 0:
                self.pump()
                continue
            self.h2.send_data(stream, bytes(data[:n]))
            self.flush()
            data = data[n:]

    def receive_xpc(self, stream):
        head = self.read_exact(stream, 24)
        magic, flags, body_len, _ = struct.unpack("<IIQQ", head)
        if magic != xpc.WRAPPER_MAGIC:
            raise RuntimeError(f"wrong magic 0x{magic:x}")
        body = self.read_exact(stream, body_len) if body_len else b""
        rec = {"stream": stream, "flags": flags, "body_len": body_len}
        if body_len:
            whole, pos = head + body, [0]

            def take(n):
                out = whole[pos[0]:pos[0] + n]
                pos[0] += n
                return out
            _, value, _ = xpc.Reader(take).message()
            payload = value.get("payload") if isinstance(value, dict) else None
            if isinstance(payload, bytes):
                rec["payload_len"] = len(payload)
                rec["payload_ok"] = payload == pattern(len(payload))
        self.xpc.append(rec)
        self.last_message = head + body
        return rec

    def send_xpc(self, stream, flags, body=None):
        self.send(stream, xpc.encode_message(flags, body))

    def setup(self):
        self.receive_xpc(1)
        self.send_xpc(1, xpc.ALWAYS_SET, {})
        self.receive_xpc(3)
        self.send_xpc(3, xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE)
        self.receive_xpc(1)
        self.send_xpc(1, 0x201)

    def drain(self):
        try:
            while True:
                self.pump()
        except EOFError:
            pass


def _at(offset, n):
    """n bytes of the pattern from offset on."""
    start = offset % 251
    return (PATTERN * ((start + n) // 251 + 1))[start:start + n]


def run(mode, args, sock):
    if mode == "bodies":
        dev = Device(sock)
        try:
            dev.setup()
            for a in args:
                stream, size = (int(x) for x in a.split(":"))
                dev.send_xpc(stream, xpc.ALWAYS_SET | xpc.DATA_FLAG, {"payload": pattern(size)})
            dev.drain()
        finally:
            run.dev = dev
    elif mode == "receive":
        dev = Device(sock, window=int(args[0]) if args else None)
        run.dev = dev
        dev.drain()
    elif mode == "xpc_receive":
        dev = Device(sock)
        run.dev = dev
        dev.setup()
        try:
            while True:
                dev.receive_xpc(1)
        except EOFError:
            pass
    elif mode == "echo":
        dev = Device(sock)
        run.dev = dev
        while True:
            buf = dev.buffers.setdefault(1, bytearray())
            if buf:
                data = bytes(buf)
                del buf[:]
                dev.send(3, data)
            else:
                dev.pump()
    elif mode in ("xpc_echo", "xpc_mute", "xpc_stingy"):
        dev = Device(sock)
        run.dev = dev
        dev.setup()
        dev.ack = mode != "xpc_stingy"
        while True:
            dev.receive_xpc(1)
            if mode == "xpc_echo":
                dev.send(3, dev.last_message)
    elif mode == "stingy":
        dev = Device(sock, ack=False)
        run.dev = dev
        dev.drain()
    else:
        raise RuntimeError(f"unknown mode {mode}")


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    sock, _ = srv.accept()
    error = None
    run.dev = None
    try:
        run(mode, args, sock)
    except EOFError:
        pass
    except Exception as e:  # reported to the test, which fails on it
        error = f"{type(e).__name__}: {e}"
    dev = run.dev
    out = {"error": error}
    if dev is not None:
        out.update({"received": {str(k): v for k, v in dev.received.items()},
                    "pattern_ok": {str(k): v for k, v in dev.pattern_ok.items()},
                    "xpc": dev.xpc, "max_data_frame": dev.max_data_frame, "events": dev.events})
    print(json.dumps(out), flush=True)
    sock.close()


if __name__ == "__main__":
    main()
