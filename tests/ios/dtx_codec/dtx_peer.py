#!/usr/bin/python3
"""A DTX device service for the connection tests, written with struct and plistlib from the wire
layout alone (32-byte header, payload header, auxiliary entries, keyed-archive payloads).

  dtx_peer.py [--tls CERT KEY]
      Listens on 127.0.0.1 (a free port), prints "PORT <n>" and serves one connection; it exits
      at the end of its standard input. With --tls
      the connection is TLS (the server side, no client certificate asked for).

Every method invocation from the host is answered by its selector:
  echo:             type 3 reply whose payload is the first argument's archived root
  fail:             type 4 reply whose payload is the archived text "boom"
  silent:           no reply at all
  hold:             no reply now; it is sent (late) just before the answer to the next call
  fragmented:       the echo reply sent as three fragments
  report:           type 3 reply: the archived JSON text of every frame received so far
  push:CODE:N       reply "ok", then N device calls "_XCT_event:" on channel CODE, each expecting
                    a reply, the last of them as three fragments
  pushid:CODE:ID    reply "ok", then one device call "_XCT_event:" on channel CODE with the
                    Identifier ID, expecting a reply
  failbig:N         type 4 reply whose payload is an archived text of N bytes
  errorglobal:N     reply "ok", then a type 4 message with an archived text of N bytes on the
                    global channel, for no call of the host
  unknown:          reply "ok", then one call expecting a reply on channel 7 (no such channel)
  requestchannel:   reply "ok", then the device's "_requestChannelWithCode:identifier:" request
                    on the global channel (code 2, identifier "dtxproxy:device")
  stopreading:      reply "ok", then never reads again (the connection stays open)
  drop:             closes the connection without a reply
  _requestChannelWithCode:identifier:   type 3 reply without payload
Any other selector gets an "ok" reply. Acknowledgements (type 0) are only recorded.
"""
import json
import os
import plistlib
import socket
import ssl
import struct
import sys
import threading
import time

MAGIC = 0x1F3D5B79
T_STRING, T_BYTES, T_UINT32, T_INT64, T_NULL = 1, 2, 3, 6, 10


def archive(value):
    return plistlib.dumps({
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", value],
    }, fmt=plistlib.FMT_BINARY)


def unarchive_root(data):
    try:
        top = plistlib.loads(data)
        objects = top["$objects"]
        root = objects[top["$top"]["root"].data]
        if isinstance(root, dict):
            cls = objects[root["$class"].data]
            return {"class": cls["$classname"]}
        return root
    except Exception as e:  # noqa: BLE001 - reported to the test as text
        return {"error": str(e)}


def aux_bytes(pairs):
    out = b""
    for code, value in pairs:
        out += struct.pack("<I", T_NULL)
        if code == T_UINT32:
            out += struct.pack("<II", T_UINT32, value)
        elif code == T_BYTES:
            out += struct.pack("<II", T_BYTES, len(value)) + value
        else:
            out += struct.pack("<I", T_NULL)
    return out


def body(mtype, aux_pairs, payload):
    aux = aux_bytes(aux_pairs)
    aux_len = 16 + len(aux) if aux else 0
    out = struct.pack("<IIII", mtype, aux_len, aux_len + len(payload), 0)
    if aux:
        out += struct.pack("<IIII", 496, 0, len(aux), 0) + aux
    return out + payload


def header(ml, ident, conv, chan, expects, fragments=1, index=0):
    return struct.pack("<IIHHIIIII", MAGIC, 32, index, fragments, ml, ident, conv, chan & 0xFFFFFFFF,
                       1 if expects else 0)


def frame(ident, conv, chan, expects, mtype, aux_pairs=(), payload=b""):
    b = body(mtype, list(aux_pairs), payload)
    return header(len(b), ident, conv, chan, expects) + b


def fragmented(ident, conv, chan, expects, mtype, aux_pairs, payload):
    """The message as a header-only first fragment and two pieces of its body."""
    b = body(mtype, list(aux_pairs), payload)
    cut = len(b) // 2
    return (header(len(b), ident, conv, chan, expects, 3, 0) +
            header(cut, ident, conv, chan, expects, 3, 1) + b[:cut] +
            header(len(b) - cut, ident, conv, chan, expects, 3, 2) + b[cut:])


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def parse_aux(data):
    args = []
    pos = 0
    while pos + 8 <= len(data):
        code, = struct.unpack_from("<I", data, pos + 4)
        pos += 8
        if code == T_UINT32:
            args.append(("uint32", struct.unpack_from("<I", data, pos)[0]))
            pos += 4
        elif code == T_BYTES:
            n, = struct.unpack_from("<I", data, pos)
            args.append(("bytes", data[pos + 4:pos + 4 + n]))
            pos += 4 + n
        else:
            args.append(("null", None))
    return args


