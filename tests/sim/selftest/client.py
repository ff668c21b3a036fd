"""A small host written straight from the wire formats, independent of the simulator's code:
usbmux requests, lockdown frames, TLS with the pair record (full or handshake only)."""
import json
import os
import plistlib
import socket
import ssl
import struct
import subprocess
import tempfile

SIM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "quaysim.py")
PYTHON = "/usr/bin/python3"


class Sim:
    """Runs the simulator on a scenario; stops it on close."""

    def __init__(self, scenario, unix=False):
        self.dir = tempfile.mkdtemp(prefix="simtest-")
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        self.log_path = os.path.join(self.dir, "requests.log")
        args = [PYTHON, SIM, "--scenario", path, "--log", self.log_path]
        if unix:
            args += ["--unix", os.path.join(self.dir, "usbmuxd.sock")]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("simulator did not start: " + self.proc.stderr.read().decode())
        self.ready = json.loads(line)
        host, port = self.ready["tcp"].rsplit(":", 1)
        self.tcp = (host, int(port))

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError(buf)
        buf += chunk
    return buf


def recv_all(sock):
    buf = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return buf
        buf += chunk


class Usbmux:
    def __init__(self, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(address)
        self.tag = 0

    def request(self, msg):
        """Returns (header tuple, decoded reply)."""
        self.tag += 1
        payload = plistlib.dumps(msg)
        self.sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, self.tag) + payload)
        header = struct.unpack("<IIII", recv_exact(self.sock, 16))
        body = recv_exact(self.sock, header[0] - 16)
        return header, plistlib.loads(body)

    def list_devices(self):
        return self.request({"MessageType": "ListDevices", "ProgName": "selftest",
                             "ClientVersionString": "selftest-1"})[1]["DeviceList"]

    def read_pair_record(self, udid):
        return self.request({"MessageType": "ReadPairRecord", "PairRecordID": udid,
                             "ProgName": "selftest", "kLibUSBMuxVersion": 3})[1]

    def connect(self, device_id, port):
        swapped = ((port & 0xFF) << 8) | (port >> 8)
        return self.request({"MessageType": "Connect", "DeviceID": device_id,
                             "PortNumber": swapped, "ProgName": "selftest"})[1]

    def close(self):
        self.sock.close()


def pem_to_der(pem):
    return ssl.PEM_cert_to_DER_cert(pem.decode())


class TlsClient:
    """Client TLS over memory BIOs fed one record at a time, so after a handshake-only switch
    the socket is left exactly at the first plain byte."""

    def __init__(self, sock, record, legacy=False, with_cert=True):
        self.sock = sock
        d = tempfile.mkdtemp(prefix="simtls-")
        cert, key = os.path.join(d, "host.pem"), os.path.join(d, "host-key.pem")
        with open(cert, "wb") as f:
            f.write(record["HostCertificate"])
        with open(key, "wb") as f:
            f.write(record["HostPrivateKey"])
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # pinned below instead
        if legacy:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        if with_cert:
            ctx.load_cert_chain(cert, key)
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=False)
        self.expected_der = pem_to_der(record["DeviceCertificate"])

    def _flush(self):
        data = self.out.read()
        if data:
            self.sock.sendall(data)

    def _feed(self):
        header = recv_exact(self.sock, 5)
        self.inc.write(header + recv_exact(self.sock, struct.unpack(">H", header[3:5])[0]))

    def handshake(self, trailing=b""):
        """trailing: plain bytes sent in the same write as the last handshake record."""
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush()
                self._feed()
        self.sock.sendall(self.out.read() + trailing)
        if self.obj.getpeercert(binary_form=True) != self.expected_der:
            raise ssl.SSLError("device presented a certificate other than the pair record's")

    def send(self, data):
        self.obj.write(data)
        self._flush()

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            try:
                buf += self.obj.read(n - len(buf))
            except ssl.SSLWantReadError:
                self._feed()
        return buf


class Lockdown:
    """Lockdown frames over a connected socket; TLS once a session asks for it."""

    def __init__(self, sock):
        self.sock = sock
        self.tls = None

    def _send(self, data):
        (self.tls.send if self.tls else self.sock.sendall)(data)

    def _recv(self, n):
        return self.tls.recv_exact(n) if self.tls else recv_exact(self.sock, n)

    def request(self, msg):
        body = plistlib.dumps(msg)
        self._send(struct.pack(">I", len(body)) + body)
        (length,) = struct.unpack(">I", self._recv(4))
        raw = self._recv(length)
        return plistlib.loads(raw), raw

    def start_session(self, record, legacy=False):
        reply, _ = self.request({"Label": "selftest", "Request": "StartSession",
                                 "ProtocolVersion": "2", "HostID": record["HostID"],
                                 "SystemBUID": record["SystemBUID"]})
        if reply.get("EnableSessionSSL"):
            self.tls = TlsClient(self.sock, record, legacy)
            self.tls.handshake()
        return reply

    def get_value(self, key=None, domain=None):
        msg = {"Label": "selftest", "Request": "GetValue"}
        if key is not None:
            msg["Key"] = key
        if domain is not None:
            msg["Domain"] = domain
        return self.request(msg)[0]

    def start_service(self, name):
        return self.request({"Label": "selftest", "Request": "StartService", "Service": name})[0]


def pair_record(mux, udid):
    return plistlib.loads(mux.read_pair_record(udid)["PairRecordData"])


def open_lockdown(address, device_id, udid, legacy=False):
    """Pair record read and lockdown connect on one daemon socket, then a session."""
    mux = Usbmux(address)
    record = pair_record(mux, udid)
    reply = mux.connect(device_id, 62078)
    if reply["Number"] != 0:
        raise RuntimeError(f"connect refused: {reply}")
    ld = Lockdown(mux.sock)
    session = ld.start_session(record, legacy)
    return ld, record, session


def connect_service(address, device_id, record, started, handshake_only, legacy=False):
    """Connects to a started service; returns (socket, TlsClient or None)."""
    mux = Usbmux(address)
    reply = mux.connect(device_id, started["Port"])
    if reply["Number"] != 0:
        raise RuntimeError(f"connect refused: {reply}")
    tls = None
    if started.get("EnableServiceSSL"):
        tls = TlsClient(mux.sock, record, legacy)
        tls.handshake()
        if handshake_only:
            tls = None
    return mux.sock, tls

