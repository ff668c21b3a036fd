#!/usr/bin/python3
"""Times plistlib on the benchmark message: plistlib_bench.py FILE.bin prints 'name milliseconds' lines
(best of several runs) for binary decode, binary encode and XML encode."""
import plistlib
import sys
import time


def best(fn, seconds=1.5):
    runs = []
    deadline = time.perf_counter() + seconds
    while len(runs) < 3 or (time.perf_counter() < deadline and len(runs) < 50):
        t = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t)
    return min(runs) * 1000.0


def main():
    data = open(sys.argv[1], "rb").read()
    value = plistlib.loads(data)
    print("decode_binary %.3f" % best(lambda: plistlib.loads(data)))
    print("encode_binary %.3f" % best(lambda: plistlib.dumps(value, fmt=plistlib.FMT_BINARY, sort_keys=False)))
    print("encode_xml %.3f" % best(lambda: plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False)))


if __name__ == "__main__":
    main()
