#!/usr/bin/python3
"""Device simulator: plays the usbmux daemon and the devices behind it for the tests.

    /usr/bin/python3 tests/sim/quaysim.py --scenario FILE.json [--tcp 127.0.0.1:0]
        [--unix PATH] [--log FILE] [--state-dir DIR] [--ignore-stdin]

Prints one JSON line when ready, then serves until stdin ends or SIGTERM/SIGINT.
See README.md for the scenario and the log.
"""
import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simcore import registry  # noqa: E402
from simcore.faults import ScenarioError  # noqa: E402
from simcore.log import RequestLog  # noqa: E402
from simcore.model import Sim  # noqa: E402
from simcore.rsd import RsdDevice  # noqa: E402
from simcore.usbmux import Daemon  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description="usbmux daemon and device simulator")
    p.add_argument("--scenario", required=True, help="scenario JSON file")
    p.add_argument("--tcp", default="127.0.0.1:0", help="TCP address of the daemon (HOST:PORT)")
    p.add_argument("--unix", help="also listen on this unix socket path")
    p.add_argument("--log", help="append one JSON line per received request to this file")
    p.add_argument("--state-dir", help="folder for pair record copies and certificates "
                                       "(default: a temporary folder removed at exit)")
    p.add_argument("--ignore-stdin", action="store_true",
                   help="do not stop at end of stdin (stop with a signal only)")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    try:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    except (OSError, ValueError) as e:
        print(f"quaysim: cannot read scenario {args.scenario}: {e}", file=sys.stderr)
        return 2
    host, sep, port = args.tcp.rpartition(":")
    if not sep or not port.isdigit():
        print(f"quaysim: --tcp wants HOST:PORT, got {args.tcp!r}", file=sys.stderr)
        return 2

    own_state = args.state_dir is None
    state_dir = tempfile.mkdtemp(prefix="quaysim-") if own_state else args.state_dir
    os.makedirs(state_dir, exist_ok=True)
    log = RequestLog(args.log)
    stop = threading.Event()
    daemon = None
    tunnels = []
    try:
        try:
            registry.load_all()
        except ImportError as e:
            print(f"quaysim: {e}", file=sys.stderr)
            return 2
        try:
            sim = Sim(scenario, state_dir, log)
        except (ScenarioError, ValueError, TypeError, AttributeError) as e:
            print(f"quaysim: bad scenario: {e}", file=sys.stderr)
            return 2
        daemon = Daemon(sim)
        try:
            tcp_host, tcp_port = daemon.listen_tcp(host, int(port))[:2]
            unix = daemon.listen_unix(args.unix) if args.unix else None
        except OSError as e:
            print(f"quaysim: cannot listen: {e}", file=sys.stderr)
            return 2

        try:
            tunnels = [RsdDevice(sim, d, d.rsd_conf) for d in sim.devices if d.rsd_conf is not None]
        except (ScenarioError, ValueError, TypeError) as e:
            print(f"quaysim: bad scenario: {e}", file=sys.stderr)
            return 2
        try:
            rsd = [t.start() for t in tunnels]
        except OSError as e:
            print(f"quaysim: cannot listen for the tunnel side: {e}", file=sys.stderr)
            return 2

        signal.signal(signal.SIGTERM, lambda *_: stop.set())
        signal.signal(signal.SIGINT, lambda *_: stop.set())
        if not args.ignore_stdin:
            def watch_stdin():
                try:
                    while sys.stdin.buffer.read1(4096):
                        pass
                except (OSError, ValueError):
                    pass
                stop.set()
            threading.Thread(target=watch_stdin, daemon=True).start()

        pair_records = {}
        for udid in dict.fromkeys(d.udid for d in sim.devices):
            d = sim.by_udid(udid)  # the device the daemon answers for
            if d.paired:
                pair_records[udid] = d.pair_record_path
        ready = {
            "tcp": f"{tcp_host}:{tcp_port}",
            "unix": unix,
            "devices": [{"udid": d.udid, "device_id": d.device_id} for d in sim.devices],
            "pair_records": pair_records,
            "device_cert_pem": sim.devices[0].device_cert_path if sim.devices else None,
        }
        if rsd:
            ready["rsd"] = rsd
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()
        while not stop.wait(0.2):
            pass
        return 0
    finally:
        for t in tunnels:
            t.stop()
        if daemon is not None:
            daemon.stop()
        if args.unix:
            try:
                os.unlink(args.unix)
            except OSError:
                pass
        log.close()
        if own_state:
            shutil.rmtree(state_dir, ignore_errors=True)


if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.stdout.flush()
    sys.stderr.flush()
    # Handler threads may sit in blocking calls; they hold nothing that needs a clean end.
    os._exit(code)
