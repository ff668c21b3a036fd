"""DTX messages and keyed archives, written from their wire descriptions with struct and plistlib.

A DTX message: a 32-byte header (magic 79 5B 3D 1F, header length 32, fragment index, fragment
count, message length, identifier, conversation index, channel code, expects-reply), a 16-byte
payload header (type, auxiliary length, total payload length, flags), an auxiliary part (a
16-byte header 496, 0, size, 0, then key/value entries, every key null) and the payload, as a
rule one binary keyed archive. All integers little-endian.

Keyed archives: {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": UID},
"$objects": ["$null", ...]}; objects are dictionaries with "$class" naming a class dictionary.
"""
import base64
import plistlib
import struct
import uuid as uuidlib

import lz4.block

MAGIC = 0x1F3D5B79
HEADER = struct.Struct("<IIHHIIIII")
PAYLOAD_HEADER = struct.Struct("<IIII")
AUX_HEADER = struct.Struct("<IIII")
AUX_BUFFER_SIZE = 496

ACK, RAW, INVOCATION, RESPONSE, ERROR, LZ4 = 0, 1, 2, 3, 4, 0x707
T_STRING, T_BYTES, T_UINT32, T_INT64, T_NULL = 1, 2, 3, 6, 10

# Nothing the host sends comes close; a larger announcement is a broken host.
MAX_MESSAGE = 16 * 1024 * 1024
# Channel code of the channel the device opened, as the host writes it.
DEVICE_CHANNEL = 0xFFFFFFFF


class DtxError(Exception):
    pass


# ---- keyed archives -------------------------------------------------------------------------

class Obj:
    """An object of an archived class: its class chain and members; member values are encoded
    as references (UIDs) unless listed in `inline`."""

    def __init__(self, classes, members, inline=()):
        self.classes = list(classes)
        self.members = dict(members)
        self.inline = set(inline)


def ns_uuid(value):
    raw = uuidlib.UUID(str(value)).bytes if not isinstance(value, (bytes, bytearray)) else bytes(value)
    return Obj(["NSUUID", "NSObject"], {"NS.uuidbytes": raw}, inline={"NS.uuidbytes"})


def ns_url(path):
    return Obj(["NSURL", "NSObject"], {"NS.base": None, "NS.relative": path})


def ns_date(seconds):
    """seconds since 2001-01-01 00:00:00 UTC."""
    return Obj(["NSDate", "NSObject"], {"NS.time": float(seconds)}, inline={"NS.time"})


def ns_error(code, domain, description=None):
    info = {} if description is None else {"NSLocalizedDescription": description}
    return Obj(["NSError", "NSObject"], {"NSCode": int(code), "NSDomain": domain, "NSUserInfo": info},
               inline={"NSCode"})


def capabilities(caps):
    return Obj(["XCTCapabilities", "NSObject"], {"capabilities-dictionary": dict(caps)})


def test_identifier(components):
    components = list(components)
    return Obj(["XCTTestIdentifier", "NSObject"],
               {"c": components, "o": 2 if len(components) > 1 else 3}, inline={"o"})


def issue(compact, file, line, detailed=None, mutable=False):
    location = Obj(["XCTSourceCodeLocation", "NSObject"], {"file-url": ns_url(file), "line-number": int(line)},
                   inline={"line-number"})
    context = Obj(["XCTSourceCodeContext", "NSObject"], {"location": location})
    name = "XCTMutableIssue" if mutable else "XCTIssue"
    return Obj([name, "NSObject"], {
        "runtimeIssueSeverity": 0, "detailed-description": detailed if detailed is not None else compact,
        "compact-description": compact, "source-code-context": context}, inline={"runtimeIssueSeverity"})


def attachment(name, payload, uti="public.data", timestamp=0.0, lifetime=0):
    data = Obj(["NSMutableData", "NSData", "NSObject"], {"NS.data": bytes(payload)}, inline={"NS.data"})
    return Obj(["XCTAttachment", "NSObject"], {
        "lifetime": int(lifetime), "uniformTypeIdentifier": uti, "fileNameOverride": name, "name": name,
        "timestamp": float(timestamp), "userInfo": {}, "payload": data}, inline={"lifetime"})


