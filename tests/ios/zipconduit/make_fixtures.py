#!/usr/bin/python3
"""Fixture packages for the zip installer tests, made with Python's zipfile and Info-ZIP's zip.

    make_fixtures.py OUTDIR

Writes the archives into OUTDIR and prints one JSON object: for each archive its entries in
central-directory order as zipfile reads them (name, crc, size, sha256, is_dir)."""
import hashlib
import json
import os
import plistlib
import random
import subprocess
import sys
import zipfile


def info_plist(bundle):
    return plistlib.dumps({"CFBundleIdentifier": bundle, "CFBundleName": "Quay",
                           "CFBundleExecutable": "Quay"}, fmt=plistlib.FMT_XML)


def entry(zf, name, data, compress, mode=0o100644):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    info.compress_type = compress
    info.external_attr = mode << 16
    zf.writestr(info, data)


def add_dir(zf, name, mode=0o40755):
    info = zipfile.ZipInfo(name, date_time=(2024, 5, 6, 7, 8, 10))
    info.external_attr = (mode << 16) | 0x10
    zf.writestr(info, b"")


def manifest(path):
    out = []
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            data = b"" if info.is_dir() else zf.read(info)
            out.append({"name": info.filename, "crc": info.CRC, "size": info.file_size,
                        "sha256": hashlib.sha256(data).hexdigest(), "is_dir": info.is_dir()})
    return out


def main(outdir):
    rng = random.Random(7)
    made = {}

    # zipfile: deflated and stored entries, directory entries, Unix modes, an executable.
    path = os.path.join(outdir, "mixed.ipa")
    with zipfile.ZipFile(path, "w") as zf:
        add_dir(zf, "Payload/")
        add_dir(zf, "Payload/Quay.app/")
        entry(zf, "Payload/Quay.app/Info.plist", info_plist("com.quay.fixture"), zipfile.ZIP_DEFLATED)
        entry(zf, "Payload/Quay.app/Quay", bytes(rng.getrandbits(8) for _ in range(70000)),
              zipfile.ZIP_STORED, 0o100755)
        entry(zf, "Payload/Quay.app/strings.txt", ("line of text 文字\n" * 5000).encode(),
              zipfile.ZIP_DEFLATED)
        entry(zf, "Payload/Quay.app/empty", b"", zipfile.ZIP_DEFLATED)
        add_dir(zf, "Payload/Quay.app/Frameworks/")
    made["mixed.ipa"] = path

    # The three entries of 10, 20 and 30 bytes.
    path = os.path.join(outdir, "three.ipa")
    with zipfile.ZipFile(path, "w") as zf:
        for n, size in enumerate((10, 20, 30)):
            entry(zf, f"f{n}", bytes([65 + n]) * size, zipfile.ZIP_DEFLATED)
    made["three.ipa"] = path

    # ZIP64 records on every entry and in the directory (zipfile).
    path = os.path.join(outdir, "zip64.ipa")
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for n in range(3):
            with zf.open(f"Payload/Quay.app/part{n}", "w", force_zip64=True) as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(3000)) * 4)
    made["zip64.ipa"] = path

    # Info-ZIP: a real tree with folders and modes, deflated at -9, and one made with -fz (ZIP64).
    tree = os.path.join(outdir, "tree")
    app = os.path.join(tree, "Payload", "Quay.app")
    os.makedirs(os.path.join(app, "Base.lproj"))
    with open(os.path.join(app, "Info.plist"), "wb") as f:
        f.write(info_plist("com.quay.infozip"))
    with open(os.path.join(app, "Quay"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(50000)))
    os.chmod(os.path.join(app, "Quay"), 0o755)
    with open(os.path.join(app, "Base.lproj", "Main.strings"), "wb") as f:
        f.write(b'"hello" = "world";\n' * 300)
    for name, flags in (("infozip.ipa", ["-r", "-9"]), ("infozip64.ipa", ["-r", "-fz"])):
        path = os.path.join(outdir, name)
        subprocess.run(["zip", "-q", *flags, path, "Payload"], cwd=tree, check=True)
        made[name] = path

    # A stored entry whose CRC-32 in both headers is wrong.
    path = os.path.join(outdir, "badcrc.ipa")
    with zipfile.ZipFile(path, "w") as zf:
        entry(zf, "Payload/Quay.app/data", b"x" * 1000, zipfile.ZIP_STORED)
    raw = bytearray(open(path, "rb").read())
    crc = zipfile.crc32(b"x" * 1000).to_bytes(4, "little")
    at = raw.find(crc)
    while at >= 0:
        raw[at] ^= 0xFF
        at = raw.find(crc, at + 1)
    open(path, "wb").write(raw)
    made["badcrc.ipa"] = path

    # Hundreds of small entries, so pieces of the stream hold many entries and entries straddle
    # pieces, and one name of the format's full 65535 bytes: its header alone is larger than a piece.
    path = os.path.join(outdir, "many.ipa")
    with zipfile.ZipFile(path, "w") as zf:
        for n in range(400):
            size = rng.randint(0, 6000)
            data = bytes(rng.getrandbits(8) for _ in range(size // 2)) + b"t" * (size - size // 2)
            entry(zf, f"Payload/Quay.app/r/{n:03d}.bin", data,
                  zipfile.ZIP_DEFLATED if n % 2 else zipfile.ZIP_STORED)
            if n == 200:
                long_name = "Payload/Quay.app/" + "n" * (65535 - len("Payload/Quay.app/"))
                entry(zf, long_name, b"long name", zipfile.ZIP_DEFLATED)
    made["many.ipa"] = path

    # Large enough that a device closing early makes the writes fail.
    path = os.path.join(outdir, "big.ipa")
    with zipfile.ZipFile(path, "w") as zf:
        entry(zf, "Payload/Quay.app/blob", os.urandom(8 << 20), zipfile.ZIP_STORED)
    made["big.ipa"] = path

    result = {name: {"path": p, "entries": manifest(p) if name != "badcrc.ipa" else []}
              for name, p in made.items()}
    result["tree"] = tree
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
