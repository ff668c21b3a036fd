#!/usr/bin/python3
"""The program where fontconfig finds no font at all (FONTCONFIG_FILE names a configuration whose
one font folder is empty): it says so on standard error and in ios.log, naming that folder, and
stops before it opens a window. With one font in that folder it goes on to the window (there is no
display here, so it stops there instead).

    no_font_test.py QUAYLINE [unittest options]"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

QUAYLINE = os.path.abspath(sys.argv[1])
del sys.argv[1]
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
NO_FONT = "未找到任何字体，窗口无法显示文字；字体查找位置: {0} (no font found: the window cannot show any text; " \
          "fonts are looked for in: {0})"


class NoFontTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ql-no-font-test.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.fonts = os.path.join(self.tmp, "fonts")
        os.makedirs(self.fonts)
        self.conf = os.path.join(self.tmp, "fonts.conf")
        with open(self.conf, "w") as f:
            f.write(f'<?xml version="1.0"?>\n<fontconfig><dir>{self.fonts}</dir>'
                    f'<cachedir>{self.tmp}/cache</cachedir></fontconfig>\n')
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def run_program(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QUAYLINE_FONT")}
        env.update(FONTCONFIG_FILE=self.conf, XDG_CACHE_HOME=os.path.join(self.tmp, "xdg"))
        r = subprocess.run([QUAYLINE], cwd=self.work, env=env, capture_output=True, text=True, timeout=60)
        with open(os.path.join(self.work, "ios.log"), encoding="utf-8") as f:
            return r, f.read()

    def test_no_font_stops_with_the_folders(self):
        r, log = self.run_program()
        line = NO_FONT.format(self.fonts)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(f"quayline: {line}\n", r.stderr)
        self.assertIn(f" {line}\n", log)
        self.assertNotIn("无法创建窗口", log)  # it stopped before the window

    def test_one_font_goes_on_to_the_window(self):
        shutil.copy(FONT, self.fonts)
        r, log = self.run_program()
        self.assertNotIn("未找到任何字体", r.stderr + log)
        self.assertIn("无法创建窗口", log)  # no display here: the window is where it stops


if __name__ == "__main__":
    unittest.main()
