"""com.apple.mobile.house_arrest: VendContainer / VendDocuments for an installed app, then AFC on
the same connection inside that app's container (an in-memory file tree, see apps.py).

AFC packets: a 40-byte header of five little-endian u64 (magic "CFA6LPAA", entire length, this
length, packet number, operation), the header payload, the payload. Handled: file open, read,
write and close, read dir, make dir (parents too), remove path (a file or an empty directory) and
remove path and contents. A directory is a path with entries below it, or a path whose value in
the tree is None (an empty one). Every packet is logged as
{"layer":"service","afc":{"op":..,"num":..,"this_len":..,"entire_len":..,"header_payload":b64,
"payload_len":..}}, every closed file as {"afc_file":path,"data":b64}, the container after
each make dir or remove as {"afc_tree":[paths in order, directories ending in "/"]}.

Options: "containers" (initial trees), "vend_reply" (sent instead of the real vend reply),
"afc_errors" ({"opcode": status code}: answer that operation with the code), "afc_raw"
({"opcode": {"this_len":..,"entire_len":..,"send":n}}: a reply header with these lengths and
n bytes after it, then close), "hang_on" (opcode: read it, never answer)."""
import base64
import struct

from simcore.conn import PeerClosed
from simcore.registry import service
from simcore import wire

from services.apps import apps, containers

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")
OP_STATUS, OP_DATA, OP_READ_DIR, OP_REMOVE, OP_MKDIR = 1, 2, 3, 8, 9
OP_OPEN, OP_OPEN_RESULT, OP_READ, OP_WRITE, OP_CLOSE = 13, 14, 15, 16, 20
OP_REMOVE_ALL = 34
ERR_OBJECT_NOT_FOUND, ERR_INVALID_ARG, ERR_UNKNOWN_PACKET = 8, 7, 6
ERR_OBJECT_IS_DIR, ERR_OBJECT_EXISTS, ERR_DIR_NOT_EMPTY = 9, 16, 33
# Nothing a host sends us comes close; more is a broken host.
MAX_PACKET = 16 * 1024 * 1024


