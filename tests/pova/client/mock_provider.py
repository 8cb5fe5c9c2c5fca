#!/usr/bin/env python3
"""A strict mock provider for the model client's tests.

usage: mock_provider.py RECORD_DIR [FIXTURE_DIR] [--tls CERT KEY] [--bind HOST]
                        [--garbage] [--report-close]

Serves POST /<scenario>/chat/completions on 127.0.0.1 (or HOST; one thread
per connection), over TLS with the given certificate chain and key when
asked, prints its port on the first line of standard output and exits when
standard input closes. Every request is recorded as RECORD_DIR/N.head
(request line and fields as received), RECORD_DIR/N.body, RECORD_DIR/N.conn
(the number of the connection that carried it) and, over TLS, RECORD_DIR/N.sni
(the server name the client sent, "-" for none), N counting from 0, before
any answer byte is sent. A request to a dialect's endpoint (.../chat/completions,
.../responses, .../v1/messages) whose body a strict provider would refuse
(strict_request.py: the published request schema and the rules between
messages) gets that provider's 400 with the reason, also written to
RECORD_DIR/N.refused and to standard error, whatever the scenario; RECORD_DIR/N.time holds two monotonic seconds: when
its request line arrived and when its answer began. With --garbage every
connection gets junk bytes instead (a broken proxy). With --report-close the
mock prints "closed N" on standard output once connection N has ended. The
scenario is the first path
segment; its parts are separated by '-' ("status-429-2": status 429 with
retry-after 2). Scenarios:

  chat           a streamed answer: reasoning, text, usage, [DONE] (chunked)
  nodone         the same ending after a finish reason, without [DONE]
  json           a whole JSON body with Content-Length
  fixture-NAME   FIXTURE_DIR/NAME as an event-stream body (close-delimited)
  status-C[-R]   status C with a JSON error body; retry-after R when given
  errtext-C      status C with a plain-text body
  manyfields     a 200 head with 101 fields
  trailers       a chunked event stream that ends with trailer fields
  http10         an HTTP/1.0 answer, close-delimited
  midclose[-plain] one chunked (close-delimited) event, then the connection closes
  drip           one event every 200 ms until the client leaves
  hang           reads the request and never answers
  longline       a data line of 1 MiB + 1 bytes without a newline
  bigevent       one event of 17 data lines of 1 MiB - 16 bytes each
  bigbody        a whole body of 2 MiB (for small body limits)
  bighead        a head of 70,000 bytes
  trailing       a whole JSON body followed by unsolicited bytes
  stream N       (as "stream-N") N text deltas of 64 bytes each, then [DONE]
  jsonclose      the json answer, then the connection closes (no close token)
  jsonpoke       the json answer, then unsolicited bytes 100 ms later
  jsonlast       the json answer with "Connection: close"
  script-A-B-... the Nth request with this exact scenario gets answer N, the
                 last one repeating: a status code ("503"), a code with a
                 retry-after value ("429r2"), "overloaded" (529 with a
                 Messages-dialect overloaded_error body), a fixture file name
                 (anything with a dot), or any scenario above without
                 arguments ("chat", "midclose")
"""
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time

import strict_request

RECORD_DIR = sys.argv[1]
FIXTURE_DIR = sys.argv[2] if len(sys.argv) > 2 and not sys.argv[2].startswith("--") else ""
OPTIONS = sys.argv[2:]
counter = [0]
connections = [0]
counter_lock = threading.Lock()
script_steps = {}


def chunk(obj):
    return b"data: " + json.dumps(obj, separators=(",", ":")).encode() + b"\n\n"


def delta(content=None, reasoning=None, finish=None):
    d = {}
    if content is not None:
        d["content"] = content
    if reasoning is not None:
        d["reasoning_content"] = reasoning
    return {"id": "chatcmpl-1", "model": "mock-model",
            "choices": [{"index": 0, "delta": d, "finish_reason": finish}]}


