#!/usr/bin/env python3
"""Records real header blocks for the header-list tests: the request heads
curl sends (plain GET, POST with a body, custom and repeated fields) and the
response heads of python3's http.server (a file, a directory listing, a 404).
Each fixture is the field block of one head: every line after the start line,
the final empty line included.

usage: make_header_fixtures.py OUTPUT_DIR
"""
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def field_block(head: bytes) -> bytes:
    return head[head.index(b'\r\n') + 2:]


def read_head(sock) -> bytes:
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data[:data.index(b'\r\n\r\n') + 4]


def curl_request(name, args):
    """Runs curl against a one-shot raw server and keeps the head it sent."""
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    heads = []

    def serve():
        conn, _ = listener.accept()
        heads.append(read_head(conn))
        conn.sendall(b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n')
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    subprocess.run(['curl', '-sv', '-o', '/dev/null', *args, f'http://127.0.0.1:{port}/path?q=1'],
                   check=True, capture_output=True)
    t.join()
    listener.close()
    with open(os.path.join(out, f'curl_{name}.txt'), 'wb') as f:
        f.write(field_block(heads[0]))


def python_responses():
    root = tempfile.mkdtemp()
    with open(os.path.join(root, 'page.html'), 'w') as f:
        f.write('<p>hello</p>\n')
    os.mkdir(os.path.join(root, 'dir'))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=root, **k)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for name, path in (('file', '/page.html'), ('listing', '/dir/'), ('missing', '/none')):
        with socket.create_connection(server.server_address) as s:
            s.sendall(f'GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'.encode())
            head = read_head(s)
        with open(os.path.join(out, f'python_{name}.txt'), 'wb') as f:
            f.write(field_block(head))
    server.shutdown()


curl_request('get', [])
curl_request('post', ['-d', 'a=1&b=2', '-H', 'X-Trace: one', '-H', 'X-Trace: two'])
curl_request('custom', ['-H', 'Accept: text/html, */*;q=0.8', '-H', 'X-Empty;', '-A', 'probe/1.0 (tab\there)',
                        '-H', 'Cookie: a=b; c=d'])
python_responses()
