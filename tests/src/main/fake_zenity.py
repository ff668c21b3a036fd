#!/usr/bin/python3
"""A stand-in for zenity on PATH: answers each dialog with the next line of $FAKE_ZENITY_DIR/answers
(a path, or "-" for a cancel: exit status 1), and records every call's arguments as one JSON
line in $FAKE_ZENITY_DIR/calls.jsonl."""
import json
import os
import sys


def main():
    base = os.environ["FAKE_ZENITY_DIR"]
    with open(os.path.join(base, "calls.jsonl"), "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")
    path = os.path.join(base, "answers")
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        lines = []
    answer = lines[0] if lines else "-"
    with open(path, "w") as f:
        f.write("\n".join(lines[1:]) + ("\n" if lines[1:] else ""))
    if answer == "-":
        return 1
    sys.stdout.write(answer + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
