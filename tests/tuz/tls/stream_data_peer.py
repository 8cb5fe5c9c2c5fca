#!/usr/bin/env python3
"""A scripted TLS client for the TLS stream data tests.

stream_data_peer.py PORT [tls12]
    Connects with python's ssl module (no certificate check; TLS 1.3, or
    TLS 1.2 with "tls12"), prints "ready" once the handshake is done, then
    runs one command per input line and answers with one line:

    send N       sends the next N bytes of the pattern          -> sent N
    trickle N    sends them one byte per record                 -> trickled N
    recv N       reads N bytes and checks them against the pattern
                                                                -> recv N ok | recv K bad | recv K eof
    notify       sends close_notify without waiting for an answer -> notified
    answer       reads until the server's close_notify, answers it -> answered
    eof          reads until the server's close_notify            -> eof | error TEXT
    fin          ends the TCP stream without close_notify         -> fin
    reset        closes with SO_LINGER 0 (a reset)                -> reset
    garbage N    writes N bytes that are no TLS records           -> garbage
    quit         exits

The pattern is byte i = (i * 2654435761 >> 13) & 0xff, counted from the
first byte sent (or received) on the connection. Waits are blocking socket
calls under a deadline, never sleeps."""
import os
import socket
import ssl
import struct
import sys

DEADLINE = 60.0


PERIOD = 1 << 21  # the byte depends on i * 2654435761 modulo 2^21 only
TABLE = None


def pattern(start, n):
    global TABLE
    if TABLE is None:
        TABLE = bytes(((i * 2654435761) >> 13) & 0xFF for i in range(PERIOD))
    out = bytearray()
    at = start % PERIOD
    while len(out) < n:
        piece = TABLE[at:at + n - len(out)]
        out += piece
        at = 0
    return bytes(out)


def drain(s):
    """Reads until the server's close_notify (or, without one, an error)."""
    try:
        while s.recv(65536):
            pass
    except ssl.SSLZeroReturnError:
        pass  # close_notify after ours: the clean end


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    port = int(sys.argv[1])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if len(sys.argv) > 2 and sys.argv[2] == "tls12":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    s = ctx.wrap_socket(raw, server_hostname="stream.test")
    say("ready")
    sent = received = 0
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, arg = words[0], int(words[1]) if len(words) > 1 else 0
        if cmd == "send":
            s.sendall(pattern(sent, arg))
            sent += arg
            say("sent %d" % arg)
        elif cmd == "trickle":
            data = pattern(sent, arg)
            for i in range(arg):
                s.sendall(data[i:i + 1])
            sent += arg
            say("trickled %d" % arg)
        elif cmd == "recv":
            got = bytearray()
            while len(got) < arg:
                try:
                    chunk = s.recv(min(arg - len(got), 1 << 20))
                except ssl.SSLZeroReturnError:
                    chunk = b""
                if not chunk:
                    break
                got += chunk
            if len(got) < arg:
                say("recv %d eof" % len(got))
            elif got != pattern(received, arg):
                say("recv %d bad" % arg)
            else:
                say("recv %d ok" % arg)
            received += len(got)
        elif cmd == "notify":
            s.setblocking(False)
            try:
                s.unwrap()
            except ssl.SSLWantReadError:
                pass
            s.setblocking(True)
            s.settimeout(DEADLINE)
            say("notified")
        elif cmd == "answer":
            try:
                drain(s)
                s.unwrap()
                say("answered")
            except (ssl.SSLError, OSError) as e:
                say("error %s" % e)
        elif cmd == "eof":
            try:
                drain(s)
                say("eof")
            except (ssl.SSLError, OSError) as e:
                say("error %s" % e)
        elif cmd == "fin":
            s.shutdown(socket.SHUT_WR)  # drops the TLS layer: no close_notify
            say("fin")
        elif cmd == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            say("reset")
        elif cmd == "garbage":
            junk = memoryview((bytes(range(256)) * (arg // 256 + 1))[:arg])
            try:
                while junk:
                    junk = junk[os.write(s.fileno(), junk):]
            except OSError:
                pass  # the server may cut the connection before all of it arrived
            say("garbage")
        elif cmd == "quit":
            return 0
        else:
            say("unknown %s" % cmd)
    return 0


if __name__ == "__main__":
    sys.exit(main())
