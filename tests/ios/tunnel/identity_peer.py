"""Reads or writes a host identity file with Python's plistlib and checks its key pair with
python3-cryptography, independently of our code.

    identity_peer.py read PATH      -> one JSON line describing the file
    identity_peer.py write-xml PATH -> writes an XML plist with the four keys (and an extra one),
                                       prints the JSON description of what it wrote
"""
import base64
import json
import os
import plistlib
import stat
import sys

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def describe(path):
    with open(path, "rb") as f:
        raw = f.read()
    d = plistlib.loads(raw)
    out = {
        "binary": raw.startswith(b"bplist00"),
        "mode": stat.S_IMODE(os.stat(path).st_mode),
        "keys": sorted(d.keys()),
        "kinds": {k: type(v).__name__ for k, v in d.items()},
        "identifier": d.get("identifier"),
        "irk": base64.b64encode(d.get("irk", b"")).decode(),
        "publicKey": base64.b64encode(d.get("publicKey", b"")).decode(),
        "privateKeyLength": len(d.get("privateKey", b"")),
    }
    if len(d.get("privateKey", b"")) == 32:
        pub = Ed25519PrivateKey.from_private_bytes(d["privateKey"]).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        out["derivedPublicKey"] = base64.b64encode(pub).decode()
    return out


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == "write-xml":
        key = Ed25519PrivateKey.generate()
        seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        d = {"identifier": "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", "irk": os.urandom(16),
             "privateKey": seed, "publicKey": pub, "comment": "not ours"}
        with open(path, "wb") as f:
            plistlib.dump(d, f, fmt=plistlib.FMT_XML)
    print(json.dumps(describe(path)), flush=True)


main()
