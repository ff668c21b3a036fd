"""Wraps a PNG of at most 256x256 pixels in an icon file (one image, stored as PNG), for the
Windows program's resource: Explorer shows it for quayline.exe."""
import struct
import sys

src, dst = sys.argv[1], sys.argv[2]
png = open(src, "rb").read()
if png[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"{src}: not a PNG")
width, height = struct.unpack(">II", png[16:24])
if not (0 < width <= 256 and 0 < height <= 256):
    sys.exit(f"{src}: {width}x{height}, an icon holds at most 256x256")
# A width or height of 256 is written as 0.
entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
with open(dst, "wb") as f:
    f.write(struct.pack("<HHH", 0, 1, 1) + entry + png)
