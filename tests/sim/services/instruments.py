"""Instruments process control over DTX: com.apple.instruments.remoteserver (handshake-only TLS),
com.apple.instruments.remoteserver.DVTSecureSocketProxy (full TLS) and, through the tunnel,
com.apple.instruments.dtservicehub (plain).

On the channel "com.apple.instruments.server.services.processcontrol":
  launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:
      logs {"event": "launch", "pid", "bundle_id", "env", "args", "options", "via": "instruments"} and
      answers the pid (uint64); a launch whose environment names an XCTest session starts the
      runner of simcore/xctest.py
  killPid:  logs {"event": "kill", "pid", "was_running"}; an error reply when no such process runs
Options: "errors" / "hang_on" / "drop_on" as for the test daemon; "launch_reply": a value sent
instead of the pid; "output": texts sent after a launch as outputReceived:fromProcess:atTime: on
the global channel."""
import time

from simcore import dtx, xctest
from simcore.dtxpeer import REQUEST_CHANNEL, DtxPeer
from simcore.registry import service, tunnel_service

PROCESS_CONTROL = "com.apple.instruments.server.services.processcontrol"
LAUNCH = "launchSuspendedProcessWithDevicePath:bundleIdentifier:environment:arguments:options:"


def _options(device, name):
    offered = device.services.get(name)
    return offered[1] if offered else {}


def _serve(conn, device, name):
    peer = DtxPeer(conn, device, name)
    options = _options(device, name)

    def on_call(peer, m):
        selector = m.selector()
        args = m.args()
        if selector == REQUEST_CHANNEL:
            if m.expects_reply:
                peer.reply(m, empty=True)
        elif selector == LAUNCH:
            padded = args + [None] * (5 - len(args))
            pid = xctest.notify_launch(device, padded[1], padded[3], padded[2], padded[4], "instruments",
                                       peer.write_log)
            peer.reply(m, dtx.from_json(options["launch_reply"]) if "launch_reply" in options else pid)
            for text in options.get("output") or []:
                peer.send(0, "outputReceived:fromProcess:atTime:", [text, pid, int(time.time() * 1000)])
        elif selector == "killPid:":
            pid = args[0] if args else None
            if xctest.notify_kill(device, pid, "instruments", peer.write_log):
                peer.reply(m, empty=True)
            else:
                peer.reply(m, error=f"no process with pid {pid}")
        elif m.expects_reply:
            peer.reply(m, error=f"unrecognized selector {selector}")

    peer.serve(on_call, faults=options)


@service("com.apple.instruments.remoteserver")
def remoteserver(conn, device):
    _serve(conn, device, "com.apple.instruments.remoteserver")


@service("com.apple.instruments.remoteserver.DVTSecureSocketProxy")
def secure_proxy(conn, device):
    _serve(conn, device, "com.apple.instruments.remoteserver.DVTSecureSocketProxy")


@tunnel_service("com.apple.instruments.dtservicehub")
def dtservicehub(conn, device):
    _serve(conn, device, "com.apple.instruments.dtservicehub")
