#!/usr/bin/env python3
"""Peers of the WebSocket stream tests: python3 websockets and autobahn on the
other end of a test stream's connection.

Usage: ws_stream_peers.py IMPL ROLE [options]
       ws_stream_peers.py tls-records CERT KEY
The second form is a TLS server without any WebSocket library: after the
handshake it writes a text frame "hello", a 300-byte binary frame and a
Close 1000 one byte per TLS record, then reads the client's Close and
prints "close CODE".

  IMPL  websockets | autobahn
  ROLE  server: the peer serves WebSocket on 127.0.0.1 (the stream is the client)
        client PORT: the peer connects to the stream's listener on 127.0.0.1
Options:
  --tls CERT KEY CA   TLS with the test CA (server: CERT/KEY; client: trusts CA)
  --deflate SPEC      permessage-deflate; SPEC is comma-separated parameters:
                      snct (server_no_context_takeover), cnct,
                      smwb=N (server_max_window_bits), cmwb=N
  --close local|remote  who starts the closing handshake (default local: this peer)
  --big               also the 1 MiB messages

A server peer prints "port N" once it listens; either peer then exercises the stream, which
echoes every message back as one message and answers two commands: the text
"ping-me" makes it send a Ping "hello" and report the Pong as the text
"pong:hello"; "close-me" makes it close with 4002 "stream done". Every check
prints "ok WHAT" or "FAIL WHAT WHY"; the last line is "checked N".
"""
import asyncio
import hashlib
import os
import ssl
import sys

SIZES = [0, 125, 126, 65535, 65536]


def payload(size, text, seed):
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(('%s:%d' % (seed, counter)).encode()).digest()
        counter += 1
    data = bytes(out[:size])
    if text:
        return ''.join(chr(0x61 + b % 26) for b in data)
    return data


class Report:
    def __init__(self):
        self.count = 0

    def check(self, what, good, why=''):
        self.count += 1
        print(('ok %s' % what) if good else ('FAIL %s %s' % (what, why)), flush=True)


def options(argv):
    o = {'tls': None, 'deflate': None, 'close': 'local', 'big': False}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == '--tls':
            o['tls'] = argv[i + 1:i + 4]
            i += 4
        elif a == '--deflate':
            o['deflate'] = argv[i + 1]
            i += 2
        elif a == '--close':
            o['close'] = argv[i + 1]
            i += 2
        elif a == '--big':
            o['big'] = True
            i += 1
        else:
            raise SystemExit('unknown option ' + a)
    return o


def deflate_params(params):
    p = {}
    for item in filter(None, params.split(',')):
        if item == 'snct':
            p['server_no_context_takeover'] = True
        elif item == 'cnct':
            p['client_no_context_takeover'] = True
        elif item.startswith('smwb='):
            p['server_max_window_bits'] = int(item[5:])
        elif item.startswith('cmwb='):
            p['client_max_window_bits'] = int(item[5:])
    return p


def cases(o):
    sizes = SIZES + ([1 << 20] if o['big'] else [])
    return [(size, text) for size in sizes for text in (True, False)]


# ---- websockets ----------------------------------------------------------

async def ws_exercise(ws, o, report):
    for n, (size, text) in enumerate(cases(o)):
        msg = payload(size, text, n)
        await ws.send(msg)
        got = await ws.recv()
        report.check('echo %s %d' % ('text' if text else 'binary', size), got == msg,
                     'got %d bytes of %s' % (len(got), type(got).__name__))
    parts = [payload(1000, False, 'frag%d' % i) for i in range(4)]
    await ws.send(iter(parts))
    got = await ws.recv()
    report.check('echo fragmented', got == b''.join(parts), 'got %d bytes' % len(got))
    waiter = await ws.ping(b'ping from python')
    await asyncio.wait_for(waiter, 10)
    report.check('pong', True)
    await ws.send('ping-me')
    got = await ws.recv()
    report.check('stream ping', got == 'pong:hello', repr(got))
    if o['close'] == 'local':
        await ws.close(4001, 'python done')
        report.check('close code', ws.close_code == 4001 and ws.close_reason == 'python done',
                     '%s %r' % (ws.close_code, ws.close_reason))
    else:
        await ws.send('close-me')
        await ws.wait_closed()
        report.check('close code', ws.close_code == 4002 and ws.close_reason == 'stream done',
                     '%s %r' % (ws.close_code, ws.close_reason))


def ws_extensions(o, server):
    if o['deflate'] is None:
        return None
    from websockets.extensions import permessage_deflate as pmd
    p = deflate_params(o['deflate'])
    if server:
        return [pmd.ServerPerMessageDeflateFactory(require_client_max_window_bits=False, **p)]
    return [pmd.ClientPerMessageDeflateFactory(**p)]


async def ws_server(o, context):
    import websockets
    report = Report()
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path=None):
        try:
            await ws_exercise(ws, o, report)
        except Exception as e:  # noqa: BLE001 - reported to the test
            report.check('exchange', False, repr(e))
        done.set_result(None)

    async with websockets.serve(handler, '127.0.0.1', 0, ssl=context, max_size=None, compression=None,
                                extensions=ws_extensions(o, True)) as server:
        print('port %d' % server.sockets[0].getsockname()[1], flush=True)
        await done
    print('checked %d' % report.count, flush=True)


