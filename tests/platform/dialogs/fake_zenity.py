#!/usr/bin/python3
"""Stands in for zenity: writes its arguments as a JSON list to FAKE_ZENITY_LOG, some noise to
standard error (as GTK does), then prints FAKE_ZENITY_OUT (no line feed added) and exits with
FAKE_ZENITY_EXIT; FAKE_ZENITY_ERR, when set, is written to standard error before it exits; with
FAKE_ZENITY_HANG set it waits until killed."""
import json
import os
import sys
import time

with open(os.environ["FAKE_ZENITY_LOG"], "w", encoding="utf-8") as f:
    json.dump(sys.argv[1:], f, ensure_ascii=False)
sys.stderr.write("(zenity:1): Gtk-WARNING **: noise on standard error\n")
sys.stderr.flush()
if os.environ.get("FAKE_ZENITY_HANG"):
    while True:
        time.sleep(60)
sys.stdout.write(os.environ.get("FAKE_ZENITY_OUT", ""))
sys.stdout.flush()
sys.stderr.write(os.environ.get("FAKE_ZENITY_ERR", ""))
sys.stderr.flush()
sys.exit(int(os.environ.get("FAKE_ZENITY_EXIT", "0")))