def read_frame(sock):
    h = read_exact(sock, 32)
    magic, hlen, index, fragments, ml, ident, conv, chan, expects = struct.unpack("<IIHHIIIII", h)
    rest = read_exact(sock, ml)
    mtype, aux_len, total, flags = struct.unpack_from("<IIII", rest, 0)
    aux = []
    if aux_len:
        _, _, aux_size, _ = struct.unpack_from("<IIII", rest, 16)
        aux = parse_aux(rest[32:32 + aux_size])
    payload = rest[16 + aux_len:16 + total]
    return {
        "magic_ok": magic == MAGIC, "header_length": hlen, "fragments": fragments, "index": index,
        "message_length": ml, "identifier": ident, "conversation_index": conv, "channel_code": chan,
        "expects_reply": expects, "type": mtype, "aux_length": aux_len, "total_payload_length": total,
        "flags": flags, "selector": unarchive_root(payload) if payload else None,
        "args": aux,
    }


def describe(f):
    d = dict(f)
    d["args"] = [[kind, unarchive_root(v) if kind == "bytes" else v] for kind, v in f["args"]]
    return d


def serve(sock):
    received = []
    held = []
    device_id = 100

    def reply(f, mtype, payload=b""):
        sock.sendall(frame(f["identifier"], 1, f["channel_code"], False, mtype, (), payload))

    while True:
        try:
            f = read_frame(sock)
        except (EOFError, OSError):
            return
        received.append(describe(f))
        if f["type"] != 2:
            continue
        sel = f["selector"] if isinstance(f["selector"], str) else ""
        for late in held:
            sock.sendall(late)
        held = []
        first = f["args"][0][1] if f["args"] and f["args"][0][0] == "bytes" else None
        if sel == "echo:":
            reply(f, 3, first or b"")
        elif sel == "fail:":
            reply(f, 4, archive("boom"))
        elif sel == "silent:":
            pass
        elif sel == "hold:":
            held.append(frame(f["identifier"], 1, f["channel_code"], False, 3, (), archive("late")))
        elif sel == "fragmented:":
            sock.sendall(fragmented(f["identifier"], 1, f["channel_code"], False, 3, (), first or b""))
        elif sel == "report:":
            reply(f, 3, archive(json.dumps(received)))
        elif sel.startswith("push:"):
            _, code, count = sel.split(":")
            reply(f, 3, archive("ok"))
            for i in range(int(count)):
                device_id += 1
                args = [(T_BYTES, archive("event %d" % i))]
                make = fragmented if i == int(count) - 1 else frame
                sock.sendall(make(device_id, 0, int(code), True, 2, args, archive("_XCT_event:")))
        elif sel.startswith("pushid:"):
            _, code, ident = sel.split(":")
            reply(f, 3, archive("ok"))
            args = [(T_BYTES, archive("event"))]
            sock.sendall(frame(int(ident), 0, int(code), True, 2, args, archive("_XCT_event:")))
        elif sel.startswith("failbig:"):
            reply(f, 4, archive("x" * int(sel.split(":")[1])))
        elif sel.startswith("errorglobal:"):
            reply(f, 3, archive("ok"))
            device_id += 1
            sock.sendall(frame(device_id, 0, 0, False, 4, (), archive("e" * int(sel.split(":")[1]))))
        elif sel == "unknown:":
            reply(f, 3, archive("ok"))
            device_id += 1
            sock.sendall(frame(device_id, 0, 7, True, 2, (), archive("_XCT_stray:")))
        elif sel == "requestchannel:":
            reply(f, 3, archive("ok"))
            device_id += 1
            args = [(T_UINT32, 2), (T_BYTES, archive("dtxproxy:device"))]
            sock.sendall(frame(device_id, 0, 0, True, 2, args, archive("_requestChannelWithCode:identifier:")))
        elif sel == "stopreading:":
            reply(f, 3, archive("ok"))
            time.sleep(60)
            return
        elif sel == "drop:":
            return
        elif sel == "_requestChannelWithCode:identifier:":
            reply(f, 3)
        else:
            reply(f, 3, archive("ok"))


def exit_at_end_of_stdin():
    sys.stdin.read()
    os._exit(0)


def main():
    threading.Thread(target=exit_at_end_of_stdin, daemon=True).start()
    args = sys.argv[1:]
    ctx = None
    if args[:1] == ["--tls"]:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.load_cert_chain(args[1], args[2])
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    print("PORT %d" % lst.getsockname()[1], flush=True)
    conn, _ = lst.accept()
    lst.close()
    if ctx is not None:
        conn = ctx.wrap_socket(conn, server_side=True)
    try:
        serve(conn)
    finally:
        try:
            conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