def activity(title, activity_type, attachments=(), start=0.0, finish=None):
    return Obj(["XCActivityRecord", "NSObject"], {
        "title": title, "activityType": activity_type, "uuid": ns_uuid(uuidlib.uuid4()),
        "start": ns_date(start), "finish": ns_date(finish) if finish is not None else None,
        "attachments": list(attachments)})


class _Table:
    def __init__(self):
        self.objects = ["$null"]

    def _append(self, entry):
        self.objects.append(entry)
        return len(self.objects) - 1

    def _class(self, names):
        return plistlib.UID(self._append({"$classes": list(names), "$classname": names[0]}))

    def encode(self, value):
        """Appends the entries of one value; returns the index of its own entry."""
        if value is None:
            return 0
        if isinstance(value, (str, bool, int, float, bytes)):
            return self._append(value)
        if isinstance(value, (list, tuple)):
            obj = {}
            at = self._append(obj)
            obj["$class"] = self._class(["NSArray", "NSObject"])
            obj["NS.objects"] = [plistlib.UID(self.encode(v)) for v in value]
            return at
        if isinstance(value, dict):
            obj = {}
            at = self._append(obj)
            obj["$class"] = self._class(["NSDictionary", "NSObject"])
            obj["NS.keys"] = [plistlib.UID(self.encode(str(k))) for k in value]
            obj["NS.objects"] = [plistlib.UID(self.encode(v)) for v in value.values()]
            return at
        if isinstance(value, Obj):
            obj = {}
            at = self._append(obj)
            obj["$class"] = self._class(value.classes)
            for key, member in value.members.items():
                obj[key] = member if key in value.inline else plistlib.UID(self.encode(member))
            return at
        raise DtxError(f"cannot archive {type(value).__name__}")


def archive(value, fmt=plistlib.FMT_BINARY):
    table = _Table()
    root = table.encode(value)
    top = {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(root)},
           "$objects": table.objects}
    if fmt == plistlib.FMT_XML:
        top = _xml_uids(top)
    return plistlib.dumps(top, fmt=fmt, sort_keys=False)


