"""The CoreDevice app service and the stdio socket of a simulated iOS 17 device, both reached
through the tunnel (simcore/rsd.py).

"com.apple.coredevice.appservice" (XPC): every message on stream 1 is a CoreDevice request, checked
key by key and kind by kind; its reply goes out on stream 3. Features:
  launchapplication    the bundle must be in the app table (services/apps.py); starts it as a
                       process with the next pid whose standard I/O is the stdio socket the
                       request names, writes "<bundle> pid=<pid> args=<json> env=<json>\\n" there
                       and answers {"CoreDevice.output": {"processToken": {"processIdentifier": pid}}}
  sendsignaltoprocess  ends the process and closes its stdio socket; answers
                       {"CoreDevice.output": {"process": .., "signal": ..}}
  listprocesses        {"CoreDevice.output": {"processTokens": [{"processIdentifier", "executableURL":
                       {"relative": path}}]}}
  listapps             {"CoreDevice.output": [{"bundleIdentifier", "name", "path", "isRemovable"}]}
A malformed request, an unknown feature, bundle or pid is answered with {"CoreDevice.error":
{"code": n, "NSLocalizedDescription": text}}. Each request is logged (layer "appservice") with its
values in a typed JSON form ({"int64": n}, {"uint64": n}, {"uuid": text}, {"data": base64}), and
the decoded platformSpecificOptions (by plistlib).

"com.apple.coredevice.openstdiosocket" (plain TCP): sends a fresh UUID's 16 bytes, then plays a
terminal that echoes what the host writes. Variants for scenarios: ".silent" never sends the UUID,
".short" sends 5 bytes of it and closes."""
import base64
import json
import plistlib
import threading
import uuid

from simcore import xctest, xpc
from simcore.registry import tunnel_service, xpc_service

from . import apps as app_table

APP_SERVICE = "com.apple.coredevice.appservice"
STDIO = "com.apple.coredevice.openstdiosocket"
FEATURE = "com.apple.coredevice.feature."
ENVELOPE = {
    "CoreDevice.CoreDeviceDDIProtocolVersion": int,
    "CoreDevice.action": dict,
    "CoreDevice.coreDeviceVersion": dict,
    "CoreDevice.deviceIdentifier": str,
    "CoreDevice.featureIdentifier": str,
    "CoreDevice.input": dict,
    "CoreDevice.invocationIdentifier": str,
}
SYSTEM_PROCESSES = {1: "/sbin/launchd", 34: "/System/Library/CoreServices/SpringBoard.app/SpringBoard"}
FIRST_PID = 1000


