"""cmake/windows-icon.cmake in a small mingw-w64 program: the icon is in the exe's resources, and a
second configure run, as every packaging run makes, leaves nothing to build."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("QL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))

PROJECT = f"""cmake_minimum_required(VERSION 3.20)
project(icon_test C)
add_executable(prog WIN32 main.c)
include({SOURCE}/cmake/windows-icon.cmake)
ql_windows_icon(prog {SOURCE}/src/main/icon.png)
"""


class WindowsIconTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ql-icon-test.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.src = os.path.join(self.tmp, "src")
        self.build = os.path.join(self.tmp, "build")
        os.makedirs(self.src)
        with open(os.path.join(self.src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        with open(os.path.join(self.src, "main.c"), "w") as f:
            f.write("int main(void) { return 0; }\n")

    def configure(self):
        r = subprocess.run(["cmake", "-S", self.src, "-B", self.build, "-G", "Ninja",
                            f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/mingw-w64.cmake"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def ninja(self, *args):
        r = subprocess.run(["ninja", "-C", self.build, *args], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_icon_resource_and_no_relink_after_configure(self):
        self.configure()
        self.ninja()
        exe = os.path.join(self.build, "prog.exe")
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True,
                                 check=True).stdout
        rsrc = headers[headers.index("The .rsrc Resource Directory section"):]
        self.assertRegex(rsrc, r"(?m)^0[0-9a-f]{2} +Entry: ID: 0x00000e,")  # a group icon
        self.configure()
        self.assertIn("no work to do", self.ninja("-d", "explain"))


if __name__ == "__main__":
    unittest.main()
