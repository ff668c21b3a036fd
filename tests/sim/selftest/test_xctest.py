"""The test daemon and instruments process control driven by a small DTX host written here from
the wire layout (struct) and keyed archives (plistlib), not from the simulator's codec."""
import plistlib
import struct
import unittest
import uuid

import lz4.block

from selftest.client import Sim, connect_service, open_lockdown

UID = plistlib.UID
MAGIC = 0x1F3D5B79
HDR = struct.Struct("<IIHHIIIII")
IDE = "dtxproxy:XCTestManager_IDEInterface:XCTestManager_DaemonConnectionInterface"
DRIVER = "dtxproxy:XCTestDriverInterface:XCTestManager_IDEInterface"
PC = "com.apple.instruments.server.services.processcontrol"
LAUNCH = "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:"


def arch(root_entry, extra=()):
    """An archive whose root is entry 1; extra entries follow it."""
    return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": UID(1)},
                           "$objects": ["$null", root_entry, *extra]}, fmt=plistlib.FMT_BINARY)


def uuid_arch(u):
    return arch({"NS.uuidbytes": u.bytes, "$class": UID(2)}, [{"$classes": ["NSUUID", "NSObject"],
                                                               "$classname": "NSUUID"}])


def dict_arch(d):
    """A flat dictionary of text keys and primitive values."""
    n = len(d)
    keys = [UID(3 + i) for i in range(n)]
    vals = [UID(3 + n + i) for i in range(n)]
    return arch({"$class": UID(2), "NS.keys": keys, "NS.objects": vals},
                [{"$classes": ["NSDictionary", "NSObject"], "$classname": "NSDictionary"}, *d.keys(), *d.values()])


def roots(data):
    top = plistlib.loads(data)
    return top["$objects"], top["$objects"][top["$top"]["root"].data]


class Host:
    """One DTX connection from the host side."""

    def __init__(self, sock):
        self.sock = sock
        self.ident = 0
        self.codes = 0

    def send(self, channel, selector, args=(), expects=True, conversation=0, ident=None, mtype=2, payload=None):
        aux = b""
        for a in args:
            if isinstance(a, int):
                aux += struct.pack("<III", 10, 3, a)
            else:
                aux += struct.pack("<III", 10, 2, len(a)) + a
        if payload is None:
            payload = arch(selector)
        auxlen = 16 + len(aux) if aux else 0
        body = struct.pack("<IIII", mtype, auxlen, auxlen + len(payload), 0)
        if aux:
            body += struct.pack("<IIII", 496, 0, len(aux), 0) + aux
        body += payload
        if ident is None:
            self.ident += 1
            ident = self.ident
        self.sock.sendall(HDR.pack(MAGIC, 32, 0, 1, len(body), ident, conversation, channel, int(expects)) + body)
        return ident

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def read(self):
        """One message, fragments joined: (header fields, type, aux bytes, payload bytes)."""
        magic, _, index, count, length, ident, conv, channel, expects = HDR.unpack(self._exact(32))
        assert magic == MAGIC
        body = b""
        if count > 1:
            for _ in range(count - 1):
                more = HDR.unpack(self._exact(32))
                body += self._exact(more[4])
            assert len(body) == length
        else:
            body = self._exact(length)
        mtype, auxlen, total, _ = struct.unpack("<IIII", body[:16])
        return {"id": ident, "conv": conv, "channel": channel, "expects": expects, "type": mtype,
                "aux": body[32:16 + auxlen] if auxlen else b"", "payload": body[16 + auxlen:16 + total]}

    def selector(self, m):
        return roots(m["payload"])[1] if m["type"] == 2 else None

    def open_channel(self, name):
        self.codes += 1
        self.send(0, "_requestChannelWithCode:identifier:", [self.codes, arch(name)])
        self.reply_to_last()
        return self.codes

    def reply_to_last(self):
        while True:
            m = self.read()
            if m["conv"] > 0 and m["id"] == self.ident:
                return m

    def call(self, channel, selector, args=()):
        self.send(channel, selector, args)
        return self.reply_to_last()


