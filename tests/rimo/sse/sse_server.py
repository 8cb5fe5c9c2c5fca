#!/usr/bin/env python3
"""An event-stream origin for the parser's network test: http.server over a
TCP socket on 127.0.0.1, serving GET /events once as a close-delimited
text/event-stream response and then exiting. It prints its port on the first
line of stdout. The body goes out in many small sends of 1 to 97 bytes, so
pieces end inside lines, between CR and LF and inside UTF-8 sequences.

usage: sse_server.py COUNT
"""
import http.server
import socket
import sys

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 200


def body():
    out = [b'\xef\xbb\xbf: stream of %d events\r\n' % COUNT, b'retry: 2500\r\n\r\n']
    for i in range(COUNT):
        ends = [b'\n', b'\r\n', b'\r'][i % 3]
        lines = [b'id: %d' % i]
        if i % 4 == 0:
            lines.append(b'event: tick')
        if i % 25 == 24:
            lines.append(b': keep-alive')
        lines.append(b'data: {"n": %d, "text": "caf\xc3\xa9 \xe2\x82\xac"}' % i)
        if i % 5 == 0:
            lines.append(b'data:second line')
        out.append(ends.join(lines) + ends + ends)
    out.append(b'data: unfinished event at the close\n')
    return b''.join(out)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header('Content-Type', 'text/event-stream')
        self.send_header('Cache-Control', 'no-cache')
        self.end_headers()
        self.wfile.flush()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data, at, step = body(), 0, 1
        while at < len(data):
            self.wfile.write(data[at:at + step])
            self.wfile.flush()
            at += step
            step = step % 97 + 13

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.handle_request()
server.server_close()
