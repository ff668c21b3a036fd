"""Where device services plug in. A module in tests/sim/services/ registers its handler:

    from simcore.registry import service

    @service("com.apple.mobile.installation_proxy")
    def installation_proxy(conn, device):
        request = conn.read_plist()
        ...

The handler runs on its own thread once the host has connected to the port that StartService
gave out, after the TLS of the service (if any) is in place. It gets a simcore.conn.Conn
(read_plist/write_plist, recv/read_exact/sendall, conn.options from the scenario) and the
simcore.model.Device. Returning closes the connection.
"""
import importlib
import os
import pkgutil

# The services whose TLS is a handshake only; plain bytes follow on the same socket.
HANDSHAKE_ONLY = frozenset({
    "com.apple.instruments.remoteserver",
    "com.apple.accessibility.axAuditDaemon.remoteserver",
    "com.apple.testmanagerd.lockdown",
    "com.apple.debugserver",
})


class ServiceSpec:
    def __init__(self, name, handler, ssl, placeholder):
        self.name = name
        self.handler = handler
        self.ssl = ssl
        self.placeholder = placeholder


_services = {}


def service(name, ssl=True, placeholder=False):
    """Registers the decorated function as the handler of the named service. ssl is whether
    StartService asks for TLS by default (a scenario can override it). A placeholder handler
    gives way to a real one registered under the same name."""
    def register(handler):
        old = _services.get(name)
        if old is not None and not old.placeholder and not placeholder:
            raise ValueError(f"service {name} registered twice")
        if old is None or old.placeholder:
            _services[name] = ServiceSpec(name, handler, ssl, placeholder)
        return handler
    return register


_xpc_services = {}


def _register_once(table, kind, name):
    def register(handler):
        if name in table:
            raise ValueError(f"{kind} service {name} registered twice")
        table[name] = ServiceSpec(name, handler, False, False)
        return handler
    return register


def xpc_service(name):
    """Registers the decorated function as a RemoteXPC service reached through the tunnel; it
    gets a simcore.h2xpc.XpcConn after the set-up, and the simcore.model.Device."""
    return _register_once(_xpc_services, "xpc", name)


_tunnel_services = {}


def tunnel_service(name):
    """Registers the decorated function as a plain TCP service reached through the tunnel (no
    shim check-in, no XPC); it gets a simcore.conn.Conn on the raw connection, and the device."""
    return _register_once(_tunnel_services, "tunnel", name)


def lookup_tunnel(name):
    return _tunnel_services.get(name)


def tunnel_names():
    return sorted(_tunnel_services)


def lookup_xpc(name):
    return _xpc_services.get(name)


def xpc_names():
    return sorted(_xpc_services)


def lookup(name):
    return _services.get(name)


def names():
    return sorted(_services)


def load_all():
    """Imports every module of the services package so each registers itself."""
    import services
    for info in pkgutil.iter_modules([os.path.dirname(services.__file__)]):
        try:
            importlib.import_module(f"services.{info.name}")
        except Exception as e:
            raise ImportError(f"service module services/{info.name}.py: {e!r}") from e