async def ws_client(o, context, port):
    import websockets
    report = Report()
    scheme = 'wss' if context else 'ws'
    try:
        async with websockets.connect('%s://localhost:%d/chat' % (scheme, port), ssl=context, max_size=None,
                                      compression=None, extensions=ws_extensions(o, False)) as ws:
            await ws_exercise(ws, o, report)
    except Exception as e:  # noqa: BLE001
        report.check('exchange', False, repr(e))
    print('checked %d' % report.count, flush=True)


# ---- autobahn ------------------------------------------------------------

def ab_protocol(base, o, report, done):
    class Exercise(base):
        def onOpen(self):
            self.steps = cases(o)
            self.at = 0
            self.next_step()

        def next_step(self):
            if self.at < len(self.steps):
                size, text = self.steps[self.at]
                self.want = payload(size, text, self.at)
                self.sendMessage(self.want.encode() if text else self.want, isBinary=not text)
            elif self.at == len(self.steps):
                self.want = 'pong:hello'
                self.sendMessage(b'ping-me')
            elif o['close'] == 'local':
                self.sendClose(4001, 'python done')
            else:
                self.sendMessage(b'close-me')

        def onMessage(self, data, binary):
            if self.at < len(self.steps):
                size, text = self.steps[self.at]
                got = data if binary else data.decode()
                report.check('echo %s %d' % ('text' if text else 'binary', size), got == self.want,
                             'got %d bytes' % len(got))
            else:
                report.check('stream ping', data.decode() == self.want, repr(data))
            self.at += 1
            self.next_step()

        def onClose(self, wasClean, code, reason):
            want = (4001, 'python done') if o['close'] == 'local' else (4002, 'stream done')
            got = (self.remoteCloseCode, self.remoteCloseReason)
            report.check('close code', wasClean and got == want, '%s %r' % (wasClean, got))
            if not done.done():
                done.set_result(None)

    return Exercise


# The peer's handshake timers default to one second and count a late answer
# from a loaded machine as an unclean close.
AB_TIMERS = dict(openHandshakeTimeout=20, closeHandshakeTimeout=20)


async def ab_run(o, context, port, server):
    from autobahn.asyncio.websocket import (WebSocketClientFactory, WebSocketClientProtocol,
                                            WebSocketServerFactory, WebSocketServerProtocol)
    report = Report()
    loop = asyncio.get_running_loop()
    done = loop.create_future()
    if server:
        factory = WebSocketServerFactory('ws://127.0.0.1')
        factory.protocol = ab_protocol(WebSocketServerProtocol, o, report, done)
        factory.setProtocolOptions(maxMessagePayloadSize=0, maxFramePayloadSize=0, **AB_TIMERS)
        srv = await loop.create_server(factory, '127.0.0.1', 0, ssl=context)
        print('port %d' % srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.wait_for(done, 60)
        srv.close()
    else:
        factory = WebSocketClientFactory('ws://localhost/chat')
        factory.protocol = ab_protocol(WebSocketClientProtocol, o, report, done)
        factory.setProtocolOptions(maxMessagePayloadSize=0, maxFramePayloadSize=0, serverConnectionDropTimeout=20,
                                   **AB_TIMERS)
        await loop.create_connection(factory, 'localhost', port, ssl=context)
        await asyncio.wait_for(done, 60)
    print('checked %d' % report.count, flush=True)


# ---- entry ---------------------------------------------------------------

def tls_context(o, server):
    if not o['tls']:
        return None
    cert, key, ca = o['tls']
    if server:
        c = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        c.load_cert_chain(cert, key)
    else:
        c = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca)
    return c


def tls_records(cert, key):
    import socket
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    print('port %d' % listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    tls = context.wrap_socket(conn, server_side=True)
    binary = bytes(i % 251 for i in range(300))
    wire = (b'\x81\x05hello' + b'\x82\x7e' + len(binary).to_bytes(2, 'big') + binary +
            b'\x88\x02\x03\xe8')
    for i in range(len(wire)):
        tls.sendall(wire[i:i + 1])
    got = b''
    while len(got) < 8:
        chunk = tls.recv(64)
        if not chunk:
            break
        got += chunk
    # A masked Close with a 2-byte payload: head, key, payload.
    if len(got) >= 8 and got[0] == 0x88 and got[1] == 0x82:
        code = bytes(b ^ got[2 + i % 4] for i, b in enumerate(got[6:8]))
        print('close %d' % int.from_bytes(code, 'big'), flush=True)
    else:
        print('FAIL close %r' % got, flush=True)
    try:
        tls.unwrap()  # close_notify both ways: a clean end for the stream
    except (ssl.SSLError, OSError):
        pass
    conn.close()


async def main():
    impl, role = sys.argv[1], sys.argv[2]
    if role == 'server':
        o = options(sys.argv[3:])
        context = tls_context(o, True)
        await (ws_server(o, context) if impl == 'websockets' else ab_run(o, context, None, True))
        return
    port = int(sys.argv[3])
    o = options(sys.argv[4:])
    context = tls_context(o, False)
    await (ws_client(o, context, port) if impl == 'websockets' else ab_run(o, context, port, False))


if __name__ == '__main__':
    sys.stdout.reconfigure(line_buffering=True)
    if sys.argv[1] == 'tls-records':
        tls_records(sys.argv[2], sys.argv[3])
        os._exit(0)
    asyncio.run(asyncio.wait_for(main(), 120))
    os._exit(0)
