"""The simulator's main paths, driven by an independent host client."""
import base64
import plistlib
import ssl
import struct
import threading
import unittest

from selftest.client import (Lockdown, Sim, TlsClient, Usbmux, connect_service, open_lockdown,
                             pair_record, pem_to_der, recv_exact)

ECHO = "com.apple.test.echo"
HANDSHAKE_ONLY = "com.apple.debugserver"


class DefaultDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim({}, unix=True)
        cls.dev = cls.sim.ready["devices"][0]

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def session(self):
        ld, record, reply = open_lockdown(self.sim.tcp, self.dev["device_id"], self.dev["udid"])
        self.addCleanup(ld.sock.close)
        return ld, record, reply

    def test_ready_line_names_files_that_match_the_daemon(self):
        ready = self.sim.ready
        self.assertEqual(len(ready["devices"]), 1)
        udid = self.dev["udid"]
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        data = mux.read_pair_record(udid)["PairRecordData"]
        with open(ready["pair_records"][udid], "rb") as f:
            self.assertEqual(f.read(), data)
        with open(ready["device_cert_pem"], "rb") as f:
            self.assertEqual(f.read(), plistlib.loads(data)["DeviceCertificate"])

    def test_list_devices_on_tcp_and_unix_echoes_tags(self):
        for address in (self.sim.tcp, self.sim.ready["unix"]):
            mux = Usbmux(address)
            self.addCleanup(mux.close)
            for tag in (1, 2):
                header, reply = mux.request({"MessageType": "ListDevices"})
                self.assertEqual(header[1:], (1, 8, tag))
                entry, = reply["DeviceList"]
                self.assertEqual(entry["MessageType"], "Attached")
                self.assertEqual(entry["DeviceID"], self.dev["device_id"])
                props = entry["Properties"]
                self.assertEqual(props["SerialNumber"], self.dev["udid"])
                self.assertEqual(props["ConnectionType"], "USB")
                for key in ("ConnectionSpeed", "DeviceID", "LocationID", "ProductID"):
                    self.assertIsInstance(props[key], int)

    def test_pair_record_fields_and_pki(self):
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        record = pair_record(mux, self.dev["udid"])
        self.assertEqual(list(record), ["HostID", "SystemBUID", "HostCertificate",
                                        "HostPrivateKey", "DeviceCertificate", "EscrowBag",
                                        "WiFiMACAddress", "RootCertificate", "RootPrivateKey"])
        for key in ("HostCertificate", "DeviceCertificate", "RootCertificate"):
            self.assertTrue(record[key].startswith(b"-----BEGIN CERTIFICATE-----"), key)
        for key in ("HostPrivateKey", "RootPrivateKey"):
            self.assertIn(b"PRIVATE KEY-----", record[key])
        self.assertIsInstance(record["EscrowBag"], bytes)

    def test_unknown_device_and_closed_port(self):
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        reply = mux.read_pair_record("no-such-udid")
        self.assertNotIn("PairRecordData", reply)
        self.assertNotEqual(reply["Number"], 0)
        self.assertNotEqual(mux.connect(99, 62078)["Number"], 0)
        self.assertNotEqual(mux.connect(self.dev["device_id"], 1234)["Number"], 0)
        # The socket survives refused requests.
        self.assertEqual(len(mux.list_devices()), 1)

    def test_session_tls_pins_the_pair_record_certificate(self):
        ld, record, reply = self.session()
        self.assertEqual(reply["Request"], "StartSession")
        self.assertTrue(reply["EnableSessionSSL"])
        self.assertTrue(reply["SessionID"])
        self.assertEqual(ld.tls.obj.getpeercert(binary_form=True),
                         pem_to_der(record["DeviceCertificate"]))

    def test_values(self):
        ld, _, _ = self.session()
        self.assertEqual(ld.get_value("ProductVersion"),
                         {"Request": "GetValue", "Key": "ProductVersion", "Value": "17.4.1"})
        missing = ld.get_value("NoSuchKey")
        self.assertEqual(missing["Error"], "MissingValue")
        self.assertNotIn("Value", missing)
        values = ld.get_value()["Value"]
        self.assertEqual(len(values), 70)
        self.assertEqual(values["UniqueDeviceID"], self.dev["udid"])
        kinds = {"UniqueChipID": int, "PasswordProtected": bool, "PkHash": bytes,
                 "TimeIntervalSince1970": float, "NonVolatileRAM": dict,
                 "SupportedDeviceFamilies": list, "DeviceName": str}
        for key, kind in kinds.items():
            self.assertIsInstance(values[key], kind, key)
        battery = ld.get_value("BatteryCurrentCapacity", "com.apple.mobile.battery")
        self.assertIsInstance(battery["Value"], int)

    def test_services_full_tls_handshake_only_and_plain(self):
        ld, record, _ = self.session()
        cases = [(ECHO, True, False), (HANDSHAKE_ONLY, True, True),
                 ("com.apple.test.plainecho", False, False)]
        for name, ssl_on, handshake_only in cases:
            with self.subTest(name):
                started = ld.start_service(name)
                self.assertEqual(started["Service"], name)
                self.assertEqual(started["EnableServiceSSL"], ssl_on)
                self.assertNotEqual(started["Port"], 62078)
                sock, tls = connect_service(self.sim.tcp, self.dev["device_id"], record,
                                            started, handshake_only)
                self.addCleanup(sock.close)
                if tls is not None:
                    tls.send(b"ping \x00\xff")
                    self.assertEqual(tls.recv_exact(7), b"ping \x00\xff")
                else:
                    # After a handshake-only switch the very next bytes are plain.
                    sock.sendall(b"plain!")
                    self.assertEqual(recv_exact(sock, 6), b"plain!")

    def test_full_tls_service_does_not_answer_plain_bytes(self):
        ld, record, _ = self.session()
        started = ld.start_service(ECHO)
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        self.assertEqual(mux.connect(self.dev["device_id"], started["Port"])["Number"], 0)
        mux.sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
        mux.sock.settimeout(5)
        reply = b""
        try:
            while True:
                chunk = mux.sock.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except OSError:
            pass
        self.assertNotIn(b"GET /", reply)

    def test_ping_service_and_unknown_service(self):
        ld, record, _ = self.session()
        started = ld.start_service("com.apple.test.ping")
        sock, tls = connect_service(self.sim.tcp, self.dev["device_id"], record, started, False)
        self.addCleanup(sock.close)
        body = plistlib.dumps({"Request": "Ping", "N": 7})
        tls.send(struct.pack(">I", len(body)) + body)
        (length,) = struct.unpack(">I", tls.recv_exact(4))
        reply = plistlib.loads(tls.recv_exact(length))
        self.assertEqual(reply, {"Reply": "Pong", "Echo": {"Request": "Ping", "N": 7}})
        self.assertEqual(ld.start_service("com.apple.nope"),
                         {"Request": "StartService", "Service": "com.apple.nope",
                          "Error": "InvalidService"})

    def test_handshake_only_keeps_plain_bytes_sent_with_the_last_handshake_record(self):
        # In TLS 1.3 the host may send its Finished and its first plain bytes in one write; the
        # device must not take those bytes for TLS.
        ld, record, _ = self.session()
        started = ld.start_service(HANDSHAKE_ONLY)
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        self.assertEqual(mux.connect(self.dev["device_id"], started["Port"])["Number"], 0)
        tls = TlsClient(mux.sock, record)
        # Plain bytes that even look like the start of a TLS record.
        first = b"\x16\x03\x03first"
        tls.handshake(trailing=first)
        self.assertEqual(tls.obj.version(), "TLSv1.3")
        self.assertEqual(recv_exact(mux.sock, len(first)), first)

    def test_concurrent_sessions(self):
        errors, versions = [], []

        def one():
            try:
                ld, _, _ = open_lockdown(self.sim.tcp, self.dev["device_id"], self.dev["udid"])
                with ld.sock:
                    for _ in range(5):
                        versions.append(ld.get_value("ProductVersion")["Value"])
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(versions, ["17.4.1"] * 40)

    def test_listen_reports_attached_devices(self):
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        header, reply = mux.request({"MessageType": "Listen"})
        self.assertEqual(reply, {"MessageType": "Result", "Number": 0})
        length, _, _, tag = struct.unpack("<IIII", recv_exact(mux.sock, 16))
        event = plistlib.loads(recv_exact(mux.sock, length - 16))
        self.assertEqual(tag, 0)
        self.assertEqual(event["MessageType"], "Attached")
        self.assertEqual(event["Properties"]["SerialNumber"], self.dev["udid"])

    def test_set_value_needs_a_session_and_then_sticks(self):
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        record = pair_record(mux, self.dev["udid"])
        mux.connect(self.dev["device_id"], 62078)
        ld = Lockdown(mux.sock)
        set_value = {"Label": "t", "Request": "SetValue", "Domain": "com.apple.test",
                     "Key": "Flag", "Value": True}
        self.assertEqual(ld.request(set_value)[0]["Error"], "SessionInactive")
        ld.start_session(record)
        self.assertNotIn("Error", ld.request(set_value)[0])
        self.assertIs(ld.get_value("Flag", "com.apple.test")["Value"], True)

    def test_log_records_each_layer(self):
        ld, record, reply = self.session()
        ld.get_value("DeviceName")
        started = ld.start_service(HANDSHAKE_ONLY)
        sock, _ = connect_service(self.sim.tcp, self.dev["device_id"], record, started, True)
        self.addCleanup(sock.close)
        sock.sendall(b"\x01\x02")
        recv_exact(sock, 2)
        log = self.sim.log()
        connect = [r for r in log if r["layer"] == "usbmux"
                   and r["request"].get("MessageType") == "Connect"
                   and r["request"]["PortNumber"] == 32498]
        self.assertTrue(connect)
        conn_id = connect[-1]["conn"]
        mine = [r for r in log if r["conn"] == conn_id]
        self.assertEqual([r["layer"] for r in mine[:4]], ["usbmux", "usbmux", "lockdown", "tls"])
        self.assertEqual(mine[0]["request"]["MessageType"], "ReadPairRecord")
        self.assertEqual(mine[1]["tag"], 2)
        self.assertFalse(mine[2]["tls"])
        self.assertEqual(mine[2]["request"]["Request"], "StartSession")
        self.assertEqual(base64.b64decode(mine[3]["client_cert"]),
                         pem_to_der(record["HostCertificate"]))
        get = [r for r in mine if r["layer"] == "lockdown"
               and r.get("request", {}).get("Key") == "DeviceName"]
        self.assertTrue(get and get[0]["tls"])
        data = [r for r in log if r["layer"] == "service" and "data" in r
                and r["port"] == started["Port"]]
        self.assertEqual(base64.b64decode(data[0]["data"]), b"\x01\x02")
        self.assertFalse(data[0]["tls"])


