"""The install services of the simulator driven by this host: the zip conduit receiver against a
stream built here from a zipfile archive, and house arrest's AFC packets."""
import io
import plistlib
import struct
import unittest
import zipfile
import zlib

from selftest.client import Sim, connect_service, open_lockdown

ZIP = "com.apple.streaming_zip_conduit"


def frame(obj):
    body = plistlib.dumps(obj)
    return struct.pack(">I", len(body)) + body


def stored_stream(archive, break_crc_of=None):
    """Every entry of a zipfile archive as a stored local entry, then "PK\\1\\2"."""
    out = b""
    with zipfile.ZipFile(io.BytesIO(archive)) as zf:
        for info in zf.infolist():
            data = zf.read(info)
            crc = zlib.crc32(data) ^ (0xFFFFFFFF if info.filename == break_crc_of else 0)
            name = info.filename.encode()
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data),
                               len(data), len(name), 0) + name + data
    return out + b"PK\x01\x02"


class ZipConduit(unittest.TestCase):
    def setUp(self):
        self.sim = Sim({"devices": [{"services": {ZIP: {"ssl": False}}}]})
        self.addCleanup(self.sim.close)
        dev = self.sim.ready["devices"][0]
        self.ld, self.record, _ = open_lockdown(self.sim.tcp, dev["device_id"], dev["udid"])
        self.addCleanup(self.ld.sock.close)
        self.device_id = dev["device_id"]

    def send(self, stream):
        started = self.ld.start_service(ZIP)
        sock, _ = connect_service(self.sim.tcp, self.device_id, self.record, started, False)
        self.addCleanup(sock.close)
        sock.sendall(frame({"MediaSubdir": "PublicStaging/x.ipa"}) + stream)
        replies = []
        while True:
            head = b""
            while len(head) < 4:
                chunk = sock.recv(4 - len(head))
                if not chunk:
                    return replies
                head += chunk
            (n,) = struct.unpack(">I", head)
            body = b""
            while len(body) < n:
                body += sock.recv(n - len(body))
            replies.append(plistlib.loads(body))
            if "Status" in replies[-1] or "Error" in replies[-1].get("InstallProgressDict", {}):
                return replies

    def archive(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
            zf.writestr("Payload/", b"")
            zf.writestr("Payload/A.app/Info.plist", plistlib.dumps({"CFBundleIdentifier": "a.b"}))
            zf.writestr("Payload/A.app/data", b"0123456789" * 1000)
        return buf.getvalue()

    def test_entries_checked_and_install_completes(self):
        replies = self.send(stored_stream(self.archive()))
        self.assertEqual(replies[-1], {"Status": "DataComplete"})
        entries = [e["zip_entry"] for e in self.sim.log() if "zip_entry" in e]
        self.assertEqual([e["name"] for e in entries],
                         ["Payload/", "Payload/A.app/Info.plist", "Payload/A.app/data"])
        self.assertTrue(all(e["crc_ok"] for e in entries))
        self.assertEqual(entries[2]["size"], 10000)

    def test_bad_crc_is_reported_by_the_device(self):
        replies = self.send(stored_stream(self.archive(), break_crc_of="Payload/A.app/data"))
        self.assertEqual(replies[-1]["InstallProgressDict"]["Error"], "ZipStreamCorrupt")
        self.assertIn("CRC-32", replies[-1]["InstallProgressDict"]["ErrorDescription"])


if __name__ == "__main__":
    unittest.main()
