"""com.apple.mobile.mobile_image_mounter: image look-up, the upload announcement and raw upload,
the classic and the personalized mount, the personalization identifier and nonce queries.

Mounted images live in device.state["mounted_images"] (a list of {"type", "signature", "sha256"}),
so a later connection's look-up shows what an earlier one mounted.

Options (scenario services entry):
  "mounted": [{"type": "Developer", "signature": {"$bytes": ..}}]  already mounted at start
  "lookup_error": text       LookupImage answers {"Error": text}
  "lookup_without_key": true LookupImage answers without ImageSignature (older devices)
  "receive_error": text      ReceiveBytes (the upload announcement) is refused with {"Error": text}
  "mount_error": text        MountImage answers {"Error": text} after the upload was taken
  "hang": command            that command is never answered (the connection stays open)
  "upload_status": text      the reply after the raw upload carries this Status
  "identifiers": {...}       replaces keys of PersonalizationIdentifiers
  "nonce": {"$bytes": ..}    the PersonalizationNonce (default 32 bytes 0x4e)
  "ticket": {"$bytes": ..}   a personalized mount is accepted only with this ImageSignature
The uploaded image is not logged byte for byte: one {"event": "upload", "size", "sha256"} line.
"""
import hashlib

from simcore import wire
from simcore.conn import PeerClosed
from simcore.registry import service


def _opt(conn, name, default=None):
    value = conn.options.get(name, default)
    return wire.from_json(value) if value is not None else None


def _mounted(device, conn):
    with device.lock:
        if "mounted_images" not in device.state:
            device.state["mounted_images"] = [
                {"type": m.get("type", "Developer"), "signature": wire.from_json(m["signature"]), "sha256": None}
                for m in conn.options.get("mounted", [])]
        return device.state["mounted_images"]


def _identifiers(conn, device):
    ids = {
        "BoardId": device.values.get("BoardId", 14),
        "ChipID": device.values.get("ChipID", 33040),
        "SecurityDomain": 1,
        "Ap,ProductType": device.values.get("ProductType", "iPhone14,5"),
        "Ap,Target": device.values.get("HardwareModel", "D17AP").lower(),
        "Ap,SikaFuse": 0,
        "Ap,OSLongVersion": "21.4.236.0.0,0",
        "Nonce": b"not-an-Ap-key",
    }
    ids.update(_opt(conn, "identifiers", {}) or {})
    return ids


def _log(conn, **fields):
    conn.log.write(conn._record(**fields))


@service("com.apple.mobile.mobile_image_mounter")
def image_mounter(conn, device):
    upload = None  # (type, signature, sha256) of the image taken on this connection
    while True:
        try:
            req = conn.read_plist()
        except PeerClosed:
            return
        if not isinstance(req, dict):
            conn.write_plist({"Error": "InvalidRequest"})
            continue
        cmd = req.get("Command")
        if cmd is not None and cmd == conn.options.get("hang"):
            conn.wait_closed()
            return
        if cmd == "LookupImage":
            if conn.options.get("lookup_error"):
                conn.write_plist({"Error": conn.options["lookup_error"]})
                continue
            if conn.options.get("lookup_without_key"):
                conn.write_plist({"Status": "Complete"})
                continue
            kind = req.get("ImageType")
            sigs = [m["signature"] for m in _mounted(device, conn) if m["type"] == kind]
            conn.write_plist({"ImageSignature": sigs, "Status": "Complete"})
        elif cmd == "ReceiveBytes":
            size, sig, kind = req.get("ImageSize"), req.get("ImageSignature"), req.get("ImageType")
            if not isinstance(size, int) or size < 0 or not isinstance(sig, bytes) or not isinstance(kind, str):
                conn.write_plist({"Error": "InvalidRequest"})
                continue
            if conn.options.get("receive_error"):
                conn.write_plist({"Error": conn.options["receive_error"]})
                continue
            conn.write_plist({"Status": "ReceiveBytesAck"})
            digest = hashlib.sha256()
            left = size
            try:
                while left:
                    chunk = conn._read_exact(min(left, 1 << 16))
                    digest.update(chunk)
                    left -= len(chunk)
            except PeerClosed:
                _log(conn, event="upload", size=size - left, complete=False)
                return
            upload = (kind, sig, digest.hexdigest())
            _log(conn, event="upload", size=size, sha256=upload[2], complete=True)
            conn.write_plist({"Status": conn.options.get("upload_status", "Complete")})
        elif cmd == "MountImage":
            kind, sig = req.get("ImageType"), req.get("ImageSignature")
            if conn.options.get("mount_error"):
                conn.write_plist({"Error": conn.options["mount_error"]})
                continue
            ticket = _opt(conn, "ticket")
            if upload is None or upload[0] != kind or upload[1] != sig:
                conn.write_plist({"Error": "ImageNotUploaded"})
            elif kind == "Personalized" and not isinstance(req.get("ImageTrustCache"), bytes):
                conn.write_plist({"Error": "MissingTrustCache"})
            elif kind == "Personalized" and ticket is not None and sig != ticket:
                conn.write_plist({"Error": "ImageSignatureInvalid"})
            else:
                images = _mounted(device, conn)
                with device.lock:
                    images.append({"type": kind, "signature": sig, "sha256": upload[2]})
                _log(conn, event="mounted", image_type=kind, sha256=upload[2])
                conn.write_plist({"Status": "Complete"})
        elif cmd == "QueryPersonalizationIdentifiers":
            if req.get("PersonalizedImageType") != "DeveloperDiskImage":
                conn.write_plist({"Error": "InvalidRequest"})
                continue
            conn.write_plist({"PersonalizationIdentifiers": _identifiers(conn, device), "Status": "Complete"})
        elif cmd == "QueryNonce":
            if req.get("PersonalizedImageType") != "DeveloperDiskImage" or req.get("HostProcessName") != "CoreDeviceService":
                conn.write_plist({"Error": "InvalidRequest"})
                continue
            nonce = _opt(conn, "nonce") or bytes([0x4E]) * 32
            conn.write_plist({"PersonalizationNonce": nonce, "Status": "Complete"})
        elif cmd == "Hangup":
            return
        else:
            conn.write_plist({"Error": "UnknownCommand", "Command": cmd})