if __name__ == "__main__":
    unittest.main()


class SharedDeviceKey(unittest.TestCase):
    """Many devices on one key: each still has its own certificate and its own TLS session."""

    def test_each_device_has_its_own_certificate_on_one_key(self):
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        sim = Sim({"shared_device_key": True,
                   "devices": [{}, {}, {"faults": {"other_cert": True}}]})
        self.addCleanup(sim.close)
        certs = []
        for dev in sim.ready["devices"][:2]:
            ld, record, _ = open_lockdown(sim.tcp, dev["device_id"], dev["udid"])
            self.addCleanup(ld.sock.close)
            self.assertEqual(ld.get_value("UniqueDeviceID")["Value"], dev["udid"])
            certs.append(x509.load_pem_x509_certificate(record["DeviceCertificate"]))
        self.assertNotEqual(certs[0].serial_number, certs[1].serial_number)
        der = serialization.Encoding.DER
        spki = serialization.PublicFormat.SubjectPublicKeyInfo
        self.assertEqual(certs[0].public_key().public_bytes(der, spki),
                         certs[1].public_key().public_bytes(der, spki))
        # A device that presents another certificate still fails the pin.
        impostor = sim.ready["devices"][2]
        with self.assertRaisesRegex(ssl.SSLError, "other than the pair record"):
            open_lockdown(sim.tcp, impostor["device_id"], impostor["udid"])

    def test_flag_must_be_a_boolean(self):
        with self.assertRaisesRegex(RuntimeError, "shared_device_key is true or false"):
            Sim({"shared_device_key": "yes"})
