"""Checks glyph documents: each file must be one SVG root in the SVG namespace with only a square
viewBox, holding exactly one path with only a fill colour and path data."""
import re
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
PATH_DATA = re.compile(r"^[MmLlHhVvCcSsAaZz0-9eE.,+\- ]+$")  # the commands the toolkit's renderer draws

failures = 0
for path in sys.argv[1:]:
    def fail(msg):
        global failures
        failures += 1
        print(f"{path}: {msg}")
    try:
        text = open(path, encoding="utf-8").read()
        root = ET.fromstring(text)
    except Exception as e:  # noqa: BLE001 - any parse error is a failure to report
        fail(f"does not parse: {e}")
        continue
    if "\n" in text.strip():
        fail("not one line")
    if root.tag != SVG + "svg":
        fail(f"root is {root.tag}")
    if set(root.attrib) != {"viewBox"}:
        fail(f"root attributes {sorted(root.attrib)}")
    parts = root.attrib.get("viewBox", "").split()
    if len(parts) != 4 or parts[:2] != ["0", "0"] or parts[2] != parts[3] or not parts[2].isdigit():
        fail(f"viewBox {root.attrib.get('viewBox')!r}")
    kids = list(root)
    if len(kids) != 1 or kids[0].tag != SVG + "path":
        fail(f"children {[k.tag for k in kids]}")
        continue
    p = kids[0]
    if set(p.attrib) != {"fill", "d"}:
        fail(f"path attributes {sorted(p.attrib)}")
    if not re.fullmatch(r"#[0-9a-f]{6}", p.attrib.get("fill", "")):
        fail(f"fill {p.attrib.get('fill')!r}")
    if not PATH_DATA.match(p.attrib.get("d", "")) or not p.attrib["d"].startswith("M"):
        fail("path data is not plain path commands")
    if (root.text or "").strip() or (p.text or "").strip() or len(list(p)):
        fail("stray content")
print("ok" if failures == 0 else f"{failures} failure(s)")
sys.exit(1 if failures else 0)
