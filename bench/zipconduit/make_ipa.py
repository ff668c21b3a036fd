#!/usr/bin/python3
"""A package of realistic make-up for the zip installer benchmark:

    make_ipa.py OUT.ipa SIZE_MB

many small files (property lists, strings, small images) and a few large ones (executable and
asset-like data, about half compressible), deflated, until the archive is about SIZE_MB."""
import os
import plistlib
import random
import sys
import zipfile


def blocky(rng, size):
    """Half random 4 KiB blocks, half text-like ones: compresses to roughly 60 %."""
    words = [b"objc_msgSend", b"_swift_retain", b"UIViewController", b"CFBundle", b"NSString",
             b"\x00\x00\x00\x00", b"\xff\xff", b"initWithFrame:", b"layoutSubviews", b"__TEXT"]
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += os.urandom(4096)
        else:
            out += b"".join(rng.choice(words) for _ in range(400))[:4096]
    return bytes(out[:size])


def main(path, size_mb):
    rng = random.Random(1)
    target = size_mb << 20
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        zf.writestr("Payload/", b"")
        zf.writestr("Payload/Bench.app/", b"")
        zf.writestr("Payload/Bench.app/Info.plist", plistlib.dumps(
            {"CFBundleIdentifier": "com.quay.bench", "CFBundleExecutable": "Bench"}))
        n = 0
        while os.path.getsize(path) < target * 0.35 or n < 50:
            kind = n % 3
            if kind == 0:
                data = plistlib.dumps({f"key{i}": f"value {i} {rng.random()}" for i in range(rng.randint(5, 80))})
                name = f"Payload/Bench.app/Settings/{n:05d}.plist"
            elif kind == 1:
                data = "".join(f'"s{i}" = "text {rng.random()}";\n' for i in range(rng.randint(10, 200))).encode()
                name = f"Payload/Bench.app/Base.lproj/s{n:05d}.strings"
            else:
                data = os.urandom(rng.randint(500, 30000))
                name = f"Payload/Bench.app/Assets/img{n:05d}.png"
            zf.writestr(name, data)
            n += 1
            if n % 500 == 0:
                zf.fp.flush()
        big = max(1 << 20, int(target * 0.65 / 0.6 / 3))
        for name in ("Bench", "Frameworks/Core.framework/Core", "Assets.car"):
            zf.writestr(f"Payload/Bench.app/{name}", blocky(rng, big))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