def _xml_uids(value):
    if isinstance(value, plistlib.UID):
        return {"CF$UID": value.data}
    if isinstance(value, dict):
        return {k: _xml_uids(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_xml_uids(v) for v in value]
    return value


def unarchive(data):
    """The root objects of a keyed archive as plain Python values: collections as lists and
    dicts, NSUUID as {"$class": "NSUUID", "uuid": text}, other objects as {"$class": name, members...}."""
    top = _uids(plistlib.loads(bytes(data)))
    if not isinstance(top, dict) or top.get("$archiver") != "NSKeyedArchiver" or top.get("$version") != 100000:
        raise DtxError("not a keyed archive")
    objects = top["$objects"]
    roots = top["$top"]
    refs = [roots["root"]] if "root" in roots else [roots[f"${i}"] for i in range(len(roots))]
    return [_decode(objects, r, 0) for r in refs]


def _uids(value):
    """The XML form writes a UID as {"CF$UID": n}, which plistlib reads as a dictionary."""
    if isinstance(value, dict):
        if len(value) == 1 and isinstance(value.get("CF$UID"), int):
            return plistlib.UID(value["CF$UID"])
        return {k: _uids(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_uids(v) for v in value]
    return value


def _decode(objects, ref, depth):
    if depth > 64:
        raise DtxError("archive nested too deep")
    if not isinstance(ref, plistlib.UID):
        return ref
    entry = objects[ref.data]
    if not isinstance(entry, dict):
        return entry
    cls = objects[entry["$class"].data]["$classname"]
    if cls in ("NSArray", "NSMutableArray", "NSSet", "NSMutableSet"):
        return [_decode(objects, r, depth + 1) for r in entry["NS.objects"]]
    if cls in ("NSDictionary", "NSMutableDictionary"):
        keys = [_decode(objects, r, depth + 1) for r in entry["NS.keys"]]
        values = [_decode(objects, r, depth + 1) for r in entry["NS.objects"]]
        return dict(zip(keys, values))
    if cls == "NSUUID":
        return {"$class": "NSUUID", "uuid": str(uuidlib.UUID(bytes=bytes(entry["NS.uuidbytes"])))}
    out = {"$class": cls}
    for key, member in entry.items():
        if key != "$class":
            out[key] = _decode(objects, member, depth + 1)
    return out


def to_json(value):
    """A decoded value for the request log: bytes as {"$bytes": base64}."""
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {"$bytes": base64.b64encode(bytes(value)).decode()}
    return value


def from_json(value):
    """Script values to archivable ones: {"$real": x}, {"$bytes": b64}, {"$uuid": text},
    {"$identifier": [class, method]}, {"$error": {"code", "domain", "description"}},
    {"$issue": {"compact", "file", "line"}}, {"$activity": {"title", "type", "attachments":
    [{"name", "payload" (text or {"$bytes"}), "uti", "timestamp"}]}}, {"$caps": {...}}, {"$date": seconds},
    {"$repeat": [text, n]} (the text n times over, for long device texts)."""
    if isinstance(value, list):
        return [from_json(v) for v in value]
    if not isinstance(value, dict):
        return value
    if len(value) == 1:
        (k, v), = value.items()
        if k == "$real":
            return float(v)
        if k == "$repeat":
            return v[0] * int(v[1])
        if k == "$bytes":
            return base64.b64decode(v)
        if k == "$uuid":
            return ns_uuid(v)
        if k == "$identifier":
            return test_identifier(v)
        if k == "$date":
            return ns_date(v)
        if k == "$caps":
            return capabilities(from_json(v))
        if k == "$error":
            return ns_error(v.get("code", 0), v.get("domain", ""), v.get("description"))
        if k == "$issue":
            return issue(v["compact"], v.get("file", ""), v.get("line", 0), v.get("detailed"),
                         v.get("mutable", False))
        if k == "$activity":
            atts = []
            for a in v.get("attachments", []):
                payload = from_json(a.get("payload", b""))
                payload = payload.encode() if isinstance(payload, str) else payload
                atts.append(attachment(a["name"], payload, a.get("uti", "public.data"),
                                       a.get("timestamp", 0.0)))
            return activity(v.get("title", ""), v.get("type", "com.apple.dt.xctest.activity-type.userCreated"),
                            atts)
    return {k: from_json(v) for k, v in value.items()}


# ---- messages -------------------------------------------------------------------------------

class Message:
    def __init__(self):
        self.identifier = 0
        self.conversation = 0
        self.channel = 0
        self.expects_reply = False
        self.type = 0
        self.aux = []          # [(type code, value)], values of archives as bytes
        self.payload = b""     # raw payload bytes
        self.fragments = 1
        self.fragment_index = 0

    def payload_objects(self):
        if not self.payload:
            return []
        return unarchive(self.payload)

    def selector(self):
        if self.type != INVOCATION or not self.payload:
            return None
        try:
            roots = self.payload_objects()
        except Exception:
            return None
        return roots[0] if roots and isinstance(roots[0], str) else None

    def args(self):
        """The auxiliary values, archives unarchived to their first root."""
        out = []
        for code, value in self.aux:
            if code == T_BYTES:
                try:
                    roots = unarchive(value)
                    out.append(roots[0] if roots else None)
                except Exception:
                    out.append({"$bytes": base64.b64encode(value).decode()})
            else:
                out.append(value)
        return out


def aux_bytes(entries):
    out = bytearray()
    for code, value in entries:
        out += struct.pack("<I", T_NULL)
        if code == T_NULL:
            out += struct.pack("<I", T_NULL)
        elif code == T_UINT32:
            out += struct.pack("<II", T_UINT32, value & 0xFFFFFFFF)
        elif code == T_INT64:
            out += struct.pack("<IQ", T_INT64, value & 0xFFFFFFFFFFFFFFFF)
        elif code in (T_BYTES, T_STRING):
            raw = value.encode() if isinstance(value, str) else bytes(value)
            out += struct.pack("<II", code, len(raw)) + raw
        else:
            raise DtxError(f"auxiliary code {code}")
    return bytes(out)


def archived_args(values):
    """Method arguments: each value archived, as bytes entries."""
    return [(T_BYTES, archive(v)) for v in values]


def encode(identifier, conversation, channel, expects_reply, mtype, payload=b"", aux=(), fragments=1):
    """One message; with fragments > 1 it is split into that many frames: a first one with the
    header alone (its length the whole body), then the body in fragments - 1 pieces."""
    entries = aux_bytes(aux)
    aux_len = AUX_HEADER.size + len(entries) if entries else 0
    body = PAYLOAD_HEADER.pack(mtype, aux_len, aux_len + len(payload), 0)
    if entries:
        body += AUX_HEADER.pack(AUX_BUFFER_SIZE, 0, len(entries), 0) + entries
    body += payload
    flag = 1 if expects_reply else 0
    if fragments <= 1:
        return HEADER.pack(MAGIC, 32, 0, 1, len(body), identifier, conversation, channel, flag) + body
    pieces = fragments - 1
    step = -(-len(body) // pieces)
    out = HEADER.pack(MAGIC, 32, 0, fragments, len(body), identifier, conversation, channel, flag)
    for i in range(pieces):
        piece = body[i * step:(i + 1) * step]
        out += HEADER.pack(MAGIC, 32, i + 1, fragments, len(piece), identifier, conversation, channel, flag) + piece
    return out


def ack(message):
    return HEADER.pack(MAGIC, 32, 0, 1, 16, message.identifier, message.conversation + 1, message.channel, 0) + \
        PAYLOAD_HEADER.pack(0, 0, 0, 0)


def lz4_payload(data):
    """Apple's block framing: the uncompressed size, one "bv41" block, the end tag "bv4$"."""
    compressed = lz4.block.compress(bytes(data), store_size=False)
    return struct.pack("<I", len(data)) + b"bv41" + struct.pack("<II", len(data), len(compressed)) + \
        compressed + b"bv4$"


def read_message(read_exact):
    """One unfragmented message from read_exact(n); fragments from the host are refused."""
    header = read_exact(HEADER.size)
    magic, hlen, index, count, length, ident, conv, channel, expects = HEADER.unpack(header)
    if magic != MAGIC:
        raise DtxError(f"wrong magic {header[:4].hex()}")
    if hlen != 32:
        raise DtxError(f"header length {hlen}")
    if count > 1:
        raise DtxError("fragmented message from the host")
    if length < PAYLOAD_HEADER.size or length > MAX_MESSAGE:
        raise DtxError(f"message length {length}")
    body = read_exact(length)
    mtype, aux_len, total, _ = PAYLOAD_HEADER.unpack(body[:16])
    if total < aux_len or 16 + total != length or (aux_len and aux_len < AUX_HEADER.size):
        raise DtxError(f"lengths disagree: message {length}, auxiliary {aux_len}, total {total}")
    m = Message()
    m.identifier, m.conversation, m.channel, m.expects_reply, m.type = ident, conv, channel, expects == 1, mtype
    if aux_len:
        _, _, size, _ = AUX_HEADER.unpack(body[16:32])
        if size != aux_len - AUX_HEADER.size:
            raise DtxError(f"auxiliary size {size} in {aux_len}")
        m.aux = decode_aux(body[32:32 + size])
    m.payload = body[16 + aux_len:]
    return m


def decode_aux(data):
    out = []
    at = 0
    while len(data) - at > 3:
        (key,) = struct.unpack_from("<I", data, at)
        at += 4
        if key != T_NULL:
            raise DtxError(f"auxiliary key of type {key}")
        (code,) = struct.unpack_from("<I", data, at)
        at += 4
        if code == T_NULL:
            out.append((code, None))
        elif code == T_UINT32:
            out.append((code, struct.unpack_from("<I", data, at)[0]))
            at += 4
        elif code == T_INT64:
            out.append((code, struct.unpack_from("<Q", data, at)[0]))
            at += 8
        elif code in (T_BYTES, T_STRING):
            (n,) = struct.unpack_from("<I", data, at)
            at += 4
            raw = bytes(data[at:at + n])
            if len(raw) != n:
                raise DtxError("auxiliary entry cut short")
            out.append((code, raw if code == T_BYTES else raw.decode()))
            at += n
        else:
            raise DtxError(f"auxiliary value of type {code}")
    return out
