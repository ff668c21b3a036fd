#!/usr/bin/python3
"""HKDF-SHA512 from python3-cryptography: SECRET(hex) SALT INFO -> 32 bytes hex ("-" salt: none)."""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

secret, salt, info = bytes.fromhex(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
k = HKDF(algorithm=hashes.SHA512(), length=32, salt=None if salt == "-" else salt.encode(), info=info)
print(k.derive(secret).hex(), flush=True)
