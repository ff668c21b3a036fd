#!/usr/bin/python3
"""The device's side of the pair-setup SRP step, on the simulator's SRP (tests/sim/simcore/srp.py).

  start                           -> {"salt", "B", "b"} (hex)
  finish PASSWORD SALT b A M1     -> {"ok": M1 matched, "K", "M2"} (hex)
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from simcore import srp  # noqa: E402


def main():
    if sys.argv[1] == "start":
        salt = os.urandom(16)
        b = srp.num(os.urandom(32))
        server = srp.Server(b"000000", salt, b)
        print(json.dumps({"salt": salt.hex(), "B": srp.raw(server.B).hex(), "b": srp.raw(b).hex()}), flush=True)
        return
    password, salt, b, A, M1 = sys.argv[2], *(bytes.fromhex(a) for a in sys.argv[3:7])
    ok, K, M2 = srp.Server(password.encode(), salt, srp.num(b)).finish(srp.num(A), M1)
    print(json.dumps({"ok": ok, "K": K.hex(), "M2": M2.hex()}), flush=True)


main()
