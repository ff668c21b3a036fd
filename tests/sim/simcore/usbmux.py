"""The usbmux daemon: device list, pair records, and Connect, after which the socket is a
byte pipe to lockdown or to a started service of the device."""
import base64
import os
import socket
import stat
import threading
import traceback

from . import lockdown, wire
from .conn import Conn, PeerClosed, TlsFailed
from .faults import send_reply
from .model import LOCKDOWN_PORT

# Result numbers of the daemon.
OK = 0
BAD_COMMAND = 1
BAD_DEVICE = 2
CONNECTION_REFUSED = 3
BAD_VERSION = 6


def result(number):
    return {"MessageType": "Result", "Number": number}


class Daemon:
    def __init__(self, sim):
        self.sim = sim
        self.log = sim.log
        self._listeners = []
        self._conns = set()
        self._lock = threading.Lock()
        self._stopping = False

    # -- listening ----------------------------------------------------------------------------
    def listen_tcp(self, host, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(64)
        self._start(s)
        return s.getsockname()

    def listen_unix(self, path):
        if os.path.exists(path) and stat.S_ISSOCK(os.stat(path).st_mode):
            os.unlink(path)  # left by an earlier run that was killed
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.listen(64)
        self._start(s)
        return path

    def _start(self, s):
        self._listeners.append(s)
        threading.Thread(target=self._accept_loop, args=(s,), daemon=True).start()

    def _accept_loop(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            conn = Conn(sock, self.sim.next_conn_id(), self.log)
            with self._lock:
                if self._stopping:
                    conn.close()
                    return
                self._conns.add(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def stop(self):
        with self._lock:
            self._stopping = True
            conns = list(self._conns)
        for s in self._listeners:
            try:
                s.close()
            except OSError:
                pass
        for c in conns:
            c.close()

    # -- one daemon socket ----------------------------------------------------------------------
    def _serve(self, conn):
        try:
            self._serve_messages(conn)
        except (PeerClosed, OSError, TlsFailed, wire.ProtocolError):
            pass
        except Exception as e:  # a handler bug: show it, keep serving other sockets
            traceback.print_exc()
            self.log.write({"conn": conn.id, "layer": conn.layer, "error": f"simulator: {e!r}"})
        finally:
            conn.close()
            with self._lock:
                self._conns.discard(conn)

    def _serve_messages(self, conn):
        while True:
            try:
                header = conn.read_exact(wire.USBMUX_HEADER.size)
            except PeerClosed as e:
                if e.got:
                    self.log.write({"conn": conn.id, "layer": "usbmux",
                                    "error": f"header cut after {len(e.got)} bytes"})
                return
            length, version, code, tag = wire.USBMUX_HEADER.unpack(header)
            if length < wire.USBMUX_HEADER.size or length > wire.MAX_MESSAGE:
                self.log.write({"conn": conn.id, "layer": "usbmux", "tag": tag,
                                "error": f"bad length {length}"})
                return
            payload = conn.read_exact(length - wire.USBMUX_HEADER.size)
            record = {"conn": conn.id, "layer": "usbmux", "tag": tag,
                      "header": {"length": length, "version": version, "request": code}}
            try:
                msg, fmt = wire.loads(payload)
            except Exception as e:
                record.update(error=f"undecodable plist: {e}",
                              raw=base64.b64encode(payload).decode())
                self.log.write(record)
                if not self._reply(conn, tag, result(BAD_COMMAND), None):
                    return
                continue
            record.update(format=fmt, request=wire.to_json(msg))
            self.log.write(record)
            if version != wire.USBMUX_VERSION or code != wire.USBMUX_PLIST_REQUEST:
                if not self._reply(conn, tag, result(BAD_VERSION), None):
                    return
                continue
            mtype = msg.get("MessageType") if isinstance(msg, dict) else None
            handler = {
                "ListDevices": self._list_devices,
                "ReadPairRecord": self._read_pair_record,
                "ReadBUID": self._read_buid,
                "Connect": self._connect,
                "Listen": self._listen,
            }.get(mtype)
            if handler is None:
                keep = self._reply(conn, tag, result(BAD_COMMAND),
                                   self.sim.fault("usbmux", str(mtype), msg))
            else:
                keep = handler(conn, tag, msg)
            if not keep:
                return

    def _reply(self, conn, tag, obj, fault):
        def frame(payload, announced):
            length = None if announced is None else announced + wire.USBMUX_HEADER.size
            return wire.usbmux_frame(payload, tag, length=length)
        return send_reply(conn, obj, fault, frame)

    @staticmethod
    def _numbered(obj, fault):
        if fault is not None and "number" in fault:
            return result(int(fault.get("number")))
        return obj

    def _list_devices(self, conn, tag, msg):
        entries = [{"DeviceID": d.device_id, "MessageType": "Attached",
                    "Properties": dict(d.properties)} for d in self.sim.devices]
        fault = self.sim.fault("usbmux", "ListDevices", msg)
        return self._reply(conn, tag, self._numbered({"DeviceList": entries}, fault), fault)

    def _read_pair_record(self, conn, tag, msg):
        device = self.sim.by_udid(msg.get("PairRecordID"))
        fault = self.sim.fault("usbmux", "ReadPairRecord", msg, device)
        if device is None or not device.paired:
            reply = result(BAD_DEVICE)
        else:
            reply = {"PairRecordData": device.pair_record_bytes}
        return self._reply(conn, tag, self._numbered(reply, fault), fault)

    def _read_buid(self, conn, tag, msg):
        fault = self.sim.fault("usbmux", "ReadBUID", msg)
        return self._reply(conn, tag, self._numbered({"BUID": self.sim.system_buid}, fault),
                           fault)

    def _listen(self, conn, tag, msg):
        fault = self.sim.fault("usbmux", "Listen", msg)
        if not self._reply(conn, tag, self._numbered(result(OK), fault), fault):
            return False
        if fault is not None and "number" in fault:
            return True
        for d in self.sim.devices:
            event = {"DeviceID": d.device_id, "MessageType": "Attached",
                     "Properties": dict(d.properties)}
            conn.sendall(wire.usbmux_frame(wire.dumps(event), 0))
        conn.wait_closed()
        return False

    def _connect(self, conn, tag, msg):
        device = self.sim.by_id(msg.get("DeviceID"))
        port_number = msg.get("PortNumber")
        port = wire.swap16(port_number) if isinstance(port_number, int) else None
        fault = self.sim.fault("usbmux", "Connect", dict(msg, _port=port), device)
        target = None
        if device is None:
            number = BAD_DEVICE
        elif port == LOCKDOWN_PORT:
            number, target = OK, None
        else:
            target = device.port_handler(port) if port is not None else None
            number = OK if target is not None else CONNECTION_REFUSED
        reply = self._numbered(result(number), fault)
        if fault is not None and "reply" in fault:
            reply = wire.from_json(fault.get("reply"))
        keep = self._reply(conn, tag, reply, fault)
        if not isinstance(reply, dict) or reply.get("Number") != OK:
            return keep  # a refused Connect leaves the daemon socket usable
        if not keep:
            return False
        if device is None or (port != LOCKDOWN_PORT and target is None):
            conn.wait_closed()  # a fault claimed success for nothing to connect to
            return False
        # From here on the socket belongs to the device port.
        conn.device = device
        conn.port = port
        if port == LOCKDOWN_PORT:
            conn.layer = "lockdown"
            lockdown.serve(conn, device, self.sim)
        else:
            run_service(conn, device, target)
        return False


def run_service(conn, device, started):
    conn.layer = "service"
    conn.service = started.name
    conn.options = started.options
    conn.log.write({"conn": conn.id, "layer": "service", "udid": device.udid,
                    "service": started.name, "port": started.port, "event": "connected",
                    "tls_mode": started.tls_mode})
    if started.tls_mode is not None:
        conn.start_tls(device.tls_context(started.tls_mode == "handshake_only"),
                       started.tls_mode == "handshake_only")
    if started.conf is None:
        # Offered by the scenario without a handler: take what comes, so the log shows it.
        while conn.recv(65536):
            pass
        return
    started.conf.handler(conn, device)
