"""Device settings and scripted faults, each checked from the host's side of the wire."""
import plistlib
import socket
import ssl
import struct
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding

from selftest.client import (Lockdown, Sim, TlsClient, Usbmux, connect_service, open_lockdown,
                             pair_record, recv_all, recv_exact)

SCENARIO = {
    "devices": [
        {"udid": "plain-binary", "device_id": 1, "pair_record_format": "binary",
         "session_ssl": False,
         "faults": {"lockdown": {
             "StartService": {"service": "com.apple.test.echo", "error": "Boom"},
             "GetValue": [{"key": "ProductVersion", "announce": 100, "send": 40},
                          {"key": "DeviceName", "binary": True},
                          {"key": "BuildVersion", "close_after": 4},
                          {"key": "ChipID", "raw": "bm90IGEgcGxpc3Q="},
                          {"key": "ProductType",
                           "reply": {"Request": "GetValue", "Value": {"$bytes": "AAE="}}}],
             "QueryType": {"drop": True}}}},
        {"udid": "legacy", "device_id": 2, "sha1_cert": True, "tls_max": "1.2"},
        {"udid": "impostor", "device_id": 3, "faults": {"other_cert": True}},
        {"udid": "unpaired", "device_id": 4, "paired": False},
        {"udid": "open", "device_id": 6, "client_cert": "none"},
        {"udid": "moody", "device_id": 5, "faults": {
            "usbmux": {"Connect": {"port": 62078, "number": 3, "times": 1}},
            "lockdown": {"StartSession": {"error": "PasswordProtected", "skip": 1}}}},
    ],
    "faults": {"usbmux": {"ListDevices": {"close_after": 16, "times": 1},
                          "ReadBUID": [{"raw": "aGVsbG8=", "times": 1}, {"raw": "", "times": 1},
                                       {"announce": -4, "send": 0, "times": 1}]}},
}


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(SCENARIO)

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def mux(self):
        m = Usbmux(self.sim.tcp)
        self.addCleanup(m.close)
        return m

    def lockdown(self, device_id, udid, legacy=False):
        ld, record, reply = open_lockdown(self.sim.tcp, device_id, udid, legacy)
        self.addCleanup(ld.sock.close)
        return ld, record, reply

    def test_binary_pair_record_and_plain_session(self):
        data = self.mux().read_pair_record("plain-binary")["PairRecordData"]
        self.assertTrue(data.startswith(b"bplist00"))
        ld, _, reply = self.lockdown(1, "plain-binary")
        self.assertFalse(reply["EnableSessionSSL"])
        self.assertIsNone(ld.tls)
        self.assertEqual(ld.get_value("UniqueDeviceID")["Value"], "plain-binary")
        started = ld.start_service("com.apple.test.ping")
        self.assertTrue(started["EnableServiceSSL"])  # service TLS is separate from session TLS
        records = [r for r in self.sim.log() if r.get("udid") == "plain-binary"
                   and r["layer"] == "lockdown" and "request" in r]
        self.assertTrue(records)
        self.assertFalse(any(r["tls"] for r in records))

    def test_lockdown_reply_faults(self):
        ld, _, _ = self.lockdown(1, "plain-binary")
        reply, raw = ld.request({"Label": "t", "Request": "GetValue", "Key": "DeviceName"})
        self.assertTrue(raw.startswith(b"bplist00"))
        self.assertEqual(reply["Value"], "Quay iPhone 1")
        self.assertEqual(ld.get_value("ProductType"), {"Request": "GetValue", "Value": b"\x00\x01"})
        self.assertEqual(ld.start_service("com.apple.test.echo"),
                         {"Request": "StartService", "Service": "com.apple.test.echo",
                          "Error": "Boom"})
        # Lying length: 100 announced, 40 sent, then the device closes.
        body = plistlib.dumps({"Label": "t", "Request": "GetValue", "Key": "ProductVersion"})
        ld.sock.sendall(struct.pack(">I", len(body)) + body)
        (announced,) = struct.unpack(">I", recv_exact(ld.sock, 4))
        self.assertEqual(announced, 100)
        self.assertEqual(len(recv_all(ld.sock)), 40)

    def test_close_after_the_length_prefix(self):
        ld, _, _ = self.lockdown(1, "plain-binary")
        body = plistlib.dumps({"Label": "t", "Request": "GetValue", "Key": "BuildVersion"})
        ld.sock.sendall(struct.pack(">I", len(body)) + body)
        got = recv_all(ld.sock)
        self.assertEqual(len(got), 4)
        self.assertGreater(struct.unpack(">I", got)[0], 0)

    def test_raw_payloads(self):
        mux = self.mux()
        buid = plistlib.dumps({"MessageType": "ReadBUID"})
        header = struct.pack("<IIII", 16 + len(buid), 1, 8, 1) + buid
        for length, payload in ((21, b"hello"), (16, b"")):
            mux.sock.sendall(header)
            self.assertEqual(struct.unpack("<I", recv_exact(mux.sock, 16)[:4])[0], length)
            self.assertEqual(recv_exact(mux.sock, len(payload)), payload)
        mux.sock.sendall(header)
        got = recv_all(mux.sock)
        self.assertEqual(struct.unpack("<IIII", got), (12, 1, 8, 1))
        self.assertEqual(self.mux().request({"MessageType": "ReadBUID"})[1]["BUID"],
                         pair_record(self.mux(), "legacy")["SystemBUID"])

        ld, _, _ = self.lockdown(1, "plain-binary")
        body = plistlib.dumps({"Label": "t", "Request": "GetValue", "Key": "ChipID"})
        ld.sock.sendall(struct.pack(">I", len(body)) + body)
        self.assertEqual(recv_exact(ld.sock, 4 + 11), b"\x00\x00\x00\x0bnot a plist")

    def test_drop_closes_without_reply(self):
        ld, _, _ = self.lockdown(1, "plain-binary")
        body = plistlib.dumps({"Label": "t", "Request": "QueryType"})
        ld.sock.sendall(struct.pack(">I", len(body)) + body)
        self.assertEqual(recv_all(ld.sock), b"")

    def test_legacy_certificate(self):
        ld, record, _ = self.lockdown(2, "legacy", legacy=True)
        self.assertEqual(ld.tls.obj.version(), "TLSv1.2")
        cert = x509.load_pem_x509_certificate(record["DeviceCertificate"])
        self.assertEqual(cert.public_key().key_size, 1024)
        self.assertIsInstance(cert.signature_hash_algorithm, hashes.SHA1)
        self.assertEqual(ld.get_value("ProductVersion")["Value"], "17.4.1")
        # TLS 1.2 handshake-only: the plain bytes start right after the device's Finished.
        started = ld.start_service("com.apple.debugserver")
        sock, _ = connect_service(self.sim.tcp, 2, record, started, True, legacy=True)
        self.addCleanup(sock.close)
        sock.sendall(b"$qSupported#37")
        self.assertEqual(recv_exact(sock, 14), b"$qSupported#37")

    def test_other_certificate_fails_the_pin(self):
        mux = self.mux()
        record = pair_record(mux, "impostor")
        self.assertEqual(mux.connect(3, 62078)["Number"], 0)
        ld = Lockdown(mux.sock)
        reply, _ = ld.request({"Label": "t", "Request": "StartSession", "ProtocolVersion": "2",
                               "HostID": record["HostID"], "SystemBUID": record["SystemBUID"]})
        self.assertTrue(reply["EnableSessionSSL"])
        tls = TlsClient(mux.sock, record)
        with self.assertRaisesRegex(ssl.SSLError, "other than the pair record"):
            tls.handshake()
        presented = x509.load_der_x509_certificate(tls.obj.getpeercert(binary_form=True))
        root = x509.load_pem_x509_certificate(record["RootCertificate"])
        expected = x509.load_pem_x509_certificate(record["DeviceCertificate"])
        self.assertNotEqual(presented, expected)
        # A plausible impostor: same issuer, valid signature by the pairing root.
        self.assertEqual(presented.issuer, root.subject)
        root.public_key().verify(presented.signature, presented.tbs_certificate_bytes,
                                 padding.PKCS1v15(), presented.signature_hash_algorithm)

    def test_client_certificate_required_unless_turned_off(self):
        for udid, device_id, legacy, accepted in (("legacy", 2, True, False),
                                                  ("open", 6, False, True)):
            with self.subTest(udid):
                mux = self.mux()
                record = pair_record(mux, udid)
                self.assertEqual(mux.connect(device_id, 62078)["Number"], 0)
                ld = Lockdown(mux.sock)
                ld.request({"Label": "t", "Request": "StartSession", "ProtocolVersion": "2",
                            "HostID": record["HostID"], "SystemBUID": record["SystemBUID"]})
                ld.tls = TlsClient(mux.sock, record, legacy, with_cert=False)
                if accepted:
                    ld.tls.handshake()
                    self.assertEqual(ld.get_value("UniqueDeviceID")["Value"], udid)
                else:
                    # TLS 1.2: the device's refusal arrives before the handshake ends.
                    with self.assertRaises((ssl.SSLError, EOFError)):
                        ld.tls.handshake()
                    log = [r for r in self.sim.log() if r["layer"] == "tls"
                           and r.get("udid") == udid and not r["ok"]]
                    self.assertTrue(log)

    def test_unpaired_device(self):
        mux = self.mux()
        reply = mux.read_pair_record("unpaired")
        self.assertNotIn("PairRecordData", reply)
        self.assertEqual(reply["MessageType"], "Result")
        self.assertNotEqual(reply["Number"], 0)
        # An old record of another device does not open a session.
        record = pair_record(mux, "legacy")
        self.assertEqual(mux.connect(4, 62078)["Number"], 0)
        reply = Lockdown(mux.sock).start_session(record)
        self.assertEqual(reply["Error"], "InvalidHostID")
        self.assertNotIn("SessionID", reply)

    def test_connect_refused_once_then_session_refused(self):
        mux = self.mux()
        record = pair_record(mux, "moody")
        self.assertEqual(mux.connect(5, 62078)["Number"], 3)
        self.assertEqual(mux.connect(5, 62078)["Number"], 0)
        ld = Lockdown(mux.sock)
        first = ld.start_session(record)  # skip 1: the first session passes
        self.assertTrue(first["SessionID"])
        mux2 = self.mux()
        self.assertEqual(mux2.connect(5, 62078)["Number"], 0)
        reply = Lockdown(mux2.sock).start_session(record)
        self.assertEqual(reply, {"Request": "StartSession", "Error": "PasswordProtected"})

    def test_usbmux_reply_cut_after_its_header(self):
        # Only the first ListDevices of the run is cut; no other test here lists devices.
        mux = self.mux()
        payload = plistlib.dumps({"MessageType": "ListDevices"})
        mux.sock.sendall(struct.pack("<IIII", 16 + len(payload), 1, 8, 7) + payload)
        got = recv_all(mux.sock)
        self.assertEqual(len(got), 16)
        length, version, request, tag = struct.unpack("<IIII", got)
        self.assertGreater(length, 16)
        self.assertEqual((version, request, tag), (1, 8, 7))
        self.assertEqual(len(self.mux().list_devices()), 6)


