#!/usr/bin/python3
"""Fixtures for the image mounter tests, made with Python's own zipfile and plistlib.

    fixtures.py zip OUT.zip ENTRIES.json     entries: [{"name", "data", "zeros", "mode", "dir", "symlink", "dos"}]
    fixtures.py restore OUT_DIR PARAMS.json    a personalized image archive (OUT_DIR/ddi-15F31d.zip)
    fixtures.py tssreply PARAMS.json           prints the base64 of a signing-service reply body
    fixtures.py decode FILE                  prints a property list as typed JSON
"""
import base64
import json
import os
import plistlib
import stat
import sys
import zipfile


def make_zip(out, entries):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e["name"])
            if e.get("dos"):
                info.create_system = 0
                info.external_attr = 0x10 if e.get("dir") else 0
            else:
                info.create_system = 3
                kind = stat.S_IFLNK if e.get("symlink") else stat.S_IFDIR if e.get("dir") else stat.S_IFREG
                info.external_attr = (kind | e.get("mode", 0o644)) << 16
            data = e.get("data", "").encode()
            if "zeros" in e:  # a small archive entry that unpacks large
                info.compress_type = zipfile.ZIP_DEFLATED
                data = bytes(e["zeros"])
            z.writestr(info, data)


def restore(out_dir, params):
    """BuildManifest.plist with the identities asked for, the image and the trust cache, zipped
    below Restore/ as the archive server serves it."""
    identities = []
    for ident in params["identities"]:
        identities.append({
            "ApBoardID": ident["board"], "ApChipID": ident["chip"],
            "Manifest": {
                "LoadableTrustCache": {"Digest": base64.b64decode(ident["tc_digest"]),
                                       "Info": {"Path": ident.get("tc_path", "Firmware/Image4.dmg.trustcache")}},
                "PersonalizedDMG": {"Digest": base64.b64decode(ident["dmg_digest"]),
                                    "Info": {"Path": ident.get("dmg_path", "Image4.dmg")}},
                "Other": {"Info": {"Path": "x"}},
            },
            "Info": {"Variant": "Developer"},
        })
    manifest = plistlib.dumps({"BuildIdentities": identities, "ProductVersion": "17.0"}, fmt=plistlib.FMT_XML)
    with zipfile.ZipFile(os.path.join(out_dir, "ddi-15F31d.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Restore/", b"")
        z.writestr("Restore/BuildManifest.plist", manifest)
        z.writestr("Restore/Image4.dmg", base64.b64decode(params["image"]))
        z.writestr("Restore/Firmware/Image4.dmg.trustcache", base64.b64decode(params["trustcache"]))


def tss_reply(params):
    ticket = plistlib.dumps({"ApImg4Ticket": base64.b64decode(params["ticket"])},
                            fmt=plistlib.FMT_BINARY if params.get("format") == "binary" else plistlib.FMT_XML)
    head = params.get("head", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=").encode()
    return base64.b64encode(head + ticket).decode()


def typed(v):
    if isinstance(v, bool):
        return {"bool": v}
    if isinstance(v, int):
        return {"int": v}
    if isinstance(v, str):
        return {"str": v}
    if isinstance(v, bytes):
        return {"data": base64.b64encode(v).decode()}
    if isinstance(v, dict):
        return {"dict": {k: typed(x) for k, x in v.items()}, "order": list(v)}
    if isinstance(v, list):
        return {"array": [typed(x) for x in v]}
    return {"other": repr(v)}


def main(argv):
    cmd = argv[1]
    if cmd == "zip":
        with open(argv[3]) as f:
            make_zip(argv[2], json.load(f))
    elif cmd == "restore":
        with open(argv[3]) as f:
            restore(argv[2], json.load(f))
    elif cmd == "tssreply":
        with open(argv[2]) as f:
            print(tss_reply(json.load(f)))
    elif cmd == "decode":
        with open(argv[2], "rb") as f:
            print(json.dumps(typed(plistlib.loads(f.read()))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
