"""scripts/windows-libs/build.sh and sources.sh on stand-in libraries whose rules only install a
header, with stand-ins for apt-get and apt-cache on PATH that serve each source package at the
versions a table gives: the newest may be missing (an older suite's version is fetched instead), or
every suite's (only the upstream tarball, without Debian's patches, is to be had)."""
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

SOURCE = os.environ.get("QL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))

# The stand-in apt. $QL_FAKE_APT is a JSON table: package -> {"versions": [...] (what apt-cache
# lists), "suites": {suite ("" = the newest): version or null (not to be had)}, "orig": upstream
# version of the tarball the .dsc names, for the download-only fetch}. Every call is logged.
APT = r'''#!/usr/bin/python3
import hashlib, io, json, os, sys, tarfile
table = json.load(open(os.environ["QL_FAKE_APT"]))
with open(os.environ["QL_CALLS"], "a") as f:
    f.write(" ".join([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\n")
args = [a for a in sys.argv[1:] if a != "-qq"]
if os.path.basename(sys.argv[0]) == "apt-cache":
    pkg = args[-1]
    for v in table.get(pkg, {}).get("versions", []):
        print(f"Package: {pkg}\nVersion: {v}\n")
    sys.exit(0)
if args[0] == "indextargets":
    print("bookworm\nbookworm-security")
    sys.exit(0)
assert args[0] == "source", args
def tarball(name, top):
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:gz") as t:
        body = b"licence\n"
        info = tarfile.TarInfo(f"{top}/COPYING")
        info.size = len(body)
        t.addfile(info, io.BytesIO(body))
    with open(name, "wb") as f:
        f.write(data.getvalue())
    return data.getvalue()
if args[1] == "--download-only":
    pkg = args[2]
    orig = table[pkg].get("orig")
    if not orig:
        print(f"E: Unable to find a source package for {pkg}")
        sys.exit(100)
    name = f"{pkg}_{orig}.orig.tar.gz"
    body = tarball(name, f"{pkg}-{orig}")
    with open(f"{pkg}_{orig}-1.dsc", "w") as f:
        f.write(f"Source: {pkg}\nVersion: {orig}-1\nChecksums-Sha256:\n"
                f" {hashlib.sha256(body).hexdigest()} {len(body)} {name}\n")
    print(f"E: Failed to fetch {pkg}_{orig}-1.debian.tar.xz  404  Not Found")
    sys.exit(100)
pkg, _, suite = args[1].partition("/")
version = table[pkg]["suites"].get(suite)
if not version:
    print(f"E: Failed to fetch {pkg}_x.debian.tar.xz  404  Not Found")
    sys.exit(100)
top = f"{pkg}-{version.split('-')[0]}"
os.makedirs(f"{top}/debian")
with open(f"{top}/debian/changelog", "w") as f:
    f.write(f"{pkg} ({version}) bookworm; urgency=medium\n\n  * Stand-in.\n\n"
            f" -- Nobody <nobody@example.org>  Mon, 01 Jan 2024 00:00:00 +0000\n")
with open(f"{top}/debian/copyright", "w") as f:
    f.write("copyright\n")
'''

RULE = """source_package={pkg}
needs=(include/{pkg}.h)
build() {{ mkdir -p "$prefix/include"; echo x >"$prefix/include/{pkg}.h"; }}
"""


class SourcesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="ql-sources-test.")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        rules = os.path.join(self.tmp, "scripts", "windows-libs")
        os.makedirs(rules)
        shutil.copy(os.path.join(SOURCE, "scripts/deb-source.sh"), os.path.join(self.tmp, "scripts"))
        for name in ("build.sh", "sources.sh"):
            shutil.copy(os.path.join(SOURCE, "scripts/windows-libs", name), rules)
        self.rules = rules
        self.write(os.path.join(rules, "deb-src.sh"), "#!/bin/sh\nexit 0\n")
        self.bin = os.path.join(self.tmp, "bin")
        os.makedirs(self.bin)
        for name in ("apt-get", "apt-cache"):
            self.write(os.path.join(self.bin, name), APT)
        self.table = os.path.join(self.tmp, "apt.json")
        self.calls = os.path.join(self.tmp, "calls")
        self.dir = os.path.join(self.tmp, "out")

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def serve(self, table):
        for pkg in table:
            self.write(os.path.join(self.rules, f"{pkg}.sh"), RULE.format(pkg=pkg))
        with open(self.table, "w") as f:
            json.dump(table, f)
        if os.path.exists(self.calls):
            os.remove(self.calls)

    def run_script(self, name, *args):
        env = dict(os.environ, PATH=self.bin + ":/usr/bin:/bin", QL_FAKE_APT=self.table, QL_CALLS=self.calls,
                   QL_WINDOWS_LIBS=self.dir, JOBS="1")
        r = subprocess.run([os.path.join(self.rules, name), *args], env=env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def summary(self, libs):
        return self.run_script("sources.sh", os.path.join(self.dir, "prefix"), *libs).stdout

    def fetches(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [c for c in f.read().splitlines() if c.startswith("apt-get source")]

    def test_fallbacks_listed_with_both_versions_and_kept_for_a_reusing_run(self):
        self.serve({
            "alpha": {"versions": ["1.0-1", "1.0-1+deb12u3"], "suites": {"": None, "bookworm": "1.0-1"}},
            "beta": {"versions": ["2.1-2"], "suites": {"": "2.1-2"}},
            "gamma": {"versions": ["0.5-1"], "suites": {}, "orig": "0.5"},
        })
        libs = ["alpha", "beta", "gamma"]
        r = self.run_script("build.sh", *libs)
        self.assertIn("alpha: the newest version not to be had", r.stderr)
        expected = ["  alpha: 1.0-1, not Debian's newest 1.0-1+deb12u3",
                    "  gamma: 0.5-1 without Debian's patches (Debian's newest version, but its diff was not to be had)"]
        out = self.summary(libs)
        self.assertEqual(out.splitlines()[1:], expected, out)
        self.assertIn("(2 of 3)", out)
        # A later run fetches nothing and still knows, also for a library built before sources were
        # recorded (its stamp has the version, and apt the newest one).
        os.remove(os.path.join(self.dir, "prefix", ".built", "gamma.source"))
        self.serve({"alpha": {"versions": ["1.0-1", "1.0-1+deb12u3"], "suites": {}},
                    "beta": {"versions": ["2.1-2"], "suites": {}},
                    "gamma": {"versions": ["0.5-1"], "suites": {}}})
        r = self.run_script("build.sh", *libs)
        self.assertIn("alpha 1.0-1: in the prefix", r.stdout)
        self.assertEqual(self.fetches(), [])
        out = self.summary(libs)
        self.assertEqual(out.splitlines()[1:], expected, out)

    def test_all_newest_lists_nothing(self):
        self.serve({"alpha": {"versions": ["1.0-1", "1.1-1"], "suites": {"": "1.1-1", "bookworm": "1.0-1"}},
                    "beta": {"versions": ["2.1-2"], "suites": {"": "2.1-2"}}})
        self.run_script("build.sh", "alpha", "beta")
        self.assertEqual(self.summary(["alpha", "beta"]),
                         "Library sources: all 2 at Debian's newest version, with Debian's patches\n")


if __name__ == "__main__":
    unittest.main()
