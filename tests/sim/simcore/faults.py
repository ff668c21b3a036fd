"""Scripted faults. A fault set maps a layer ("usbmux", "lockdown") and a request name to one
fault or a list of them; each fault has selectors (which requests it hits) and one action
(what the reply does instead). See README.md for the names."""
import base64
import threading
import time

from . import wire

SELECTORS = {"port", "service", "key", "domain", "times", "skip"}
ACTIONS = {"number", "error", "drop", "hang", "close_after", "announce", "send", "binary",
           "reply", "raw", "delay"}
LAYERS = {"usbmux", "lockdown"}


class ScenarioError(Exception):
    pass


class Fault:
    def __init__(self, conf, where, layer):
        if not isinstance(conf, dict):
            raise ScenarioError(f"{where}: a fault is an object")
        unknown = set(conf) - SELECTORS - ACTIONS
        if unknown:
            raise ScenarioError(f"{where}: unknown fault fields {sorted(unknown)}")
        if not set(conf) & ACTIONS:
            raise ScenarioError(f"{where}: a fault needs an action ({', '.join(sorted(ACTIONS))})")
        if ("announce" in conf) != ("send" in conf):
            raise ScenarioError(f"{where}: announce and send go together")
        if "announce" in conf:
            low = -16 if layer == "usbmux" else 0  # a usbmux Length below its own header
            if not isinstance(conf["announce"], int) or conf["announce"] < low \
                    or not isinstance(conf["send"], int) or conf["send"] < 0:
                raise ScenarioError(f"{where}: announce is a whole number >= {low}, send >= 0")
        if "raw" in conf:
            try:
                conf = dict(conf, raw=base64.b64decode(conf["raw"], validate=True))
            except (ValueError, TypeError) as e:
                raise ScenarioError(f"{where}: raw is base64: {e}") from e
        self.conf = conf
        self._seen = 0
        self._lock = threading.Lock()

    def get(self, name, default=None):
        return self.conf.get(name, default)

    def __contains__(self, name):
        return name in self.conf

    def matches(self, request):
        s = self.conf
        if "port" in s and request.get("_port") != s["port"]:
            return False
        if "service" in s and request.get("Service") != s["service"]:
            return False
        if "key" in s and request.get("Key") != s["key"]:
            return False
        if "domain" in s and request.get("Domain") != s["domain"]:
            return False
        with self._lock:
            self._seen += 1
            seen = self._seen
        skip = s.get("skip", 0)
        if seen <= skip:
            return False
        if "times" in s and seen > skip + s["times"]:
            return False
        return True


class FaultSet:
    def __init__(self, conf, where, extra=()):
        conf = conf or {}
        if not isinstance(conf, dict):
            raise ScenarioError(f"{where}: faults is an object")
        unknown = set(conf) - LAYERS - set(extra)
        if unknown:
            raise ScenarioError(f"{where}: unknown fault layers/flags {sorted(unknown)}")
        self.flags = {k: conf[k] for k in extra if k in conf}
        self._table = {}
        for layer in LAYERS:
            for request, entries in (conf.get(layer) or {}).items():
                if not isinstance(entries, list):
                    entries = [entries]
                self._table[(layer, request)] = [
                    Fault(e, f"{where}.{layer}.{request}", layer) for e in entries]

    def match(self, layer, request_name, request):
        for fault in self._table.get((layer, request_name), ()):
            if fault.matches(request):
                return fault
        return None


def send_reply(conn, obj, fault, frame, fmt="xml"):
    """Sends one reply, shaped by the fault. frame(payload, announced_length_or_None) -> bytes.
    Returns False when the connection is to be closed afterwards."""
    if fault is not None:
        if fault.get("delay"):
            time.sleep(float(fault.get("delay")))
        if fault.get("hang"):
            conn.wait_closed()
            return False
        if fault.get("drop"):
            return False
        if "reply" in fault:
            obj = wire.from_json(fault.get("reply"))
    if fault is not None and fault.get("binary"):
        fmt = "binary"
    payload = wire.dumps(obj, fmt)
    if fault is not None and "raw" in fault:
        payload = fault.get("raw")
    if fault is not None and "announce" in fault:
        send = int(fault.get("send"))
        body = (payload + b" " * send)[:send]
        conn.sendall(frame(body, int(fault.get("announce"))))
        return False
    data = frame(payload, None)
    if fault is not None and "close_after" in fault:
        conn.sendall(data[:int(fault.get("close_after"))])
        return False
    conn.sendall(data)
    return True
