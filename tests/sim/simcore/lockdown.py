"""The device's lockdown on port 62078: sessions with TLS, values, service start."""
import uuid

from . import wire
from .conn import PeerClosed, TlsFailed
from .faults import send_reply


def _frame(payload, announced):
    return wire.lockdown_frame(payload, announced)


def serve(conn, device, sim):
    session = Session(conn, device, sim)
    while True:
        try:
            request = conn.read_plist()
        except PeerClosed:
            return
        except wire.ProtocolError:
            return
        if not session.handle(request):
            return


class Session:
    def __init__(self, conn, device, sim):
        self.conn = conn
        self.device = device
        self.sim = sim
        self.session_id = None

    def handle(self, request):
        """Answers one request; False when the connection ends."""
        if not isinstance(request, dict) or not isinstance(request.get("Request"), str):
            return self._send({"Error": "InvalidRequest"}, None)
        name = request["Request"]
        fault = self.sim.fault("lockdown", name, request, self.device)
        if fault is not None and "error" in fault:
            reply = {"Request": name, "Error": fault.get("error")}
            for key in ("Service", "Key", "Domain"):
                if key in request:
                    reply[key] = request[key]
            return self._send(reply, fault)
        handler = {
            "QueryType": self._query_type,
            "StartSession": self._start_session,
            "StopSession": self._stop_session,
            "GetValue": self._get_value,
            "SetValue": self._set_value,
            "StartService": self._start_service,
        }.get(name)
        if handler is None:
            return self._send({"Request": name, "Error": "InvalidRequest"}, fault)
        return handler(request, fault)

    def _send(self, reply, fault):
        return send_reply(self.conn, reply, fault, _frame, self.device.lockdown_format)

    def _query_type(self, request, fault):
        return self._send({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}, fault)

    def _start_session(self, request, fault):
        d = self.device
        if not d.paired or request.get("HostID") != d.pair_record["HostID"]:
            return self._send({"Request": "StartSession", "Error": "InvalidHostID"}, fault)
        if request.get("SystemBUID") != d.pair_record["SystemBUID"]:
            return self._send({"Request": "StartSession", "Error": "InvalidHostID"}, fault)
        self.session_id = str(uuid.uuid4()).upper()
        # A second session on an encrypted connection needs no second handshake.
        ssl_on = d.session_ssl and self.conn.tls is None
        reply = {"Request": "StartSession", "SessionID": self.session_id,
                 "EnableSessionSSL": ssl_on}
        if not self._send(reply, fault):
            return False
        if ssl_on:
            try:
                self.conn.start_tls(d.tls_context(False), False)
            except TlsFailed:
                return False
        return True

    def _stop_session(self, request, fault):
        if self.session_id is None or request.get("SessionID") != self.session_id:
            return self._send({"Request": "StopSession", "Error": "InvalidSessionID"}, fault)
        self.session_id = None
        return self._send({"Request": "StopSession"}, fault)

    def _get_value(self, request, fault):
        key = request.get("Key")
        domain = request.get("Domain")
        with self.device.lock:
            source = self.device.values if domain is None else self.device.domains.get(domain)
            source = dict(source) if source is not None else None
        reply = {"Request": "GetValue"}
        if domain is not None:
            reply["Domain"] = domain
        if key is None:
            reply["Value"] = source if source is not None else {}
            return self._send(reply, fault)
        reply["Key"] = key
        if source is None or key not in source:
            reply["Error"] = "MissingValue"
        else:
            reply["Value"] = source[key]
        return self._send(reply, fault)

    def _set_value(self, request, fault):
        if self.session_id is None:
            return self._send({"Request": "SetValue", "Error": "SessionInactive"}, fault)
        key, domain = request.get("Key"), request.get("Domain")
        if key is None or "Value" not in request:
            return self._send({"Request": "SetValue", "Error": "MissingValue"}, fault)
        with self.device.lock:
            target = self.device.values if domain is None else \
                self.device.domains.setdefault(domain, {})
            target[key] = request["Value"]
        reply = {"Request": "SetValue", "Key": key}
        if domain is not None:
            reply["Domain"] = domain
        return self._send(reply, fault)

    def _start_service(self, request, fault):
        name = request.get("Service")
        if self.session_id is None:
            return self._send({"Request": "StartService", "Service": name,
                               "Error": "SessionInactive"}, fault)
        started = self.device.start_service(name) if isinstance(name, str) else None
        if started is None:
            return self._send({"Request": "StartService", "Service": name,
                               "Error": "InvalidService"}, fault)
        self.conn.log.write({"conn": self.conn.id, "layer": "lockdown", "udid": self.device.udid,
                             "event": "service_started", "service": name, "port": started.port,
                             "tls_mode": started.tls_mode})
        return self._send({"Request": "StartService", "Service": name, "Port": started.port,
                           "EnableServiceSSL": started.tls_mode is not None}, fault)
