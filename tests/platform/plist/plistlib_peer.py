#!/usr/bin/python3
"""Independent peer for the property-list codec, built on Python's plistlib.

  plistlib_peer.py write DIR   writes DIR/peer.bin and DIR/peer.xml holding EXPECTED
  plistlib_peer.py check FILE  loads FILE (either form) and exits 1 unless it equals EXPECTED
"""
import datetime
import plistlib
import sys


def expected(uid):
    return {
        "uid": uid(7),
        "bigUID": uid(2**40),
        "umax": 2**64 - 1,
        "u63": 2**63,
        "neg": -1,
        "min": -(2**63),
        "small": 5,
        "zero": 0,
        "u32": 2**32,
        "real": 3.25,
        "negreal": -1.5e-7,
        "text": "plain & <tagged> \"quoted\"",
        "unicode": "h\u00e9llo \u20ac \U0001F600",
        "long": "x" * 300,
        "data": bytes(range(256)),
        "empty": b"",
        "date": datetime.datetime(2023, 11, 14, 22, 13, 20),
        "t": True,
        "f": False,
        "nested": {"list": [1, "two", [3.5, {"k": "v"}], []], "empty": {}},
        "many": ["item-%d" % i for i in range(300)],
    }


def cfuid(n):
    # plistlib's XML side has no UID type; Apple writes UIDs in XML as this dictionary.
    return {"CF$UID": n}


def normalise(v):
    if isinstance(v, dict):
        if len(v) == 1 and "CF$UID" in v and isinstance(v["CF$UID"], int):
            return plistlib.UID(v["CF$UID"])
        return {k: normalise(x) for k, x in v.items()}
    if isinstance(v, list):
        return [normalise(x) for x in v]
    return v


def diff(path, a, b, out):
    if type(a) is not type(b):
        out.append("%s: type %s != %s (%r vs %r)" % (path, type(a).__name__, type(b).__name__, a, b))
    elif isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                out.append("%s.%s: missing on one side" % (path, k))
            else:
                diff(path + "." + k, a[k], b[k], out)
    elif isinstance(a, list):
        if len(a) != len(b):
            out.append("%s: length %d != %d" % (path, len(a), len(b)))
        for i, (x, y) in enumerate(zip(a, b)):
            diff("%s[%d]" % (path, i), x, y, out)
    elif a != b:
        out.append("%s: %r != %r" % (path, a, b))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "write":
        d = sys.argv[2]
        with open(d + "/peer.bin", "wb") as f:
            plistlib.dump(expected(plistlib.UID), f, fmt=plistlib.FMT_BINARY)
        with open(d + "/peer.xml", "wb") as f:
            plistlib.dump(expected(cfuid), f, fmt=plistlib.FMT_XML)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        got = normalise(plistlib.loads(data))
        out = []
        diff("$", got, expected(plistlib.UID), out)
        for line in out:
            print(line)
        return 1 if out else 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