class Afc:
    def __init__(self, conn, tree):
        self.conn = conn
        self.tree = tree
        self.handles = {}
        self.next_handle = 1
        self.num = 0

    def reply(self, op, header_payload=b"", payload=b""):
        self.num += 1
        this_len = HEADER.size + len(header_payload)
        self.conn.sendall(HEADER.pack(MAGIC, this_len + len(payload), this_len, self.num, op)
                          + header_payload + payload)

    def status(self, code):
        self.reply(OP_STATUS, struct.pack("<Q", code))

    def read_packet(self):
        raw = self.conn.read_exact(HEADER.size, log=False)
        magic, entire, this, num, op = HEADER.unpack(raw)
        if magic != MAGIC or this < HEADER.size or entire < this or entire > MAX_PACKET:
            raise wire.ProtocolError(f"bad AFC header {raw.hex()}")
        header_payload = self.conn.read_exact(this - HEADER.size, log=False)
        payload = self.conn.read_exact(entire - this, log=False)
        self.conn.log_event(afc={
            "op": op, "num": num, "this_len": this, "entire_len": entire,
            "header_payload": base64.b64encode(header_payload).decode(),
            "payload_len": len(payload)})
        return op, header_payload, payload

    def serve(self):
        options = self.conn.options
        errors = {int(k): int(v) for k, v in (options.get("afc_errors") or {}).items()}
        raw = {int(k): v for k, v in (options.get("afc_raw") or {}).items()}
        hang_on = options.get("hang_on")
        while True:
            try:
                op, hp, payload = self.read_packet()
            except PeerClosed:
                return
            if hang_on is not None and op == int(hang_on):
                self.conn.wait_closed()
                return
            if op in raw:
                r = raw[op]
                self.num += 1
                head = HEADER.pack(MAGIC, int(r["entire_len"]), int(r["this_len"]), self.num,
                                   OP_DATA)
                self.conn.sendall(head + b"\0" * int(r.get("send", 0)))
                return
            if op in errors:
                self.status(errors[op])
                continue
            self.handle(op, hp, payload)

    def handle(self, op, hp, payload):
        if op == OP_OPEN:
            if len(hp) < 9 or not hp.endswith(b"\0"):
                return self.status(ERR_INVALID_ARG)
            (mode,) = struct.unpack("<Q", hp[:8])
            path = hp[8:-1].decode("utf-8", "replace").lstrip("/")
            if self.is_dir(path):
                return self.status(ERR_OBJECT_IS_DIR)
            if mode == 1 and path not in self.tree:
                return self.status(ERR_OBJECT_NOT_FOUND)
            if mode in (3, 4) or path not in self.tree:
                self.tree[path] = b""
            handle = self.next_handle
            self.next_handle += 1
            # [path, data, position]; append modes start at the end.
            data = bytearray(self.tree[path])
            self.handles[handle] = [path, data, len(data) if mode in (5, 6) else 0]
            return self.reply(OP_OPEN_RESULT, struct.pack("<Q", handle))
        if op in (OP_READ, OP_WRITE, OP_CLOSE):
            if len(hp) < 8:
                return self.status(ERR_INVALID_ARG)
            (handle,) = struct.unpack("<Q", hp[:8])
            f = self.handles.get(handle)
            if f is None:
                return self.status(ERR_INVALID_ARG)
            if op == OP_READ:
                (want,) = struct.unpack("<Q", hp[8:16])
                chunk = bytes(f[1][f[2]:f[2] + want])
                f[2] += len(chunk)
                return self.reply(OP_DATA, payload=chunk)
            if op == OP_WRITE:
                f[1][f[2]:f[2] + len(payload)] = payload
                f[2] += len(payload)
                return self.status(0)
            del self.handles[handle]
            self.tree[f[0]] = bytes(f[1])
            self.conn.log_event(afc_file=f[0],
                                data=base64.b64encode(bytes(f[1])).decode())
            return self.status(0)
        if op == OP_READ_DIR:
            base = hp.rstrip(b"\0").decode("utf-8", "replace").strip("/")
            names = {".", ".."}
            for path in self.tree:
                if base == "" or path.startswith(base + "/"):
                    names.add(path[len(base) + 1 if base else 0:].split("/")[0])
            return self.reply(OP_DATA, payload=b"".join(n.encode() + b"\0" for n in sorted(names)))
        if op in (OP_MKDIR, OP_REMOVE, OP_REMOVE_ALL):
            if not hp.endswith(b"\0") or b"\0" in hp[:-1]:
                return self.status(ERR_INVALID_ARG)
            path = hp[:-1].decode("utf-8", "replace").strip("/")
            code = self.change(op, path)
            if code == 0:
                self.conn.log_event(afc_tree=[p + "/" if v is None else p
                                              for p, v in sorted(self.tree.items())])
            return self.status(code)
        return self.status(ERR_UNKNOWN_PACKET)

    def below(self, path):
        return [p for p in self.tree if p.startswith(path + "/")]

    def is_dir(self, path):
        return path == "" or (path in self.tree and self.tree[path] is None) or bool(self.below(path))

    def drop(self, path, paths):
        """Removes paths (path and what lies below it); path's parent stays, though it may now be
        empty."""
        for p in paths:
            del self.tree[p]
        parent = path.rpartition("/")[0]
        if parent and not self.is_dir(parent):
            self.tree[parent] = None

    def change(self, op, path):
        if op == OP_MKDIR:
            if path in self.tree and self.tree[path] is not None:
                return ERR_OBJECT_EXISTS
            if not self.is_dir(path):
                self.tree[path] = None
            return 0
        if path == "":
            return ERR_INVALID_ARG
        if not (path in self.tree or self.is_dir(path)):
            return ERR_OBJECT_NOT_FOUND
        below = self.below(path)
        if op == OP_REMOVE and below:
            return ERR_DIR_NOT_EMPTY
        self.drop(path, below + ([path] if path in self.tree else []))
        return 0


@service("com.apple.mobile.house_arrest")
def house_arrest(conn, device):
    try:
        request = conn.read_plist()
    except PeerClosed:
        return
    if "vend_reply" in conn.options:
        conn.write_plist(wire.from_json(conn.options["vend_reply"]))
        if wire.from_json(conn.options["vend_reply"]).get("Status") != "Complete":
            return
        bundle = request.get("Identifier")
    else:
        command = request.get("Command") if isinstance(request, dict) else None
        bundle = request.get("Identifier") if isinstance(request, dict) else None
        if command not in ("VendContainer", "VendDocuments"):
            conn.write_plist({"Error": "UnknownCommand"})
            return
        with device.lock:
            known = bundle in apps(device) or bundle in containers(device)
        if not known:
            conn.write_plist({"Error": "ApplicationLookupFailed"})
            return
        conn.write_plist({"Status": "Complete"})
    with device.lock:
        tree = containers(device).setdefault(bundle, {})
    Afc(conn, tree).serve()
