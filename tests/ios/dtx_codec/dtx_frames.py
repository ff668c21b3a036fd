#!/usr/bin/python3
"""DTX frames written and parsed with struct, from the wire layout alone.

  dtx_frames.py write STREAM NONBLOCKING LZ4STREAM
      STREAM: frames for a blocking reader (archived payloads, one message in three fragments);
      NONBLOCKING: frames with raw (type 1) and LZ4 (type 0x707) payloads;
      LZ4STREAM: a bv41 stream from lz4_blocks.py used as the 0x707 payload.
      Prints a JSON object {"stream": [...], "nonblocking": [...]} describing the logical messages.
  dtx_frames.py parse FILE
      Prints a JSON list describing every frame in FILE, with "problems" for any layout fault.

A description: identifier, conversation_index, channel_code, expects_reply, type, aux_length,
total_payload_length, flags, aux ([code, value] pairs; bytes as {"hex": ...}), payload (archived
text roots as text, raw bytes as {"hex": ...}).
"""
import json
import plistlib
import struct
import sys

MAGIC = 0x1F3D5B79
T_STRING, T_BYTES, T_UINT32, T_INT64, T_NULL = 1, 2, 3, 6, 10


def archive(text):
    return plistlib.dumps({
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", text],
    }, fmt=plistlib.FMT_BINARY)


def archived_root(data):
    try:
        top = plistlib.loads(data)
        if top.get("$archiver") != "NSKeyedArchiver":
            return None
        root = top["$objects"][top["$top"]["root"].data]
        return root if isinstance(root, str) else None
    except Exception:
        return None


def aux_entries(pairs):
    out = b""
    for code, value in pairs:
        out += struct.pack("<I", T_NULL)
        if code == T_NULL:
            out += struct.pack("<I", T_NULL)
        elif code == T_UINT32:
            out += struct.pack("<II", T_UINT32, value)
        elif code == T_INT64:
            out += struct.pack("<IQ", T_INT64, value)
        elif code == T_BYTES:
            out += struct.pack("<II", T_BYTES, len(value)) + value
        elif code == T_STRING:
            raw = value.encode()
            out += struct.pack("<II", T_STRING, len(raw)) + raw
    return out


def header(ml, ident, conv, chan, expects, fragments=1, index=0, header_len=32):
    return struct.pack("<IIHHIIIII", MAGIC, header_len, index, fragments, ml, ident, conv,
                       chan & 0xFFFFFFFF, 1 if expects else 0)


def body(mtype, aux_pairs, payload):
    aux = aux_entries(aux_pairs)
    aux_len = 16 + len(aux) if aux else 0
    out = struct.pack("<IIII", mtype, aux_len, aux_len + len(payload), 0)
    if aux:
        out += struct.pack("<IIII", 496, 0, len(aux), 0) + aux
    return out + payload


def frame(ident, conv, chan, expects, mtype, aux_pairs, payload):
    b = body(mtype, aux_pairs, payload)
    return header(len(b), ident, conv, chan, expects) + b


def describe_value(code, value):
    if code == T_BYTES:
        return {"hex": value.hex()}
    return value


def describe(ident, conv, chan, expects, mtype, aux_pairs, payload_desc, payload_len):
    aux = aux_entries(aux_pairs)
    aux_len = 16 + len(aux) if aux else 0
    return {
        "identifier": ident, "conversation_index": conv, "channel_code": chan & 0xFFFFFFFF,
        "expects_reply": expects, "type": mtype, "aux_length": aux_len,
        "total_payload_length": aux_len + payload_len, "flags": 0,
        "aux": [[c, describe_value(c, v)] for c, v in aux_pairs],
        "payload": payload_desc,
    }


