#!/usr/bin/python3
"""The far end of the TLS tests, built on Python's ssl module.

Server modes print "PORT <n>" once listening and serve one connection; every mode ends by
printing "DONE <result>".
  full            TLS server: sends "CLIENT <hex of the client certificate DER or 'none'>\\n",
                  then echoes until the client ends.
  stall           TLS server that, after the handshake, neither reads nor writes until killed.
  corrupt         TLS server that, after the handshake, sends one record with a damaged body
                  and prints "DONE alert <error>" once the client's alert arrives ("DONE
                  no-alert" when the client ends or stays silent for 10 s without one).
--sockbuf <n> makes the socket's send and receive buffers small, so that a peer which stops
reading fills the path at once; --sndbuf / --rcvbuf set one of them.
  handshake-only  the handshake through memory BIOs, then TLS is dropped: the plain bytes --plain
                  go out in the same send as the last handshake record; reads --expect plain bytes
                  and answers b"pong:" + them.
  client-handshake-only  the same as a client connecting to --port: its last handshake record and
                  the plain bytes leave in one send; then reads --expect bytes and prints them.
"""
import argparse
import binascii
import socket
import ssl
import sys
import time


def context(args, server):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER if server else ssl.PROTOCOL_TLS_CLIENT)
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    if args.tls == "1.2":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif args.tls == "1.3":
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    if not server:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    elif args.ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(args.ca)
    if server:
        ctx.num_tickets = 0 if args.mode in ("handshake-only", "corrupt") else 2
    return ctx


def recv_exact(sock, n, have=b""):
    data = have
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def bio_handshake(sock, obj, out_bio, in_bio):
    while True:
        try:
            obj.do_handshake()
            return
        except ssl.SSLWantReadError:
            pending = out_bio.read()
            if pending:
                sock.sendall(pending)
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("peer ended the handshake")
            in_bio.write(chunk)


def bio_server(sock, ctx):
    """The server handshake through memory BIOs: (obj, in_bio, out_bio), or None once it failed."""
    in_bio, out_bio = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(in_bio, out_bio, server_side=True)
    try:
        bio_handshake(sock, obj, out_bio, in_bio)
    except (ssl.SSLError, ConnectionError) as e:
        print("DONE handshake-failed", e, flush=True)
        return None
    return obj, in_bio, out_bio


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--ca")
    p.add_argument("--tls", default="any")
    p.add_argument("--plain", default="")
    p.add_argument("--expect", type=int, default=0)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--sockbuf", type=int, default=0)
    p.add_argument("--sndbuf", type=int, default=0)
    p.add_argument("--rcvbuf", type=int, default=0)
    args = p.parse_args()
    plain = args.plain.encode()

    if args.mode == "client-handshake-only":
        sock = socket.create_connection(("127.0.0.1", args.port))
        in_bio, out_bio = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = context(args, False).wrap_bio(in_bio, out_bio, server_side=False)
        try:
            bio_handshake(sock, obj, out_bio, in_bio)
        except (ssl.SSLError, ConnectionError) as e:
            print("DONE handshake-failed", e, flush=True)
            return
        sock.sendall(out_bio.read() + plain)
        got = recv_exact(sock, args.expect, in_bio.read())
        print("DONE", got.decode(errors="replace"), flush=True)
        return

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Set before listen: the accepted socket inherits them and the window follows.
    if args.sndbuf or args.sockbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, args.sndbuf or args.sockbuf)
    if args.rcvbuf or args.sockbuf:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf or args.sockbuf)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ctx = context(args, True)

    if args.mode == "full":
        try:
            conn = ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print("DONE handshake-failed", e, flush=True)
            return
        der = conn.getpeercert(binary_form=True)
        conn.sendall(b"CLIENT " + (binascii.hexlify(der) if der else b"none") + b"\n")
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except (ssl.SSLError, OSError) as e:
            print("DONE echo-failed", e, flush=True)
            return
        print("DONE ok", flush=True)
        return

    if args.mode == "stall":
        try:
            conn = ctx.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print("DONE handshake-failed", e, flush=True)
            return
        print("STALLED", flush=True)
        time.sleep(600)
        conn.close()
        return

    if args.mode == "corrupt":
        tls = bio_server(sock, ctx)
        if not tls:
            return
        obj, in_bio, out_bio = tls
        sock.sendall(out_bio.read())
        obj.write(b"a record the client cannot authenticate")
        record = bytearray(out_bio.read())
        record[-1] ^= 0x80
        sock.sendall(record)
        sock.settimeout(10)
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                in_bio.write(chunk)
                try:
                    obj.read(65536)
                except ssl.SSLWantReadError:
                    continue
        except ssl.SSLError as e:
            print("DONE alert", e, flush=True)
            return
        except OSError:
            pass
        print("DONE no-alert", flush=True)
        return

    if args.mode == "handshake-only":
        tls = bio_server(sock, ctx)
        if not tls:
            return
        obj, in_bio, out_bio = tls
        # TLS ends here: the last handshake record and the first plain bytes share one send.
        sock.sendall(out_bio.read() + plain)
        got = recv_exact(sock, args.expect, in_bio.read())
        sock.sendall(b"pong:" + got)
        rest = sock.recv(1)
        print("DONE ok" if not rest else "DONE extra-bytes", flush=True)
        return

    print("DONE unknown-mode", flush=True)
    sys.exit(2)


if __name__ == "__main__":
    main()
