#!/usr/bin/python3
"""Archived DTX method arguments as the test daemon sends them, made by the simulator's Python
keyed archiver (tests/sim/simcore/dtx.py, plistlib), never by our C++.

  make_args.py OUTDIR      writes NAME.bin (a binary keyed archive) for every NAME below
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))

from simcore import dtx  # noqa: E402

ARGS = {
    "id_case": dtx.test_identifier(["UITests", "testTwo"]),
    "id_class": dtx.test_identifier(["UITests"]),
    "id_all": dtx.test_identifier(["All tests"]),
    "issue": dtx.issue("issue two", "file:///src/UITests.m", 7, mutable=True),
    "activity": dtx.activity("Screenshot", "com.apple.dt.xctest.activity-type.attachmentContainer", [
        dtx.attachment("shot", b"PNGDATA", "public.png", 12.5),
        dtx.attachment("log", b"", "public.plain-text", 13.0)]),
    "error": dtx.ns_error(4, "XCTestErrorDomain", "The runner could not start"),
    "caps": dtx.capabilities({"XCTIssue capability": 1}),
    "suite": "UITests",
    "date": "2024-03-05 14:07:09 +0000",
    "status": "passed",
    "seconds": 1.25,
    "count": 2,
    "text": "some text",
}


def main(outdir):
    for name, value in ARGS.items():
        with open(os.path.join(outdir, name + ".bin"), "wb") as f:
            f.write(dtx.archive(value))
    # An archive with no root objects at all: "$top" without keys.
    import plistlib
    with open(os.path.join(outdir, "noroot.bin"), "wb") as f:
        f.write(plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {},
                                "$objects": ["$null"]}, fmt=plistlib.FMT_BINARY))


if __name__ == "__main__":
    main(sys.argv[1])
