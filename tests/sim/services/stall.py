"""A device port that stops reading, for the port forwarder's tests. Offered at a fixed port:
    "services": {"com.quay.test.stall": {"port": 8102, "ssl": false, "listening": true}}
It never reads. Without options it sends nothing either and waits until the host hangs up. With
"send": true it sends until the host has taken everything sent but has room for little more (the
host's relay is stuck behind a client that does not read), then leaves: the pacing keeps its end
of stream from being stuck behind bytes the host can never take.
Log lines: "stall_sent" (with "bytes") before it leaves, "stall_closed" when it is done."""
import select
import socket
import struct
import time

from simcore.registry import service

TIOCOUTQ = 0x5411        # bytes not yet acknowledged by the peer
TCPI_SND_WND = 228       # offset of tcpi_snd_wnd (the peer's advertised window) in struct tcp_info
ROOM = 24 << 10
PIECE = bytes(1 << 20)
LIMIT = 256 << 20


def unacked(sock):
    import fcntl
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), TIOCOUTQ, b"\0\0\0\0"))[0]


def peer_window(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    if len(info) < TCPI_SND_WND + 4:
        return None  # a kernel without it
    return struct.unpack_from("I", info, TCPI_SND_WND)[0]


def paced_send(sock):
    sent, piece = 0, len(PIECE)
    while sent < LIMIT:
        sock.sendall(PIECE[:piece])
        sent += piece
        deadline = time.monotonic() + 10
        while unacked(sock) > 0:
            if time.monotonic() > deadline:
                return sent
            time.sleep(0.0005)
        window = peer_window(sock)
        if window is None or window < ROOM:
            return sent
        # Each round waits for an acknowledgement: large pieces while the window is wide.
        piece = max(4096, min(len(PIECE), window - ROOM // 2))
    return sent


@service("com.quay.test.stall", ssl=False)
def stall(conn, device):
    try:
        if conn.options.get("send"):
            sent = paced_send(conn.sock)
            conn.log_event(event="stall_sent", bytes=sent)
            return
        poller = select.poll()
        poller.register(conn.sock, select.POLLRDHUP)
        while not poller.poll(1000):
            pass
    except OSError:
        pass
    finally:
        conn.log_event(event="stall_closed")