def write(stream_path, nonblocking_path, lz4_path):
    hello = archive("hello")
    call_aux = [(T_UINT32, 7), (T_BYTES, hello), (T_NULL, None), (T_STRING, "text"),
                (T_INT64, (1 << 40) + 3)]
    selector = "_requestChannelWithCode:identifier:"
    messages = [
        (5, 0, 1, True, 2, call_aux, archive(selector), [selector]),
        (5, 1, 1, False, 0, [], b"", []),
        (9, 2, -1, False, 3, [], archive("ok"), ["ok"]),
    ]
    stream = b""
    descs = []
    for ident, conv, chan, exp, mtype, aux, payload, pdesc in messages:
        stream += frame(ident, conv, chan, exp, mtype, aux, payload)
        descs.append(describe(ident, conv, chan, exp, mtype, aux, pdesc, len(payload)))

    # One method call in three fragments: a header-only first fragment announcing the whole
    # length, then the body in two pieces, each with its own header.
    big = "x" * 3000
    b = body(2, [(T_UINT32, 1)], archive(big))
    cut = 1000
    stream += header(len(b), 11, 0, 4, True, fragments=3, index=0)
    stream += header(cut, 11, 0, 4, True, fragments=3, index=1) + b[:cut]
    stream += header(len(b) - cut, 11, 0, 4, True, fragments=3, index=2) + b[cut:]
    descs.append(describe(11, 0, 4, True, 2, [(T_UINT32, 1)], [big], len(archive(big))))
    with open(stream_path, "wb") as f:
        f.write(stream)

    with open(lz4_path, "rb") as f:
        lz4_payload = f.read()
    with open(lz4_path + ".plain", "rb") as f:
        lz4_plain = f.read()
    raw = bytes(range(7))
    nb = [
        (20, 0, 2, False, 1, [], raw, [{"hex": raw.hex()}]),
        (21, 0, 2, False, 0x707, [(T_UINT32, 9)], lz4_payload, [{"hex": lz4_plain.hex()}]),
        (22, 3, 2, True, 3, [], archive("done"), ["done"]),
    ]
    out = b""
    nb_descs = []
    for ident, conv, chan, exp, mtype, aux, payload, pdesc in nb:
        out += frame(ident, conv, chan, exp, mtype, aux, payload)
        nb_descs.append(describe(ident, conv, chan, exp, mtype, aux, pdesc, len(payload)))
    with open(nonblocking_path, "wb") as f:
        f.write(out)
    json.dump({"stream": descs, "nonblocking": nb_descs}, sys.stdout)


def parse_aux(data, problems):
    pairs = []
    pos = 0
    while pos < len(data):
        key, = struct.unpack_from("<I", data, pos)
        if key != T_NULL:
            problems.append("key type %d" % key)
            return pairs
        code, = struct.unpack_from("<I", data, pos + 4)
        pos += 8
        if code == T_NULL:
            pairs.append([code, None])
        elif code == T_UINT32:
            pairs.append([code, struct.unpack_from("<I", data, pos)[0]])
            pos += 4
        elif code == T_INT64:
            pairs.append([code, struct.unpack_from("<Q", data, pos)[0]])
            pos += 8
        elif code in (T_BYTES, T_STRING):
            n, = struct.unpack_from("<I", data, pos)
            v = data[pos + 4:pos + 4 + n]
            pairs.append([code, {"hex": v.hex()} if code == T_BYTES else v.decode()])
            pos += 4 + n
        else:
            problems.append("value type %d" % code)
            return pairs
    if pos != len(data):
        problems.append("aux entries overrun")
    return pairs


def parse(path):
    with open(path, "rb") as f:
        data = f.read()
    out = []
    pos = 0
    while pos < len(data):
        problems = []
        (magic, hlen, index, fragments, ml, ident, conv, chan, expects) = struct.unpack_from(
            "<IIHHIIIII", data, pos)
        if magic != MAGIC:
            problems.append("magic %08x" % magic)
        if hlen != 32:
            problems.append("header length %d" % hlen)
        if (index, fragments) != (0, 1):
            problems.append("fragment fields %d/%d" % (index, fragments))
        if expects not in (0, 1):
            problems.append("expects reply %d" % expects)
        mtype, aux_len, total, flags = struct.unpack_from("<IIII", data, pos + 32)
        if ml != 16 + total:
            problems.append("message length %d for total payload %d" % (ml, total))
        aux = []
        if aux_len:
            bufsize, unknown, aux_size, unknown2 = struct.unpack_from("<IIII", data, pos + 48)
            if (bufsize, unknown, unknown2) != (496, 0, 0) or aux_len != 16 + aux_size:
                problems.append("aux header %d %d %d %d for aux length %d" %
                                (bufsize, unknown, aux_size, unknown2, aux_len))
            aux = parse_aux(data[pos + 64:pos + 64 + aux_size], problems)
        payload = data[pos + 48 + aux_len:pos + 32 + ml]
        if len(payload) != total - aux_len:
            problems.append("payload cut")
        payload_desc = []
        if payload:
            root = archived_root(payload)
            payload_desc = [root] if root is not None else [{"hex": payload.hex()}]
        out.append({
            "identifier": ident, "conversation_index": conv, "channel_code": chan,
            "expects_reply": expects == 1, "type": mtype, "aux_length": aux_len,
            "total_payload_length": total, "flags": flags, "aux": aux, "payload": payload_desc,
            "problems": problems,
        })
        pos += 32 + ml
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        parse(sys.argv[2])
