"""The untrusted tunnel service of an iOS 17 device below 17.4 (RemoteXPC through the tunnel): the
device side of remote pairing, written from the protocol: the control channel's envelopes, TLV8
events, pair-verify (X25519, Ed25519, HKDF-SHA512, ChaCha20-Poly1305 from python3-cryptography),
pair-setup (SRP-6a in plain big numbers: 3072-bit group, g = 5, SHA-512, user "Pair-Setup"), then
the encrypted stream (JSON sealed per message, the host's message count as nonce, replies sealed
with the nonce of their request) with the unlock-key and tunnel-listener requests.

Options (rsd service "options"):
  host_key        hex of the host's Ed25519 public key the device already trusts; without it
                  pair-verify is refused with error code 2
  verify_no_key   verify 2 holds no public-key item
  wrong_m2        the SRP proof M2 of setup 4 is wrong
  bad_setup6      the sealed part of setup 6 fails to open (its tag is changed)
  port            the listener port answered (default 61234)
  listener        fields merged into the createListener reply; null removes one
  silent_after    a step name ("handshake", "verify1", "verify3", "setup1", "setup3", "setup5",
                  "unlock", "listener") after whose request the device answers nothing more
  password        the pair-setup password (default "000000")

Every message from the host is logged as "layer":"pairing" with "event":"recv", its "seq",
"originatedBy" and "form" ("request" with its "request" (unsigned integers as {"uint64": n}, data as {"data": hex}), "event" with "name" and for
pairingData "kind", "startNewSession", "sendingHost" and "items" [[type, hex], ...], "encrypted"
with "nonce" and the opened "payload" or "open_error"). Checks are logged as "event":"check"
with "step" and what was found; the device's own listener key as "event":"listener_key"."""
import base64
import json
import os
import struct

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

from simcore import srp, xpc
from simcore.registry import xpc_service

NAME = "com.apple.internal.dt.coredevice.untrusted.tunnelservice"

T_METHOD, T_IDENTIFIER, T_SALT, T_PUBLIC_KEY, T_PROOF, T_ENCRYPTED, T_STATE, T_ERROR = range(8)
T_SIGNATURE, T_INFO = 10, 17


class Silent(Exception):
    """The scenario's device stops answering here."""


def hkdf(secret, salt, info):
    return HKDF(algorithm=hashes.SHA512(), length=32, salt=salt or None, info=info).derive(secret)


def label_nonce(label):
    return b"\0\0\0\0" + label


def tlv(*items):
    out = b""
    for t, v in items:
        while True:
            chunk, v = v[:255], v[255:]
            out += bytes([t, len(chunk)]) + chunk
            if not v:
                break
    return out


def tlv_items(data):
    """[(type, value)] with values of one type in a row joined, as written."""
    items, i = [], 0
    while i + 2 <= len(data):
        t, n = data[i], data[i + 1]
        v = data[i + 2:i + 2 + n]
        if items and items[-1][0] == t and len(items[-1][1]) % 255 == 0 and items[-1][1]:
            items[-1] = (t, items[-1][1] + v)
        else:
            items.append((t, v))
        i += 2 + n
    return items


def tlv_get(data, t):
    return b"".join(v for k, v in tlv_items(data) if k == t)


def opack_decode(b):
    """The flat dictionary of texts and byte strings the host sends."""
    def item(i):
        c = b[i]
        if 0x40 <= c < 0x60:
            n = c - 0x40
            return b[i + 1:i + 1 + n].decode(), i + 1 + n
        if c == 0x61:
            n = b[i + 1]
            return b[i + 2:i + 2 + n].decode(), i + 2 + n
        if 0x70 <= c < 0x90:
            n = c - 0x70
            return b[i + 1:i + 1 + n], i + 1 + n
        if c == 0x91:
            n = b[i + 1]
            return b[i + 2:i + 2 + n], i + 2 + n
        raise ValueError(f"opack: unexpected byte 0x{c:02x}")
    if not b or not 0xE0 <= b[0] <= 0xEF:
        raise ValueError("opack: not a dictionary")
    out, i = {}, 1
    for _ in range(b[0] - 0xE0):
        k, i = item(i)
        v, i = item(i)
        out[k] = v.hex() if isinstance(v, bytes) else v
    if i != len(b):
        raise ValueError("opack: trailing bytes")
    return out


def typed(v):
    """JSON of an XPC value with unsigned integers marked as {"uint64": n}."""
    if isinstance(v, dict):
        return {k: typed(e) for k, e in v.items()}
    if isinstance(v, list):
        return [typed(e) for e in v]
    if isinstance(v, xpc.UInt64):
        return {"uint64": int(v)}
    if isinstance(v, (bytes, bytearray)):
        return {"data": bytes(v).hex()}
    return v


def one(key, value):
    return {key: {"_0": value}}


