"""Byte formats shared by the daemon and the device side: usbmux headers, lockdown frames,
property lists and their JSON form for the request log."""
import base64
import datetime
import plistlib
import struct

USBMUX_HEADER = struct.Struct("<IIII")  # Length, Version, Request, Tag
USBMUX_VERSION = 1
USBMUX_PLIST_REQUEST = 8
# Nothing we answer or accept comes close to this; a bigger announced length is a broken peer.
MAX_MESSAGE = 4 * 1024 * 1024


class ProtocolError(Exception):
    pass


def swap16(value):
    """Port numbers travel in the Connect request with their two bytes swapped."""
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF)


def dumps(obj, fmt="xml"):
    if fmt == "binary":
        return plistlib.dumps(obj, fmt=plistlib.FMT_BINARY, sort_keys=False)
    return plistlib.dumps(obj, fmt=plistlib.FMT_XML, sort_keys=False)


def loads(data):
    """Decodes XML or binary; returns (object, "xml"|"binary")."""
    fmt = "binary" if data.startswith(b"bplist00") else "xml"
    return plistlib.loads(data), fmt


def usbmux_frame(payload, tag, version=USBMUX_VERSION, request=USBMUX_PLIST_REQUEST, length=None):
    if length is None:
        length = len(payload) + USBMUX_HEADER.size
    return USBMUX_HEADER.pack(length, version, request, tag) + payload


def lockdown_frame(payload, length=None):
    return struct.pack(">I", len(payload) if length is None else length) + payload


def to_json(obj):
    """A property-list value as JSON: bytes become base64 text, dates ISO text, UIDs {"$uid": n}."""
    if isinstance(obj, dict):
        return {str(k): to_json(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [to_json(v) for v in obj]
    if isinstance(obj, (bytes, bytearray)):
        return base64.b64encode(bytes(obj)).decode("ascii")
    if isinstance(obj, datetime.datetime):
        return obj.isoformat()
    if isinstance(obj, plistlib.UID):
        return {"$uid": obj.data}
    return obj


def from_json(obj):
    """Scenario values to property-list values: {"$bytes": base64}, {"$date": iso}, {"$uid": n},
    {"$real": x} (a float even when written as a whole number)."""
    if isinstance(obj, dict):
        if len(obj) == 1:
            (k, v), = obj.items()
            if k == "$bytes":
                return base64.b64decode(v)
            if k == "$date":
                return datetime.datetime.fromisoformat(v)
            if k == "$uid":
                return plistlib.UID(v)
            if k == "$real":
                return float(v)
        return {k: from_json(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [from_json(v) for v in obj]
    return obj
