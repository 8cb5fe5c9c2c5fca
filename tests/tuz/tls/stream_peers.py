#!/usr/bin/env python3
"""Real TLS peers of the TLS stream tests, on python's ssl module.

Clients (the stream is the server):
  echo PORT CA SIZE VERSION   Sends SIZE pseudo-random bytes while reading
      the echo, compares both SHA-256 digests, then sends close_notify and
      waits for the server's. VERSION is 1.2 or 1.3.
  stall PORT CA               Sends "flood\\n", then reads nothing until a
      line arrives on standard input; then reads to close_notify and prints
      "got N DIGEST".
  garbage PORT CA SIZE        After one echoed line, writes SIZE random
      bytes straight onto the socket; prints how many the server took.
  alert PORT CA               Through a relay of its own that flips one byte
      of the server's ciphertext once a mebibyte has passed: sends
      "flood\\n" and reads; its OpenSSL answers the damaged record with a
      fatal alert.
  hold PORT CA SIZE           Sends SIZE bytes and a close_notify without
      reading the echo (the server does not echo in this test).

Servers (the stream is the client), "serve MODE CERT KEY"; each prints
"port N" first, then "ready" after its handshake. MODE is one of:
  stall      Reads nothing until a line on standard input, then
      reads to close_notify, prints "got N DIGEST" and answers close_notify.
  pieces     Each input line "send K" sends K bytes of the
      pattern; "close" sends close_notify and waits for the client's.
  fin      Sends "partial" and shuts its socket down for writing
      without close_notify; waits for the client to go.
  reset      Sends "bye" and resets the connection (SO_LINGER 0).

Every wait is a blocking call or a select on descriptors with a deadline,
never a sleep. Output ends with "checked 1" when the run went as planned.
"""
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import threading

DEADLINE = 120.0


