"""The device side of the user-space tunnel: "com.apple.internal.devicecompute.CoreDeviceProxy".

The host sends one parameter-exchange frame ("CDTunnel", 0x00, one length byte, a JSON body);
the device answers with one frame, then the connection carries bare IPv6 packets back to back.
Here the packets are relayed into a TUN device, so the kernel's own TCP/IPv6 stack plays the
device (the host must be root; the TUN device is made here and moved into a network namespace).

Options (conn.options):
  server_address, client_address  addresses in the reply (default fd00:77::1 and fd00:77::2)
  mtu                             the reply's Mtu (default 1500); rsd_port its ServerRSDPort (58783)
  reply                           a JSON text sent as the reply body instead
  reply_pieces                    the reply frame is written in this many pieces (default 1)
  hang_after_request              answer nothing after reading the request
  end_after_reply                 close the connection right after the reply (the stream is cut)
  tun, netns                      TUN device name and the (existing) namespace to move it into;
                                  without them the service ends after the exchange
Log lines (layer "service"): {"event":"tunnel_request","data":base64 of the request frame}, and
per packet from the host {"event":"packet_from_host","src","dst","next_header","length"}.
"""
import base64
import fcntl
import ipaddress
import json
import os
import select
import struct
import subprocess
import threading

from simcore.conn import PeerClosed
from simcore.registry import service

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def _open_tun(name, netns, address, mtu):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    ip = "/usr/sbin/ip"
    subprocess.run([ip, "link", "set", name, "netns", netns], check=True)
    subprocess.run([ip, "-n", netns, "link", "set", name, "mtu", str(mtu), "up"], check=True)
    subprocess.run([ip, "-n", netns, "addr", "add", address + "/64", "dev", name, "nodad"], check=True)
    return fd


def _reply(conn):
    o = conn.options
    if "reply" in o:
        return o["reply"].encode()
    return json.dumps({
        "type": "serverHandshakeResponse",
        "serverAddress": o.get("server_address", "fd00:77::1"),
        "serverRSDPort": o.get("rsd_port", 58783),
        "clientParameters": {
            "address": o.get("client_address", "fd00:77::2"),
            "netmask": "ffff:ffff:ffff:ffff::",
            "mtu": o.get("mtu", 1500),
        },
    }, separators=(",", ":")).encode()


@service("com.apple.internal.devicecompute.CoreDeviceProxy", ssl=False)
def coredevice_proxy(conn, device):
    try:
        header = conn.read_exact(10, log=False)
        body = conn.read_exact(header[9], log=False)
    except PeerClosed:
        return
    conn.log_event(event="tunnel_request", data=base64.b64encode(header + body).decode())
    o = conn.options
    if o.get("hang_after_request"):
        while conn.recv(65536, log=False):
            pass
        return
    reply = _reply(conn)
    frame = b"CDTunnel\x00" + bytes([len(reply) & 0xFF]) + reply
    pieces = max(1, int(o.get("reply_pieces", 1)))
    step = max(1, -(-len(frame) // pieces))
    for at in range(0, len(frame), step):
        conn.sendall(frame[at:at + step])
    if o.get("end_after_reply"):
        return
    if "tun" not in o:
        while conn.recv(65536, log=False):
            pass
        return
    mtu = int(o.get("mtu", 1500))
    tun = _open_tun(o["tun"], o["netns"], o.get("server_address", "fd00:77::1"), mtu)
    stop_r, stop_w = os.pipe()

    def to_host():
        while True:
            ready, _, _ = select.select([tun, stop_r], [], [])
            if stop_r in ready:
                return
            try:
                conn.sendall(os.read(tun, 65536))
            except OSError:
                return

    pump = threading.Thread(target=to_host, daemon=True)
    pump.start()
    pending = b""
    try:
        while True:
            data = conn.recv(65536, log=False)
            if not data:
                break
            pending += data
            while len(pending) >= 40:
                length = 40 + struct.unpack(">H", pending[4:6])[0]
                if len(pending) < length:
                    break
                packet, pending = pending[:length], pending[length:]
                conn.log_event(event="packet_from_host", src=str(ipaddress.IPv6Address(packet[8:24])),
                               dst=str(ipaddress.IPv6Address(packet[24:40])), next_header=packet[6],
                               length=length)
                os.write(tun, packet)
    finally:
        os.write(stop_w, b"x")
        pump.join()
        os.close(tun)
        os.close(stop_r)
        os.close(stop_w)
