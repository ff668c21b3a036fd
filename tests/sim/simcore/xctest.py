"""One XCTest run on a simulated device, shared by the test daemon's connections and the services
that launch and kill the runner (instruments process control, the CoreDevice app service).

The daemon is role-based, so every protocol generation works: the connection on which the host
initiates the test session (_IDE_initiateSessionWithIdentifier:...) is the session connection;
the one with _IDE_initiateControlSession... is the control connection. When a process is launched
whose environment names an XCTest session (XCTestSessionIdentifier), the "runner" plays the
scenario's script on the session connection: by default it requests its channel towards the host,
announces the bundle, asks for the configuration (the runner-ready call, whose reply is logged),
waits for _IDE_startExecutingTestPlanWithProtocolVersion: and plays the test events.

Options (under any of the daemon's service names, see services/testmanagerd.py):
  script          "wda" (default; runs until killed) | "full" | "dies_early" | "drops_connection"
                  | a list of steps
  errors          {selector: text}: answer that host call with an error reply (type 4)
  hang_on         [selector]: never answer those calls
  drop_on         [selector]: close the connection when one arrives
  authorize       false: _IDE_authorizeTestSessionWithProcessID: answers false
  caps            the daemon's capabilities dictionary in its session replies
  pid             the first pid given out (default 4242)

Script steps (objects, played in order on the session connection's IDE channel unless "channel"
is "global" or "driver" (the channel the runner requested)):
  {"channel_request": true}              _requestChannelWithCode:identifier: on the global channel
  {"bundle_ready": true}                 _XCT_testBundleReadyWithProtocolVersion:minimumVersion:
  {"runner_ready": true}                 _XCT_testRunnerReadyWithCapabilities:, reply logged as
                                         {"event": "runner_ready_reply", "config", "archive"}
  {"await_start": true}                  wait for _IDE_startExecutingTestPlanWithProtocolVersion:
  {"call": sel, "args": [...], "expects_reply": bool (default true), "fragments": n}
                                         arguments in dtx.from_json form; the host's
                                         acknowledgements show in the log as type 0
  {"lz4": text, "fragments": n}          a type 0x707 message holding the LZ4-compressed archive of
                                         text (default 2 fragments: the host's blocking reader
                                         unarchives unfragmented payloads of every type)
  {"sleep": seconds}
  {"drop": "session"|"control"|"both"}   the runner dies: its pid ends, then those connections close
  {"close": "session"|"control"|"both"}  those connections close; the runner stays alive (killable)
  {"hold": true}                         wait until the runner is killed or the connection ends
Log lines: {"layer": "dtx", "event": "launch"|"kill"|"authorize"|"runner_ready_reply"|
"config_file"|"script_done"|"script_error", ...}."""
import base64
import plistlib
import threading
import time

from . import dtx

IDE_CHANNEL = "dtxproxy:XCTestManager_IDEInterface:XCTestManager_DaemonConnectionInterface"
DRIVER_CHANNEL = "dtxproxy:XCTestDriverInterface:XCTestManager_IDEInterface"
DATE = "2024-03-05 14:07:09 +0000"
WAIT = 30.0

_PRELUDE = [{"channel_request": True}, {"bundle_ready": True}, {"runner_ready": True}, {"await_start": True},
            {"call": "_XCT_didBeginExecutingTestPlan"}]

