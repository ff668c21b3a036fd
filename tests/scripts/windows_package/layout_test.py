"""scripts/windows-package/layout.sh on a prefix of small DLLs built here: the program imports
liba.dll (C++, so the mingw-w64 runtime comes along), which imports libb.dll; libunused.dll is in
the prefix but imported by nobody."""
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

SOURCE = os.environ.get("QL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
CXX = "x86_64-w64-mingw32-g++-posix"


def compile_(cwd, *args):
    subprocess.run([CXX, "-O1", *args], cwd=cwd, check=True)


class LayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ql-layout-test.")
        src = os.path.join(cls.tmp, "src")
        os.makedirs(src)
        files = {
            "b.cpp": 'extern "C" __declspec(dllexport) int b_value() { return 7; }\n',
            "a.cpp": '#include <string>\nextern "C" int b_value();\n'
                     '__declspec(dllexport) std::string a_text() { return std::to_string(b_value()); }\n',
            "unused.cpp": 'extern "C" __declspec(dllexport) int unused() { return 1; }\n',
            "prog.cpp": '#include <string>\nstd::string a_text();\nint main() { return a_text().size() == 1 ? 0 : 1; }\n',
        }
        for name, text in files.items():
            with open(os.path.join(src, name), "w") as f:
                f.write(text)
        compile_(src, "-shared", "b.cpp", "-o", "libb.dll", "-Wl,--out-implib,libb.dll.a")
        compile_(src, "-shared", "a.cpp", "-o", "liba.dll", "-Wl,--out-implib,liba.dll.a", "-L.", "-lb")
        compile_(src, "-shared", "unused.cpp", "-o", "libunused.dll")
        compile_(src, "prog.cpp", "-o", "prog.exe", "-L.", "-la")
        cls.src = src

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        self.prefix = os.path.join(self.work, "prefix")
        os.makedirs(os.path.join(self.prefix, "bin"))
        for dll in ("liba.dll", "libb.dll", "libunused.dll"):
            shutil.copy(os.path.join(self.src, dll), os.path.join(self.prefix, "bin"))
        for lib in ("a", "b"):
            d = os.path.join(self.prefix, "share", "licences", lib)
            os.makedirs(d)
            with open(os.path.join(d, "COPYING"), "w") as f:
                f.write(f"licence of {lib}\n")
        # The script looks for fonts.conf beside itself.
        self.scripts = os.path.join(self.work, "scripts")
        os.makedirs(self.scripts)
        shutil.copy(os.path.join(SOURCE, "scripts/windows-package/layout.sh"), self.scripts)
        with open(os.path.join(self.scripts, "fonts.conf"), "w") as f:
            f.write("<fontconfig/>\n")
        self.out = os.path.join(self.work, "out")
        # The stack compiled into the program: its source tree's notices.
        self.lwip = os.path.join(self.work, "lwip")
        os.makedirs(os.path.join(self.lwip, "debian"))
        for name in ("COPYING", "debian/copyright"):
            with open(os.path.join(self.lwip, name), "w") as f:
                f.write(f"lwIP {name}\n")

    def layout(self):
        return subprocess.run([os.path.join(self.scripts, "layout.sh"), self.prefix,
                               os.path.join(self.src, "prog.exe"), self.out], capture_output=True, text=True,
                              env=dict(os.environ, QL_LWIP_TREE=self.lwip))

    def test_folder_and_zip(self):
        r = self.layout()
        self.assertEqual(r.returncode, 0, r.stderr)
        root = os.path.join(self.out, "quayline")
        dlls = sorted(f for f in os.listdir(root) if f.lower().endswith(".dll"))
        self.assertEqual(dlls, ["liba.dll", "libb.dll", "libgcc_s_seh-1.dll", "libstdc++-6.dll",
                                "libwinpthread-1.dll"])
        self.assertIn("5 DLLs", r.stdout)
        self.assertEqual(sorted(os.listdir(os.path.join(root, "licences"))), ["a", "b", "gcc-runtime", "lwip", "winpthreads"])
        with open(os.path.join(root, "licences", "lwip", "debian-copyright")) as f:
            self.assertEqual(f.read(), "lwIP debian/copyright\n")
        with open(os.path.join(root, "licences", "gcc-runtime", "debian-copyright")) as f:
            self.assertIn("GCC RUNTIME LIBRARY EXCEPTION", f.read())
        self.assertEqual(os.listdir(os.path.join(root, "lib")), ["README.txt"])
        with open(os.path.join(root, "lib", "README.txt")) as f:
            self.assertIn("zsign.exe", f.read())
        with open(os.path.join(root, "quayline.exe"), "rb") as a, open(os.path.join(self.src, "prog.exe"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        on_disk = sorted(os.path.relpath(os.path.join(d, f), self.out)
                         for d, _, fs in os.walk(root) for f in fs)
        with zipfile.ZipFile(os.path.join(self.out, "quayline-windows-x86_64.zip")) as z:
            self.assertIsNone(z.testzip())
            zipped = sorted(n for n in z.namelist() if not n.endswith("/"))
        self.assertEqual(zipped, on_disk)
        self.assertIn("quayline/fonts/fonts.conf", zipped)

    def test_failures_name_what_is_missing(self):
        for case, undo, words in (
            ("a DLL neither found nor a system DLL", lambda: os.remove(os.path.join(self.prefix, "bin", "libb.dll")),
             ["liba.dll imports libb.dll", "neither a Windows system DLL"]),
            ("no fonts configuration", lambda: os.remove(os.path.join(self.scripts, "fonts.conf")),
             ["fonts.conf"]),
            ("a library without licence notices", lambda: os.remove(
                os.path.join(self.prefix, "share", "licences", "b", "COPYING")), ["licence notices", "/b/"]),
            ("the stack's source without its licence", lambda: os.remove(os.path.join(self.lwip, "COPYING")),
             ["licence notices", "lwip"]),
        ):
            with self.subTest(case):
                self.setUp()
                undo()
                r = self.layout()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                for w in words:
                    self.assertIn(w, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.out, "quayline-windows-x86_64.zip")))


if __name__ == "__main__":
    unittest.main()