class RequestError(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def typed(v):
    """An XPC value as JSON that keeps its kind."""
    if v is None or isinstance(v, (bool, str)):
        return v
    if isinstance(v, xpc.UInt64):
        return {"uint64": int(v)}
    if isinstance(v, int):
        return {"int64": v}
    if isinstance(v, float):
        return {"double": v}
    if isinstance(v, (bytes, bytearray)):
        return {"data": base64.b64encode(bytes(v)).decode()}
    if isinstance(v, uuid.UUID):
        return {"uuid": str(v)}
    if isinstance(v, list):
        return [typed(e) for e in v]
    if isinstance(v, dict):
        return {k: typed(e) for k, e in v.items()}
    return repr(v)


def _want(d, key, kind, where):
    v = d.get(key) if isinstance(d, dict) else None
    ok = isinstance(v, kind) and not (kind is int and isinstance(v, (bool, xpc.UInt64)))
    if not ok:
        raise RequestError(1, f"{where}{key}: want {kind.__name__}, got {type(v).__name__}")
    return v


def _state(device):
    """Processes and stdio sockets of the device. Call with device.lock held."""
    st = device.state.setdefault("appservice", None)
    if st is None:
        st = {"processes": {pid: {"path": path} for pid, path in SYSTEM_PROCESSES.items()},
              "next_pid": FIRST_PID, "stdio": {}}
        device.state["appservice"] = st
    return st


def _launch(device, log, inp):
    spec = _want(inp, "applicationSpecifier", dict, "input.")
    bundle = _want(_want(spec, "bundleIdentifier", dict, "applicationSpecifier."), "_0", str, "bundleIdentifier.")
    options = _want(inp, "options", dict, "input.")
    args = _want(options, "arguments", list, "options.")
    env = _want(options, "environmentVariables", dict, "options.")
    raw = _want(options, "platformSpecificOptions", bytes, "options.")
    for key in ("standardIOUsesPseudoterminals", "startStopped", "terminateExisting"):
        _want(options, key, bool, "options.")
    _want(_want(options, "user", dict, "options."), "active", bool, "user.")
    if "workingDirectory" not in options or options["workingDirectory"] is not None:
        raise RequestError(1, "options.workingDirectory: want null")
    ids = _want(inp, "standardIOIdentifiers", dict, "input.")
    stdio = [_want(ids, k, uuid.UUID, "standardIOIdentifiers.") for k in ("standardInput", "standardOutput", "standardError")]
    try:
        platform = plistlib.loads(raw)
    except Exception as e:
        raise RequestError(2, f"platformSpecificOptions: not a property list: {e}")
    with device.lock:
        table = app_table.apps(device)
        app = table.get(bundle)
        if app is None:
            raise RequestError(3, f"no application with bundle identifier {bundle}")
        st = _state(device)
        running = [pid for pid, p in st["processes"].items() if p.get("bundle") == bundle]
        if running and not options["terminateExisting"]:
            raise RequestError(4, f"{bundle} is already running as pid {running[0]}")
        for pid in running:
            _end(st, pid)
        sock = st["stdio"].get(stdio[1])
        if sock is None:
            raise RequestError(5, f"no stdio socket {stdio[1]}")
        pid = st["next_pid"]
        st["next_pid"] += 1
        st["processes"][pid] = {"bundle": bundle, "path": app.get("Path", "/") + "/" + app.get("CFBundleExecutable", ""),
                                "stdio": stdio[1]}
    banner = f"{bundle} pid={pid} args={json.dumps(typed(args))} env={json.dumps(typed(env))}\n"
    try:
        sock.sendall(banner.encode())
    except OSError:
        pass
    log.update({"event": "launch", "bundle": bundle, "pid": pid, "terminated": running,
                "platformSpecificOptions": typed(platform), "bplist": raw.startswith(b"bplist00")})
    return {"processToken": {"processIdentifier": pid}}


def _end(st, pid):
    proc = st["processes"].pop(pid)
    conn = st["stdio"].pop(proc.get("stdio"), None)
    if conn is not None:
        conn.close()


def _signal(device, log, inp):
    pid = _want(_want(inp, "process", dict, "input."), "processIdentifier", int, "process.")
    sig = _want(inp, "signal", int, "input.")
    with device.lock:
        st = _state(device)
        if pid not in st["processes"]:
            raise RequestError(6, f"no process with pid {pid}")
        _end(st, pid)
    log.update({"event": "signal", "pid": pid, "signal": sig})
    return {"process": {"processIdentifier": pid}, "signal": sig}


def _list_processes(device, log, inp):
    with device.lock:
        procs = sorted(_state(device)["processes"].items())
    log["event"] = "listprocesses"
    return {"processTokens": [{"processIdentifier": pid, "executableURL": {"relative": p["path"]}} for pid, p in procs]}


def _list_apps(device, log, inp):
    with device.lock:
        listed = list(app_table.apps(device).values())
    log["event"] = "listapps"
    return [{"bundleIdentifier": a["CFBundleIdentifier"], "name": a.get("CFBundleName", ""), "path": a.get("Path", ""),
             "isRemovable": a.get("ApplicationType") == "User"} for a in listed]


FEATURES = {"launchapplication": _launch, "sendsignaltoprocess": _signal,
            "listprocesses": _list_processes, "listapps": _list_apps}


@xpc_service(APP_SERVICE)
def appservice(x, device):
    while True:
        flags, body, msg_id = x.receive(1)
        log = {"layer": "appservice", "udid": device.udid, "flags": flags, "msg_id": msg_id,
               "request": typed(body)}
        try:
            for key, kind in ENVELOPE.items():
                _want(body, key, kind, "")
            feature = body["CoreDevice.featureIdentifier"]
            handler = FEATURES.get(feature[len(FEATURE):]) if feature.startswith(FEATURE) else None
            if handler is None:
                raise RequestError(7, f"unknown feature {feature}")
            reply = {"CoreDevice.output": handler(device, log, body["CoreDevice.input"])}
        except RequestError as e:
            log["error"] = str(e)
            reply = {"CoreDevice.error": {"code": e.code, "NSLocalizedDescription": str(e)}}
        x.log.write(log)
        _tell_test_run(device, x, feature, body, reply)
        x.send(reply, stream=3)


def _tell_test_run(device, x, feature, body, reply):
    """A test runner launched here plays the test daemon's script (simcore/xctest.py); a signal
    ends it there too."""
    out = reply.get("CoreDevice.output")
    if out is None:
        return
    inp = body["CoreDevice.input"]
    log = xctest.request_logger(device, x.log, APP_SERVICE)
    if feature.endswith("launchapplication"):
        options = inp["options"]
        xctest.notify_launch(device, inp["applicationSpecifier"]["bundleIdentifier"]["_0"], options["arguments"],
                             options["environmentVariables"], None, "appservice", log,
                             pid=out["processToken"]["processIdentifier"])
    elif feature.endswith("sendsignaltoprocess"):
        xctest.notify_kill(device, inp["process"]["processIdentifier"], "appservice", log)


@tunnel_service(STDIO)
def stdio_socket(conn, device):
    sid = uuid.uuid4()
    with device.lock:
        _state(device)["stdio"][sid] = conn
    conn.log_event(event="stdio", uuid=str(sid))
    conn.sendall(sid.bytes)
    try:
        while True:
            data = conn.recv()
            if not data:
                return
            conn.sendall(data)
    finally:
        with device.lock:
            _state(device)["stdio"].pop(sid, None)
        conn.log_event(event="stdio_closed", uuid=str(sid))


@tunnel_service(STDIO + ".silent")
def stdio_silent(conn, device):
    conn.wait_closed()


@tunnel_service(STDIO + ".short")
def stdio_short(conn, device):
    conn.sendall(uuid.uuid4().bytes[:5])
