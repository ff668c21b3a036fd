"""A device's side of its tunnel, as the host sees it from iOS 17 on: the remote service discovery
endpoint (RemoteXPC; after the set-up it sends its handshake with the UDID and the service table)
and one TCP listener per service in that table:

- "shim": a lockdown-style service behind its shim: the RSD check-in (one framed plist request,
  two framed replies), then the registered lockdown handler runs on the connection (plain);
- "xpc": a RemoteXPC service: the set-up, then a handler registered with registry.xpc_service;
- "plain": a handler registered with registry.tunnel_service (or a lockdown one) on the raw
  connection.

Scenario, per device: "rsd": {OPTIONS} with
  host        address to listen on (default "::1")
  udid        the UDID the handshake names (default the device's)
  hang        true: never send the handshake (the host's read must end by its own deadline)
  image_services  as a real device does, leave the services of the developer disk image out of
              the handshake's table until an image is mounted on the device (the image mounter's
              "mounted" option, or a mount through it): true for the developer services (every
              "com.apple.dt." name and "com.apple.instruments.dtservicehub"), or a list of names.
              Their listeners run all the same (the ready line lists every port). Default: none.
  services    {name: {"kind": "shim"|"xpc"|"plain", "handler": registered name (default: name, or
              for a shim its name without ".shim.remote"), "port_text": text sent as the Port
              instead of the real port, "options": an object the handler reads as conn.options}};
              default: every registered lockdown service as
              "<name>.shim.remote" and every registered XPC service under its own name.
Each listener is announced in the ready line: "rsd": [{"udid", "address", "port", "services"}]."""
import socket
import threading
import uuid

from . import registry
from .conn import Conn, PeerClosed
from .faults import ScenarioError
from .h2xpc import Closed, H2Pipe, XpcConn, close_quietly

RSD_KEYS = {"host", "udid", "hang", "services", "image_services"}
SERVICE_KEYS = {"kind", "handler", "port_text", "options"}
SHIM_SUFFIX = ".shim.remote"
DEVELOPER_PREFIX = "com.apple.dt."
DEVELOPER_NAMES = {"com.apple.instruments.dtservicehub"}


def _check(cond, text):
    if not cond:
        raise ScenarioError(text)


class TunnelService:
    def __init__(self, name, kind, handler, port_text, options):
        self.name = name
        self.options = options
        self.kind = kind
        self.handler = handler
        self.port_text = port_text
        self.listener = None
        self.port = None