def pattern(size, seed=7):
    # Deterministic, incompressible enough, cheap: SHA-256 in counter mode.
    blocks = (size + 2047) // 2048
    out = b"".join(hashlib.sha256(b"%d:%d" % (seed, i)).digest() * 64 for i in range(blocks))
    return out[:size]


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def client_context(ca, version="1.3"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def plain_socket(s):
    """The TLS socket's descriptor as a plain blocking socket, to write past
    the TLS layer."""
    plain = socket.socket(fileno=os.dup(s.fileno()))
    plain.settimeout(DEADLINE)
    return plain


def connect(port, ca, version="1.3", address=None):
    raw = socket.create_connection(address or ("127.0.0.1", port), timeout=DEADLINE)
    return client_context(ca, version).wrap_socket(raw, server_hostname="localhost")


def recv_all(s, limit=None):
    """Reads to close_notify (or `limit` bytes); returns (count, sha256)."""
    h = hashlib.sha256()
    n = 0
    while limit is None or n < limit:
        data = s.recv(min(262144, limit - n) if limit else 262144)
        if not data:
            break
        h.update(data)
        n += len(data)
    return n, h.hexdigest()


def echo(port, ca, size, version):
    s = connect(port, ca, version)
    data = pattern(size)
    # One thread: an SSL object must not be read and written at once.
    s.setblocking(False)
    h = hashlib.sha256()
    sent = got = 0
    while got < size:
        if not s.pending():
            ready, room, _ = select.select([s], [s] if sent < size else [], [], DEADLINE)
            if not ready and not room:
                break
        if sent < size:
            try:
                sent += s.send(data[sent : sent + 65536])
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
        try:
            chunk = s.recv(262144)
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            continue
        if not chunk:
            break
        h.update(chunk)
        got += len(chunk)
    s.setblocking(True)
    digest = h.hexdigest()
    if got != size or digest != hashlib.sha256(data).hexdigest():
        say("FAIL echo", got, digest)
        return 1
    say("echo", size, s.version())
    # close_notify both ways: ours, then the server's answer.
    s.unwrap()
    say("checked 1")
    return 0


def stall(port, ca):
    s = connect(port, ca)
    s.sendall(b"flood\n")
    say("ready")
    sys.stdin.readline()
    got, digest = recv_all(s)
    say("got", got, digest)
    s.unwrap()
    say("checked 1")
    return 0


def garbage(port, ca, size):
    s = connect(port, ca)
    s.sendall(b"hello\n")
    if s.recv(6) != b"hello\n":
        say("FAIL no echo")
        return 1
    raw = plain_socket(s)
    junk = os.urandom(65536)
    sent = 0
    try:
        while sent < size:
            sent += raw.send(junk[: min(len(junk), size - sent)])
    except OSError:
        pass
    say("sent", sent)
    say("checked 1")
    return 0


def relay_once(listener, port, flip_after):
    """One connection: client side <-> 127.0.0.1:port, one flipped byte in
    the server-to-client direction after `flip_after` bytes."""
    a, _ = listener.accept()
    b = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    passed = 0
    flipped = False
    a_open = b_open = True
    while b_open:
        ready, _, _ = select.select([a, b] if a_open else [b], [], [], DEADLINE)
        if not ready:
            break
        if a in ready:
            try:
                data = a.recv(262144)
            except OSError:
                data = b""
            if data:
                b.sendall(data)
            else:
                # The client went: let the server see FIN, keep draining it.
                a_open = False
                b.shutdown(socket.SHUT_WR)
        if b in ready:
            try:
                data = b.recv(262144)
            except OSError:
                data = b""
            if not data:
                b_open = False
                break
            if not flipped and passed + len(data) > flip_after:
                at = max(0, flip_after - passed)
                data = data[:at] + bytes([data[at] ^ 0x40]) + data[at + 1:]
                flipped = True
            passed += len(data)
            if a_open:
                try:
                    a.sendall(data)
                except OSError:
                    a_open = False
                    b.shutdown(socket.SHUT_WR)
    a.close()
    b.close()


def alert(port, ca):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    relay = threading.Thread(target=relay_once, args=(listener, port, 1 << 20))
    relay.start()
    s = connect(port, ca, address=listener.getsockname())
    s.sendall(b"flood\n")
    # Only reading from here on: OpenSSL sends its alert at once when no
    # write of ours is in progress.
    failure = None
    try:
        recv_all(s)
    except ssl.SSLError as e:
        failure = e.reason
    # Closing with the server's data unread would reset the connection, and
    # a reset may drop our alert in the relay before it is passed on: end
    # our side, then drain until the server goes.
    try:
        s.shutdown(socket.SHUT_WR)
        s.settimeout(DEADLINE)
        while s.recv(262144):
            pass
    except OSError:
        pass
    s.close()
    relay.join()
    say("failed", failure or "not")
    if failure:
        say("checked 1")
    return 0


def hold(port, ca, size):
    s = connect(port, ca)
    block = pattern(1 << 20)
    sent = 0
    while sent < size:
        s.sendall(block[: size - sent])
        sent += min(len(block), size - sent)
    say("sent", sent)
    s.unwrap()
    say("checked 1")
    return 0


def serve(mode, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port", listener.getsockname()[1])
    raw, _ = listener.accept()
    raw.settimeout(DEADLINE)
    s = ctx.wrap_socket(raw, server_side=True)
    say("ready")
    if mode == "stall":
        sys.stdin.readline()
        got, digest = recv_all(s)
        say("got", got, digest)
        s.unwrap()
    elif mode == "pieces":
        data = pattern(1 << 20)
        at = 0
        for line in sys.stdin:
            words = line.split()
            if words[0] == "send":
                k = int(words[1])
                s.sendall(data[at:at + k])
                at += k
                say("sent", at)
            elif words[0] == "close":
                s.unwrap()
                break
    elif mode == "fin":
        s.sendall(b"partial")
        plain = plain_socket(s)
        plain.shutdown(socket.SHUT_WR)
        # The client ends the connection; whatever it sends is dropped.
        try:
            while plain.recv(65536):
                pass
        except OSError:
            pass
    elif mode == "reset":
        s.sendall(b"bye")
        plain = plain_socket(s)
        plain.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        plain.close()
        s.close()
    else:
        raise SystemExit("unknown server mode " + mode)
    say("checked 1")
    return 0


def main():
    args = sys.argv[1:]
    if args[0] == "serve":
        return serve(args[1], args[2], args[3])
    port, ca = int(args[1]), args[2]
    if args[0] == "echo":
        return echo(port, ca, int(args[3]), args[4])
    if args[0] == "stall":
        return stall(port, ca)
    if args[0] == "garbage":
        return garbage(port, ca, int(args[3]))
    if args[0] == "alert":
        return alert(port, ca)
    if args[0] == "hold":
        return hold(port, ca, int(args[3]))
    raise SystemExit("unknown mode " + args[0])


if __name__ == "__main__":
    sys.exit(main())
