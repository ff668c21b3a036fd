"""com.apple.streaming_zip_conduit: reads the init message, then the package as ZIP local entries
(each stored: the data follows its header), checks every entry's CRC-32 (zlib.crc32) and sizes,
and answers with progress messages and a final status.

Logged per entry: {"zip_entry": {"name", "crc", "crc_ok", "compressed_size", "size",
"method", "flags", "version", "time", "date", "extra": hex, "sha256", "length"}}, the metadata
entry also as {"zip_metadata": <its plist>}, the end as {"zip_end": {"entries": n, "bytes": n}},
a broken stream as {"zip_error": text}.

Options: "progress" (messages sent before the last, default two InstallProgressDict updates),
"final" (the last message, default {"Status": "DataComplete"}), "close_after" (close the
connection once this many package bytes have arrived), "hang" (after the end signature never
answer). A finished install whose Payload/*.app/Info.plist names a bundle id is added to the
device's apps."""
import hashlib
import plistlib
import re
import struct
import zlib

from simcore.conn import PeerClosed
from simcore.registry import service
from simcore import wire

from services.apps import apps

LOCAL = b"PK\x03\x04"
CENTRAL = b"PK\x01\x02"
LOCAL_REST = struct.Struct("<HHHHHIIIHH")  # after the signature: 26 bytes
CHUNK = 1 << 20

DEFAULT_PROGRESS = [
    {"InstallProgressDict": {"PercentComplete": 20, "Status": "CreatingStagingDirectory"}},
    {"InstallProgressDict": {"PercentComplete": 90, "Status": "InstallingApplication"}},
]


class Corrupt(Exception):
    pass


class Receiver:
    def __init__(self, conn):
        self.conn = conn
        self.limit = conn.options.get("close_after")
        self.got = 0
        self.info_plist = None

    def read(self, n):
        if self.limit is not None and self.got + n > self.limit:
            take = max(0, self.limit - self.got)
            if take:
                self.conn.read_exact(take, log=False)
            self.got += take
            raise PeerClosed(b"", n)  # the device gives up here
        data = self.conn.read_exact(n, log=False)
        self.got += n
        return data

    def entry(self):
        (version, flags, method, time, date, crc, csize, size, name_len,
         extra_len) = LOCAL_REST.unpack(self.read(LOCAL_REST.size))
        name = self.read(name_len).decode("utf-8", "replace")
        extra = self.read(extra_len)
        if method != 0 or flags & 0x08:
            raise Corrupt(f"{name}: method {method} flags {flags:#x}: only stored entries without "
                          "data descriptor can be streamed")
        if csize != size:
            raise Corrupt(f"{name}: compressed size {csize} differs from size {size}")
        digest = hashlib.sha256()
        computed = 0
        left = size
        keep = bytearray() if name.endswith(("Info.plist", ".plist")) and size < (1 << 20) else None
        while left:
            chunk = self.read(min(CHUNK, left))
            computed = zlib.crc32(chunk, computed)
            digest.update(chunk)
            if keep is not None:
                keep += chunk
            left -= len(chunk)
        record = {"name": name, "crc": crc, "crc_ok": computed == crc, "compressed_size": csize,
                  "size": size, "method": method, "flags": flags, "version": version,
                  "time": time, "date": date, "extra": extra.hex(),
                  "sha256": digest.hexdigest(), "length": size}
        self.conn.log_event(zip_entry=record)
        if computed != crc:
            raise Corrupt(f"{name}: CRC-32 {computed:08x} instead of {crc:08x}")
        if name == "META-INF/com.apple.ZipMetadata.plist":
            self.conn.log_event(zip_metadata=wire.to_json(plistlib.loads(bytes(keep))))
        elif keep is not None and re.fullmatch(r"(.*/)?Payload/[^/]+\.app/Info\.plist|[^/]+\.app/Info\.plist|Info\.plist", name):
            try:
                self.info_plist = plistlib.loads(bytes(keep))
            except Exception:
                pass
        return size

    def stream(self):
        entries = total = 0
        while True:
            sig = self.read(4)
            if sig == CENTRAL:
                self.conn.log_event(zip_end={"entries": entries, "bytes": total})
                return
            if sig != LOCAL:
                raise Corrupt(f"unexpected signature {sig.hex()} after {entries} entries")
            total += self.entry()
            entries += 1


@service("com.apple.streaming_zip_conduit")
def zip_conduit(conn, device):
    try:
        conn.read_plist()  # the init message, logged
    except PeerClosed:
        return
    receiver = Receiver(conn)
    try:
        receiver.stream()
    except PeerClosed as e:
        conn.log_event(zip_error=f"stream ended early: {e}")
        return
    except Corrupt as e:
        conn.log_event(zip_error=str(e))
        conn.write_plist({"InstallProgressDict": {"Error": "ZipStreamCorrupt",
                                                  "ErrorDescription": str(e)}})
        return
    options = conn.options
    if options.get("hang"):
        conn.wait_closed()
        return
    for message in options.get("progress", DEFAULT_PROGRESS):
        conn.write_plist(wire.from_json(message))
    final = wire.from_json(options.get("final", {"Status": "DataComplete"}))
    conn.write_plist(final)
    info = receiver.info_plist
    if final.get("Status") == "DataComplete" and isinstance(info, dict) and info.get("CFBundleIdentifier"):
        bundle = info["CFBundleIdentifier"]
        with device.lock:
            apps(device)[bundle] = {"CFBundleIdentifier": bundle, "ApplicationType": "User",
                                    "CFBundleName": info.get("CFBundleName", ""),
                                    "Path": f"/private/var/containers/Bundle/Application/{bundle}.app"}
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
