"""The device side of RemoteXPC: HTTP/2 as the server (python3-h2, header checks off, since the
host's HEADERS frames carry no header fields) with streams 1 and 3 as byte pipes, and XPC
messages on them encoded by simcore.xpc."""
import socket
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings

from . import xpc


class Closed(Exception):
    pass


class H2Pipe:
    """Streams 1 and 3 of one HTTP/2 connection as byte pipes. One reader thread at a time;
    sends may come from another thread."""

    def __init__(self, sock, window=1 << 20):
        self.sock = sock
        config = h2.config.H2Configuration(client_side=False, validate_inbound_headers=False,
                                           header_encoding=None)
        self.h2 = h2.connection.H2Connection(config)
        self.h2.local_settings = h2.settings.Settings(client=False, initial_values={
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window,
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
        })
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.buffers = {1: bytearray(), 3: bytearray()}
        self.opened = set()
        self.closed = False
        self.events = []  # names of the events seen, for tests that look at the exchange
        with self.lock:
            self.h2.initiate_connection()
            # The host does not wait for our credit before it writes (as a device allows), so the
            # connection's window is opened wide at once.
            self.h2.increment_flow_control_window(window * 64)
            self._flush()

    def _flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def _pump(self):
        """Reads once from the socket and handles what arrived; raises Closed at the end."""
        try:
            data = self.sock.recv(1 << 16)
        except OSError:
            data = b""
        with self.lock:
            if not data:
                self.closed = True
                self.cond.notify_all()
                raise Closed()
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                self.closed = True
                self._flush()
                self.cond.notify_all()
                raise
            for ev in events:
                self.events.append(type(ev).__name__)
                if isinstance(ev, h2.events.RequestReceived):
                    self.opened.add(ev.stream_id)
                elif isinstance(ev, h2.events.DataReceived):
                    self.buffers.setdefault(ev.stream_id, bytearray()).extend(ev.data)
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    self.closed = True
            self._flush()
            self.cond.notify_all()

    def read_exact(self, stream, n):
        buf = self.buffers.setdefault(stream, bytearray())
        while len(buf) < n:
            self._pump()
        out = bytes(buf[:n])
        del buf[:n]
        return out

    def send(self, stream, data):
        """DATA on the stream, as the peer's windows and frame size allow."""
        data = memoryview(data)
        while True:
            with self.lock:
                if not data:
                    return
                if self.closed:
                    raise Closed()
                window = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size)
                if window > 0:
                    self.h2.send_data(stream, bytes(data[:window]))
                    data = data[window:]
                    self._flush()
                    continue
            self._pump()

    def reset(self, stream, code=0):
        with self.lock:
            self.h2.reset_stream(stream, code)
            self._flush()

    def goaway(self):
        with self.lock:
            self.h2.close_connection()
            self._flush()


class XpcConn:
    """XPC messages over an H2Pipe."""

    def __init__(self, pipe):
        self.pipe = pipe
        self._readers = {s: xpc.Reader(lambda n, s=s: pipe.read_exact(s, n)) for s in (1, 3)}

    def receive(self, stream=1):
        """(flags, body, msg_id) of the next message on the stream."""
        return self._readers[stream].message()

    def send(self, body, stream=1, flags=None, msg_id=0):
        if flags is None:
            flags = xpc.ALWAYS_SET | (xpc.DATA_FLAG if body is not None else 0)
        self.pipe.send(stream, xpc.encode_message(flags, body, msg_id))

    def setup(self):
        """The device side of the three-message set-up; returns the three messages received."""
        got = [self.receive(1)]
        self.send({}, stream=1, flags=xpc.ALWAYS_SET)
        got.append(self.receive(3))
        self.send(None, stream=3, flags=xpc.ALWAYS_SET | xpc.INIT_HANDSHAKE)
        got.append(self.receive(1))
        self.send(None, stream=1, flags=0x201)
        return got




def close_quietly(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass
