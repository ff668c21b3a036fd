"""The device end of one DTX connection: reads the host's messages on the handler's thread, logs
each one, hands replies to the calls this side made, and sends messages from any thread.

Every received message is logged as {"conn", "layer": "dtx", "udid", "service", "channel",
"channel_name", "identifier", "conversation", "expects_reply", "type", "selector", "args"};
arguments are the unarchived first roots of the archived auxiliary values (dtx.to_json form)."""
import threading

from . import dtx
from .conn import PeerClosed

REQUEST_CHANNEL = "_requestChannelWithCode:identifier:"


class DtxPeer:
    def __init__(self, conn, device, service):
        self.conn = conn
        self.device = device
        self.service = service
        self.log = conn.log
        self.channels = {0: "global"}   # codes the host opened -> names
        self._next_id = {}              # our next identifier per channel code
        self._waiters = {}              # (channel, identifier) -> [Event, reply]
        self._lock = threading.Lock()
        self.closed = threading.Event()

    # -- logging ----------------------------------------------------------------------------------
    def write_log(self, **fields):
        record = {"conn": self.conn.id, "layer": "dtx", "udid": self.device.udid, "service": self.service}
        record.update(fields)
        self.log.write(dtx.to_json(record))

    def _log_message(self, m):
        selector = m.selector()
        try:
            args = m.args()
        except Exception as e:  # an argument that is no archive stays visible as bytes
            args = [f"undecodable: {e}"]
        payload = None
        if m.type != dtx.INVOCATION and m.payload:
            try:
                payload = m.payload_objects()
            except Exception:
                payload = {"$bytes": m.payload}
        self.write_log(channel=m.channel, channel_name=self.channels.get(m.channel, ""),
                       identifier=m.identifier, conversation=m.conversation, expects_reply=m.expects_reply,
                       type=m.type, selector=selector, args=args, payload=payload)

    # -- sending ----------------------------------------------------------------------------------
    def _identifier(self, channel):
        with self._lock:
            ident = self._next_id.get(channel, 1)
            self._next_id[channel] = ident + 1
            return ident

    def send_raw(self, data):
        self.conn.sendall(data)

    def send(self, channel, selector=None, args=(), expects_reply=False, mtype=dtx.INVOCATION, payload=None,
             aux=None, fragments=1):
        """A message of ours on a channel; returns its identifier."""
        ident = self._identifier(channel)
        if payload is None:
            payload = dtx.archive(selector) if selector is not None else b""
        if aux is None:
            aux = dtx.archived_args(args)
        self.send_raw(dtx.encode(ident, 0, channel, expects_reply, mtype, payload, aux, fragments))
        return ident

    def call(self, channel, selector, args=(), timeout=10.0, fragments=1):
        """A method call that waits for the host's reply; None when none came in time."""
        ident = self._identifier(channel)
        slot = [threading.Event(), None]
        with self._lock:
            self._waiters[(channel, ident)] = slot
        try:
            self.send_raw(dtx.encode(ident, 0, channel, True, dtx.INVOCATION, dtx.archive(selector),
                                     dtx.archived_args(args), fragments))
            slot[0].wait(timeout)
            return slot[1]
        finally:
            with self._lock:
                self._waiters.pop((channel, ident), None)

    def reply(self, m, value=None, error=None, empty=False):
        """Answers a host call: the archived value (type 3), an error text (type 4) or nothing."""
        if error is not None:
            mtype, payload = dtx.ERROR, dtx.archive(error)
        else:
            mtype, payload = dtx.RESPONSE, (b"" if empty or value is None else dtx.archive(value))
        self.send_raw(dtx.encode(m.identifier, m.conversation + 1, m.channel, False, mtype, payload))

    # -- reading ----------------------------------------------------------------------------------
    def serve(self, on_call, faults=None):
        """Reads until the host closes; on_call(peer, message) handles every message that is no
        reply and no acknowledgement. Channel requests are registered before on_call sees them.
        faults: the scenario's options; their "drop_on" / "hang_on" / "errors" selectors are
        played here and never reach on_call."""
        faults = faults or {}
        errors = faults.get("errors") or {}
        hang_on = set(faults.get("hang_on") or [])
        drop_on = set(faults.get("drop_on") or [])
        try:
            while True:
                m = dtx.read_message(lambda n: self.conn.read_exact(n, log=False))
                if m.channel == 0 and m.selector() == REQUEST_CHANNEL and len(m.aux) >= 2:
                    try:
                        name = dtx.unarchive(m.aux[1][1])[0]
                    except Exception:
                        name = ""
                    self.channels[m.aux[0][1]] = name
                self._log_message(m)
                if m.conversation > 0:
                    with self._lock:
                        slot = self._waiters.get((m.channel, m.identifier))
                    if slot is not None and m.type != dtx.ACK:
                        slot[1] = m
                        slot[0].set()
                    continue
                selector = m.selector()
                if selector in drop_on:
                    self.write_log(event="drop", selector=selector)
                    self.close()
                    return
                if selector in hang_on:
                    continue
                if selector in errors:
                    if m.expects_reply:
                        self.reply(m, error=errors[selector])
                    continue
                on_call(self, m)
        except PeerClosed:
            pass
        except dtx.DtxError as e:
            self.write_log(error=str(e))
        finally:
            self.closed.set()

    def close(self):
        self.closed.set()
        self.conn.close()
