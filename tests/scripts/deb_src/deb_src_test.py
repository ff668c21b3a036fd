"""scripts/windows-libs/deb-src.sh on a temporary apt folder (QL_APT_ETC), with stand-ins for sudo
and apt-get on PATH that log their arguments. Run as root, the non-root cases drop to nobody with
setpriv; run as another user, they run as that user and the root case is skipped."""
import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("QL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
SCRIPT = os.path.join(SOURCE, "scripts/windows-libs/deb-src.sh")
ROOT = os.geteuid() == 0

DEB822 = """# the machine's own entries
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""

# Each stand-in appends one line (its name and arguments) to $QL_CALLS; sudo then runs its command
# as the same user, which is enough here: the folder is the caller's own.
SUDO = '#!/bin/sh\necho "sudo $*" >>"$QL_CALLS"\nexec "$@"\n'
APT_GET = '#!/bin/sh\necho "apt-get $*" >>"$QL_CALLS"\nexit "${QL_APT_STATUS:-0}"\n'


class DebSrcTest(unittest.TestCase):
    def setUp(self):
        self.fresh()

    def fresh(self):
        """A new temporary apt folder, stand-ins and call log."""
        self.tmp = tempfile.mkdtemp(prefix="ql-deb-src-test.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.etc = os.path.join(self.tmp, "apt")
        os.makedirs(os.path.join(self.etc, "sources.list.d"))
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name, text in (("sudo", SUDO), ("apt-get", APT_GET)):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        self.calls = os.path.join(self.tmp, "calls")
        self.list = os.path.join(self.etc, "sources.list.d", "quayline-deb-src.sources")

    def write(self, name, text):
        with open(os.path.join(self.etc, name), "w") as f:
            f.write(text)

    def run_script(self, as_root=False, apt_status=0):
        env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", QL_APT_ETC=self.etc, QL_CALLS=self.calls,
                   QL_APT_STATUS=str(apt_status))
        argv = [SCRIPT]
        if ROOT and not as_root:
            nobody = pwd.getpwnam("nobody")
            for d, _, files in os.walk(self.tmp):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
                for f in files:
                    os.chown(os.path.join(d, f), nobody.pw_uid, nobody.pw_gid)
            argv = ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups"] + argv
        r = subprocess.run(argv, env=env, capture_output=True, text=True)
        calls = []
        if os.path.exists(self.calls):
            with open(self.calls) as f:
                calls = f.read().splitlines()
        return r, calls

    def test_adds_entry_through_sudo(self):
        # One case per form of the machine's entries: both must give the same deb-src stanza.
        forms = {
            "deb822": ("sources.list.d/debian.sources", DEB822),
            "one-line": ("sources.list", "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                                         "http://deb.debian.org/debian bookworm main\n"),
        }
        for form, (name, text) in forms.items():
            with self.subTest(form):
                self.fresh()
                self.write(name, text)
                r, calls = self.run_script()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(calls), 3, calls)
                self.assertRegex(calls[0], r"^sudo install -m 644 \S+ " + self.list + "$")
                self.assertEqual(calls[1:], [f"sudo apt-get -o Dir::Etc={self.etc} update -qq",
                                             f"apt-get -o Dir::Etc={self.etc} update -qq"])
                with open(self.list) as f:
                    added = f.read()
                self.assertIn("Types: deb-src\nURIs: http://deb.debian.org/debian\n", added)
                self.assertIn("Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n", added)

    def test_failed_update_removes_entry_through_sudo(self):
        self.write("sources.list.d/debian.sources", DEB822)
        r, calls = self.run_script(apt_status=100)
        self.assertEqual(r.returncode, 1)
        self.assertIn("apt-get update failed", r.stderr)
        self.assertEqual(calls[-1], f"sudo rm -f {self.list}")
        self.assertFalse(os.path.exists(self.list))

    def test_existing_entries_left_alone(self):
        self.write("sources.list.d/debian.sources", DEB822 + "\nTypes: deb-src\nURIs: http://x\nSuites: s\n")
        r, calls = self.run_script()
        self.assertEqual((r.returncode, calls), (0, []), r.stderr)
        self.assertFalse(os.path.exists(self.list))

    def test_no_deb_entry_fails(self):
        r, calls = self.run_script()
        self.assertEqual((r.returncode, calls), (1, []))
        self.assertIn("no deb entry", r.stderr)

    @unittest.skipUnless(ROOT, "the root case needs root")
    def test_root_needs_no_sudo(self):
        self.write("sources.list.d/debian.sources", DEB822)
        os.remove(os.path.join(self.bin, "sudo"))  # a machine run as root may have none
        r, calls = self.run_script(as_root=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(calls, [f"apt-get -o Dir::Etc={self.etc} update -qq"])
        self.assertTrue(os.path.exists(self.list))


if __name__ == "__main__":
    unittest.main()
