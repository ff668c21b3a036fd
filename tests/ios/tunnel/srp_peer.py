#!/usr/bin/python3
"""The device's side of the pair-setup SRP (SRP-6a, 3072-bit group of RFC 5054, g = 5, SHA-512),
in plain big-number Python: the padding of H(g) inside M1 differs from python3-srp's.

  start                           -> {"salt", "B", "b"} (hex)
  finish PASSWORD SALT b A M1     -> {"ok": M1 matched, "K", "M2"} (hex)
"""
import hashlib
import json
import os
import sys

N = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33"
    "A85521ABDF1CBA64ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864"
    "D87602733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E2"
    "08E24FA074E5AB3143DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF", 16)
g = 5
NLEN = 384


def H(*parts):
    h = hashlib.sha512()
    for p in parts:
        h.update(p)
    return h.digest()


def raw(n):
    return n.to_bytes((n.bit_length() + 7) // 8, "big")


def pad(n):
    return n.to_bytes(NLEN, "big")


def num(b):
    return int.from_bytes(b, "big")


def verifier(password, salt):
    x = num(H(salt, H(b"Pair-Setup:" + password.encode())))
    return pow(g, x, N)


def main():
    k = num(H(raw(N), pad(g)))
    if sys.argv[1] == "start":
        salt = os.urandom(16)
        b = num(os.urandom(32))
        v = verifier("000000", salt)
        B = (k * v + pow(g, b, N)) % N
        print(json.dumps({"salt": salt.hex(), "B": raw(B).hex(), "b": raw(b).hex()}), flush=True)
        return
    password, salt, b, A, M1 = sys.argv[2], *(bytes.fromhex(a) for a in sys.argv[3:7])
    b, Anum = num(b), num(A)
    v = verifier(password, salt)
    B = (k * v + pow(g, b, N)) % N
    u = num(H(pad(Anum), pad(B)))
    S = pow(Anum * pow(v, u, N), b, N)
    K = H(raw(S))
    hx = raw(num(H(raw(N))) ^ num(H(raw(g))))
    want = H(hx, H(b"Pair-Setup"), salt, raw(Anum), raw(B), K)
    print(json.dumps({"ok": want == M1, "K": K.hex(), "M2": H(raw(Anum), M1, K).hex()}), flush=True)


main()