class Pairing:
    def __init__(self, x, device, opts):
        self.x = x
        self.udid = device.udid
        self.log = x.log
        self.opts = opts
        self.seq = 1
        self.stream = None  # (client cipher, server cipher) once keys exist
        self.host_count = 0  # sealed messages received: the nonce of the next one
        self.device_id = Ed25519PrivateKey.generate()

    def write_log(self, **record):
        self.log.write({"layer": "pairing", "udid": self.udid, **record})

    def silent_after(self, step):
        if self.opts.get("silent_after") == step:
            self.write_log(event="silent", step=step)
            raise Silent()

    # --- the control channel ---
    def send_message(self, message):
        body = {"mangledTypeName": "RemotePairing.ControlChannelMessageEnvelope",
                "value": {"message": message, "originatedBy": "device", "sequenceNumber": xpc.UInt64(self.seq)}}
        self.seq += 1
        self.x.send(body, stream=1)

    def send_event(self, event):
        self.send_message(one("plain", one("event", event)))

    def send_pairing(self, kind, data):
        self.send_event(one("pairingData", {"data": data, "kind": kind, "sendingHost": "device",
                                            "startNewSession": False}))

    def recv(self):
        _, body, _ = self.x.receive(1)
        value = body["value"]
        m = value["message"]
        rec = {"event": "recv", "seq": int(value["sequenceNumber"]), "originatedBy": value["originatedBy"],
               "seq_kind": type(value["sequenceNumber"]).__name__, "mangled": body["mangledTypeName"]}
        if "streamEncrypted" in m:
            sealed = m["streamEncrypted"]["_0"]
            nonce = struct.pack("<Q", self.host_count) + b"\0\0\0\0"
            self.host_count += 1
            rec.update(form="encrypted", nonce=nonce.hex())
            try:
                payload = json.loads(self.stream[0].decrypt(nonce, sealed, None))
                rec["payload"] = payload
            except InvalidTag:
                rec["open_error"] = "tag"
                payload = None
            self.write_log(**rec)
            return "encrypted", (payload, nonce)
        inner = m["plain"]["_0"]
        if "request" in inner:
            req = inner["request"]["_0"]
            rec.update(form="request", request=typed(req))
            self.write_log(**rec)
            return "request", req
        ev = inner["event"]["_0"]
        name = next(iter(ev))
        rec.update(form="event", name=name)
        if name == "pairingData":
            pd = ev["pairingData"]["_0"]
            rec.update(kind=pd["kind"], startNewSession=pd["startNewSession"], sendingHost=pd["sendingHost"],
                       items=[[t, v.hex()] for t, v in tlv_items(pd["data"])])
            ev = pd
        self.write_log(**rec)
        return name, ev

    def expect(self, want):
        name, payload = self.recv()
        if name != want:
            raise ValueError(f"expected {want}, got {name}")
        return payload

    def send_sealed(self, payload, nonce):
        self.send_message(one("streamEncrypted", self.stream[1].encrypt(nonce, json.dumps(payload).encode(), None)))

    def set_stream(self, secret, source):
        self.stream = (ChaCha20Poly1305(hkdf(secret, None, b"ClientEncrypt-main")),
                       ChaCha20Poly1305(hkdf(secret, None, b"ServerEncrypt-main")))
        self.write_log(event="stream_keys", source=source)

    # --- the conversation ---
    def run(self):
        self.expect("request")
        self.silent_after("handshake")
        self.send_message(one("plain", one("response", {"handshake": {"_0": {"wireProtocolVersion": 19}}})))
        if not self.verify():
            self.setup()
        self.serve_stream()

    def verify(self):
        v1 = self.expect("pairingData")["data"]
        self.silent_after("verify1")
        host_eph = tlv_get(v1, T_PUBLIC_KEY)
        eph = X25519PrivateKey.generate()
        eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        if self.opts.get("verify_no_key"):
            self.send_pairing("verifyManualPairing", tlv((T_STATE, b"\x02")))
            self.expect("pairVerifyFailed")
            return False
        shared = eph.exchange(X25519PublicKey.from_public_bytes(host_eph))
        key = hkdf(shared, b"Pair-Verify-Encrypt-Salt", b"Pair-Verify-Encrypt-Info")
        dev_sig = self.device_id.sign(eph_pub + self.udid.encode() + host_eph)
        sealed = ChaCha20Poly1305(key).encrypt(label_nonce(b"PV-Msg02"),
                                               tlv((T_IDENTIFIER, self.udid.encode()), (T_SIGNATURE, dev_sig)), None)
        self.send_pairing("verifyManualPairing", tlv((T_STATE, b"\x02"), (T_PUBLIC_KEY, eph_pub), (T_ENCRYPTED, sealed)))

        v3 = self.expect("pairingData")["data"]
        self.silent_after("verify3")
        sub = ChaCha20Poly1305(key).decrypt(label_nonce(b"PV-Msg03"), tlv_get(v3, T_ENCRYPTED), None)
        ident = tlv_get(sub, T_IDENTIFIER)
        ok = False
        if self.opts.get("host_key"):
            try:
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(self.opts["host_key"])).verify(
                    tlv_get(sub, T_SIGNATURE), host_eph + ident + eph_pub)
                ok = True
            except InvalidSignature:
                pass
        self.write_log(event="check", step="verify3", identifier=ident.decode(), signature_ok=ok)
        if not ok:
            self.send_pairing("verifyManualPairing", tlv((T_STATE, b"\x04"), (T_ERROR, b"\x02")))
            self.expect("pairVerifyFailed")
            return False
        self.send_pairing("verifyManualPairing", tlv((T_STATE, b"\x04")))
        self.set_stream(shared, "verify")
        return True

    def setup(self):
        s1 = self.expect("pairingData")
        self.silent_after("setup1")
        self.send_event(one("awaitingUserConsent", {"awaitingUserConsent": {}}))
        password = self.opts.get("password", "000000").encode()
        salt = os.urandom(16)
        srp_server = srp.Server(password, salt, srp.num(os.urandom(32)))
        self.send_pairing("setupManualPairing",
                          tlv((T_STATE, b"\x02"), (T_SALT, salt), (T_PUBLIC_KEY, srp.raw(srp_server.B))))

        s3 = self.expect("pairingData")["data"]
        self.silent_after("setup3")
        m1 = tlv_get(s3, T_PROOF)
        m1_ok, K, m2 = srp_server.finish(srp.num(tlv_get(s3, T_PUBLIC_KEY)), m1)
        self.write_log(event="check", step="setup3", method=tlv_get(s1["data"], T_METHOD).hex(), m1_ok=m1_ok)
        if self.opts.get("wrong_m2"):
            m2 = bytes([m2[0] ^ 1]) + m2[1:]
        self.send_pairing("setupManualPairing", tlv((T_STATE, b"\x04"), (T_PROOF, m2)))

        s5 = self.expect("pairingData")["data"]
        self.silent_after("setup5")
        key = hkdf(K, b"Pair-Setup-Encrypt-Salt", b"Pair-Setup-Encrypt-Info")
        sub = ChaCha20Poly1305(key).decrypt(label_nonce(b"PS-Msg05"), tlv_get(s5, T_ENCRYPTED), None)
        host_pub, ident = tlv_get(sub, T_PUBLIC_KEY), tlv_get(sub, T_IDENTIFIER)
        prefix = hkdf(K, b"Pair-Setup-Controller-Sign-Salt", b"Pair-Setup-Controller-Sign-Info")
        try:
            Ed25519PublicKey.from_public_bytes(host_pub).verify(tlv_get(sub, T_SIGNATURE), prefix + ident + host_pub)
            sig_ok = True
        except InvalidSignature:
            sig_ok = False
        self.write_log(event="check", step="setup5", identifier=ident.decode(), host_key=host_pub.hex(),
                       signature_ok=sig_ok, info=opack_decode(tlv_get(sub, T_INFO)))
        dev_pub = self.device_id.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        aprefix = hkdf(K, b"Pair-Setup-Accessory-Sign-Salt", b"Pair-Setup-Accessory-Sign-Info")
        dsub = tlv((T_IDENTIFIER, self.udid.encode()), (T_PUBLIC_KEY, dev_pub),
                   (T_SIGNATURE, self.device_id.sign(aprefix + self.udid.encode() + dev_pub)))
        sealed = ChaCha20Poly1305(key).encrypt(label_nonce(b"PS-Msg06"), dsub, None)
        if self.opts.get("bad_setup6"):
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 0x80])
        self.send_pairing("setupManualPairing", tlv((T_STATE, b"\x06"), (T_ENCRYPTED, sealed)))
        self.set_stream(K, "setup")

    def serve_stream(self):
        listener_key = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        while True:
            _, (payload, nonce) = self.expect_encrypted()
            request = payload["request"]["_0"]
            if "createRemoteUnlockKey" in request:
                self.silent_after("unlock")
                self.send_sealed({"response": {"_1": {"createRemoteUnlockKey": {"unlockKey": "c2ltdWxhdGVk"}}}}, nonce)
            elif "createListener" in request:
                self.silent_after("listener")
                host = serialization.load_der_public_key(base64.b64decode(request["createListener"]["key"], validate=True))
                self.write_log(event="check", step="listener", host_key_bits=host.key_size,
                               host_key_type=type(host).__name__)
                reply = {"port": self.opts.get("port", 61234), "devicePublicKey": base64.b64encode(listener_key).decode()}
                for k, val in self.opts.get("listener", {}).items():
                    if val is None:
                        reply.pop(k, None)
                    else:
                        reply[k] = val
                self.write_log(event="listener_key", key=listener_key.hex())
                self.send_sealed({"response": {"_1": {"createListener": reply}}}, nonce)
            else:
                raise ValueError(f"unknown request {sorted(request)}")

    def expect_encrypted(self):
        name, got = self.recv()
        if name != "encrypted" or got[0] is None:
            raise ValueError(f"expected an encrypted request, got {name}")
        return name, got


@xpc_service(NAME)
def untrusted_tunnel(x, device):
    try:
        Pairing(x, device, getattr(x, "options", {})).run()
    except Silent:
        while True:
            x.receive(1)  # read on, answer nothing