class Daemon(unittest.TestCase):
    def start(self, options, instruments=None):
        services = {"com.apple.testmanagerd.lockdown": options,
                    "com.apple.instruments.remoteserver": instruments or {}}
        self.sim = Sim({"devices": [{"services": services}]})
        self.addCleanup(self.sim.close)
        dev = self.sim.ready["devices"][0]
        self.ld, self.record, _ = open_lockdown(self.sim.tcp, dev["device_id"], dev["udid"])
        self.addCleanup(self.ld.sock.close)
        self.device_id = dev["device_id"]

    def connect(self, name):
        started = self.ld.start_service(name)
        sock, _ = connect_service(self.sim.tcp, self.device_id, self.record, started, handshake_only=True)
        self.addCleanup(sock.close)
        sock.settimeout(20)
        return Host(sock)

    def session(self, session_id):
        """Session and control connections, process control, and a launched runner."""
        caps = dict_arch({"XCTIssue capability": 1})
        s = self.connect("com.apple.testmanagerd.lockdown")
        ide = s.open_channel(IDE)
        reply = s.call(ide, "_IDE_initiateSessionWithIdentifier:capabilities:", [uuid_arch(session_id), caps])
        self.assertEqual(reply["type"], 3)
        self.assertEqual(roots(reply["payload"])[1]["$class"].data, 2)
        c = self.connect("com.apple.testmanagerd.lockdown")
        cide = c.open_channel(IDE)
        c.call(cide, "_IDE_initiateControlSessionWithCapabilities:", [caps])
        p = self.connect("com.apple.instruments.remoteserver")
        pc = p.open_channel(PC)
        env = dict_arch({"XCTestSessionIdentifier": str(session_id).upper()})
        reply = p.call(pc, LAUNCH, [arch("/private/"), arch("com.facebook.WebDriverAgentRunner.xctrunner"), env,
                                    arch("-v"), dict_arch({"StartSuspendedKey": 0})])
        pid = roots(reply["payload"])[1]
        self.assertIsInstance(pid, int)
        return s, ide, c, cide, p, pc, pid

    def test_full_run_in_order_with_configuration_and_pid(self):
        self.start({"script": "full", "pid": 700})
        session_id = uuid.uuid4()
        s, ide, c, cide, p, pc, pid = self.session(session_id)
        self.assertEqual(pid, 700)
        req = s.read()
        self.assertEqual((req["channel"], s.selector(req)), (0, "_requestChannelWithCode:identifier:"))
        self.assertIn(DRIVER.encode(), req["aux"])
        ready = s.read()
        self.assertEqual((ready["channel"], s.selector(ready), ready["expects"]),
                         (ide, "_XCT_testBundleReadyWithProtocolVersion:minimumVersion:", 0))
        runner = s.read()
        self.assertEqual(s.selector(runner), "_XCT_testRunnerReadyWithCapabilities:")
        self.assertEqual(runner["expects"], 1)
        config = dict_arch({"reportActivities": True, "productModuleName": "WebDriverAgentRunner"})
        s.send(runner["channel"], None, expects=False, conversation=1, ident=runner["id"], mtype=3, payload=config)

        granted = c.call(cide, "_IDE_authorizeTestSessionWithProcessID:", [arch(pid)])
        self.assertIs(roots(granted["payload"])[1], True)
        stranger = c.call(cide, "_IDE_authorizeTestSessionWithProcessID:", [arch(pid + 1)])
        self.assertIs(roots(stranger["payload"])[1], False)

        s.send(0xFFFFFFFF, "_IDE_startExecutingTestPlanWithProtocolVersion:", [arch(36)], expects=False)
        seen = []
        while not seen or seen[-1] != "_XCT_didFinishExecutingTestPlan":
            m = s.read()
            seen.append(s.selector(m))
            self.assertEqual(m["expects"], 1, seen[-1])
            if seen[-1] == "_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:":
                # four archived arguments, the last a real
                *_, last = [a for a in m["aux"].split(b"bplist00")[1:]]
                self.assertIsInstance(roots(b"bplist00" + last)[1], float)
        self.assertEqual(seen[:3], ["_XCT_didBeginExecutingTestPlan", "_XCT_testSuite:didStartAt:",
                                    "_XCT_testCaseDidStartForTestClass:method:"])
        self.assertIn("_XCT_testCaseWithIdentifier:didFinishActivity:", seen)

        killed = p.call(pc, "killPid:", [arch(pid)])
        self.assertEqual(killed["type"], 3)
        again = p.call(pc, "killPid:", [arch(pid)])
        self.assertEqual(again["type"], 4)

        log = self.sim.log()
        reply = [e for e in log if e.get("event") == "runner_ready_reply"][0]
        self.assertEqual(reply["config"], {"reportActivities": True, "productModuleName": "WebDriverAgentRunner"})
        self.assertEqual((reply["conversation"], reply["expects_reply"]), (1, False))
        launch = [e for e in log if e.get("event") == "launch"][0]
        self.assertEqual(launch["env"], {"XCTestSessionIdentifier": str(session_id).upper()})
        self.assertEqual(launch["args"], "-v")
        sessions = [e for e in log if e.get("event") == "session"]
        self.assertEqual(sessions[0]["session_id"], str(session_id))
        kills = [(e["pid"], e["was_running"]) for e in log if e.get("event") == "kill"]
        self.assertEqual(kills, [(pid, True), (pid, False)])
        plan = [e for e in log if e.get("selector") == "_IDE_startExecutingTestPlanWithProtocolVersion:"][0]
        self.assertEqual((plan["channel"], plan["args"]), (0xFFFFFFFF, [36]))

    def test_lz4_fragments_and_error_replies(self):
        script = [{"channel_request": True}, {"lz4": "compressed hello", "fragments": 3},
                  {"call": "_XCT_logMessage:", "args": ["after"], "fragments": 4}, {"hold": True}]
        self.start({"script": script, "errors": {"_IDE_initiateControlSessionWithCapabilities:": "no control"}})
        s = self.connect("com.apple.testmanagerd.lockdown")
        ide = s.open_channel(IDE)
        s.call(ide, "_IDE_initiateSessionWithIdentifier:capabilities:", [uuid_arch(uuid.uuid4()), dict_arch({})])
        c = self.connect("com.apple.testmanagerd.lockdown")
        refused = c.call(c.open_channel(IDE), "_IDE_initiateControlSessionWithCapabilities:", [dict_arch({})])
        self.assertEqual((refused["type"], roots(refused["payload"])[1]), (4, "no control"))
        p = self.connect("com.apple.instruments.remoteserver")
        p.call(p.open_channel(PC), LAUNCH, [arch("/private/"), arch("x"), dict_arch({"XCTestSessionIdentifier": "S"}),
                                            arch("a"), dict_arch({})])
        s.read()  # channel request
        packed = s.read()
        self.assertEqual(packed["type"], 0x707)
        size = struct.unpack("<I", packed["payload"][:4])[0]
        self.assertEqual(packed["payload"][4:8], b"bv41")
        clen = struct.unpack("<I", packed["payload"][12:16])[0]
        plain = lz4.block.decompress(packed["payload"][16:16 + clen], uncompressed_size=size)
        self.assertEqual(roots(plain)[1], "compressed hello")
        self.assertEqual(packed["payload"][16 + clen:], b"bv4$")
        self.assertEqual(s.selector(s.read()), "_XCT_logMessage:")

    def test_lost_daemon_connection_leaves_the_runner_alive(self):
        self.start({"script": "drops_connection"})
        s, ide, c, cide, p, pc, pid = self.session(uuid.uuid4())
        runner = s.read()
        while s.selector(runner) != "_XCT_testRunnerReadyWithCapabilities:":
            runner = s.read()
        s.send(runner["channel"], None, expects=False, conversation=1, ident=runner["id"], mtype=3,
               payload=dict_arch({}))
        s.send(0xFFFFFFFF, "_IDE_startExecutingTestPlanWithProtocolVersion:", [arch(36)], expects=False)
        with self.assertRaises(EOFError):
            while True:
                s.read()
        with self.assertRaises(EOFError):
            c.read()
        self.assertEqual(p.call(pc, "killPid:", [arch(pid)])["type"], 3)

    def test_runner_that_dies_early_closes_the_session(self):
        self.start({"script": "dies_early"})
        s, ide, c, cide, p, pc, pid = self.session(uuid.uuid4())
        with self.assertRaises(EOFError):
            while True:
                s.read()
        self.assertEqual(p.call(pc, "killPid:", [arch(pid)])["type"], 4)


class Archives(unittest.TestCase):
    def test_xml_archives_with_uid_dictionaries_decode_like_binary_ones(self):
        import os
        import sys
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from simcore import dtx
        # The XML form as a host writes a configuration file: UIDs as {"CF$UID": n}.
        xml = plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": {"CF$UID": 1}},
                              "$objects": ["$null", {"$class": {"CF$UID": 2}, "sessionIdentifier": {"CF$UID": 3},
                                                     "reportActivities": True, "baselineFileURL": {"CF$UID": 0}},
                                           {"$classes": ["XCTestConfiguration", "NSObject"],
                                            "$classname": "XCTestConfiguration"},
                                           {"NS.uuidbytes": bytes(range(16)), "$class": {"CF$UID": 4}},
                                           {"$classes": ["NSUUID", "NSObject"], "$classname": "NSUUID"}]})
        self.assertEqual(dtx.unarchive(xml)[0], {
            "$class": "XCTestConfiguration", "reportActivities": True, "baselineFileURL": "$null",
            "sessionIdentifier": {"$class": "NSUUID", "uuid": "00010203-0405-0607-0809-0a0b0c0d0e0f"}})
        value = {"k": [1, "t", dtx.ns_uuid(bytes(range(16)))]}
        self.assertEqual(dtx.unarchive(dtx.archive(value, plistlib.FMT_XML)), dtx.unarchive(dtx.archive(value)))


