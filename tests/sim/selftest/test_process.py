"""Start-up and shut-down of the simulator process: the contract the C++ tests rely on."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from selftest.client import PYTHON, SIM, Sim, Usbmux, open_lockdown, recv_all


class Lifecycle(unittest.TestCase):
    def test_end_of_stdin_stops_and_cleans_up(self):
        sim = Sim({"devices": [{}, {"paired": False}]}, unix=True)
        self.addCleanup(sim.close)
        ready = sim.ready
        self.assertEqual(set(ready), {"tcp", "unix", "devices", "pair_records", "device_cert_pem"})
        self.assertEqual([d["device_id"] for d in ready["devices"]], [1, 2])
        self.assertEqual(list(ready["pair_records"]), [ready["devices"][0]["udid"]])
        state = os.path.dirname(ready["device_cert_pem"])
        self.assertTrue(os.path.exists(ready["unix"]))
        start = time.monotonic()
        sim.proc.stdin.close()
        self.assertEqual(sim.proc.wait(10), 0)
        self.assertLess(time.monotonic() - start, 5)
        self.assertFalse(os.path.exists(ready["unix"]))
        self.assertFalse(os.path.exists(state))  # its own temporary folder

    def test_sigterm_stops_with_an_open_session(self):
        sim = Sim({})
        self.addCleanup(sim.close)
        dev = sim.ready["devices"][0]
        ld, _, _ = open_lockdown(sim.tcp, dev["device_id"], dev["udid"])
        self.addCleanup(ld.sock.close)
        sim.proc.send_signal(signal.SIGTERM)
        self.assertEqual(sim.proc.wait(10), 0)
        ld.sock.settimeout(5)
        # Unread session tickets may still be queued; what matters is that the stream ends
        # (a time-out raises and fails the test).
        recv_all(ld.sock)
        with self.assertRaises(OSError):
            socket.create_connection(sim.tcp, timeout=2).close()

    def test_state_dir_keeps_pair_records(self):
        with tempfile.TemporaryDirectory() as d:
            scenario = os.path.join(d, "s.json")
            with open(scenario, "w") as f:
                json.dump({"devices": [{"udid": "a/b", "pair_record_format": "binary"}]}, f)
            state = os.path.join(d, "state")
            p = subprocess.Popen([PYTHON, SIM, "--scenario", scenario, "--state-dir", state],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(p.stdout.close)
            ready = json.loads(p.stdout.readline())
            host, port = ready["tcp"].rsplit(":", 1)
            mux = Usbmux((host, int(port)))
            data = mux.read_pair_record("a/b")["PairRecordData"]
            mux.close()
            p.stdin.close()
            self.assertEqual(p.wait(10), 0)
            path = ready["pair_records"]["a/b"]
            self.assertEqual(os.path.dirname(path), state)  # the slash does not escape it
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)

    def test_bad_scenarios_exit_2_with_a_reason(self):
        cases = [
            ("unknown field", {"devices": [{"udidd": "x"}]}, "udidd"),
            ("duplicate id", {"devices": [{"device_id": 1}, {"device_id": 1}]}, "device_id"),
            ("unknown fault action", {"faults": {"usbmux": {"Connect": {"explode": 1}}}},
             "explode"),
            ("fault without action", {"faults": {"lockdown": {"GetValue": {"key": "X"}}}},
             "needs an action"),
            ("bad format", {"devices": [{"pair_record_format": "json"}]}, "pair_record_format"),
            ("not json", "{", "cannot read scenario"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for name, scenario, reason in cases:
                with self.subTest(name):
                    path = os.path.join(d, "s.json")
                    with open(path, "w") as f:
                        f.write(scenario if isinstance(scenario, str) else json.dumps(scenario))
                    r = subprocess.run([PYTHON, SIM, "--scenario", path], stdin=subprocess.PIPE,
                                       capture_output=True, timeout=30)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")
                    self.assertIn(reason, r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
