"""One accepted socket, first speaking usbmux, then spliced to a device port. TLS runs over
memory BIOs and is fed whole records read from the socket, so the simulator decides exactly
which bytes are TLS: after a handshake-only switch nothing past the host's last handshake
record has been taken from the socket."""
import base64
import socket
import ssl
import struct
import threading

from . import wire

TLS_RECORD_HEADER = 5
# Largest TLS record body (TLS 1.2 ciphertext limit).
TLS_MAX_RECORD = (1 << 14) + 2048


class PeerClosed(Exception):
    """The host went away before a whole message arrived."""

    def __init__(self, got=b"", want=0):
        super().__init__(f"peer closed after {len(got)} of {want} bytes")
        self.got = got
        self.want = want


class TlsFailed(Exception):
    pass


class Conn:
    def __init__(self, sock, conn_id, log):
        self.sock = sock
        self.id = conn_id
        self.log = log
        self.layer = "usbmux"
        self.device = None
        self.port = None
        self.service = None
        self.options = {}
        self.tls = None  # None, "full" or "handshake_only"
        self._pending = bytearray()
        self._send_lock = threading.Lock()
        self._tls_lock = threading.RLock()
        self._ssl = None
        self._in = None
        self._out = None

    # -- raw socket -------------------------------------------------------------------------
    def _recv_raw(self, n):
        if self._pending:
            data = bytes(self._pending[:n])
            del self._pending[:n]
            return data
        try:
            return self.sock.recv(n)
        except OSError:
            return b""

    def _read_raw_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self._recv_raw(n - len(buf))
            if not chunk:
                raise PeerClosed(bytes(buf), n)
            buf += chunk
        return bytes(buf)

    def _send_raw(self, data):
        with self._send_lock:
            self.sock.sendall(data)

    # -- TLS --------------------------------------------------------------------------------
    # One thread may read while another writes (a service pushing messages). The TLS object is
    # touched only under _tls_lock, and what it produces is sent under the same lock so records
    # leave in the order they were made; the socket read happens outside the lock.
    def _flush_tls(self):
        out = self._out.read()
        if out:
            self._send_raw(out)

    def _read_record(self):
        """One whole TLS record from the socket; None at end of stream."""
        try:
            header = self._read_raw_exact(TLS_RECORD_HEADER)
        except PeerClosed:
            return None
        if header[0] not in (20, 21, 22, 23) or header[1] != 3:
            raise TlsFailed(f"not a TLS record: {header.hex()}")
        (length,) = struct.unpack(">H", header[3:5])
        if length > TLS_MAX_RECORD:
            raise TlsFailed(f"TLS record of {length} bytes")
        try:
            return header + self._read_raw_exact(length)
        except PeerClosed:
            return None

    def _feed_record(self):
        """Moves one record into the TLS layer; False at end of stream (EOF written instead)."""
        record = self._read_record()
        with self._tls_lock:
            if record is None:
                self._in.write_eof()
                return False
            self._in.write(record)
            return True

    def start_tls(self, context, handshake_only):
        """Server side of the handshake; afterwards either all traffic is TLS (full) or the
        TLS layer is dropped and the socket carries plain bytes (handshake_only)."""
        self._in = ssl.MemoryBIO()
        self._out = ssl.MemoryBIO()
        obj = context.wrap_bio(self._in, self._out, server_side=True)
        mode = "handshake_only" if handshake_only else "full"
        record = {"conn": self.id, "layer": "tls", "mode": mode}
        if self.device is not None:
            record["udid"] = self.device.udid
        if self.service:
            record["service"] = self.service
        try:
            while True:
                try:
                    obj.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    self._flush_tls()
                    if not self._feed_record():
                        raise TlsFailed("host closed during the TLS handshake")
            self._flush_tls()
        except (ssl.SSLError, OSError, TlsFailed) as e:
            # Logged before the alert goes out, so a host that sees the alert finds the line.
            record.update(ok=False, error=str(e))
            self.log.write(record)
            try:
                self._flush_tls()
            except OSError:
                pass
            raise TlsFailed(str(e)) from e
        peer = obj.getpeercert(binary_form=True)
        record.update(ok=True, version=obj.version(), cipher=obj.cipher()[0],
                      client_cert=base64.b64encode(peer).decode() if peer else None)
        self.log.write(record)
        self.tls = mode
        if handshake_only:
            self._ssl = None
            self._in = self._out = None
        else:
            self._ssl = obj
        return peer

    # -- bytes of the current layer -----------------------------------------------------------
    def _recv(self, n):
        if self._ssl is None:
            return self._recv_raw(n)
        ended = False
        while True:
            with self._tls_lock:
                try:
                    data = self._ssl.read(n)
                except ssl.SSLWantReadError:
                    data = None
                except ssl.SSLError:  # close_notify, EOF, or a broken record
                    data = b""
                self._flush_tls()  # reading may answer the peer (key update)
            if data is not None:
                return data
            if ended:
                return b""
            # At end of stream the EOF written into the BIO ends the next read.
            ended = not self._feed_record()

    def _read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self._recv(min(n - len(buf), 1 << 16))
            if not chunk:
                raise PeerClosed(bytes(buf), n)
            buf += chunk
        return bytes(buf)

    def _log_data(self, data):
        if self.layer == "service" and data:
            self.log.write(self._record(data=base64.b64encode(data).decode()))

    def _record(self, **fields):
        # "tls" tells whether these bytes travelled encrypted (not after a handshake-only switch).
        record = {"conn": self.id, "layer": self.layer, "tls": self._ssl is not None}
        if self.device is not None:
            record["udid"] = self.device.udid
        if self.service:
            record["service"] = self.service
            record["port"] = self.port
        record.update(fields)
        return record

    def log_event(self, **fields):
        """One line in the request log with this connection's fields (for what a service makes of
        the bytes it read)."""
        self.log.write(self._record(**fields))

    def recv(self, n=65536, log=True):
        """Up to n bytes; b"" at end of stream. log=False as for read_exact."""
        data = self._recv(n)
        if log:
            self._log_data(data)
        return data

    def read_exact(self, n, log=True):
        """Exactly n bytes or PeerClosed (which carries what did arrive). log=False keeps bulk
        data out of the request log (the service logs what it makes of it)."""
        try:
            data = self._read_exact(n)
        except PeerClosed as e:
            if log:
                self._log_data(e.got)
            raise
        if log:
            self._log_data(data)
        return data

    def sendall(self, data):
        if self._ssl is None:
            self._send_raw(data)
            return
        with self._tls_lock:
            self._ssl.write(data)
            self._flush_tls()

    # -- framed property lists (4-byte big-endian length) -------------------------------------
    def read_plist(self, log=True):
        """One framed property list; returns the decoded object. Logged as a request."""
        header = self._read_exact(4)
        (length,) = struct.unpack(">I", header)
        if length > wire.MAX_MESSAGE:
            raise wire.ProtocolError(f"framed message of {length} bytes")
        body = self._read_exact(length)
        try:
            obj, fmt = wire.loads(body)
        except Exception as e:
            self.log.write(self._record(error=f"undecodable plist: {e}",
                                        raw=base64.b64encode(body).decode()))
            raise wire.ProtocolError(f"undecodable plist: {e}") from e
        if log:
            self.log.write(self._record(format=fmt, request=wire.to_json(obj)))
        return obj

    def write_plist(self, obj, fmt="xml"):
        self.sendall(wire.lockdown_frame(wire.dumps(obj, fmt)))

    # -- end ------------------------------------------------------------------------------------
    def wait_closed(self):
        """Blocks until the host closes its side (used to hang without answering)."""
        while self._recv_raw(65536):
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