class Tunnel(unittest.TestCase):
    def test_daemon_and_instruments_are_plain_tunnel_services(self):
        import socket
        sim = Sim({"devices": [{"rsd": {"host": "127.0.0.1"}}]})
        self.addCleanup(sim.close)
        table = sim.ready["rsd"][0]["services"]
        self.assertIn("com.apple.instruments.dtservicehub", table)
        sock = socket.create_connection(("127.0.0.1", table["com.apple.dt.testmanagerd.remote"]), timeout=20)
        self.addCleanup(sock.close)
        h = Host(sock)  # no check-in: DTX from the first byte
        reply = h.call(h.open_channel(IDE), "_IDE_initiateControlSessionWithCapabilities:", [dict_arch({})])
        self.assertEqual(reply["type"], 3)


    def test_image_services_wait_for_a_mounted_image(self):
        import os
        import sys
        sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        from simcore import registry
        from simcore.model import Device
        from simcore.rsd import RsdDevice
        registry.load_all()
        names = ["com.apple.dt.testmanagerd.remote", "com.apple.instruments.dtservicehub",
                 "com.apple.mobile.mobile_image_mounter.shim.remote"]
        cases = [
            ({"image_services": True}, {}, names[2:]),
            ({"image_services": ["com.apple.instruments.dtservicehub"]}, {}, [names[0], names[2]]),
            ({}, {}, names),
            ({"image_services": True}, {"services": {"com.apple.mobile.mobile_image_mounter": {
                "mounted": [{"signature": {"$bytes": "AA=="}}]}}}, names),
        ]
        for rsd_conf, device_conf, offered in cases:
            device = Device(0, device_conf)
            table = {names[0]: {"kind": "plain"}, names[1]: {"kind": "plain"}, names[2]: {"kind": "shim"}}
            rsd = RsdDevice(type("S", (), {"log": None})(), device, dict(rsd_conf, services=table))
            self.assertEqual(sorted(rsd.handshake_body()["Services"]), sorted(offered), rsd_conf)
            # Mounted through the image mounter: every service from the next handshake on.
            device.state["mounted_images"] = [{"type": "Personalized", "signature": b"", "sha256": None}]
            self.assertEqual(sorted(rsd.handshake_body()["Services"]), sorted(names), rsd_conf)


if __name__ == "__main__":
    unittest.main()
