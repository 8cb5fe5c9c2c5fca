#!/usr/bin/env python3
"""Python ssl clients of the TLS listener tests.

  lines PORT CA       Handshakes and prints "open"; then each line read from
      standard input is sent and its echo awaited ("echo LINE"); at the end
      of input sends close_notify, waits for the server's and prints
      "closed".
  refused PORT CA     Prints "refused" when the handshake cannot complete
      (the listener refused the connection), "open" otherwise.
  burst PORT CA N     N clients at once, shared by a few asyncio loops
      (half the cores, at most four), each handshaking, sending a line and awaiting
      its echo; prints "burst N ok K" with K the clients that got their
      echo. The descriptor limit grows to what a loop's sockets need.

Every wait is a blocking call or an await with a deadline, never a sleep.
"""
import asyncio
import multiprocessing
import os
import resource
import socket
import ssl
import sys

DEADLINE = 60.0


def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()


def connect(port, ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    raw = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def lines(port, ca):
    s = connect(port, ca)
    say("open")
    for line in sys.stdin:
        s.sendall(line.encode())
        got = b""
        while not got.endswith(b"\n"):
            data = s.recv(4096)
            if not data:
                say("ended")
                return 1
            got += data
        say("echo", got.decode().rstrip("\n"))
    s.unwrap()
    s.close()
    say("closed")
    return 0


def refused(port, ca):
    try:
        s = connect(port, ca)
    except (OSError, ssl.SSLError):
        say("refused")
        return 0
    say("open")
    s.close()
    return 0


async def one_of_burst(port, ctx, i):
    line = b"burst %d\n" % i
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost"), DEADLINE)
        writer.write(line)
        await writer.drain()
        got = await asyncio.wait_for(reader.readline(), DEADLINE)
        writer.close()
        return got == line
    except (OSError, ssl.SSLError, asyncio.TimeoutError) as e:
        sys.stderr.write("burst client %d: %r\n" % (i, e))
        return False


async def burst_all(port, ca, first, count):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    results = await asyncio.gather(*(one_of_burst(port, ctx, i) for i in range(first, first + count)))
    return sum(1 for ok in results if ok)


def burst_part(args):
    port, ca, first, count = args
    return asyncio.run(burst_all(port, ca, first, count))


def burst(port, ca, n):
    # Clients as browsers are, each answering promptly: a few loops, none
    # with a backlog that would make its own clients late.
    parts = max(1, min((os.cpu_count() or 2) // 2, 4))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, n // parts + 64))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    shares = [(port, ca, i * n // parts, (i + 1) * n // parts - i * n // parts) for i in range(parts)]
    with multiprocessing.Pool(parts) as pool:
        ok = sum(pool.map(burst_part, shares))
    say("burst", n, "ok", ok)
    return 0


def main():
    mode, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "burst":
        return burst(port, ca, int(sys.argv[4]))
    return {"lines": lines, "refused": refused}[mode](port, ca)


if __name__ == "__main__":
    sys.exit(main())
