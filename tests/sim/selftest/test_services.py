"""Service options of a scenario and the plug-in registry."""
import base64
import plistlib
import struct
import time
import unittest

from selftest.client import Sim, Usbmux, connect_service, open_lockdown, recv_exact

SCENARIO = {"devices": [{
    "services": {
        "com.apple.mobile.installation_proxy": {"handler": "com.apple.test.echo"},
        "com.apple.test.sink": {"ssl": False},
        "com.apple.test.echo": False,
        "com.apple.test.ping": {"port": 50000, "tls": "handshake_only"},
        "com.apple.test.plainecho": {"port": 50001},
    },
    "faults": {"usbmux": {"Connect": {"port": 50001, "number": 3}}},
}]}


class ServiceOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim(SCENARIO)
        dev = cls.sim.ready["devices"][0]
        cls.device_id = dev["device_id"]
        cls.ld, cls.record, _ = open_lockdown(cls.sim.tcp, dev["device_id"], dev["udid"])

    @classmethod
    def tearDownClass(cls):
        cls.ld.sock.close()
        cls.sim.close()

    def connect(self, started, handshake_only=False):
        sock, tls = connect_service(self.sim.tcp, self.device_id, self.record, started,
                                    handshake_only)
        self.addCleanup(sock.close)
        return sock, tls

    def test_borrowed_handler_under_another_name(self):
        started = self.ld.start_service("com.apple.mobile.installation_proxy")
        self.assertTrue(started["EnableServiceSSL"])
        _, tls = self.connect(started)
        tls.send(b"list apps")
        self.assertEqual(tls.recv_exact(9), b"list apps")

    def test_removed_service_is_invalid(self):
        self.assertEqual(self.ld.start_service("com.apple.test.echo")["Error"], "InvalidService")

    def test_service_without_handler_logs_what_it_gets(self):
        started = self.ld.start_service("com.apple.test.sink")
        self.assertFalse(started["EnableServiceSSL"])
        sock, _ = self.connect(started)
        sock.sendall(b"\x00\x01sink")
        sock.close()
        data = []
        for _ in range(200):  # the device logs the bytes on its own thread
            data = [base64.b64decode(r["data"]) for r in self.sim.log()
                    if r.get("service") == "com.apple.test.sink" and "data" in r]
            if b"".join(data) == b"\x00\x01sink":
                break
            time.sleep(0.01)
        self.assertEqual(b"".join(data), b"\x00\x01sink")

    def test_fixed_port_and_tls_override(self):
        started = self.ld.start_service("com.apple.test.ping")
        self.assertEqual(started["Port"], 50000)
        sock, _ = self.connect(started, handshake_only=True)
        body = plistlib.dumps({"Request": "Ping"})
        sock.sendall(struct.pack(">I", len(body)) + body)
        (length,) = struct.unpack(">I", recv_exact(sock, 4))
        self.assertEqual(plistlib.loads(recv_exact(sock, length))["Reply"], "Pong")

    def test_connect_fault_on_a_service_port(self):
        started = self.ld.start_service("com.apple.test.plainecho")
        self.assertEqual(started["Port"], 50001)
        mux = Usbmux(self.sim.tcp)
        self.addCleanup(mux.close)
        self.assertEqual(mux.connect(self.device_id, 50001)["Number"], 3)


class Registry(unittest.TestCase):
    def setUp(self):
        from simcore import registry
        self.registry = registry
        saved = dict(registry._services)
        self.addCleanup(lambda: (registry._services.clear(), registry._services.update(saved)))

    def test_placeholder_gives_way_in_either_order(self):
        service = self.registry.service
        for first_is_placeholder in (True, False):
            with self.subTest(first_is_placeholder=first_is_placeholder):
                name = f"com.apple.test.order{first_is_placeholder}"

                def real(conn, device):
                    pass

                def placeholder(conn, device):
                    pass

                if first_is_placeholder:
                    service(name, placeholder=True)(placeholder)
                    service(name)(real)
                else:
                    service(name)(real)
                    service(name, placeholder=True)(placeholder)
                self.assertIs(self.registry.lookup(name).handler, real)

    def test_two_real_handlers_clash(self):
        self.registry.service("com.apple.test.twice")(lambda c, d: None)
        with self.assertRaises(ValueError):
            self.registry.service("com.apple.test.twice")(lambda c, d: None)


if __name__ == "__main__":
    unittest.main()
