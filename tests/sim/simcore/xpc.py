"""XPC messages as RemoteXPC carries them, written from the wire format alone: a 24-byte wrapper
(magic, flags, body length, message id), then an optional body (magic, version 5, one dictionary).
All integers little-endian; strings, data and keys padded to 4 bytes.

Python values map as: None -> null, bool -> bool, Int64(n) or int -> int64, UInt64(n) -> uint64,
float -> double, bytes -> data, str -> string, uuid.UUID -> UUID, list -> array, dict -> dictionary,
Date(ns) -> date. Decoding gives int for int64 and UInt64 for uint64 so the kind survives."""
import struct
import uuid

WRAPPER_MAGIC = 0x29B00B92
OBJECT_MAGIC = 0x42133742
BODY_VERSION = 5

ALWAYS_SET = 0x1
DATA_FLAG = 0x100
HEARTBEAT_REQUEST = 0x10000
HEARTBEAT_REPLY = 0x20000
FILE_OPEN = 0x100000
INIT_HANDSHAKE = 0x400000

NULL, BOOL, INT64, UINT64, DOUBLE, DATE, DATA, STRING, UUID, ARRAY, DICT, FILE_TRANSFER = (
    0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x7000, 0x8000, 0x9000, 0xA000, 0xE000, 0xF000, 0x1A000)

MAX_BODY = 64 << 20


class UInt64(int):
    pass


class Int64(int):
    pass


class Date(int):
    """Nanoseconds since the Unix epoch."""


class FileTransfer:
    def __init__(self, msg_id, size):
        self.msg_id = msg_id
        self.size = size

    def __eq__(self, other):
        return isinstance(other, FileTransfer) and (self.msg_id, self.size) == (other.msg_id, other.size)


class XpcError(Exception):
    pass


def _pad(n):
    return b"\0" * ((4 - n % 4) % 4)


def _key(k):
    raw = k.encode() + b"\0"
    return raw + _pad(len(raw))


def encode_object(v):
    if v is None:
        return struct.pack("<I", NULL)
    if isinstance(v, bool):
        return struct.pack("<I?3x", BOOL, v)
    if isinstance(v, Date):
        return struct.pack("<Iq", DATE, int(v))
    if isinstance(v, UInt64):
        return struct.pack("<IQ", UINT64, int(v))
    if isinstance(v, int):
        return struct.pack("<Iq", INT64, v)
    if isinstance(v, float):
        return struct.pack("<Id", DOUBLE, v)
    if isinstance(v, (bytes, bytearray)):
        return struct.pack("<II", DATA, len(v)) + bytes(v) + _pad(len(v))
    if isinstance(v, str):
        raw = v.encode() + b"\0"
        return struct.pack("<II", STRING, len(raw)) + raw + _pad(len(raw))
    if isinstance(v, uuid.UUID):
        return struct.pack("<I", UUID) + v.bytes
    if isinstance(v, (list, tuple)):
        payload = b"".join(encode_object(e) for e in v)
        return struct.pack("<III", ARRAY, len(payload), len(v)) + payload
    if isinstance(v, dict):
        entries = b"".join(_key(k) + encode_object(e) for k, e in v.items())
        inner = struct.pack("<I", len(v)) + entries
        return struct.pack("<II", DICT, len(inner)) + inner
    raise XpcError(f"can not encode {type(v).__name__}")


def encode_message(flags, body=None, msg_id=0):
    """The whole message; body None means no body."""
    if body is None:
        return struct.pack("<IIQQ", WRAPPER_MAGIC, flags, 0, msg_id)
    obj = encode_object(body)
    return struct.pack("<IIQQII", WRAPPER_MAGIC, flags, len(obj) + 8, msg_id, OBJECT_MAGIC, BODY_VERSION) + obj


class _Cursor:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise XpcError(f"short object: want {n} bytes at {self.pos} of {len(self.data)}")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def skip_pad(self, n):
        self.pos = min(len(self.data), self.pos + (4 - n % 4) % 4)


def decode_object(c, depth=0):
    if depth > 64:
        raise XpcError("too deep")
    t = c.u32()
    if t == NULL:
        return None
    if t == BOOL:
        b = c.take(4)
        return b[0] != 0
    if t == INT64:
        return struct.unpack("<q", c.take(8))[0]
    if t == UINT64:
        return UInt64(struct.unpack("<Q", c.take(8))[0])
    if t == DOUBLE:
        return struct.unpack("<d", c.take(8))[0]
    if t == DATE:
        return Date(struct.unpack("<q", c.take(8))[0])
    if t == DATA:
        n = c.u32()
        out = c.take(n)
        c.skip_pad(n)
        return out
    if t == STRING:
        n = c.u32()
        out = c.take(n).strip(b"\0").decode("utf-8", "replace")
        c.skip_pad(n)
        return out
    if t == UUID:
        return uuid.UUID(bytes=c.take(16))
    if t == ARRAY:
        c.u32()
        return [decode_object(c, depth + 1) for _ in range(c.u32())]
    if t == DICT:
        c.u32()
        out = {}
        for _ in range(c.u32()):
            end = c.data.index(b"\0", c.pos)
            key = c.take(end - c.pos).decode("utf-8", "replace")
            c.take(1)
            c.skip_pad(len(key.encode()) + 1)
            out[key] = decode_object(c, depth + 1)
        return out
    if t == FILE_TRANSFER:
        msg_id = struct.unpack("<Q", c.take(8))[0]
        d = decode_object(c, depth + 1)
        if not isinstance(d, dict) or not isinstance(d.get("s"), UInt64):
            raise XpcError("file transfer without size")
        return FileTransfer(msg_id, int(d["s"]))
    raise XpcError(f"unknown type 0x{t:08x}")


class Reader:
    """Reads whole messages from a function that returns exactly n bytes (or raises)."""

    def __init__(self, read_exact):
        self.read_exact = read_exact

    def message(self):
        """(flags, body or None, msg_id)."""
        magic, flags, body_len, msg_id = struct.unpack("<IIQQ", self.read_exact(24))
        if magic != WRAPPER_MAGIC:
            raise XpcError(f"wrong magic 0x{magic:x}")
        if body_len == 0:
            return flags, None, msg_id
        if body_len < 8 or body_len > MAX_BODY:
            raise XpcError(f"body length {body_len}")
        magic, version = struct.unpack("<II", self.read_exact(8))
        if magic != OBJECT_MAGIC or version != BODY_VERSION:
            raise XpcError(f"body header 0x{magic:x} {version}")
        body = decode_object(_Cursor(self.read_exact(body_len - 8)))
        if not isinstance(body, dict):
            raise XpcError("body is not a dictionary")
        return flags, body, msg_id