USAGE = {"id": "chatcmpl-1", "choices": [],
         "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}}


def chat_events(done=True):
    out = chunk(delta(reasoning="thinking")) + chunk(delta(content="Hello")) + \
        chunk(delta(content=", world")) + chunk(delta(finish="stop")) + chunk(USAGE)
    if done:
        out += b"data: [DONE]\n\n"
    return out


def head(status, fields, version="HTTP/1.1", reason="OK"):
    lines = ["%s %d %s" % (version, status, reason)]
    lines += ["%s: %s" % kv for kv in fields]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunked(data, piece=4096):
    out = b""
    for i in range(0, len(data), piece):
        part = data[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out


SSE = [("Content-Type", "text/event-stream"), ("x-request-id", "req-mock-1")]


class Handler(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        with counter_lock:
            self.connection_number = connections[0]
            connections[0] += 1

    def finish(self):
        try:
            super().finish()
            if isinstance(self.request, ssl.SSLSocket):
                # An authenticated end: a close-delimited body ends cleanly.
                self.request.settimeout(2)
                self.request.unwrap()
        except (OSError, ValueError):
            pass
        if "--report-close" in OPTIONS:
            with counter_lock:
                print("closed %d" % self.connection_number, flush=True)

    def read_request(self):
        lines = []
        while True:
            line = self.rfile.readline()
            if not lines:
                self.arrival = time.monotonic()
            if not line:
                return None, None
            if line in (b"\r\n", b"\n"):
                break
            lines.append(line)
        text = b"".join(lines)
        length = 0
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        body = self.rfile.read(length)
        with counter_lock:
            n = counter[0]
            counter[0] += 1
        with open(os.path.join(RECORD_DIR, "%d.body" % n), "wb") as f:
            f.write(body)
        with open(os.path.join(RECORD_DIR, "%d.head" % n), "wb") as f:
            f.write(text)
        self.number = n
        with open(os.path.join(RECORD_DIR, "%d.conn" % n), "w") as f:
            f.write(str(self.connection_number))
        if isinstance(self.request, ssl.SSLSocket):
            with open(os.path.join(RECORD_DIR, "%d.sni" % n), "w") as f:
                f.write(getattr(self.request, "sni", None) or "-")
        return lines[0].decode("latin-1").split(" ")[1], body

    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def handle(self):
        if "--garbage" in OPTIONS:
            try:
                self.request.recv(1)
                self.send(b"\x00\xffjunk\r\n\r\n")
            except OSError:
                pass
            return
        try:
            while True:
                target, body = self.read_request()
                if target is None:
                    return
                if self.refused(target, body):
                    continue
                scenario = target.strip("/").split("/")[0]
                parts = scenario.split("-")
                with open(os.path.join(RECORD_DIR, "%d.time" % self.number), "w") as f:
                    f.write("%.6f %.6f\n" % (self.arrival, time.monotonic()))
                if parts[0] == "script":
                    reuse = self.scripted(scenario, parts[1:])
                else:
                    reuse = self.answer(parts[0], parts[1:])
                if not reuse:
                    return
        except OSError:
            pass  # the client closes or resets connections at will

    def refused(self, target, body):
        """Answers a body the dialect's provider refuses as it would; true
        when it did."""
        dialect = strict_request.dialect_for_path(target)
        why = strict_request.violation(dialect, body) if dialect else None
        if why is None:
            return False
        with open(os.path.join(RECORD_DIR, "%d.refused" % self.number), "w") as f:
            f.write(why)
        print("mock provider refused request %d to %s: %s" % (self.number, target, why), file=sys.stderr, flush=True)
        error = {"type": "invalid_request_error", "message": why}
        data = json.dumps({"type": "error", "error": error} if dialect == "messages" else {"error": error}).encode()
        self.send(head(400, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))],
                       reason="Bad Request") + data)
        return True

    def scripted(self, scenario, steps):
        with counter_lock:
            n = script_steps.get(scenario, 0)
            script_steps[scenario] = n + 1
        step = steps[min(n, len(steps) - 1)]
        if step == "overloaded":
            with open(os.path.join(FIXTURE_DIR, "messages_overloaded.json"), "rb") as f:
                data = f.read()
            self.send(head(529, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))],
                           reason="Overloaded") + data)
            return True
        if "." in step:
            return self.answer("fixture", [step])
        if step[:1].isdigit():
            return self.answer("status", step.split("r"))
        return self.answer(step, [])

    def answer(self, name, args):
        """Writes one answer; true when the connection may carry another."""
        if name == "chat" or name == "nodone":
            data = chat_events(done=(name == "chat"))
            self.send(head(200, SSE + [("Transfer-Encoding", "chunked")]) + chunked(data) + b"0\r\n\r\n")
            return True
        if name == "stream":
            count = int(args[0])
            self.send(head(200, SSE + [("Transfer-Encoding", "chunked")]))
            text = "x" * 64
            batch = b""
            for _ in range(count):
                batch += chunk(delta(content=text))
                if len(batch) >= 65536:
                    self.send(chunked(batch, 65536))
                    batch = b""
            batch += chunk(delta(finish="stop")) + b"data: [DONE]\n\n"
            self.send(chunked(batch, 65536) + b"0\r\n\r\n")
            return True
        if name in ("json", "jsonclose", "jsonpoke", "jsonlast"):
            data = json.dumps({"id": "chatcmpl-2", "model": "mock-model",
                               "choices": [{"index": 0, "message": {"content": "whole"},
                                            "finish_reason": "stop"}],
                               "usage": USAGE["usage"]}).encode()
            fields = [("Content-Type", "application/json"), ("request-id", "req-json"),
                      ("Content-Length", str(len(data)))]
            if name == "jsonlast":
                fields.append(("Connection", "close"))
            self.send(head(200, fields) + data)
            if name == "jsonpoke":
                time.sleep(0.1)
                self.send(b"unsolicited")
            return name == "json"
        if name == "fixture":
            with open(os.path.join(FIXTURE_DIR, "-".join(args)), "rb") as f:
                data = f.read()
            self.send(head(200, SSE + [("Connection", "close")]) + data)
            return False
        if name == "status" or name == "errtext":
            code = int(args[0])
            if name == "status":
                data = json.dumps({"error": {"message": "mock failure", "type": "mock_error",
                                             "code": code}}).encode()
            else:
                data = b"plain failure text"
            fields = [("Content-Type", "application/json"), ("Content-Length", str(len(data)))]
            if len(args) > 1:
                fields.append(("retry-after", args[1]))
            self.send(head(code, fields, reason="Mock") + data)
            return True
        if name == "manyfields":
            fields = [("x-filler-%d" % i, "v") for i in range(101)]
            self.send(head(200, fields + [("Content-Length", "0")]))
            return True
        if name == "trailers":
            data = chat_events()
            self.send(head(200, SSE + [("Transfer-Encoding", "chunked")]) + chunked(data) +
                      b"0\r\nx-trailer: 1\r\n\r\n")
            return True
        if name == "http10":
            self.send(head(200, SSE, version="HTTP/1.0") + chat_events())
            return False
        if name == "midclose":
            if args:  # close-delimited: the close ends the body cleanly
                self.send(head(200, SSE) + chunk(delta(content="partial")))
            else:
                self.send(head(200, SSE + [("Transfer-Encoding", "chunked")]) +
                          chunked(chunk(delta(content="partial"))))
            return False
        if name == "drip":
            self.send(head(200, SSE))
            try:
                while True:
                    self.send(chunk(delta(content=".")))
                    time.sleep(0.2)
            except OSError:
                return False
        if name == "hang":
            self.rfile.read(1)
            return False
        if name == "longline":
            self.send(head(200, SSE) + b"data: " + b"a" * (1048576 + 1 - 6))
            self.rfile.read(1)
            return False
        if name == "bigevent":
            line = b"data: " + b"b" * (1048576 - 16) + b"\n"
            self.send(head(200, SSE) + line * 17 + b"\n")
            self.rfile.read(1)
            return False
        if name == "bigbody":
            data = b"{" + b" " * (2 * 1048576) + b"}"
            self.send(head(200, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))]) + data)
            return True
        if name == "bighead":
            self.send(head(200, [("x-big", "h" * 70000), ("Content-Length", "0")]))
            return False
        if name == "trailing":
            data = b'{"choices":[{"message":{"content":"t"},"finish_reason":"stop"}]}'
            self.send(head(200, [("Content-Type", "application/json"), ("Content-Length", str(len(data)))]) +
                      data + b"unsolicited")
            return False
        self.send(head(404, [("Content-Length", "0")], reason="Not Found"))
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True
    tls = None

    def get_request(self):
        sock, address = self.socket.accept()
        if self.tls:
            # The handshake runs on the connection's own thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address


class Server6(Server):
    address_family = socket.AF_INET6


def main():
    host = "127.0.0.1"
    if "--bind" in OPTIONS:
        host = OPTIONS[OPTIONS.index("--bind") + 1]
    server = (Server6 if ":" in host else Server)((host, 0), Handler)
    if "--tls" in OPTIONS:
        i = OPTIONS.index("--tls")
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(OPTIONS[i + 1], OPTIONS[i + 2])

        def remember_name(sock, name, _context):
            sock.sni = name
        server.tls.sni_callback = remember_name
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