class DaemonInput(unittest.TestCase):
    """Malformed daemon requests get a result number or a closed socket, never a dead daemon."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({})

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def test_bad_requests(self):
        listing = plistlib.dumps({"MessageType": "ListDevices"})
        unknown = plistlib.dumps({"MessageType": "Frobnicate"})
        cases = [
            ("version 0", struct.pack("<IIII", 16 + len(listing), 0, 8, 1) + listing, 6),
            ("request 3", struct.pack("<IIII", 16 + len(listing), 1, 3, 1) + listing, 6),
            ("not a plist", struct.pack("<IIII", 21, 1, 8, 1) + b"hello", 1),
            ("unknown type", struct.pack("<IIII", 16 + len(unknown), 1, 8, 1) + unknown, 1),
        ]
        for name, data, number in cases:
            with self.subTest(name):
                s = socket.create_connection(self.sim.tcp, timeout=10)
                self.addCleanup(s.close)
                s.sendall(data)
                length = struct.unpack("<IIII", recv_exact(s, 16))[0]
                reply = plistlib.loads(recv_exact(s, length - 16))
                self.assertEqual(reply, {"MessageType": "Result", "Number": number})

    def test_impossible_lengths_close_the_socket(self):
        for length in (15, 0xFFFFFFF0):
            with self.subTest(length=length):
                s = socket.create_connection(self.sim.tcp, timeout=10)
                self.addCleanup(s.close)
                s.sendall(struct.pack("<IIII", length, 1, 8, 1))
                self.assertEqual(recv_all(s), b"")
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        self.assertEqual(len(mux.list_devices()), 1)


if __name__ == "__main__":
    unittest.main()
