#!/usr/bin/env python3
"""Clients of the ws servers, one mode per argument:
interop PORT TLSPORT CA LIMIT  websockets over ws:// and wss:// (CA verifies
                               127.0.0.1): text and binary from 0 bytes to
                               LIMIT, pings counted by WsPing, permessage-
                               deflate offered and declined, Close 1000 on
                               ws:// and 1001 "bye" on wss://
autobahn PORT                  the autobahn client echoes text and binary
                               and closes with 1000
protocol PORT                  subprotocols against "chat.v2, chat.v1"
limit PORT LIMIT               LIMIT bytes echo, LIMIT + 1 get Close 1009
over PORT SIZE RUNS            RUNS connections each send SIZE bytes, far
                               over the limit, and each sees Close 1009
                               while still sending
status PORT OPEN               refused heads get their status and
                               "Content-Length: 0" only, then the close;
                               OPEN is a server without loopback checks
early PORT                     frames in the upgrade's segment come after
                               the 101 and after WsOpen's greeting
split PORT                     an upgrade head in two segments with frames
                               behind it
idle PORT                      a silent upgraded client and a half-sent
                               upgrade are both cut by the idle sweep
reload PORT                    a kept connection survives a reload of
                               "proto"; new ones reach the new script
hold PORT                      a websockets client prints "held" once
                               upgraded, then "closed" with the code and
                               reason of the server's Close
mute PORT                      a raw client that never answers prints "held",
                               then the server's Close code, then "ended"
                               once the server ends the connection
deadlines PORT HEAD KEEPALIVE WSIDLE  (milliseconds) a silent connection is
                               closed by the keep-alive deadline, a trickled
                               head by the head deadline from its first byte;
                               an upgraded client that answers Pings stays,
                               a silent one gets a Ping, then Close 1001
flood PORT                     the script floods more than its send budget and
                               goes on after each refusal in WsWritable: every
                               message arrives, in order
Prints OK on success, else the failure, and exits 1."""
import asyncio
import base64
import os
import socket
import ssl
import struct
import sys
import time

import websockets

from client_util import closed_after, fail, recv_exact, trickle

KEY = base64.b64encode(b"0123456789abcdef").decode()


def upgrade_head(host="127.0.0.1", extra=""):
    return ("GET /chat HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n" % (host, KEY, extra)).encode()


def frame(opcode, payload, fin=True):
    """A masked client frame."""
    mask = os.urandom(4)
    size = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if size < 126:
        head += bytes([0x80 | size])
    elif size < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", size)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", size)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def read_frame(s):
    """(opcode, payload) of one unmasked server frame; None at the end."""
    two = recv_exact(s, 2)
    if len(two) < 2:
        return None
    size = two[1] & 0x7F
    if size == 126:
        size = struct.unpack("!H", recv_exact(s, 2))[0]
    elif size == 127:
        size = struct.unpack("!Q", recv_exact(s, 8))[0]
    return two[0] & 0x0F, recv_exact(s, size)


def dial(port):
    return socket.create_connection(("127.0.0.1", port), timeout=20)


def closed(s):
    """The server ended the connection (a reset counts)."""
    try:
        return s.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        return False


