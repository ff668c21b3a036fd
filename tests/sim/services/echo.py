"""Test services with no real counterpart, for the connection layer's own tests."""
from simcore.conn import PeerClosed
from simcore.registry import service


def _echo(conn, device):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


@service("com.apple.test.echo")
def echo(conn, device):
    """Full TLS: echoes every byte inside the TLS stream."""
    _echo(conn, device)


@service("com.apple.test.plainecho", ssl=False)
def plain_echo(conn, device):
    """No TLS at all."""
    _echo(conn, device)


@service("com.apple.debugserver")
def debugserver_echo(conn, device):
    """Handshake-only by name: TLS handshake, then plain echo."""
    _echo(conn, device)


@service("com.apple.test.ping")
def ping(conn, device):
    """Framed property lists: {"Request":"Ping", ...} -> {"Reply":"Pong","Echo":<request>};
    {"Request":"Bye"} ends the connection after its reply."""
    while True:
        try:
            request = conn.read_plist()
        except PeerClosed:
            return
        if not isinstance(request, dict):
            conn.write_plist({"Error": "NotADictionary"})
            continue
        kind = request.get("Request")
        if kind == "Ping":
            conn.write_plist({"Reply": "Pong", "Echo": request})
        elif kind == "Bye":
            conn.write_plist({"Reply": "Bye"})
            return
        else:
            conn.write_plist({"Error": "UnknownRequest", "Request": kind})


@service("com.apple.test.silent", ssl=False)
def silent(conn, device):
    """No TLS; logs what arrives and never answers, until the host closes."""
    while conn.recv(65536):
        pass
