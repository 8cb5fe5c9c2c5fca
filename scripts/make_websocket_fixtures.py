#!/usr/bin/python3
"""Captures the opening handshakes of real peers into the WebSocket test
fixtures (tests/tuz/websocket/data):

  request_python_websockets.http  the upgrade request python3 websockets sends
  request_chromium.http           the one headless Chromium sends
  response_python_websockets.http the 101 a python3 websockets server answers
                                  to a request with the RFC 6455 sample key

A plain socket listener records each request head and closes; nothing else
of the exchange is kept. Needs Debian's python3-websockets and chromium.

usage: make_websocket_fixtures.py [OUTPUT_DIR]
"""
import asyncio
import os
import socket
import subprocess
import sys
import threading

import websockets

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'tuz', 'websocket', 'data')
SAMPLE_KEY = 'dGhlIHNhbXBsZSBub25jZQ=='


def read_head(conn):
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data[:data.find(b'\r\n\r\n') + 4]


def save(name, head):
    with open(os.path.join(OUT, name), 'wb') as f:
        f.write(head)
    print(f'{name}: {len(head)} bytes')


def listener():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(4)
    return s, s.getsockname()[1]


def capture_python_client():
    s, port = listener()
    got = {}

    def serve():
        conn, _ = s.accept()
        got['head'] = read_head(conn)
        conn.close()

    t = threading.Thread(target=serve)
    t.start()

    async def client():
        try:
            async with websockets.connect(f'ws://127.0.0.1:{port}/chat', subprotocols=['chat', 'superchat'],
                                          open_timeout=5):
                pass
        except Exception:
            pass  # the listener hangs up after the head

    asyncio.run(client())
    t.join()
    save('request_python_websockets.http', got['head'])


PAGE = b'''<!doctype html><script>
new WebSocket("ws://" + location.host + "/chat", ["chat", "superchat"]);
</script>'''


def capture_chromium():
    s, port = listener()
    got = {}

    def serve():
        while 'head' not in got:
            conn, _ = s.accept()
            head = read_head(conn)
            if b'upgrade: websocket' in head.lower():
                got['head'] = head
            else:
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n'
                             b'Connection: close\r\n\r\n' % len(PAGE) + PAGE)
            conn.close()

    t = threading.Thread(target=serve)
    t.start()
    browser = subprocess.Popen(['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
                                '--user-data-dir=/tmp/ws-fixture-chromium', '--virtual-time-budget=10000',
                                '--dump-dom', f'http://127.0.0.1:{port}/'],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t.join(60)
    browser.kill()
    browser.wait()
    if 'head' not in got:
        sys.exit('chromium sent no upgrade request')
    save('request_chromium.http', got['head'])


def capture_python_server():
    async def handler(ws):
        await ws.close()

    async def run():
        async with websockets.serve(handler, '127.0.0.1', 0, subprotocols=['chat']) as server:
            port = server.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection('127.0.0.1', port)
            writer.write(('GET /chat HTTP/1.1\r\n'
                          f'Host: 127.0.0.1:{port}\r\n'
                          'Upgrade: websocket\r\n'
                          'Connection: Upgrade\r\n'
                          f'Sec-WebSocket-Key: {SAMPLE_KEY}\r\n'
                          'Sec-WebSocket-Version: 13\r\n'
                          'Sec-WebSocket-Protocol: superchat, chat\r\n'
                          'Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n'
                          '\r\n').encode())
            await writer.drain()
            head = await reader.readuntil(b'\r\n\r\n')
            writer.close()
            return head

    save('response_python_websockets.http', asyncio.run(run()))


os.makedirs(OUT, exist_ok=True)
capture_python_client()
capture_chromium()
capture_python_server()