async def echo_round(uri, limit, **options):
    async with websockets.connect(uri, max_size=None, **options) as ws:
        if ws.response_headers.get("Sec-WebSocket-Extensions") is not None:
            fail("%s: an extension was negotiated" % uri)
        for size in (0, 1, 125, 126, 65535, 65536, limit):
            text = "é" * (size // 2) + "x" * (size % 2)
            await ws.send(text)
            if await ws.recv() != text:
                fail("%s: text of %d bytes" % (uri, size))
            data = os.urandom(size)
            await ws.send(data)
            if await ws.recv() != data:
                fail("%s: binary of %d bytes" % (uri, size))
        await ws.send("pings")
        before = int((await ws.recv()).split()[1])
        for _ in range(3):
            await (await ws.ping(b"p"))
        await ws.send("pings")
        after = int((await ws.recv()).split()[1])
        if after - before != 3:
            fail("%s: %d pings counted, 3 sent" % (uri, after - before))
        return ws


async def interop(port, tls_port, ca, limit):
    await echo_round("ws://127.0.0.1:%d/chat" % port, limit)
    # Declined deflate and none offered look the same on the wire.
    ws = await echo_round("ws://127.0.0.1:%d/chat" % port, limit, compression=None)
    if ws.close_code != 1000:
        fail("ws:// close code %r" % ws.close_code)
    context = ssl.create_default_context(cafile=ca)
    async with websockets.connect("wss://127.0.0.1:%d/chat" % tls_port, ssl=context, max_size=None) as ws:
        await ws.send(b"\x00tls")
        if await ws.recv() != b"\x00tls":
            fail("wss:// echo")
        await ws.close(1001, "bye")
    await echo_round("wss://127.0.0.1:%d/chat" % tls_port, limit, ssl=context)


def autobahn(port):
    from autobahn.asyncio.websocket import WebSocketClientFactory, WebSocketClientProtocol

    got = []
    done = asyncio.Event()

    class Client(WebSocketClientProtocol):
        def onOpen(self):
            self.sendMessage("autobahn".encode())

        def onMessage(self, payload, binary):
            got.append((payload, binary))
            if len(got) == 1:
                self.sendMessage(b"\x01\x02\x03", isBinary=True)
            else:
                self.sendClose(1000)

        def onClose(self, clean, code, reason):
            got.append(("close", clean, code))
            done.set()

    async def run():
        factory = WebSocketClientFactory("ws://127.0.0.1:%d/chat" % port)
        # The client's own handshake timers default to one second and count
        # a late answer from a loaded machine as an unclean close.
        factory.setProtocolOptions(openHandshakeTimeout=20, closeHandshakeTimeout=20,
                                   serverConnectionDropTimeout=20)
        factory.protocol = Client
        loop = asyncio.get_running_loop()
        await loop.create_connection(factory, "127.0.0.1", port)
        await asyncio.wait_for(done.wait(), 20)

    asyncio.run(run())
    want = [(b"autobahn", False), (b"\x01\x02\x03", True), ("close", True, 1000)]
    if got != want:
        fail("autobahn: %r" % got)


async def protocol(port):
    uri = "ws://127.0.0.1:%d/chat" % port
    for offered, chosen in ((["chat.v1"], "chat.v1"), (["x", "chat.v2", "chat.v1"], "chat.v2")):
        async with websockets.connect(uri, subprotocols=offered) as ws:
            if ws.subprotocol != chosen:
                fail("offered %r, got %r" % (offered, ws.subprotocol))
            await ws.send("sub")
            if await ws.recv() != "sub":
                fail("echo under a subprotocol")
    for offered in (None, ["other"]):
        try:
            async with websockets.connect(uri, subprotocols=offered):
                fail("no listed subprotocol offered, yet upgraded")
        except websockets.exceptions.InvalidStatusCode as e:
            if e.status_code != 400:
                fail("no listed subprotocol: status %d" % e.status_code)


async def limit(port, size):
    uri = "ws://127.0.0.1:%d/chat" % port
    async with websockets.connect(uri, max_size=None) as ws:
        await ws.send(b"l" * size)
        if await ws.recv() != b"l" * size:
            fail("a message of the limit")
        await ws.send("t" * (size + 1))
        try:
            await ws.recv()
            fail("a message over the limit was answered")
        except websockets.exceptions.ConnectionClosed:
            pass
        if ws.close_code != 1009:
            fail("over the limit: close code %r" % ws.close_code)


async def over(port, size, runs):
    codes = []
    for _ in range(runs):
        async with websockets.connect("ws://127.0.0.1:%d/chat" % port, max_size=None) as ws:
            try:
                await ws.send(b"o" * size)
                await ws.recv()
                fail("a message over the limit was answered")
            except websockets.exceptions.ConnectionClosed:
                pass
        codes.append(ws.close_code)
    if codes != [1009] * runs:
        fail("close codes %r" % codes)


def fields(count):
    return "".join("X-F%d: v\r\n" % i for i in range(count))


def status(port, open_port):
    big = "X-Fill: " + "a" * 8000 + "\r\n"
    cases = [
        (port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
        (port, upgrade_head().replace(b"HTTP/1.1", b"HTTP/1.0"), "HTTP/1.0 400 Bad Request"),
        (port, upgrade_head().replace(b"Host: 127.0.0.1\r\n", b""), "HTTP/1.1 400 Bad Request"),
        (port, upgrade_head(extra="Host: 127.0.0.1\r\n"), "HTTP/1.1 400 Bad Request"),
        # As many fields as an HTTP head may have (48) fit, one more does not.
        (port, upgrade_head(extra=fields(43)), "HTTP/1.1 101 Switching Protocols"),
        (port, upgrade_head(extra=fields(44)), "HTTP/1.1 431 Request Header Fields Too Large"),
        (port, upgrade_head(extra=big * 9), "HTTP/1.1 431 Request Header Fields Too Large"),
        (port, b"GET / HTTP/1.1\r\nX: " + b"a" * 70000, "HTTP/1.1 431 Request Header Fields Too Large"),
        (port, upgrade_head("evil.example"), "HTTP/1.1 421 Misdirected Request"),
        (port, upgrade_head(extra="Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden"),
        (port, upgrade_head(extra="Origin: null\r\n"), "HTTP/1.1 403 Forbidden"),
        (port, upgrade_head(extra="Origin: http://a\r\nOrigin: http://b\r\n"), "HTTP/1.1 403 Forbidden"),
        (port, upgrade_head(extra="Sec-WebSocket-Extensions: permessage-deflate\r\n"
                            "Origin: http://localhost:8080\r\n"), "HTTP/1.1 101 Switching Protocols"),
        (port, upgrade_head("greet.test", "Origin: https://greet.test\r\n"), "HTTP/1.1 101 Switching Protocols"),
        (open_port, upgrade_head("evil.example", "Origin: null\r\n"), "HTTP/1.1 101 Switching Protocols"),
        # Unfinished bytes up to its receive limit of 4096.
        (open_port, b"GET / HTTP/1.1\r\nX: " + b"a" * 5000, "HTTP/1.1 431 Request Header Fields Too Large"),
        (open_port, upgrade_head("evil.example").replace(b"Upgrade: websocket\r\n", b""),
         "HTTP/1.1 400 Bad Request"),
    ]
    # A version the server does not speak: 400 naming the one it does.
    version = ["Content-Length: 0", "Sec-WebSocket-Version: 13"]
    cases += [
        (port, upgrade_head().replace(b"Version: 13", b"Version: 8"), "HTTP/1.1 400 Bad Request", version),
        (port, upgrade_head().replace(b"Sec-WebSocket-Version: 13\r\n", b""), "HTTP/1.1 400 Bad Request", version),
        (port, upgrade_head(extra="Sec-WebSocket-Version: 13\r\n"), "HTTP/1.1 400 Bad Request", version),
    ]
    for target, request, want, *extra in cases:
        with dial(target) as s:
            s.sendall(request)
            head = read_head(s)
            lines = head.split("\r\n")
            if lines[0] != want:
                fail("%r...: %r, want %r" % (request[:60], lines[0], want))
            if want.endswith("101 Switching Protocols"):
                if any(line.lower().startswith("sec-websocket-extensions") for line in lines):
                    fail("deflate accepted")
                continue
            if lines[1:] != (extra[0] if extra else ["Content-Length: 0"]) + ["", ""]:
                fail("%r: fields %r" % (want, lines[1:]))
            if not closed(s):
                fail("%r: not closed" % want)


def early(port):
    with dial(port) as s:
        s.sendall(upgrade_head("greet.test") + frame(1, b"early") + frame(2, b"\x07"))
        if not read_head(s).startswith("HTTP/1.1 101 "):
            fail("no 101")
        for want in ((1, b"open"), (1, b"early"), (2, b"\x07")):
            got = read_frame(s)
            if got != want:
                fail("early frames: %r, want %r" % (got, want))


def split(port):
    with dial(port) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = upgrade_head(extra="X-Pad: " + "p" * 3000 + "\r\n")
        s.sendall(head[:1700])
        # The server waits for the rest rather than answering half a head.
        s.settimeout(0.3)
        try:
            if s.recv(1):
                fail("answered half a head")
        except socket.timeout:
            pass
        s.settimeout(20)
        s.sendall(head[1700:] + frame(1, b"one") + frame(1, b"two"))
        if not read_head(s).startswith("HTTP/1.1 101 "):
            fail("no 101 for a head in two segments")
        for want in (b"one", b"two"):
            if read_frame(s) != (1, want):
                fail("frames behind a split head")


def idle(port):
    start = time.monotonic()
    silent, half = dial(port), dial(port)
    head = upgrade_head(extra="Sec-WebSocket-Protocol: chat.v1\r\n")
    silent.sendall(head)
    if not read_head(silent).startswith("HTTP/1.1 101 "):
        fail("no 101")
    half.sendall(head[:30])
    for s, name in ((silent, "upgraded"), (half, "half-sent")):
        got = None
        try:
            got = s.recv(1)
        except ConnectionResetError:
            got = b""
        if got != b"":
            fail("the %s connection was not cut" % name)
        s.close()
    if time.monotonic() - start > 15:
        fail("the sweep took too long")


async def reload(port):
    uri = "ws://127.0.0.1:%d/chat" % port
    async with websockets.connect(uri, subprotocols=["chat.v1"]) as kept:
        await (await kept.ping())
        await kept.send("reload proto")
        if await kept.recv() != "reload submitted":
            fail("reload not submitted")
        while True:
            await kept.send("query")
            answer = await kept.recv()
            if answer.split(" ")[1] not in ("1", "2"):
                break
        if answer.split(" ")[1] != "3":
            fail("reload: %r" % answer)
        # The new generation compiled the script anew: its count starts over.
        async with websockets.connect(uri, subprotocols=["chat.v1"]) as fresh:
            await fresh.send("pings")
            if await fresh.recv() != "pings 0":
                fail("a new connection after the reload")
        await kept.send("pings")
        if await kept.recv() != "pings 1":
            fail("the kept connection after the reload")


async def hold(port):
    async with websockets.connect("ws://127.0.0.1:%d/chat" % port) as ws:
        print("held", flush=True)
        try:
            await ws.recv()
            fail("a message instead of the Close")
        except websockets.exceptions.ConnectionClosed:
            pass
        print("closed %s '%s'" % (ws.close_code, ws.close_reason), flush=True)


def mute(port):
    with dial(port) as s:
        s.sendall(upgrade_head())
        if not read_head(s).startswith("HTTP/1.1 101 "):
            fail("no 101")
        print("held", flush=True)
        s.settimeout(None)
        got = read_frame(s)
        if got is None or got[0] != 8:
            fail("no Close: %r" % (got,))
        print("close %d" % struct.unpack("!H", got[1][:2]), flush=True)
        # Unanswered, the Close is followed by the end of the connection.
        try:
            if s.recv(1) != b"":
                fail("more after the Close")
        except ConnectionResetError:
            pass
        print("ended", flush=True)


# Generous: a loaded machine may be late, the server must never be early.
LATE = 10.0
EARLY = 0.02


def deadlines(port, head, keepalive, ws_idle):
    with dial(port) as s:
        took = closed_after(s, LATE)
        if took is None or took < keepalive - EARLY:
            fail("a silent connection: %r s" % took)
    with dial(port) as s:
        # Bytes with gaps well inside any deadline: the head deadline still
        # counts from the first.
        first = time.monotonic()
        ended = trickle(s, (bytes([b]) for b in upgrade_head()[:-2]), head / 8)
        if ended is None or not head - EARLY <= ended - first < head + LATE:
            fail("a trickled upgrade head: %r" % (ended and ended - first))
    with dial(port) as answering, dial(port) as silent:
        for s in (answering, silent):
            s.sendall(upgrade_head())
            if not read_head(s).startswith("HTTP/1.1 101 "):
                fail("no 101")
        upgraded = time.monotonic()
        # Pinged at half the idle timeout each time: three Pongs carry it
        # past the whole one and a half times over.
        answering.settimeout(LATE)
        for _ in range(3):
            got = read_frame(answering)
            if got is None or got[0] != 9:
                fail("the answering client got %r, not a Ping" % (got,))
            answering.sendall(frame(10, got[1]))
        if time.monotonic() - upgraded < ws_idle * 1.5 - EARLY:
            fail("pinged too often")
        silent.settimeout(LATE)
        got = [read_frame(silent), read_frame(silent)]
        took = time.monotonic() - upgraded
        if [g and g[0] for g in got] != [9, 8] or got[1][1] != struct.pack("!H", 1001) + b"idle":
            fail("the silent client got %r" % got)
        if took < ws_idle - EARLY:
            fail("the silent client closed after %.3f s" % took)
        answering.sendall(frame(1, b"still here"))
        if read_frame(answering) != (1, b"still here"):
            fail("the answering client lost its connection")


async def flood_client(port):
    count, size = 48, 256 * 1024
    async with websockets.connect("ws://127.0.0.1:%d/chat" % port, max_size=None) as ws:
        await ws.send("flood %d %d" % (count, size))
        for i in range(count):
            got = await ws.recv()
            if not isinstance(got, bytes) or len(got) != size or struct.unpack("<i", got[:4])[0] != i:
                fail("message %d: %r" % (i, got[:8]))
        done = await ws.recv()
        if not done.startswith("flooded ") or int(done.split()[1]) < 1:
            fail("%r: the stream never refused a send" % done)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    port = int(args[0])
    if mode == "interop":
        asyncio.run(interop(port, int(args[1]), args[2], int(args[3])))
    elif mode == "autobahn":
        autobahn(port)
    elif mode == "protocol":
        asyncio.run(protocol(port))
    elif mode == "limit":
        asyncio.run(limit(port, int(args[1])))
    elif mode == "over":
        asyncio.run(over(port, int(args[1]), int(args[2])))
    elif mode == "status":
        status(port, int(args[1]))
    elif mode == "early":
        early(port)
    elif mode == "split":
        split(port)
    elif mode == "idle":
        idle(port)
    elif mode == "hold":
        asyncio.run(hold(port))
    elif mode == "mute":
        mute(port)
    elif mode == "deadlines":
        deadlines(port, *[int(v) / 1000.0 for v in args[1:4]])
    elif mode == "flood":
        asyncio.run(flood_client(port))
    elif mode == "reload":
        asyncio.run(reload(port))
    else:
        fail("unknown mode " + mode)
    print("OK")


if __name__ == "__main__":
    main()
