#!/usr/bin/env python3
"""Real peers of the HTTP/1 tests, each run by the test itself.

usage:
  http1_peers.py curl OUTDIR         heads and bodies curl --http1.1 sends to a
                                     socket listener: OUTDIR/curl-N.bin, with
                                     what the test should find in curl-N.want
  http1_peers.py serve DIR REQUEST   the response `python3 -m http.server`
                                     serving DIR gives to the bytes in REQUEST,
                                     raw on stdout
  http1_peers.py chunked OUTDIR      a handler's chunked response with
                                     extensions and a trailer (chunked.bin) and
                                     the bytes it served (chunked.body)
  http1_peers.py client METHOD FILE  what http.client reads from the response
                                     in FILE: one "key hex..." line per item

Want files and client output are lines of space-separated words, texts in hex
("-" when empty).
"""
import http.client
import http.server
import io
import os
import random
import re
import socket
import subprocess
import sys
import threading


def h(data):
    if isinstance(data, str):
        data = data.encode('latin-1')
    return data.hex() or '-'


def read_request(conn):
    """One request, its body framed by Content-Length or chunked coding."""
    data = b''
    while b'\r\n\r\n' not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b'\r\n\r\n')
    lower = head.lower()
    m = re.search(rb'\r\ncontent-length:\s*(\d+)', lower)
    need = int(m.group(1)) if m else 0
    chunked = re.search(rb'\r\ntransfer-encoding:[^\r]*chunked', lower) is not None
    while (chunked and not body.endswith(b'0\r\n\r\n')) or (not chunked and len(body) < need):
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return head + b'\r\n\r\n' + body


def curl(outdir):
    upload = os.path.join(outdir, 'upload.bin')
    rng = random.Random(5)
    payload = bytes(rng.randrange(256) for _ in range(3000))
    with open(upload, 'wb') as f:
        f.write(payload)
    cases = [
        (['/a/b?c=d&e=%20'], 'GET', '/a/b?c=d&e=%20', [], b''),
        (['-H', 'X-Test: one  two', '-H', 'Accept: text/plain', '-A', 'agent/1.0', '-e', 'http://ref.example/',
          '/'], 'GET', '/', [('X-Test', 'one  two'), ('Accept', 'text/plain'), ('User-Agent', 'agent/1.0'),
                             ('Referer', 'http://ref.example/')], b''),
        (['--data-binary', '@' + upload, '/upload'], 'POST', '/upload', [('Content-Length', str(len(payload)))],
         payload),
        (['-H', 'Transfer-Encoding: chunked', '--data-binary', '@' + upload, '/chunked'], 'POST', '/chunked',
         [('Transfer-Encoding', 'chunked')], payload),
        (['-I', '/head'], 'HEAD', '/head', [], b''),
        (['-u', 'user:secret', '--compressed', '-X', 'DELETE', '/x'], 'DELETE', '/x',
         [('Authorization', 'Basic dXNlcjpzZWNyZXQ=')], b''),
    ]
    for n, (args, method, target, fields, body) in enumerate(cases):
        with socket.create_server(('127.0.0.1', 0)) as server:
            port = server.getsockname()[1]
            url = f'http://127.0.0.1:{port}' + args[-1]
            proc = subprocess.Popen(['curl', '--http1.1', '-s', '-o', os.devnull] + args[:-1] + [url])
            conn, _ = server.accept()
            with conn:
                request = read_request(conn)
                conn.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok')
            proc.wait(timeout=60)
        with open(os.path.join(outdir, f'curl-{n}.bin'), 'wb') as f:
            f.write(request)
        with open(os.path.join(outdir, f'curl-{n}.want'), 'w') as f:
            f.write(f'method {h(method)}\ntarget {h(target)}\nbody {h(body)}\n')
            for name, value in [('Host', f'127.0.0.1:{port}')] + fields:
                f.write(f'field {h(name)} {h(value)}\n')


def serve(root, request_file):
    server = subprocess.Popen([sys.executable, '-u', '-m', 'http.server', '0', '--bind', '127.0.0.1',
                               '--directory', root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = server.stdout.readline()
        port = int(re.search(r'port (\d+)', line).group(1))
        with open(request_file, 'rb') as f:
            request = f.read()
        with socket.create_connection(('127.0.0.1', port)) as conn:
            conn.sendall(request)
            response = b''
            while piece := conn.recv(65536):
                response += piece
        sys.stdout.buffer.write(response)
    finally:
        server.terminate()
        server.wait()


def chunked(outdir):
    rng = random.Random(11)
    sizes = [1, 0x10, 0xfff, 5000, 2, 12345, 7]
    pieces = [bytes(rng.randrange(256) for _ in range(n)) for n in sizes]
    pieces[1] = b'\r\n0\r\n\r\nxxxxxxxxx' # framing bytes inside the data
    served = b''.join(pieces)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def do_GET(self):
            self.send_response(200)
            self.send_header('Content-Type', 'application/octet-stream')
            self.send_header('Transfer-Encoding', 'chunked')
            self.send_header('Trailer', 'X-Checksum')
            self.end_headers()
            for i, piece in enumerate(pieces):
                ext = b';n=%d;name="piece \\"%d\\""' % (i, i) if i % 2 else b''
                self.wfile.write(b'%X%s\r\n%s\r\n' % (len(piece), ext, piece))
            self.wfile.write(b'0\r\nX-Checksum: %d\r\n\r\n' % (sum(served) % 65521))
            self.close_connection = True

        def log_message(self, *args):
            pass

    with http.server.HTTPServer(('127.0.0.1', 0), Handler) as server:
        thread = threading.Thread(target=server.handle_request)
        thread.start()
        with socket.create_connection(server.server_address) as conn:
            conn.sendall(b'GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
            response = b''
            while piece := conn.recv(65536):
                response += piece
        thread.join()
    with open(os.path.join(outdir, 'chunked.bin'), 'wb') as f:
        f.write(response)
    with open(os.path.join(outdir, 'chunked.body'), 'wb') as f:
        f.write(served)


def client(method, path):
    with open(path, 'rb') as f:
        data = f.read()

    class Wire:
        def makefile(self, *args, **kwargs):
            return io.BytesIO(data)

    response = http.client.HTTPResponse(Wire(), method=method)
    response.begin()
    body = response.read()
    print(f'status {response.status}')
    print(f'reason {h(response.reason)}')
    print(f'version {response.version}')
    for name, value in response.getheaders():
        print(f'field {h(name)} {h(value)}')
    print(f'body {h(body)}')


if __name__ == '__main__':
    command = sys.argv[1]
    if command == 'curl':
        curl(sys.argv[2])
    elif command == 'serve':
        serve(sys.argv[2], sys.argv[3])
    elif command == 'chunked':
        chunked(sys.argv[2])
    elif command == 'client':
        client(sys.argv[2], sys.argv[3])
    else:
        sys.exit(f'unknown command {command}')
