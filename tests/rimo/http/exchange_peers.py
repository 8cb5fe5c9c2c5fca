#!/usr/bin/env python3
"""Real peers of the HTTP/1 exchange tests, run by the tests themselves.

usage:
  exchange_peers.py record DIR   for every DIR/NAME.req (request bytes as our
                                 exchange sends them) the raw response a
                                 python3 http.server handler gives, until it
                                 closes, in DIR/NAME.resp; what the handler
                                 parsed in DIR/NAME.python
  exchange_peers.py node DIR     what node's HTTP parser (llhttp) reads from
                                 every DIR/NAME.req head, in DIR/NAME.node
  exchange_peers.py curl PATH    the request curl --http1.1 sends for
                                 http://127.0.0.1:PORT/PATH: "PORT" on the
                                 first line, then the bytes in hex

Parsed heads are lines: the method, the target, then one "name value" line
per field, all in hex ("-" when empty).
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading


def h(data):
    if isinstance(data, str):
        data = data.encode('latin-1')
    return data.hex() or '-'


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def parsed(self):
        lines = [h(self.command), h(self.path)] + [f'{h(k)} {h(v)}' for k, v in self.headers.raw_items()]
        with open(self.server.parsed_path, 'w') as f:
            f.write('\n'.join(lines) + '\n')

    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(n) if n else b''

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.parsed()
        path = self.path.split('?')[0]
        if path == '/fixed':
            self.send_response(200)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', '11')
            self.end_headers()
            if self.command != 'HEAD':
                self.wfile.write(b'fixed body!')
        elif path == '/chunked':
            self.send_response(200)
            self.send_header('Transfer-Encoding', 'chunked')
            self.send_header('Trailer', 'X-Checksum')
            self.end_headers()
            self.raw(b'5;name=value\r\nhello\r\n7;quoted="a b"\r\n, world\r\n0\r\nX-Checksum: 1234\r\n\r\n')
        elif path == '/upgrade':
            self.send_response(101)
            self.send_header('Upgrade', 'websocket')
            self.send_header('Connection', 'Upgrade')
            self.end_headers()
            self.raw(b'\x81\x05after')
        elif path == '/old':
            self.raw(b'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the connection closes')
        elif path == '/nocontent':
            self.send_response(204)
            self.end_headers()
        elif path == '/notmodified':
            self.send_response(304)
            self.send_header('ETag', '"v1"')
            self.end_headers()
        else:
            self.send_error(404)
        self.close_connection = True

    do_HEAD = do_GET

    def do_PUT(self):
        # http.server has already answered "100 Continue" to the Expect.
        self.parsed()
        data = self.body()
        self.send_response(201)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_POST = do_PUT

    def do_CONNECT(self):
        self.parsed()
        self.raw(b'HTTP/1.1 200 Connection Established\r\n\r\ntunnelled bytes')


def exchange(port, request):
    with socket.create_connection(('127.0.0.1', port)) as s:
        s.sendall(request)
        out = b''
        while True:
            piece = s.recv(65536)
            if not piece:
                return out
            out += piece


def record(folder):
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for name in sorted(os.listdir(folder)):
            if not name.endswith('.req'):
                continue
            base = os.path.join(folder, name[:-4])
            server.parsed_path = base + '.python'
            with open(base + '.req', 'rb') as f:
                request = f.read()
            with open(base + '.resp', 'wb') as f:
                f.write(exchange(server.server_address[1], request))
    finally:
        server.shutdown()


NODE = r"""
const { HTTPParser, methods } = require('_http_common');
const fs = require('fs');
const dir = process.argv[1];
const hex = (s) => Buffer.from(s, 'latin1').toString('hex') || '-';
for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.req')).sort()) {
  const raw = fs.readFileSync(dir + '/' + name);
  const head = raw.subarray(0, raw.indexOf('\r\n\r\n') + 4);
  const p = new HTTPParser();
  p.initialize(HTTPParser.REQUEST, {});
  let lines = ['error'];
  p[HTTPParser.kOnHeadersComplete] = (major, minor, headers, method, url) => {
    lines = [hex(methods[method]), hex(url)];
    for (let i = 0; i < headers.length; i += 2)
      lines.push(hex(headers[i]) + ' ' + hex(headers[i + 1]));
    return 1;
  };
  p[HTTPParser.kOnBody] = () => 0;
  p[HTTPParser.kOnMessageComplete] = () => 0;
  const r = p.execute(head);
  if (r instanceof Error)
    lines = ['error'];
  fs.writeFileSync(dir + '/' + name.replace(/\.req$/, '.node'), lines.join('\n') + '\n');
}
"""


def node(folder):
    subprocess.run(['node', '-e', NODE, folder], check=True)


def curl(path):
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    seen = []

    def serve():
        conn, _ = listener.accept()
        with conn:
            data = b''
            while b'\r\n\r\n' not in data:
                piece = conn.recv(65536)
                if not piece:
                    break
                data += piece
            seen.append(data)
            conn.sendall(b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n')

    t = threading.Thread(target=serve)
    t.start()
    subprocess.run(['curl', '--http1.1', '-v', '-s', '-o', '/dev/null', f'http://127.0.0.1:{port}/{path}'],
                   check=True, capture_output=True)
    t.join()
    listener.close()
    print(port)
    print(h(seen[0]))


def main():
    command, arg = sys.argv[1], sys.argv[2]
    {'record': record, 'node': node, 'curl': curl}[command](arg)


if __name__ == '__main__':
    main()
