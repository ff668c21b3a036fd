"""The test daemon (testmanagerd) of the three protocol generations, over DTX:
com.apple.testmanagerd.lockdown (handshake-only TLS, below iOS 14), com.apple.testmanagerd.lockdown.secure
(full TLS, iOS 14 to 16) and, through the tunnel, com.apple.dt.testmanagerd.remote (plain, iOS 17 on).

The host's calls on the IDE channel (simcore/xctest.py has the run they drive and its options):
  _IDE_initiateSessionWithIdentifier:forClient:atPath:protocolVersion:  -> the protocol version (uint64)
  _IDE_initiateSessionWithIdentifier:capabilities:                     -> XCTCapabilities
  _IDE_initiateControlSessionWithCapabilities:                         -> XCTCapabilities
  _IDE_initiateControlSessionForTestProcessID:protocolVersion:          -> the protocol version
  _IDE_authorizeTestSessionWithProcessID:                              -> true for the launched runner's pid
  _IDE_startExecutingTestPlanWithProtocolVersion:                      starts the scripted events
Any other selector gets an error reply when it asks for one. The option "replies" ({selector: value,
as dtx.from_json reads it}) answers those selectors with that value instead, doing nothing else. Logged besides every message:
{"event": "session", "session_id", "selector"}, {"event": "authorize", "pid", "known", "granted"}."""
from simcore import dtx, xctest
from simcore.dtxpeer import REQUEST_CHANNEL, DtxPeer
from simcore.registry import service, tunnel_service

DEFAULT_CAPS = {"XCTIssue capability": 1, "skipped test capability": 1, "test timeout capability": 1,
                "ubiquitous test identifiers": 1}


def _serve(conn, device, name):
    peer = DtxPeer(conn, device, name)
    run = xctest.run_of(device)
    options = run.options

    def on_call(peer, m):
        selector = m.selector()
        args = m.args()
        caps = dtx.capabilities(options.get("caps", DEFAULT_CAPS))
        replies = options.get("replies") or {}
        if selector in replies:
            peer.reply(m, dtx.from_json(replies[selector]))
            return
        if selector == REQUEST_CHANNEL:
            if m.expects_reply:
                peer.reply(m, empty=True)
        elif selector in ("_IDE_initiateSessionWithIdentifier:forClient:atPath:protocolVersion:",
                          "_IDE_initiateSessionWithIdentifier:capabilities:"):
            session = args[0].get("uuid") if args and isinstance(args[0], dict) else None
            run.set_session(peer, m.channel, session)
            peer.write_log(event="session", session_id=session, selector=selector)
            if selector.endswith("protocolVersion:"):
                version = args[3] if len(args) > 3 and isinstance(args[3], int) else 25
                peer.reply(m, version)
            else:
                peer.reply(m, caps)
        elif selector == "_IDE_initiateControlSessionWithCapabilities:":
            run.set_control(peer)
            peer.reply(m, caps)
        elif selector == "_IDE_initiateControlSessionForTestProcessID:protocolVersion:":
            run.set_control(peer)
            peer.write_log(event="control_session", pid=args[0] if args else None,
                           known=bool(args) and run.is_alive(args[0]))
            peer.reply(m, args[1] if len(args) > 1 and isinstance(args[1], int) else 25)
        elif selector == "_IDE_authorizeTestSessionWithProcessID:":
            pid = args[0] if args else None
            known = isinstance(pid, int) and run.is_alive(pid)
            granted = known and options.get("authorize", True) is not False
            peer.write_log(event="authorize", pid=pid, known=known, granted=granted)
            peer.reply(m, granted)
        elif selector == "_IDE_startExecutingTestPlanWithProtocolVersion:":
            run.start_plan(m.channel)
            if m.expects_reply:
                peer.reply(m, empty=True)
        elif m.expects_reply:
            peer.reply(m, error=f"unrecognized selector {selector}")

    peer.serve(on_call, faults=options)


@service("com.apple.testmanagerd.lockdown")
def testmanagerd_lockdown(conn, device):
    _serve(conn, device, "com.apple.testmanagerd.lockdown")


@service("com.apple.testmanagerd.lockdown.secure")
def testmanagerd_secure(conn, device):
    _serve(conn, device, "com.apple.testmanagerd.lockdown.secure")


@tunnel_service("com.apple.dt.testmanagerd.remote")
def testmanagerd_remote(conn, device):
    _serve(conn, device, "com.apple.dt.testmanagerd.remote")
