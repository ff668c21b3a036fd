#!/usr/bin/python3
"""ChaCha20-Poly1305 from python3-cryptography: seal|open KEY NONCE DATA (hex) -> hex or "FAIL"."""
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

op, key, nonce, data = sys.argv[1], *(bytes.fromhex(a) for a in sys.argv[2:5])
c = ChaCha20Poly1305(key)
try:
    out = c.encrypt(nonce, data, None) if op == "seal" else c.decrypt(nonce, data, None)
    print(out.hex(), flush=True)
except Exception:
    print("FAIL", flush=True)
