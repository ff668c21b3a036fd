"""A RemoteXPC test service reached through the tunnel: every message on stream 1 is answered on
stream 3 with {"echo": <its body>, "flags": <its flags>}."""
from simcore import xpc
from simcore.registry import xpc_service


@xpc_service("com.apple.test.xpcecho")
def xpc_echo(x, device):
    while True:
        flags, body, _ = x.receive(1)
        x.send({"echo": body if body is not None else {}, "flags": xpc.UInt64(flags)}, stream=3)
