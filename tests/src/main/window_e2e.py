#!/usr/bin/python3
"""The program end to end under Xvfb, driven with xdotool, against the device simulator:

    window_e2e.py QUAYLINE LAYOUT_PROBE SOURCE_DIR SHOT_DIR

A copy of the program runs from a fresh folder with the fake signer at lib/zsign.exe beside it and
a fake zenity on PATH (it answers the file dialogs from a file). The operator's scenarios: refresh,
install on all with one device lacking a certificate (in both languages: the closing line names the
failure in the error tone, and the rows keep their results after the refresh that follows), a
single install with re-signing and, in both languages, one without the signing tool, uninstall all
through the sheet (one device never had the app), export of the UDIDs, language switch, and closing
the window while a batch still runs. Checked: standard output, ios.log, the written files, the
simulator's request log and the exit status; a screenshot of each state goes to SHOT_DIR
(window-*.png)."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from x11_close import send_close  # noqa: E402
from x11_pixel import pixel, row  # noqa: E402

QUAYLINE, PROBE, SOURCE, SHOTS = sys.argv[1:5]
os.makedirs(SHOTS, exist_ok=True)
del sys.argv[1:5]

UDIDS = ["00008110-00000000000000A1", "00008110-00000000000000B2", "00008110-00000000000000C3"]
NEUTRAL, INFO, SUCCESS, WARNING, DANGER = range(5)  # the window's tones


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_open(port):
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class WindowE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quayline-e2e-")
        cls.procs = []
        # Xvfb on a display it picks itself.
        r, w = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                                    pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        num = b""
        while not num.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                break
            num += chunk
        os.close(r)
        cls.display = ":" + num.decode().strip()
        # The simulator: three devices on iOS 16 (no tunnels), their apps as the defaults.
        scenario = {"devices": [{"udid": u, "product_version": "16.4", "device_name": f"Quay {i + 1}"}
                                for i, u in enumerate(UDIDS)]}
        scen = os.path.join(cls.tmp, "scenario.json")
        with open(scen, "w") as f:
            json.dump(scenario, f)
        cls.simlog = os.path.join(cls.tmp, "sim.jsonl")
        cls.sim = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/sim/quaysim.py"), "--scenario", scen,
                                    "--log", cls.simlog], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = json.loads(cls.sim.stdout.readline())
        cls.daemon = ready["tcp"]

    @classmethod
    def tearDownClass(cls):
        for p in [cls.sim, cls.xvfb]:
            if p.poll() is None:
                if p is cls.sim:
                    p.stdin.close()
                else:
                    p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers ----

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.tmp)
        self.prog = os.path.join(self.work, "prog")
        os.makedirs(os.path.join(self.prog, "lib"))
        shutil.copy(QUAYLINE, os.path.join(self.prog, "quayline"))
        zsign = os.path.join(self.prog, "lib", "zsign.exe")
        shutil.copy(os.path.join(SOURCE, "tests/sim/fake_zsign.py"), zsign)
        os.chmod(zsign, 0o755)
        self.zsign_conf({"mode": "copy"})
        self.run_dir = os.path.join(self.work, "run")
        os.makedirs(self.run_dir)
        self.zen = os.path.join(self.work, "zenity")
        os.makedirs(self.zen)
        shutil.copy(os.path.join(SOURCE, "tests/src/main/fake_zenity.py"), os.path.join(self.zen, "zenity"))
        os.chmod(os.path.join(self.zen, "zenity"), 0o755)
        # Certificates for the first and the third device only.
        self.certs = os.path.join(self.work, "certs")
        for u in (UDIDS[0], UDIDS[2]):
            d = os.path.join(self.certs, u)
            os.makedirs(d)
            for name, body in (("dev.p12", "p12"), ("dev.mobileprovision", "profile"), ("password.txt", "pwd: hunter2")):
                with open(os.path.join(d, name), "w") as f:
                    f.write(body)
        self.ipa = os.path.join(self.work, "Demo.ipa")
        with zipfile.ZipFile(self.ipa, "w", zipfile.ZIP_STORED) as z:
            z.writestr("Payload/Demo.app/Info.plist",
                       b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
                       b"<key>CFBundleIdentifier</key><string>com.quay.demo</string></dict></plist>")
            z.writestr("Payload/Demo.app/Demo", b"\x00" * 4096)
        self.out_path = os.path.join(self.work, "stdout.txt")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The program leaves at once on close; a signing tool it started may still run (the hanging
        # fake does): end it by the pid it wrote.
        try:
            with open(os.path.join(self.prog, "lib", "zsign.exe.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def zsign_conf(self, conf):
        # Renamed into place: a signing run may be reading it right now.
        path = os.path.join(self.prog, "lib", "zsign.exe.json")
        with open(path + ".tmp", "w") as f:
            json.dump(conf, f)
        os.replace(path + ".tmp", path)

    def answer(self, *paths):
        with open(os.path.join(self.zen, "answers"), "a") as f:
            for p in paths:
                f.write(p + "\n")

    def start(self, lang="zh_CN.UTF-8", daemon=None):
        with open(os.path.join(self.prog, "settings.json"), "w") as f:
            json.dump({"certDirectory": self.certs}, f)
        self.tport = free_port()
        env = dict(os.environ, DISPLAY=self.display, USBMUXD_SOCKET_ADDRESS=daemon or self.daemon, LC_ALL=lang,
                   PATH=self.zen + ":" + os.environ.get("PATH", "/usr/bin:/bin"), FAKE_ZENITY_DIR=self.zen,
                   TETHERKIT_AGENT_PORT=str(self.tport))
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([os.path.join(self.prog, "quayline")], cwd=self.run_dir, env=env,
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        self.wid = None
        deadline = time.time() + 20
        while time.time() < deadline and not self.wid:
            r = subprocess.run(["xdotool", "search", "--name", "Quayline v0.1"], env=self.xenv(),
                               capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                self.wid = int(ids[-1])
            else:
                time.sleep(0.1)
        self.assertTrue(self.wid, "the window did not appear")
        self.pos = self.probe(0 if lang.startswith("zh") else 1)

    def xenv(self):
        return dict(os.environ, DISPLAY=self.display)

    def probe(self, lang):
        r = subprocess.run([PROBE, str(lang), str(len(UDIDS))], capture_output=True, text=True, check=True)
        return json.loads(r.stdout.splitlines()[-1])  # its refresh prints status lines first

    def where(self, text, nth=0):
        found = [p for p in self.pos if p["text"] == text]
        self.assertGreater(len(found), nth, f"no button {text!r} in {[p['text'] for p in self.pos]}")
        return int(round(found[nth]["x"])), int(round(found[nth]["y"]))

    def click(self, text, nth=0):
        x, y = self.where(text, nth)
        subprocess.run(["xdotool", "mousemove", "--window", str(self.wid), str(x), str(y), "click", "1"],
                       env=self.xenv(), check=True)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--window", str(self.wid)] + list(keys), env=self.xenv(), check=True)

    def type(self, text):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.wid)], env=self.xenv())
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.xenv(), check=True)

    def stdout_lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()

    def wait_line(self, line, count=1, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.stdout_lines().count(line) >= count:
                return
            time.sleep(0.05)
        self.fail(f"no line {line!r} (x{count}) in:\n" + "\n".join(self.stdout_lines()[-40:]))

    def wait_sheet(self, shown=True, timeout=20):
        # A job posts its sheet to the window before it prints the line the test waits on, and the
        # window may not have drawn it yet: a key sent now would find no sheet. The app bar's top
        # edge is white unless a sheet's scrim lies over it.
        deadline = time.time() + timeout
        while time.time() < deadline:
            px = pixel(self.display, self.wid, 625, 6)
            if px is not None and (px != (255, 255, 255)) == shown:
                return
            time.sleep(0.05)
        self.fail("no sheet was drawn" if shown else "the sheet stayed")

    def shot(self, name, settle=0.4):
        time.sleep(settle)  # the scrim's fade and the last repaint
        subprocess.run(["import", "-window", str(self.wid), os.path.join(SHOTS, f"window-{name}.png")],
                       env=self.xenv(), check=True)

    def tones_shown(self):
        """The tone (0 neutral .. 4 danger) of the status dot (its accent colour) and of each row's
        install badge (its background, read just inside the badge's top edge)."""
        tones = {int(p["text"][len("@tone-"):]): p for p in self.pos if p["text"].startswith("@tone-")}

        def tone_at(x, y, colour):
            px = pixel(self.display, self.wid, int(x), int(y))
            self.assertIsNotNone(px)
            return min(tones, key=lambda t: sum((a - b) ** 2 for a, b in zip(tones[t][colour], px)))
        dot = [p for p in self.pos if p["text"] == "@status-dot"]
        rows = [p for p in self.pos if p["text"] == "@install-badge"]
        self.assertEqual(len(rows), len(UDIDS))
        return (tone_at(dot[0]["x"], dot[0]["y"], "accent"),
                [tone_at(p["x"], p["y"] - p["h"] / 2 + 2, "bg") for p in rows])

    def wait_tones(self, want, timeout=10):
        deadline = time.time() + timeout
        while True:
            got = self.tones_shown()
            if got == want or time.time() > deadline:
                self.assertEqual(got, want, "(status dot, install badges) as tones 0 neutral .. 4 danger")
                return
            time.sleep(0.05)

    def sim_requests(self):
        out = []
        with open(self.simlog) as f:
            for line in f:
                out.append(json.loads(line))
        return out

    def close_window(self):
        t0 = time.time()
        send_close(self.display, self.wid)
        code = self.proc.wait(30)
        return code, time.time() - t0

    def without_signing_tool(self, button, status, lang):
        # The status line names each place the tool was looked for, in order; the next signing
        # finds it again once it is back.
        zsign = os.path.join(self.prog, "lib", "zsign.exe")
        os.rename(zsign, zsign + ".away")
        self.click(button, 2)
        places = [os.path.join(os.path.realpath(d), "lib", "zsign.exe") for d in (self.prog, self.run_dir)]
        self.wait_line(status + "找不到 zsign: " + ", ".join(places))
        self.shot("no-signing-tool-" + lang)
        os.rename(zsign + ".away", zsign)

    # ---- the scenarios ----

    def test_operator_session(self):
        self.start("zh_CN.UTF-8")
        self.wait_line("刷新完成，找到 3 个设备")
        self.shot("start-zh")  # the welcome sheet over the list
        self.key("Escape")
        self.wait_sheet(False)
        self.shot("devices-zh")
        # The IPA.
        self.answer(self.ipa)
        self.click("选择IPA")
        self.wait_line("IPA: Demo.ipa")
        self.wait_sheet()
        self.key("Escape")
        self.wait_sheet(False)
        # Install on all: the second device has no certificate. The closing line says so in the
        # error tone and stays through the refresh that follows; the rows keep their results.
        self.click("全部安装")
        self.wait_line(f"批量安装完成：2 成功，1 失败；首个失败设备 {UDIDS[1]}：未找到设备 {UDIDS[1]} 的证书",
                       timeout=40)
        self.shot("results-zh-before-refresh", settle=0)
        self.wait_line(f"(2/3) 设备 {UDIDS[1]} 未找到证书")
        self.wait_line("刷新完成，找到 3 个设备", count=2)
        self.wait_tones((DANGER, [SUCCESS, DANGER, SUCCESS]))
        self.shot("results-zh-after-refresh")
        for u in (UDIDS[0], UDIDS[2]):
            self.assertTrue(os.path.exists(os.path.join(self.prog, "ipas", u + ".ipa")), u)
        self.assertFalse(os.path.exists(os.path.join(self.prog, "ipas", UDIDS[1] + ".ipa")))
        # A single install with re-signing on the third row.
        self.click("安装IPA", 2)
        self.wait_line(f"设备 {UDIDS[2]} 安装成功", timeout=30)
        self.shot("single-install-zh")
        self.wait_line("刷新完成，找到 3 个设备", count=3)
        self.without_signing_tool("安装IPA", f"设备 {UDIDS[2]} 签名失败: ", "zh")
        # Uninstall all through the sheet.
        self.click("全部卸载")
        self.wait_sheet()
        self.shot("uninstall-sheet-zh")
        self.type("com.quay.demo")
        self.key("Return")
        self.wait_sheet(False)
        self.wait_line("批量卸载完成：2 成功，0 失败，1 未安装", timeout=30)
        self.wait_line("刷新完成，找到 3 个设备", count=4)
        self.wait_tones((SUCCESS, [SUCCESS, WARNING, SUCCESS]))
        self.shot("uninstall-done-zh")
        # Export.
        export = os.path.join(self.work, "my udids.txt")
        self.answer(export)
        self.click("导出UDID")
        deadline = time.time() + 10
        while time.time() < deadline and not os.path.exists(export):
            time.sleep(0.05)
        self.wait_sheet()
        with open(export) as f:
            self.assertEqual(sorted(f.read().splitlines()), sorted(UDIDS))
        self.shot("exported-zh")
        self.key("Escape")
        self.wait_sheet(False)
        # Language switch.
        self.click("EN")
        time.sleep(0.3)
        self.shot("switched-en")
        self.pos = self.probe(1)
        self.click("Refresh")
        self.wait_line("Found 3 device(s)")
        self.shot("devices-en")
        # The batch with a failure in English.
        self.click("Install All")
        self.wait_line(f"Batch install complete: 2 succeeded, 1 failed; first failure on {UDIDS[1]}: "
                       f"未找到设备 {UDIDS[1]} 的证书", timeout=40)
        self.shot("results-en-before-refresh", settle=0)
        self.wait_line("Found 3 device(s)", count=2)
        self.wait_tones((DANGER, [SUCCESS, DANGER, SUCCESS]))
        self.shot("results-en-after-refresh")
        self.without_signing_tool("Install IPA", f"Device {UDIDS[2]} sign failed: ", "en")
        # Close while a batch still runs: the signing tool hangs.
        self.zsign_conf({"mode": "hang"})
        self.click("Install All")
        self.wait_line(f"(1/3) Signing: {UDIDS[0]}")
        # The signing tool sleeps until killed: the program ends without waiting for it. The
        # sanitizer build runs slower and checks for leaks at exit: its bound comes from CMake.
        code, took = self.close_window()
        self.assertEqual(code, 0)
        self.assertLess(took, float(os.environ.get("QL_CLOSE_BOUND", "2.0")))
        self.assertFalse(port_open(self.tport))

        out = self.stdout_lines()
        self.assertIn("开始批量安装 3 个设备...", out)
        self.assertIn(f"设备 {UDIDS[2]} 安装成功", out)
        self.assertIn("开始批量卸载 3 个设备的应用: com.quay.demo", out)
        # The closing refreshes print their lines but leave the closing line in the status bar.
        self.assertIn("正在刷新设备列表...", out)
        self.assertIn(f"(3/3) 正在卸载: {UDIDS[2]}", out)
        # The devices are on iOS 16: no tunnel, and no enrichment failure either.
        self.assertEqual([line for line in out if "tunnel enrichment" in line], [])
        with open(os.path.join(self.run_dir, "ios.log")) as f:
            log = f.read()
        self.assertIn("Quayline v0.1 启动中...", log)
        self.assertIn("✓ 程序已启动", log)
        self.assertNotIn("hunter2", log)
        # The daemon saw the installs and the uninstalls: each device was asked for the app, and only
        # the two that had it were told to remove it.
        reqs = self.sim_requests()
        text = json.dumps(reqs, ensure_ascii=False)
        self.assertIn("zip_end", text)
        commands = [r["request"].get("Command") for r in reqs
                    if r.get("layer") == "service" and isinstance(r.get("request"), dict)
                    and r["request"].get("ApplicationIdentifier", r["request"].get("ClientOptions", {}).get("BundleIDs"))
                    in ("com.quay.demo", ["com.quay.demo"])]
        self.assertEqual(commands.count("Lookup"), 3)
        self.assertEqual(commands.count("Uninstall"), 2)
        # The signer got the device's own files and password.
        with open(os.path.join(self.prog, "lib", "zsign.exe.argv.json")) as f:
            args = [bytes.fromhex(a).decode() for a in json.load(f)]
        self.assertEqual(args[0], "-k")
        self.assertEqual(args[5], "hunter2")

    def test_toolbar_keeps_its_place_while_refreshing(self):
        # A daemon slow to list its devices, so that each refresh lasts long enough to look at.
        scen = os.path.join(self.work, "slow-list.json")
        with open(scen, "w") as f:
            json.dump({"devices": [{"udid": UDIDS[0], "product_version": "16.4"}],
                       "faults": {"usbmux": {"ListDevices": {"delay": 1.5}}}}, f)
        sim = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/sim/quaysim.py"), "--scenario", scen],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(sim.wait, 5)
        self.addCleanup(sim.stdout.close)
        self.addCleanup(sim.stdin.close)
        daemon = json.loads(sim.stdout.readline())["tcp"]
        self.start("zh_CN.UTF-8", daemon)
        self.wait_line("刷新完成，找到 1 个设备")
        self.key("Escape")
        self.wait_sheet(False)
        # A long IPA name, shortened in the middle on its button.
        ipa = os.path.join(self.work, "QuayDemo-e2e-build-2026-12.ipa")
        shutil.copy(self.ipa, ipa)
        self.answer(ipa)
        self.click("选择IPA")
        self.wait_line("IPA: QuayDemo-e2e-build-2026-12.ipa")
        self.wait_sheet()
        self.key("Escape")
        self.wait_sheet(False)

        def brand(px):  # the refresh button's fill while it is enabled, hovered or not
            return px is not None and px[2] > 200 and px[0] < 100

        def wait_refresh_button(x, y, enabled):
            deadline = time.time() + 10
            while time.time() < deadline:
                if brand(pixel(self.display, self.wid, x, y)) == enabled:
                    return
                time.sleep(0.02)
            self.fail("the refresh button did not become " + ("enabled" if enabled else "busy"))

        for zh in (True, False):
            if not zh:
                self.click("EN")
                time.sleep(0.3)
                self.pos = self.probe(1)
            suffix = "zh" if zh else "en"
            idle_label = "刷新设备" if zh else "Refresh"
            rx, ry = self.where(idle_label)
            cx, _ = self.where("签名设置" if zh else "Cert")
            fill = (rx, ry - 12)  # inside the button, above its label
            # Right of the refresh button, from inside the certificate button to the window's edge.
            x0, x1 = cx - 30, 1250 - 41
            subprocess.run(["xdotool", "mousemove", "--window", str(self.wid), "1200", "700"], env=self.xenv(),
                           check=True)
            time.sleep(0.1)
            wait_refresh_button(*fill, True)
            idle = row(self.display, self.wid, 0, ry, 1250)
            self.shot("toolbar-idle-" + suffix, settle=0)
            done = self.stdout_lines().count("刷新完成，找到 1 个设备" if zh else "Found 1 device(s)")
            self.click(idle_label)
            wait_refresh_button(*fill, False)
            busy = row(self.display, self.wid, 0, ry, 1250)
            self.shot("toolbar-refreshing-" + suffix, settle=0)
            self.assertFalse(brand(pixel(self.display, self.wid, *fill)), "the refresh ended before the row was read")
            self.wait_line("刷新完成，找到 1 个设备" if zh else "Found 1 device(s)", count=done + 1)
            wait_refresh_button(*fill, True)

            def mismatches(shift):
                return sum(1 for x in range(x0, x1)
                           if sum(abs(a - b) for a, b in zip(idle[x], busy[x + shift])) > 30)
            shifts = {s: mismatches(s) for s in range(-40, 41)}
            best = min(shifts, key=shifts.get)
            self.assertLessEqual(abs(best), 1, f"{suffix}: the toolbar moved {best} px while refreshing")
            self.assertLess(shifts[best], (x1 - x0) // 100, f"{suffix}: the toolbar changed while refreshing")
        code, _ = self.close_window()
        self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main()