SCRIPTS = {
    "wda": _PRELUDE + [
        {"call": "_XCT_testSuiteWithIdentifier:didStartAt:", "args": [{"$identifier": ["All tests"]}, DATE]},
        {"call": "_XCT_testSuiteWithIdentifier:didStartAt:",
         "args": [{"$identifier": ["UITestingUITests"]}, DATE]},
        {"call": "_XCT_testCaseDidStartWithIdentifier:",
         "args": [{"$identifier": ["UITestingUITests", "testRunner"]}]},
        {"call": "_XCT_logDebugMessage:", "args": ["ServerURLHere->http://127.0.0.1:8100<-ServerURLHere\n"]},
        {"hold": True}],
    "full": _PRELUDE + [
        {"call": "_XCT_testSuite:didStartAt:", "args": ["UITests", DATE]},
        {"call": "_XCT_testCaseDidStartForTestClass:method:", "args": ["UITests", "testOne"]},
        {"call": "_XCT_logMessage:", "args": ["case one running"]},
        {"call": "_XCT_testCaseDidFailForTestClass:method:withMessage:file:line:",
         "args": ["UITests", "testOne", "XCTAssertTrue failed", "/src/UITests.m", 42]},
        {"call": "_XCT_testCaseDidFinishForTestClass:method:withStatus:duration:",
         "args": ["UITests", "testOne", "failure", {"$real": 0.5}]},
        {"call": "_XCT_testCaseDidStartWithIdentifier:", "args": [{"$identifier": ["UITests", "testTwo"]}]},
        {"call": "_XCT_testCaseWithIdentifier:didRecordIssue:",
         "args": [{"$identifier": ["UITests", "testTwo"]},
                  {"$issue": {"compact": "issue two", "file": "file:///src/UITests.m", "line": 7}}]},
        {"call": "_XCT_testCaseWithIdentifier:didFinishActivity:",
         "args": [{"$identifier": ["UITests", "testTwo"]},
                  {"$activity": {"title": "Screenshot", "type": "com.apple.dt.xctest.activity-type.attachmentContainer",
                                 "attachments": [{"name": "shot", "payload": "PNGDATA", "uti": "public.png",
                                                  "timestamp": 12.5},
                                                 {"name": "log", "payload": "log text", "uti": "public.plain-text",
                                                  "timestamp": 13.0}]}}]},
        {"call": "_XCT_testCaseWithIdentifier:didFinishWithStatus:duration:",
         "args": [{"$identifier": ["UITests", "testTwo"]}, "passed", {"$real": 1.25}]},
        {"call": "_XCT_testSuite:didFinishAt:runCount:withFailures:unexpected:testDuration:totalDuration:",
         "args": ["UITests", DATE, 2, 1, 0, {"$real": 1.75}, {"$real": 2.0}]},
        {"call": "_XCT_didFinishExecutingTestPlan"},
        {"hold": True}],
    "dies_early": [{"sleep": 0.2}, {"drop": "both"}],
    # The test daemon goes away during the run while the runner lives on.
    "drops_connection": _PRELUDE + [{"sleep": 0.2}, {"close": "both"}],
}


class Run:
    def __init__(self, device, options):
        self.device = device
        self.options = options
        self.lock = threading.Lock()
        self.session = None          # (peer, channel code of the IDE channel)
        self.control = None          # peer
        self.session_id = None
        self.session_ready = threading.Event()
        self.started = threading.Event()
        self.driver_channel = None   # the code the host sends on for the runner's channel
        self.alive = {}              # pid -> bundle id
        self.changed = threading.Condition(self.lock)
        self.next_pid = int(options.get("pid", 4242))

    # -- connections ------------------------------------------------------------------------------
    def set_session(self, peer, channel, session_id):
        with self.lock:
            self.session = (peer, channel)
            self.session_id = session_id
        self.session_ready.set()

    def set_control(self, peer):
        with self.lock:
            self.control = peer

    def start_plan(self, channel):
        self.driver_channel = channel
        self.started.set()

    # -- processes --------------------------------------------------------------------------------
    def new_pid(self):
        with self.lock:
            pid = self.next_pid
            self.next_pid += 1
            return pid

    def launched(self, pid, bundle_id, env, log):
        with self.lock:
            self.alive[pid] = bundle_id
        if isinstance(env, dict) and env.get("XCTestSessionIdentifier"):
            threading.Thread(target=self._play, args=(pid, log), daemon=True).start()

    def kill(self, pid):
        """True when the process was running."""
        with self.changed:
            was = self.alive.pop(pid, None) is not None
            self.changed.notify_all()
            return was

    def is_alive(self, pid):
        with self.lock:
            return pid in self.alive

    # -- the runner -------------------------------------------------------------------------------
    def _play(self, pid, log):
        if not self.session_ready.wait(WAIT):
            log(event="script_error", error="no test session before the runner started")
            return
        peer, channel = self.session
        script = self.options.get("script", "wda")
        steps = SCRIPTS[script] if isinstance(script, str) else script
        try:
            for step in steps:
                if not self.is_alive(pid) or peer.closed.is_set():
                    log(event="script_error", error="runner or connection gone", step=step)
                    return
                self._step(step, peer, channel, pid, log)
            log(event="script_done", pid=pid)
        except OSError as e:
            log(event="script_error", error=str(e))

    def _channel(self, step, channel):
        where = step.get("channel", "ide")
        if where == "global":
            return 0
        if where == "driver":
            return self.driver_channel if self.driver_channel is not None else dtx.DEVICE_CHANNEL
        return channel

    def _step(self, step, peer, channel, pid, log):
        if step.get("channel_request"):
            peer.send(0, "_requestChannelWithCode:identifier:", expects_reply=True,
                      aux=[(dtx.T_UINT32, 0xFFFFFFFF), (dtx.T_BYTES, dtx.archive(DRIVER_CHANNEL))])
        elif step.get("bundle_ready"):
            peer.send(channel, "_XCT_testBundleReadyWithProtocolVersion:minimumVersion:", [36, 16])
        elif step.get("runner_ready"):
            caps = dtx.capabilities({"ubiquitous test identifiers": 1, "XCTIssue capability": 1})
            reply = peer.call(channel, "_XCT_testRunnerReadyWithCapabilities:", [caps], timeout=WAIT)
            if reply is None:
                log(event="runner_ready_reply", error="no reply")
                return
            record = {"event": "runner_ready_reply", "type": reply.type, "identifier": reply.identifier,
                      "conversation": reply.conversation, "channel": reply.channel,
                      "expects_reply": reply.expects_reply,
                      "archive": base64.b64encode(reply.payload).decode()}
            try:
                record["config"] = reply.payload_objects()[0] if reply.payload else None
            except Exception as e:
                record["error"] = f"reply is no keyed archive: {e}"
            log(**record)
        elif step.get("await_start"):
            if not self.started.wait(WAIT):
                raise OSError("the host never started the test plan")
        elif "call" in step:
            fragments = int(step.get("fragments", 1))
            args = dtx.from_json(step.get("args", []))
            target = self._channel(step, channel)
            # As the daemon does, events ask for a reply; the host's acknowledgements are logged.
            peer.send(target, step["call"], args, expects_reply=bool(step.get("expects_reply", True)),
                      fragments=fragments)
        elif "lz4" in step:
            payload = dtx.lz4_payload(dtx.archive(step["lz4"]))
            peer.send(self._channel(step, channel), mtype=dtx.LZ4, payload=payload, aux=[],
                      fragments=int(step.get("fragments", 2)))
        elif "sleep" in step:
            time.sleep(float(step["sleep"]))
        elif "drop" in step:
            which = step["drop"]
            # The runner is gone before the host can see its connections end.
            with self.changed:
                self.alive.pop(pid, None)
                self.changed.notify_all()
            if which in ("session", "both"):
                peer.close()
            if which in ("control", "both") and self.control is not None:
                self.control.close()
        elif "close" in step:
            which = step["close"]
            if which in ("session", "both"):
                peer.close()
            if which in ("control", "both") and self.control is not None:
                self.control.close()
        elif step.get("hold"):
            with self.changed:
                while pid in self.alive and not peer.closed.is_set():
                    self.changed.wait(0.2)
        else:
            raise OSError(f"unknown script step {step}")