class RsdDevice:
    def __init__(self, sim, device, conf):
        where = f"device {device.udid}: rsd"
        _check(isinstance(conf, dict), f"{where} is an object")
        unknown = set(conf) - RSD_KEYS
        _check(not unknown, f"{where}: unknown fields {sorted(unknown)}")
        self.sim = sim
        self.device = device
        self.log = sim.log
        self.host = conf.get("host", "::1")
        self.udid = conf.get("udid", device.udid)
        self.hang = bool(conf.get("hang", False))
        image_services = conf.get("image_services", False)
        _check(isinstance(image_services, bool) or (isinstance(image_services, list) and
                                                     all(isinstance(n, str) for n in image_services)),
               f"{where}.image_services is true, false or a list of names")
        self.image_services = image_services
        self.services = []
        table = conf.get("services")
        if table is None:
            table = {}
            for name in registry.names():
                table[name + SHIM_SUFFIX] = {"kind": "shim", "handler": name}
            for name in registry.xpc_names():
                table[name] = {"kind": "xpc"}
            for name in registry.tunnel_names():
                table[name] = {"kind": "plain"}
        for name, opts in table.items():
            _check(isinstance(opts, dict), f"{where}.services.{name} is an object")
            unknown = set(opts) - SERVICE_KEYS
            _check(not unknown, f"{where}.services.{name}: unknown fields {sorted(unknown)}")
            kind = opts.get("kind", "shim")
            _check(kind in ("shim", "xpc", "plain"), f"{where}.services.{name}.kind")
            default = name[:-len(SHIM_SUFFIX)] if kind == "shim" and name.endswith(SHIM_SUFFIX) else name
            hname = opts.get("handler", default)
            if kind == "xpc":
                entry = registry.lookup_xpc(hname)
            else:
                entry = (registry.lookup_tunnel(hname) if kind == "plain" else None) or registry.lookup(hname)
            _check(entry is not None, f"{where}.services.{name}: no {kind} handler {hname}")
            _check(isinstance(opts.get("options", {}), dict), f"{where}.services.{name}.options is an object")
            self.services.append(TunnelService(name, kind, entry.handler, opts.get("port_text"), opts.get("options", {})))
        self.listener = None
        self.port = None
        self.stopping = False
        self.conns = []
        self.lock = threading.Lock()

    def _listen(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, 0))
        s.listen(64)
        return s, s.getsockname()[1]

    def start(self):
        self.listener, self.port = self._listen()
        threading.Thread(target=self._accept, args=(self.listener, self._serve_rsd), daemon=True).start()
        for svc in self.services:
            svc.listener, svc.port = self._listen()
            threading.Thread(target=self._accept, args=(svc.listener, lambda sock, svc=svc: self._serve(svc, sock)),
                             daemon=True).start()
        return {"udid": self.device.udid, "address": self.host, "port": self.port,
                "services": {svc.name: svc.port for svc in self.services}}

    def stop(self):
        self.stopping = True
        for s in [self.listener] + [svc.listener for svc in self.services]:
            if s is not None:
                close_quietly(s)
        with self.lock:
            for c in self.conns:
                close_quietly(c)

    def _accept(self, listener, serve):
        while not self.stopping:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.conns.append(sock)
            threading.Thread(target=self._run, args=(serve, sock), daemon=True).start()

    def _run(self, serve, sock):
        try:
            serve(sock)
        except (Closed, PeerClosed, OSError, EOFError):
            pass
        except Exception as e:  # a handler fault is logged for the test to see
            self.log.write({"layer": "rsd", "udid": self.device.udid, "error": f"{type(e).__name__}: {e}"})
        finally:
            close_quietly(sock)
            with self.lock:
                if sock in self.conns:
                    self.conns.remove(sock)

    def _needs_image(self, name):
        if self.image_services is True:
            return name.startswith(DEVELOPER_PREFIX) or name in DEVELOPER_NAMES
        return bool(self.image_services) and name in self.image_services

    def handshake_body(self):
        mounted = self.device.developer_image_mounted()
        offered = [svc for svc in self.services if mounted or not self._needs_image(svc.name)]
        return {
            "MessageType": "Handshake",
            "MessagingProtocolVersion": 3,
            "Properties": {"UniqueDeviceID": self.udid, "ProductVersion": self.device.product_version,
                           "DeviceClass": "iPhone"},
            "Services": {svc.name: {"Port": svc.port_text if svc.port_text is not None else str(svc.port),
                                    "Entitlement": "com.apple.private.quaysim"} for svc in offered},
            "UUID": uuid.uuid4(),
        }

    def _serve_rsd(self, sock):
        conn_id = self.sim.next_conn_id()
        x = XpcConn(H2Pipe(sock))
        x.setup()
        self.log.write({"conn": conn_id, "layer": "rsd", "udid": self.device.udid, "event": "setup"})
        if not self.hang:
            x.send(self.handshake_body(), stream=1)
            self.log.write({"conn": conn_id, "layer": "rsd", "udid": self.device.udid, "event": "handshake_sent"})
        while True:
            x.pipe._pump()

    def _serve(self, svc, sock):
        conn_id = self.sim.next_conn_id()
        if svc.kind == "xpc":
            x = XpcConn(H2Pipe(sock))
            x.log = self.log
            x.options = svc.options
            x.setup()
            self.log.write({"conn": conn_id, "layer": "service", "udid": self.device.udid, "service": svc.name,
                            "event": "connected", "kind": "xpc"})
            svc.handler(x, self.device)
            return
        conn = Conn(sock, conn_id, self.log)
        conn.layer = "service"
        conn.device = self.device
        conn.service = svc.name
        conn.port = svc.port
        conn.options = svc.options
        self.log.write({"conn": conn_id, "layer": "service", "udid": self.device.udid, "service": svc.name,
                        "port": svc.port, "event": "connected", "kind": svc.kind})
        if svc.kind == "shim":
            request = conn.read_plist()
            if not isinstance(request, dict) or request.get("Request") != "RSDCheckin":
                conn.write_plist({"Request": "RSDCheckin", "Error": "InvalidRequest"})
                return
            conn.write_plist({"Request": "RSDCheckin"})
            conn.write_plist({"Request": "StartService"})
        svc.handler(conn, self.device)
