#!/usr/bin/python3
"""A stand-in for the signing tool zsign. Copy it where the signing tool is expected; it reads
what to do from "<its own path>.json" beside it:

    {"mode": "copy" | "fail" | "nowrite" | "hang", "status": 3,
     "lines": [["out", "text"], ["err", "text"], ...]}

It records its arguments (each as the hex of its bytes) in "<path>.argv.json" and its process id
in "<path>.pid", writes the lines in order (each flushed, to standard output or error), then:
copy: copies the last argument to the path after "-o" and exits 0; fail: exits with "status";
nowrite: exits 0 without writing; hang: sleeps until killed."""
import json
import os
import shutil
import sys
import time


def replace_with(path, text):
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    me = os.path.abspath(sys.argv[0])
    # Whole files only (temporary name, then renamed): a test may read them while a run that is
    # about to be killed writes them.
    replace_with(me + ".argv.json", json.dumps([os.fsencode(a).hex() for a in sys.argv[1:]]))
    replace_with(me + ".pid", str(os.getpid()))
    try:
        with open(me + ".json") as f:
            conf = json.load(f)
    except OSError:
        conf = {}
    for stream, text in conf.get("lines", []):
        out = sys.stdout if stream == "out" else sys.stderr
        out.buffer.write(text.encode())
        out.flush()
    mode = conf.get("mode", "copy")
    if mode == "hang":
        while True:
            time.sleep(60)
    if mode == "fail":
        return int(conf.get("status", 1))
    if mode == "copy":
        args = sys.argv[1:]
        out = args[args.index("-o") + 1]
        shutil.copyfile(args[-1], out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