# The test daemon's service names; its options may stand under any of them.
DAEMON_SERVICES = ("com.apple.testmanagerd.lockdown", "com.apple.testmanagerd.lockdown.secure",
                   "com.apple.dt.testmanagerd.remote")


def daemon_options(device):
    merged = {}
    for name in DAEMON_SERVICES:
        offered = device.services.get(name)
        if offered:
            merged.update({k: v for k, v in offered[1].items() if k not in ("ssl", "tls", "port", "handler")})
    return merged


def run_of(device):
    """The device's run, made on first use."""
    with device.lock:
        run = device.state.get("xctest")
        if run is None:
            run = Run(device, daemon_options(device))
            device.state["xctest"] = run
        return run


def config_file(device, bundle_id, path):
    """The configuration file the host wrote into the runner's container (house arrest), decoded."""
    from services.apps import apps, containers
    with device.lock:
        app = apps(device).get(bundle_id) or {}
        home = (app.get("EnvironmentVariables") or {}).get("HOME", "")
        tree = containers(device).get(bundle_id) or {}
        rel = path[len(home):].lstrip("/") if home and path.startswith(home + "/") else None
        data = tree.get(rel) if rel is not None else None
    out = {"event": "config_file", "path": path, "found": data is not None}
    if data is not None:
        try:
            top = plistlib.loads(data)
            out["format"] = "xml" if data.lstrip().startswith(b"<?xml") else "binary"
            out["config"] = dtx.unarchive(data)[0]
            out["archiver"] = top.get("$archiver")
        except Exception as e:
            out["error"] = str(e)
    return out


def request_logger(device, request_log, via):
    """A log callable for a launcher without a DTX peer of its own (the app service)."""
    def log(**fields):
        record = {"layer": "dtx", "udid": device.udid, "service": via}
        record.update(fields)
        request_log.write(dtx.to_json(record))
    return log


def notify_launch(device, bundle_id, args, env, options, via, log, pid=None):
    """A process start by any service: gives out a pid (unless the launcher has its own), logs the
    launch and starts the runner's script when the environment names an XCTest session. Returns
    the pid."""
    run = run_of(device)
    if pid is None:
        pid = run.new_pid()
    log(event="launch", via=via, pid=pid, bundle_id=bundle_id, args=args, env=env, options=options)
    if isinstance(env, dict) and env.get("XCTestConfigurationFilePath"):
        log(**config_file(device, bundle_id, env["XCTestConfigurationFilePath"]))
    run.launched(pid, bundle_id, env, log)
    return pid


def notify_kill(device, pid, via, log):
    """A kill by any service; True when the process was running."""
    run = run_of(device)
    was = run.kill(pid)
    log(event="kill", via=via, pid=pid, was_running=was)
    return was
