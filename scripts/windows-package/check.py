#!/usr/bin/python3
"""The packaged quayline.exe under Wine and Xvfb against the device simulator, driven with xdotool:

    check.py PACKAGE_DIR SHOT_DIR LAYOUT_PROBE [--linux PROGRAM]

The simulator serves the daemon on 127.0.0.1:27015, the program's default address on Windows, with
an iOS 16 and an iOS 17.5 device. A copy of the package runs in a fresh Wine prefix: first with no
font in it, as a new user's Wine is, where it must say so in a message box and leave; then, with a
Chinese font in C:\\windows\\Fonts, in Chinese it refreshes, and installs an IPA chosen in its own
file dialog on one row; in English it lists the devices again. Checked: the program's status lines
on standard output, the rows drawn on screen, the install in the simulator's request log, that the
program is still running at the end and leaves on a close request. Screenshots go to SHOT_DIR
(windows-*.png). Every wait is generous; one that runs out stops the check with the logs.

LAYOUT_PROBE (tests/src/main/layout_probe, built for Linux) says where the buttons are, from the
window's layout code with the same font the Wine run is given. --linux runs a Linux build of the
program instead (its file dialog then is zenity, answered by the tests' fake), to develop the
driving without Wine."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from x11_close import send_close  # noqa: E402

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
DAEMON = ("127.0.0.1", 27015)
FONT = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
TITLE = "Quayline v0.1"
DEVICES = [
    {"udid": "00008101-000A16E41E08001E", "product_version": "16.4", "device_name": "Quay Sixteen",
     "product_type": "iPhone13,2"},
    {"udid": "00008120-000B175A2C3A801E", "product_version": "17.5", "device_name": "Quay Seventeen",
     "product_type": "iPhone15,2"},
]
UDIDS = [d["udid"] for d in DEVICES]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class CheckFailed(Exception):
    pass


def wait_for(what, cond, timeout, every=0.2):
    deadline = time.time() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.time() > deadline:
            raise CheckFailed(f"{what}: not within {timeout:.0f}s")
        time.sleep(every)


class Check:
    def __init__(self, package, shots, probe, linux):
        self.package, self.shots, self.probe_bin, self.linux = package, shots, probe, linux
        self.tmp = tempfile.mkdtemp(prefix="ql-wincheck.")
        self.procs = []
        self.prog = None
        self.run = 0

    # ---- the stage: X server, simulator, Wine prefix ----

    def xenv(self):
        return dict(os.environ, DISPLAY=self.display)

    def start_xvfb(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                                pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise CheckFailed("Xvfb did not start")
            num += chunk
        os.close(r)
        self.display = ":" + num.decode().strip()

    def start_sim(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as the simulator: past connections may linger
        try:
            s.bind(DAEMON)
        except OSError as e:
            raise CheckFailed(f"{DAEMON[0]}:{DAEMON[1]} is taken ({e}): another daemon or check runs there")
        finally:
            s.close()
        scen = os.path.join(self.tmp, "scenario.json")
        with open(scen, "w") as f:
            json.dump({"devices": DEVICES}, f)
        self.simlog = os.path.join(self.tmp, "sim.jsonl")
        self.sim = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/sim/quaysim.py"), "--scenario", scen,
                                     "--tcp", f"{DAEMON[0]}:{DAEMON[1]}", "--log", self.simlog,
                                     "--state-dir", os.path.join(self.tmp, "sim-state")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=open(os.path.join(self.tmp, "sim.err"), "wb"))
        self.procs.append(self.sim)
        ready = self.sim.stdout.readline()
        if not ready:
            raise CheckFailed("the simulator did not start:\n" + self.read(os.path.join(self.tmp, "sim.err")))

    def start_wine(self):
        self.wineprefix = os.path.join(self.tmp, "wineprefix")
        # The locales Wine takes the user's language from, as the C library knows them.
        self.locpath = os.path.join(self.tmp, "locale")
        os.makedirs(self.locpath)
        for loc in ("zh_CN", "en_US"):
            subprocess.run(["localedef", "-i", loc, "-f", "UTF-8", os.path.join(self.locpath, loc + ".UTF-8")],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = self.wine_env("en_US.UTF-8")
        env.pop("DISPLAY", None)
        t0 = time.time()
        with open(os.path.join(self.tmp, "wineboot.log"), "wb") as log:
            if subprocess.run([WINE, "wineboot", "--init"], env=env, stdout=log, stderr=log).returncode != 0:
                raise CheckFailed("wineboot failed:\n" + self.read(os.path.join(self.tmp, "wineboot.log")))
        subprocess.run([WINESERVER, "-w"], env=env)
        print(f"  Wine prefix ready in {time.time() - t0:.0f}s", flush=True)
        drive = os.path.join(self.wineprefix, "drive_c")
        self.prog_dir = os.path.join(drive, "quayline")
        shutil.copytree(self.package, self.prog_dir)
        self.no_font()
        # A fresh Wine prefix has no font; a Chinese Windows has SimHei, the first the program looks
        # for in the Windows fonts folder. The same font lays out the probe's window.
        fonts = os.path.join(drive, "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        shutil.copy(FONT, os.path.join(fonts, "simhei.ttf"))
        self.ipa_dir = os.path.join(drive, "ipa")
        self.ipa_shown = "C:\\ipa\\Demo.ipa"

    def wine_env(self, lang):
        env = self.xenv() if hasattr(self, "display") else dict(os.environ)
        for k in ("LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANGUAGE", "USBMUXD_SOCKET_ADDRESS", "QUAYLINE_FONT"):
            env.pop(k, None)
        # Wine's own messages only for a DLL that does not load.
        env.update(WINEPREFIX=self.wineprefix, WINEDEBUG="-all,err+module", WINEDLLOVERRIDES="mscoree,mshtml=",
                   LOCPATH=self.locpath, LANG=lang)
        return env

    def start_linux(self):
        self.prog_dir = os.path.join(self.tmp, "prog")
        os.makedirs(self.prog_dir)
        shutil.copy(self.linux, os.path.join(self.prog_dir, "quayline"))
        self.zen = os.path.join(self.tmp, "zenity")
        os.makedirs(self.zen)
        shutil.copy(os.path.join(SOURCE, "tests/src/main/fake_zenity.py"), os.path.join(self.zen, "zenity"))
        os.chmod(os.path.join(self.zen, "zenity"), 0o755)
        self.ipa_dir = os.path.join(self.tmp, "ipa")
        self.ipa_shown = os.path.join(self.ipa_dir, "Demo.ipa")

    def make_ipa(self):
        os.makedirs(self.ipa_dir, exist_ok=True)
        with zipfile.ZipFile(os.path.join(self.ipa_dir, "Demo.ipa"), "w", zipfile.ZIP_STORED) as z:
            z.writestr("Payload/Demo.app/Info.plist",
                       b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
                       b"<key>CFBundleIdentifier</key><string>com.quay.demo</string></dict></plist>")
            z.writestr("Payload/Demo.app/Demo", b"\x7fDEMO" * 2048)

    # ---- the program ----

    def no_font(self):
        """The fresh Wine prefix, as a new user's is, has no font in C:\\windows\\Fonts: the program
        says so in a message box naming where it looks for fonts (and on standard error and in
        ios.log), opens no window of its own, and leaves with exit code 1 once the box is closed."""
        fonts = os.path.join(self.wineprefix, "drive_c", "windows", "Fonts")
        present = os.listdir(fonts) if os.path.isdir(fonts) else []
        if present:
            raise CheckFailed(f"the fresh Wine prefix has fonts already: {present}")
        self.launch("zh_CN.UTF-8")
        box = wait_for("the message box that no font was found", self.find_window, 120)
        time.sleep(1.0)  # its first paint
        png = self.shot("no-font", box)
        img = self.pixels(png)
        text = self.ink(self.box(img, 0, 0, img[0], img[1]))
        print(f"  no font: a {img[0]}x{img[1]} message box with {text} text pixels", flush=True)
        if img[0] >= 1000 or text < 500:
            raise CheckFailed(f"no message box with text in {png} ({img[0]}x{img[1]}, {text} text pixels)")
        self.key("Return", window=box)
        try:
            code = self.prog.wait(30)
        except subprocess.TimeoutExpired:
            raise CheckFailed("the program did not leave once its no-font message box was closed")
        self.prog = None
        err, log = self.read(self.err_path), self.read(os.path.join(self.work, "ios.log"))
        line = next((l for l in err.splitlines() if l.startswith("quayline: 未找到任何字体")), "")
        # The line logger writes a backslash as two.
        logged = line[len("quayline: "):].replace("\\", "\\\\")
        if code != 1 or "fonts are looked for in: " not in line or "\\windows\\fonts" not in line.lower() or \
                logged not in log:
            raise CheckFailed(f"without fonts: exit code {code}, standard error {err[-600:]!r}, ios.log {log[-600:]!r}")
        print(f"  no font: left with exit code 1; {line[len('quayline: '):]}", flush=True)

    def launch(self, lang):
        """Starts the program from a fresh working folder."""
        self.run += 1
        self.work = os.path.join(self.tmp, f"work{self.run}")
        os.makedirs(self.work)
        # No signing tool in the package: installs go unsigned.
        with open(os.path.join(self.prog_dir, "settings.json"), "w") as f:
            json.dump({"skipSigning": True}, f)
        self.out_path = os.path.join(self.work, "stdout.txt")
        self.err_path = os.path.join(self.work, "stderr.txt")
        out, err = open(self.out_path, "wb"), open(self.err_path, "wb")
        if self.linux:
            env = dict(self.xenv(), USBMUXD_SOCKET_ADDRESS=f"{DAEMON[0]}:{DAEMON[1]}", LC_ALL=lang,
                       PATH=self.zen + ":" + os.environ.get("PATH", "/usr/bin:/bin"), FAKE_ZENITY_DIR=self.zen)
            cmd = [os.path.join(self.prog_dir, "quayline")]
        else:
            env = self.wine_env(lang)
            cmd = [WINE, os.path.join(self.prog_dir, "quayline.exe")]
        self.t_start = time.time()
        self.prog = subprocess.Popen(cmd, cwd=self.work, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def start_program(self, lang):
        self.launch(lang)
        self.wid = wait_for("the window", self.find_window, 120)
        print(f"  window up after {time.time() - self.t_start:.1f}s", flush=True)
        self.lang = 0 if lang.startswith("zh") else 1
        self.pos = self.probe(self.lang, len(DEVICES))

    def search(self, title):
        """The visible windows of that title. A search that gets no answer within 10 s finds none and
        is tried again: one has been seen to wait for good while Wine put up its message box."""
        try:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"], env=self.xenv(),
                               capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return []
        return [int(i) for i in r.stdout.split()]

    def find_window(self):
        self.alive()
        ids = self.search(TITLE)
        return ids[-1] if ids else None

    def alive(self):
        if self.prog and self.prog.poll() is not None:
            raise CheckFailed(f"the program ended with exit code {self.prog.returncode}")

    def probe(self, lang, rows):
        conf = os.path.join(self.tmp, "probe-fonts.conf")
        with open(conf, "w") as f:
            f.write(f"<?xml version=\"1.0\"?>\n<fontconfig><dir>{os.path.dirname(FONT)}</dir>"
                    f"<cachedir>{self.tmp}/probe-fc-cache</cachedir></fontconfig>\n")
        r = subprocess.run([self.probe_bin, str(lang), str(rows)], capture_output=True, text=True,
                           env=dict(os.environ, FONTCONFIG_FILE=conf))
        if r.returncode != 0:
            raise CheckFailed(f"the layout probe failed: {r.stderr}")
        return json.loads(r.stdout.splitlines()[-1])

    def where(self, text, nth=0):
        found = [p for p in self.pos if p["text"] == text]
        if len(found) <= nth:
            raise CheckFailed(f"no button {text!r} (#{nth}) in the layout: {[p['text'] for p in self.pos]}")
        return int(round(found[nth]["x"])), int(round(found[nth]["y"]))

    def xdo(self, *args):
        try:
            subprocess.run(["xdotool", *args], env=self.xenv(), check=True, timeout=30)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"xdotool {' '.join(args)}: no answer within 30s")

    def click(self, text, nth=0):
        x, y = self.where(text, nth)
        self.xdo("mousemove", "--window", str(self.wid), str(x), str(y), "click", "1")

    def key(self, *keys, window=None):
        # Real key events (XTEST) to the focused window: Wine ignores synthetic ones.
        self.xdo("windowfocus", "--sync", str(window or self.wid))
        self.xdo("key", *keys)

    def lines(self):
        return self.read(self.out_path).splitlines()

    def wait_line(self, line, count=1, timeout=90):
        def seen():
            self.alive()
            return self.lines().count(line) >= count
        wait_for(f"the status line {line!r} (x{count})", seen, timeout)

    def wait_any(self, candidates, timeout):
        def seen():
            self.alive()
            got = [c for c in candidates if c in self.lines()]
            return got[0] if got else None
        return wait_for(f"one of the status lines {candidates!r}", seen, timeout)

    def shot(self, name, window=None):
        path = os.path.join(self.shots, f"windows-{name}.png")
        subprocess.run(["import", "-window", str(window or self.wid), path], env=self.xenv(), check=True,
                       stderr=subprocess.DEVNULL)
        return path

    def pixels(self, png):
        """The screenshot as (width, height, RGB bytes)."""
        size = subprocess.run(["/usr/bin/identify", "-format", "%w %h", png], capture_output=True, text=True,
                              check=True).stdout.split()
        rgb = subprocess.run(["/usr/bin/convert", png, "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
        return int(size[0]), int(size[1]), rgb

    def box(self, img, x0, y0, x1, y1):
        """The box's pixels, row by row."""
        w, h, rgb = img
        return [rgb[(y * w + max(0, x0)) * 3:(y * w + min(w, x1)) * 3] for y in range(max(0, y0), min(h, y1))]

    @staticmethod
    def ink(box):
        """How many text pixels (dark or grey on the light rows) the box holds."""
        n = 0
        for row in box:
            for i in range(0, len(row), 3):
                if row[i] * 299 + row[i + 1] * 587 + row[i + 2] * 114 < 160000:
                    n += 1
        return n

    def check_rows(self, name):
        """The rows on screen: each device row carries text (its name, model and UDID) in its device
        column, the rows' texts differ, and the place of one more row below them is empty."""
        time.sleep(1.0)  # the sheet's fade and the last repaint
        png = self.shot(name)
        img = self.pixels(png)
        label = "安装IPA" if self.lang == 0 else "Install IPA"
        ys = [self.where(label, i)[1] for i in range(len(DEVICES))]
        pitch = ys[1] - ys[0]
        half = int(pitch * 0.4)
        x0, x1 = 80, int(img[0] * 0.30)  # right of the row's phone icon
        boxes = [self.box(img, x0, y - half, x1, y + half) for y in ys + [ys[-1] + pitch]]
        counts = [self.ink(b) for b in boxes]
        print(f"  rows on screen ({name}): text pixels per row {counts[:-1]}, below the last {counts[-1]}", flush=True)
        if min(counts[:-1]) < 300 or counts[-1] > 20 or len({bytes().join(b) for b in boxes[:-1]}) != len(ys):
            raise CheckFailed(f"the device rows are not drawn as expected in {png}: text pixels {counts[:-1]}, "
                              f"below the last row {counts[-1]}")

    def new_window(self, before, title, timeout=60):
        def found():
            self.alive()
            ids = [i for i in self.search(title) if i not in before]
            return ids[-1] if ids else None
        return wait_for(f"the window {title!r}", found, timeout)

    def close_program(self):
        t0 = time.time()
        send_close(self.display, self.wid)
        try:
            code = self.prog.wait(20)
        except subprocess.TimeoutExpired:
            # A close request the window let pass (a wake-up lost while it waits for events): say
            # so, and ask once more.
            print("  NOTE: the program did not leave within 20s of the close request; asking again", flush=True)
            send_close(self.display, self.wid)
            try:
                code = self.prog.wait(40)
            except subprocess.TimeoutExpired:
                raise CheckFailed("the program did not leave on two close requests")
        if code != 0:
            raise CheckFailed(f"the program left with exit code {code} on a close request")
        print(f"  closed: exit code 0 after {time.time() - t0:.1f}s", flush=True)
        self.prog = None

    # ---- the operator's steps ----

    def chinese(self):
        self.start_program("zh_CN.UTF-8")
        self.wait_line("刷新完成，找到 2 个设备")
        self.shot("zh-welcome")
        self.key("Escape")
        # A refresh by hand.
        self.click("刷新设备")
        self.wait_line("刷新完成，找到 2 个设备", count=2)
        self.check_rows("zh-devices")
        # Each row's values came from its device's lockdown.
        asked = {r.get("udid") for r in self.sim_records() if r.get("layer") == "lockdown" and
                 (r.get("request") or {}).get("Request") == "GetValue"}
        if not set(UDIDS) <= asked:
            raise CheckFailed(f"the program read lockdown values of {sorted(asked)}, not of every device {UDIDS}")
        # The IPA, chosen in the program's own file dialog.
        title = "选择IPA文件"
        before = set()
        if self.linux:
            with open(os.path.join(self.zen, "answers"), "a") as f:
                f.write(self.ipa_shown + "\n")
        self.click("选择IPA")
        if not self.linux:
            dialog = self.new_window(before, title)
            time.sleep(1.0)  # the dialog fills its list before it takes keys
            self.shot("zh-file-dialog", dialog)
            self.xdo("windowfocus", "--sync", str(dialog))
            self.xdo("type", "--delay", "30", self.ipa_shown)
            self.xdo("key", "Return")
        self.wait_line("IPA: Demo.ipa", timeout=60)
        self.key("Escape")
        # A single install on the iOS 17.5 device's row (the second: the daemon's order), through
        # its tunnel where that is up.
        self.click("安装IPA", 1)
        done = self.wait_any([f"设备 {u} 安装成功" for u in UDIDS] + [f"设备 {u} 安装失败" for u in UDIDS], 120)
        self.shot("zh-installed")
        udid = next(u for u in UDIDS if u in done)
        if "失败" in done:
            raise CheckFailed(f"the install failed: {[l for l in self.lines() if udid in l][-3:]}")
        self.check_install(udid)
        # The install ends with a refresh of the list.
        self.wait_line("刷新完成，找到 2 个设备", count=3)
        self.alive()
        print(f"  Chinese: refresh, rows, install on {udid}: ok", flush=True)
        self.close_program()

    def english(self):
        self.start_program("en_US.UTF-8")
        self.wait_line("Found 2 device(s)")
        self.shot("en-welcome")
        self.key("Escape")
        self.click("Refresh")
        self.wait_line("Found 2 device(s)", count=2)
        self.check_rows("en-devices")
        # Some seconds with the iOS 17.5 device's tunnel manager running.
        time.sleep(5)
        self.alive()
        print("  English: refresh, rows: ok", flush=True)
        self.close_program()

    def check_install(self, udid):
        """The daemon got the package for that device, every entry whole."""
        def ended():
            for r in self.sim_records():
                if r.get("udid") == udid and "zip_end" in r:
                    return r
            return None
        end = wait_for(f"the install of {udid} in the simulator's log", ended, 30)
        entries = [r["zip_entry"] for r in self.sim_records() if r.get("udid") == udid and "zip_entry" in r]
        names = {e["name"] for e in entries}
        bad = [e["name"] for e in entries if not e.get("crc_ok")]
        if "Payload/Demo.app/Info.plist" not in {n.split("/", 1)[-1] for n in names} | names or bad:
            raise CheckFailed(f"the simulator got {sorted(names)} (bad CRC: {bad}) for {udid}")
        print(f"  install in the simulator's log: {end['zip_end']}", flush=True)

    def sim_records(self):
        out = []
        for line in self.read(self.simlog).splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    # ---- running and reporting ----

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def dump_logs(self):
        def tail(title, path, n=60):
            text = self.read(path).splitlines()
            print(f"---- {title} ({path}), last {min(n, len(text))} of {len(text)} lines", file=sys.stderr)
            for line in text[-n:]:
                print(line, file=sys.stderr)
        if getattr(self, "out_path", None):
            tail("standard output", self.out_path)
            tail("standard error", self.err_path)
            tail("ios.log", os.path.join(self.work, "ios.log"), 40)
        if getattr(self, "simlog", None):
            tail("simulator's request log", self.simlog, 15)
            tail("simulator's standard error", os.path.join(self.tmp, "sim.err"), 20)
        if getattr(self, "display", None):
            path = os.path.join(self.shots, "windows-failed.png")
            subprocess.run(["import", "-window", "root", path], env=self.xenv(), stderr=subprocess.DEVNULL)
            print(f"---- the screen: {path}", file=sys.stderr)

    def cleanup(self):
        if self.prog and self.prog.poll() is None:
            self.prog.kill()
            self.prog.wait()
        if not self.linux and getattr(self, "wineprefix", None):
            subprocess.run([WINESERVER, "-k"], env=self.wine_env("en_US.UTF-8"), stderr=subprocess.DEVNULL)
        for p in reversed(self.procs):
            if p.poll() is None:
                if p is getattr(self, "sim", None):
                    p.stdin.close()
                else:
                    p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def main(self):
        t0 = time.time()
        try:
            self.start_xvfb()
            self.start_sim()
            self.start_linux() if self.linux else self.start_wine()
            self.make_ipa()
            self.chinese()
            self.english()
        except (CheckFailed, subprocess.CalledProcessError, OSError) as e:
            print(f"Windows package check FAILED: {e}", file=sys.stderr)
            self.dump_logs()
            return 1
        finally:
            self.cleanup()
        print(f"Windows package check: passed in {time.time() - t0:.0f}s; screenshots in {self.shots}", flush=True)
        return 0


if __name__ == "__main__":
    args = sys.argv[1:]
    linux = None
    if "--linux" in args:
        i = args.index("--linux")
        linux = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if len(args) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    package, shots, probe = args
    os.makedirs(shots, exist_ok=True)
    sys.exit(Check(os.path.abspath(package), os.path.abspath(shots), os.path.abspath(probe), linux).main())
