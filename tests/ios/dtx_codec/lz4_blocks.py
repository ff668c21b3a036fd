#!/usr/bin/python3
"""Writes LZ4 payloads in the "bv41" block framing, made with python3-lz4.

  lz4_blocks.py OUTDIR
Writes NAME.bv41 and NAME.bv41.plain (the original bytes) for NAME in one, two, empty, zeros.
"zeros" is 4 MiB of zeros in one block, near LZ4's largest expansion (about 255 to 1).
The second block of "two" is compressed against the first one's data as dictionary, so it can
only be decoded with the first block's output in front of it; the script checks that.
"""
import os
import random
import struct
import sys

import lz4.block


def block(plain, compressed):
    return b"bv41" + struct.pack("<II", len(plain), len(compressed)) + compressed


def stream(pieces):
    plain = b"".join(p for p, _ in pieces)
    return struct.pack("<I", len(plain)) + b"".join(block(p, c) for p, c in pieces) + b"bv4$"


def main(outdir):
    rnd = random.Random(1234)
    words = [bytes(rnd.choice(b"abcdefghijklmnop") for _ in range(rnd.randint(3, 9))) for _ in range(400)]
    text = b" ".join(rnd.choice(words) for _ in range(20000))
    first = text[:40000]
    # The second block repeats stretches of the first, so its matches reach back into it.
    second = first[5000:25000] + text[40000:60000] + first[100:3000]

    one = [(first, lz4.block.compress(first, store_size=False))]
    c2 = lz4.block.compress(second, store_size=False, dict=first)
    try:
        alone = lz4.block.decompress(c2, uncompressed_size=len(second))
    except Exception:
        alone = None
    if alone == second:
        sys.exit("the second block does not depend on the first")
    two = [(first, one[0][1]), (second, c2)]

    zeros = bytes(4 << 20)
    dense = [(zeros, lz4.block.compress(zeros, store_size=False))]
    if len(zeros) < 250 * len(dense[0][1]):
        sys.exit("the zeros block does not come near the largest expansion")

    for name, pieces in (("one", one), ("two", two), ("empty", []), ("zeros", dense)):
        with open(os.path.join(outdir, name + ".bv41"), "wb") as f:
            f.write(stream(pieces))
        with open(os.path.join(outdir, name + ".bv41.plain"), "wb") as f:
            f.write(b"".join(p for p, _ in pieces))


if __name__ == "__main__":
    main(sys.argv[1])
