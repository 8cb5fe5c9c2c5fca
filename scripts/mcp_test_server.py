#!/usr/bin/env python3
"""A small MCP server over stdio for the agent runtime's tests.

Speaks both handshakes ("2025-11-25" with initialize, "2026-07-28" with
server/discover), can play a server of an older revision that knows only
initialize, and misbehaves on request: the first argument names a mode,
see MODES. Every message the client sends is checked against the published
schema of its kind (check_client); a fault is answered with a JSON-RPC
error "schema: ..." so the test sees it. With MCP_TEST_LOG set, every
message is logged there as "<pid> <method or answer>". Standard library
only.
"""
import json
import os
import signal
import sys
import time

LEGACY = "2025-11-25"
MODERN = "2026-07-28"

MODES = {
    "normal", "crlf", "empty-line", "log-line", "exit-stderr", "huge", "burst", "ignore-stdin", "no-ttl",
    "incomplete", "repeat-cursor", "pages64", "error", "wrong-ids", "server-request", "list-changed",
    "bad-list-changed", "version-mismatch", "progress", "no-tools-array", "binary", "rejects", "many-requests",
    "exit-silent", "env", "flood", "bad-scope", "old-only", "bad-list-cache", "daemon", "calls", "stale", "http",
    "deaf", "legacy-only", "rev-0618", "rev-0326",
}

# What a server of an older revision supports, newest first; such a server
# does not know server/discover.
OLD_SERVERS = {"legacy-only": [LEGACY, "2025-06-18", "2025-03-26"], "rev-0618": ["2025-06-18", "2025-03-26"],
               "rev-0326": ["2025-03-26"]}

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
assert mode in MODES, mode
newline = "\r\n" if mode == "crlf" else "\n"
out = sys.stdout.buffer
modern = False
tool_calls = 0
tool_lists = 0
saw_cancel = False

# Results of tools/call in the modes "calls" and "stale", by tool name.
PNG = "iVBORw0KGgo="
CALL_RESULTS = {
    "image": {"content": [{"type": "text", "text": "a picture"},
                          {"type": "image", "mimeType": "image/gif", "data": "R0lGODlh"},
                          {"type": "image", "mimeType": "image/png", "data": PNG}]},
    "bad-image": {"content": [{"type": "image", "mimeType": "image/png", "data": "!!not base64!!"}]},
    "structured": {"content": [], "structuredContent": {"n": 1}},
    "fail": {"content": [{"type": "text", "text": "it broke"}], "isError": True},
    "bad-flag": {"content": [], "isError": "yes"},
    "no-content": {"items": []},
    "mixed": {"content": [{"type": "audio", "mimeType": "audio/wav", "data": "AAAA"},
                          {"type": "resource", "resource": {"uri": "test://b", "blob": "AAAA"}},
                          {"type": "weird", "x": 1}, "bare"], "structuredContent": [1]},
    "empty": {"content": []},
}


def write(message):
    out.write((json.dumps(message, separators=(",", ":")) + newline).encode())
    out.flush()


def result(msg_id, body):
    if modern:
        body = dict(body, resultType="complete")
    write({"jsonrpc": "2.0", "id": msg_id, "result": body})


def tools_page(cursor):
    tools = [
        {"name": "echo", "description": "Echoes its text", "inputSchema": {"type": "object",
         "properties": {"text": {"type": "string"}}, "required": ["text"]}},
        {"name": "peek", "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": True}},
    ]
    if mode == "rejects":
        tools += [{"name": "broken"}, {"name": "echo", "inputSchema": {}}, {"name": "a.b", "inputSchema": {}},
                  {"name": "a/b", "inputSchema": {}}]
    if mode in ("calls", "stale"):
        tools += [{"name": name, "description": "Returns a %s result" % name, "inputSchema": {"type": "object"}}
                  for name in CALL_RESULTS]
        tools.append({"name": "shaky", "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": "yes"}})
    page = {"tools": tools if cursor is None else []}
    if mode == "repeat-cursor":
        page["nextCursor"] = "same"
    elif mode == "pages64":
        page["nextCursor"] = "page-%d" % (0 if cursor is None else int(cursor.split("-")[1]) + 1)
    elif mode == "no-tools-array":
        page = {"items": []}
    if modern and mode != "bad-list-cache":
        page["cacheScope"] = "private"
        if mode != "no-ttl":
            page["ttlMs"] = 60000
    return page


def negotiate(requested, supported):
    """The revision an older server answers: the requested one when it knows
    it, else its newest."""
    return requested if requested in supported else supported[0]


def check_client(message, state):
    """What is wrong with a message the client sent, or None. state holds
    "initialized" (the client sent notifications/initialized) and is kept
    across the messages of one connection."""
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
        return "not a JSON-RPC 2.0 object"
    method, has_id = message.get("method"), "id" in message
    if has_id and not (isinstance(message["id"], (int, str)) and not isinstance(message["id"], bool)):
        return "id must be a string or an integer"
    if method is None:
        # An answer to one of our requests.
        if not has_id or ("result" in message) == ("error" in message):
            return "an answer needs an id and exactly one of result and error"
        if "result" in message and not isinstance(message["result"], dict):
            return "result must be an object"
        return None
    if not isinstance(method, str) or ("params" in message and not isinstance(message["params"], dict)):
        return "method must be a string and params an object"
    params = message.get("params", {})
    meta = params.get("_meta", {})
    if not isinstance(meta, dict) or ("progressToken" in meta and not isinstance(meta["progressToken"], (int, str))):
        return "_meta must be an object with a string or integer progressToken"
    if method == "initialize":
        info = params.get("clientInfo")
        caps = params.get("capabilities")
        if not has_id or not isinstance(params.get("protocolVersion"), str) or not isinstance(caps, dict) or \
                not isinstance(info, dict) or not isinstance(info.get("name"), str) or \
                not isinstance(info.get("version"), str):
            return "initialize needs protocolVersion, capabilities and clientInfo {name, version}"
        if any(not isinstance(caps[k], dict) for k in caps):
            return "every client capability is an object"
        return None
    if method.startswith("notifications/"):
        if has_id:
            return "a notification has no id"
        if method == "notifications/initialized":
            state["initialized"] = True
        elif method == "notifications/cancelled" and "requestId" not in params:
            return "notifications/cancelled needs requestId"
        return None
    if not has_id:
        return "a request needs an id"
    if method not in ("ping", "server/discover") and not state.get("initialized") and not meta.get(
            "io.modelcontextprotocol/protocolVersion"):
        return "%s before notifications/initialized" % method
    if method == "tools/call" and (not isinstance(params.get("name"), str) or
                                   not isinstance(params.get("arguments", {}), dict)):
        return "tools/call needs a name and object arguments"
    if method == "tools/list" and "cursor" in params and not isinstance(params["cursor"], str):
        return "cursor must be a string"
    return None


def padded(message, size):
    """message with a pad member that makes its line size bytes long."""
    base = len(json.dumps(message, separators=(",", ":")))
    return dict(message, pad="x" * max(0, size - base - len(',"pad":""')))


def write_pieces(message, pieces):
    """One line, flushed in pieces so it reaches the client in parts."""
    data = (json.dumps(message, separators=(",", ":")) + newline).encode()
    step = max(1, len(data) // pieces)
    for at in range(0, len(data), step):
        out.write(data[at:at + step])
        out.flush()


def capabilities():
    caps = {"tools": {"listChanged": True}, "resources": {}, "prompts": {}}
    if mode == "bad-list-changed":
        caps["tools"]["listChanged"] = "yes"
    return caps


client_state = {}


def log(message):
    path = os.environ.get("MCP_TEST_LOG")
    if path:
        with open(path, "a") as f:
            f.write("%d %s\n" % (os.getpid(), message.get("method") or "answer"))


def handle(message):
    global modern, tool_calls, tool_lists, saw_cancel
    log(message)
    fault = check_client(message, client_state)
    if fault:
        sys.stderr.write("schema: %s\n" % fault)
        if isinstance(message, dict) and "id" in message and message.get("method"):
            write({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32600, "message": "schema: " + fault}})
        return
    method = message.get("method")
    msg_id = message.get("id")
    if (mode in OLD_SERVERS or mode == "version-mismatch") and method == "server/discover":
        write({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32601, "message": "Method not found"}})
        return
    if method == "notifications/initialized" and mode == "burst":
        line = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {"data": "x" * 60}})
        out.write((line + "\n").encode() * 2000)
        out.flush()
    if msg_id is None:
        return
    if method == "initialize":
        version = message["params"]["protocolVersion"]
        if mode == "version-mismatch":
            version = "1999-01-01"
        elif mode in OLD_SERVERS:
            version = negotiate(version, OLD_SERVERS[mode])
        instructions = "Use echo."
        if mode == "env":
            instructions = " ".join("%s=%s" % (name, os.environ.get(name, "absent"))
                                    for name in ("MCP_TEST_SET", "MCP_TEST_REMOVED"))
        result(msg_id, {"protocolVersion": version, "capabilities": capabilities(),
                        "serverInfo": {"name": "test", "version": "1"}, "instructions": instructions})
        if mode == "list-changed":
            write({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        return
    if method == "server/discover":
        modern = True
        meta = message["params"]["_meta"]
        body = {"supportedVersions": [MODERN], "capabilities": capabilities(), "cacheScope": "public",
                "serverInfo": {"name": "test", "version": "1"}, "instructions": "Use echo.",
                "seenVersion": meta["io.modelcontextprotocol/protocolVersion"]}
        if mode != "no-ttl":
            body["ttlMs"] = 60000
        if mode == "bad-scope":
            body["cacheScope"] = "shared"
        elif mode == "old-only":
            body["supportedVersions"] = [LEGACY]
        if mode == "incomplete":
            write({"jsonrpc": "2.0", "id": msg_id, "result": body})
        else:
            result(msg_id, body)
        return
    if method == "tools/list":
        if mode == "empty-line":
            out.write(newline.encode())
        elif mode == "log-line":
            out.write(("starting tools" + newline).encode())
        elif mode == "huge":
            out.write(b'{"x":"' + b"a" * 2000 + b'"}\n')
        elif mode == "binary":
            out.write(bytes(range(256)) * 4 + b"\n")
        elif mode == "wrong-ids":
            write({"jsonrpc": "2.0", "id": str(msg_id), "result": {"tools": []}})
            write({"jsonrpc": "2.0", "id": 0, "result": {"tools": []}})
        elif mode == "many-requests":
            for i in range(33):
                write({"jsonrpc": "2.0", "id": i, "method": "ping"})
        elif mode == "flood":
            line = (json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}) + "\n").encode()
            # Never answers, never goes quiet for long.
            while True:
                out.write(line)
                out.flush()
                time.sleep(0.001)
        elif mode == "server-request":
            write({"jsonrpc": "2.0", "id": "a1", "method": "sampling/createMessage", "params": {}})
            answer = json.loads(sys.stdin.readline())
            if answer.get("error", {}).get("code") != -32601 or answer.get("id") != "a1":
                sys.exit(5)
        out.flush()
        tool_lists += 1
        page = tools_page(message["params"].get("cursor"))
        if mode == "rev-0326":
            # That revision lets a peer batch: a notice and the answer in one.
            write([{"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "x"}},
                   {"jsonrpc": "2.0", "id": msg_id, "result": page}])
            return
        result(msg_id, page)
        return
    if method == "tools/call":
        tool_calls += 1
        name = message["params"]["name"]
        args = message["params"].get("arguments", {})
        if name == "big":
            # A line of exactly args.bytes bytes: the reply itself, or a
            # notice before or after a reply of normal size.
            reply = {"jsonrpc": "2.0", "id": msg_id, "result": {"content": [{"type": "text", "text": "big"}]}}
            notice = {"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}}
            if args.get("as") == "notice":
                write_pieces(padded(notice, args["bytes"]), args.get("pieces", 1))
                write(reply)
            elif args.get("as") == "after":
                write(reply)
                write_pieces(padded(notice, args["bytes"]), args.get("pieces", 1))
            else:
                write_pieces(padded(reply, args["bytes"]), args.get("pieces", 1))
            return
        if name == "pid":
            result(msg_id, {"content": [{"type": "text", "text": str(os.getpid())}]})
            return
        if mode == "stale" and tool_calls == 1:
            write({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32020, "message": "stale tools"}})
        elif name == "echo":
            text = "%s (lists=%d)" % (message["params"]["arguments"].get("text", ""), tool_lists)
            result(msg_id, {"content": [{"type": "text", "text": text}]})
        elif name in CALL_RESULTS:
            write({"jsonrpc": "2.0", "id": msg_id, "result": CALL_RESULTS[name]})
        else:
            write({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32602, "message": "Unknown tool " + name}})
        return
    if method == "resources/list":
        if mode == "error":
            write({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32020, "message": "stale tools"}})
            return
        params = message["params"]
        result(msg_id, {"resources": [{"uri": "test://a", "name": "a"}], "echo": params, "sawCancel": saw_cancel})
        return
    if method == "resources/read":
        if mode == "deaf":
            # Neither answers nor reads again: the client's writes fill the pipe.
            time.sleep(120)
        if mode == "progress":
            token = message["params"]["_meta"]["progressToken"] if not modern else msg_id
            for value, text in ((1, "one"), (3, "three"), (2, "back")):
                write({"jsonrpc": "2.0", "method": "notifications/progress",
                       "params": {"progressToken": token, "progress": value, "total": 3, "message": text}})
            # Holds the response until the test has seen the progress, or
            # until the client gives the request up.
            line = sys.stdin.readline().strip()
            notice = json.loads(line) if line else {}
            if notice.get("method") == "notifications/cancelled":
                saw_cancel = notice["params"] == {"requestId": msg_id, "reason": "client operation cancelled"}
        if mode == "calls":
            result(msg_id, {"contents": [{"uri": "test://b", "mimeType": "application/octet-stream", "blob": "AAEC"}]})
            return
        result(msg_id, {"contents": [{"uri": "test://a", "text": "hello"}]})
        return
    if method == "prompts/list":
        result(msg_id, {"prompts": []})
        return
    write({"jsonrpc": "2.0", "id": msg_id, "error": {"code": -32601, "message": "Method not found"}})


def main():
    if mode == "http":
        serve_http(sys.argv[2] if len(sys.argv) > 2 else "json")
        return
    if mode == "exit-silent":
        sys.exit(0)
    if mode == "exit-stderr":
        sys.stderr.write("config file missing\n")
        sys.stderr.flush()
        sys.exit(3)
    if mode == "ignore-stdin":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if mode == "daemon":
        # A grandchild in a session of its own keeps stdout open.
        pid = os.fork()
        if pid == 0:
            os.setsid()
            time.sleep(120)
            os._exit(0)
        with open(os.environ["MCP_TEST_PIDFILE"], "w") as f:
            f.write(str(pid))
    for line in sys.stdin:
        handle(json.loads(line))
    if mode == "ignore-stdin":
        while True:
            time.sleep(60)


# ---- Streamable HTTP ---------------------------------------------------------
# "http SCENARIO" serves one endpoint on a loopback port it prints first.
# GET /log returns every request seen (method, headers, body) so tests can
# check what was sent, GET /faults what the strict checks found wrong in
# them. Scenarios: json, sse, auth-once, auth-always, redirect, notify200,
# resume, resume-forever, noid, flood, expire, badtype, listen (a standalone
# GET stream; elsewhere a GET without Last-Event-ID gets 405), and the older
# servers of OLD_SERVERS, which refuse server/discover with 400.

def serve_http(scenario):
    import http.server
    import queue
    import select
    import socket
    import threading

    state = {"log": [], "sessions": 0, "expired": False, "answers": queue.Queue(), "lock": threading.Lock(),
             "client": {}, "faults": [], "push": queue.Queue(), "events": [], "listening": False,
             "written": 0}
    tools = [
        {"name": "echo", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
        {"name": "my tool", "inputSchema": {"type": "object"}},
        {"name": "annotated", "inputSchema": {"type": "object", "properties": {
            "region": {"type": "string", "x-mcp-header": "Region"},
            "count": {"type": "integer", "x-mcp-header": "Count"},
            "inner": {"type": "object", "properties": {"flag": {"type": "boolean", "x-mcp-header": "Flag"}}}}}},
        {"name": "roots", "inputSchema": {"type": "object"}},
        {"name": "elicit", "inputSchema": {"type": "object"}},
        {"name": "sampling", "inputSchema": {"type": "object"}},
        {"name": "ping", "inputSchema": {"type": "object"}},
        {"name": "die", "inputSchema": {"type": "object"}},
        {"name": "reset", "inputSchema": {"type": "object"}},
        {"name": "fail500", "inputSchema": {"type": "object"}},
    ] + [{"name": name, "inputSchema": {"type": "object"}} for name in ("notify", "drop", "later", "collect")]
    server_requests = {
        "roots": ("r1", "roots/list", {}),
        "elicit": (7, "elicitation/create", {"mode": "form", "message": "Your name?", "requestedSchema": {
            "type": "object", "properties": {"name": {"type": "string", "maxLength": 8}}, "required": ["name"]}}),
        "sampling": ("s1", "sampling/createMessage", {"messages": []}),
        "ping": ("a1", "ping", {}),
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self, body):
            with state["lock"]:
                state["log"].append({"method": self.command, "path": self.path, "body": body,
                                     "headers": {k.lower(): v for k, v in self.headers.items()}})

        def reply(self, status, body=b"", ctype=None, headers=()):
            self.send_response(status)
            if ctype:
                self.send_header("Content-Type", ctype)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def start_stream(self, headers=()):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()

        def event(self, message, event_id=None):
            text = ("id: %s\n" % event_id if event_id else "") + "data: " + json.dumps(message) + "\n\n"
            data = text.encode()
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        def end_stream(self):
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

        def result(self, msg_id, body, modern):
            if modern:
                body = dict(body, resultType="complete")
            return {"jsonrpc": "2.0", "id": msg_id, "result": body}

        def do_GET(self):
            if self.path == "/log":
                with state["lock"]:
                    data = json.dumps(state["log"]).encode()
                return self.reply(200, data, "application/json")
            if self.path == "/faults":
                with state["lock"]:
                    data = json.dumps(state["faults"]).encode()
                return self.reply(200, data, "application/json")
            self.record(None)
            last = self.headers.get("Last-Event-ID", "")
            fault = self.get_fault()
            if fault:
                with state["lock"]:
                    state["faults"].append(fault)
                return self.reply(400, json.dumps({"error": "schema: " + fault}).encode(), "application/json")
            if scenario == "listen" and not last.startswith("e"):
                return self.listen(last)
            if not last:
                # No standalone stream here, as servers may answer.
                return self.reply(405, b"", None, [("Allow", "POST, DELETE")])
            self.start_stream()
            if scenario == "resume" and last == "e1":
                self.event({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}, "e2")
                self.event(self.result(state["pending"],
                                       {"content": [{"type": "text", "text": "resumed"}]}, False), "e3")
            else:
                self.event({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}, "e1")
            self.end_stream()

        def listen_tool(self, name, msg_id):
            """Tools whose server side travels on the standalone stream.
            roots: asks roots/list there and returns the answer; notify: a
            tool-list change and a log message, then a ping whose answer
            shows they were read; drop: ends the stream; later: asks
            roots/list there without waiting; collect: returns the next
            answer that comes."""
            text = ""
            if name == "notify":
                self.push({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
                self.push({"jsonrpc": "2.0", "method": "notifications/message",
                           "params": {"level": "info", "logger": "t", "data": "hello"}})
                name = "ping"
            if name == "drop":
                self.push({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info",
                                                                                      "data": "bye"}})
                state["push"].put("end")
            elif name in ("roots", "later", "ping"):
                request_id = "%s-%d" % (name, msg_id)
                self.push({"jsonrpc": "2.0", "id": request_id, "method": "roots/list" if name != "ping" else "ping"})
            if name in ("roots", "collect", "ping"):
                try:
                    answer = state["answers"].get(timeout=20)
                except queue.Empty:
                    answer = None
                text = json.dumps(answer, sort_keys=True)
            message = self.result(msg_id, {"content": [{"type": "text", "text": text}]}, False)
            return self.reply(200, json.dumps(message).encode(), "application/json")

        def get_fault(self):
            """What the headers of a GET get wrong, or None."""
            if "text/event-stream" not in self.headers.get("Accept", ""):
                return "a GET must accept text/event-stream"
            version = state.get("version")
            if version and self.headers.get("MCP-Protocol-Version") != version:
                return "GET with MCP-Protocol-Version %r after negotiating %s" % (
                    self.headers.get("MCP-Protocol-Version"), version)
            session = "sess-%d" % state["sessions"]
            if state["sessions"] and self.headers.get("Mcp-Session-Id") != session:
                return "GET with session %r, not %s" % (self.headers.get("Mcp-Session-Id"), session)
            return None

        def listen(self, last):
            """The standalone stream: what push() queued, numbered g1, g2, ...
            and replayed after Last-Event-ID; "end" closes it."""
            with state["lock"]:
                if state["listening"]:
                    return self.reply(409, b"", None)
                state["listening"] = True
            self.start_stream()
            try:
                # What was written after the client's last event is sent again.
                with state["lock"]:
                    missed = [e for e in state["events"] if last and int(last[1:]) < int(e[0][1:]) <= state["written"]]
                for event_id, message in missed:
                    self.event(message, event_id)
                while True:
                    try:
                        item = state["push"].get(timeout=0.05)
                    except queue.Empty:
                        # The client went away: nothing to read but the end.
                        if select.select([self.connection], [], [], 0)[0] and \
                                not self.connection.recv(1, socket.MSG_PEEK):
                            return None
                        continue
                    if item == "end":
                        self.end_stream()
                        return None
                    self.event(item[1], item[0])
                    with state["lock"]:
                        state["written"] = max(state["written"], int(item[0][1:]))
            except OSError:
                return None
            finally:
                with state["lock"]:
                    state["listening"] = False

        def push(self, message):
            """Queues a message for the standalone stream."""
            with state["lock"]:
                event_id = "g%d" % (len(state["events"]) + 1)
                state["events"].append((event_id, message))
            state["push"].put((event_id, message))

        def do_DELETE(self):
            self.record(None)
            self.reply(204)

        def header_fault(self, body):
            """What the headers of a POST get wrong for its message, or None."""
            accept = self.headers.get("Accept", "")
            if "application/json" not in accept or "text/event-stream" not in accept:
                return "Accept must name application/json and text/event-stream"
            if not self.headers.get("Content-Type", "").startswith("application/json"):
                return "Content-Type must be application/json"
            if not isinstance(body, dict) or body.get("method") in ("initialize", "server/discover"):
                return None
            version = state.get("version")
            if version and self.headers.get("MCP-Protocol-Version") != version:
                return "MCP-Protocol-Version %r after negotiating %s" % (self.headers.get("MCP-Protocol-Version"),
                                                                        version)
            return None

        def do_POST(self):
            size = int(self.headers.get("Content-Length", "0"))
            body = json.loads(self.rfile.read(size) or b"null")
            self.record(body)
            fault = self.header_fault(body) or check_client(body, state["client"])
            if fault:
                with state["lock"]:
                    state["faults"].append(fault)
                msg_id = body.get("id") if isinstance(body, dict) else None
                return self.reply(400, json.dumps({"jsonrpc": "2.0", "id": msg_id, "error": {
                    "code": -32600, "message": "schema: " + fault}}).encode(), "application/json")
            auth = self.headers.get("Authorization")
            if scenario == "auth-always" or (scenario == "auth-once" and auth != "Bearer fresh"):
                return self.reply(401, b"{}", "application/json")
            if scenario == "redirect":
                return self.reply(307, b"", None, [("Location", "/elsewhere")])
            method = body.get("method")
            msg_id = body.get("id")
            modern = self.headers.get("MCP-Protocol-Version") == MODERN
            if method is None:
                state["answers"].put(body)
                return self.reply(202)
            if msg_id is None:
                return self.reply(200 if scenario == "notify200" else 202)
            if scenario == "expire" and method == "tools/call" and state["expired"] is False and \
                    self.headers.get("Mcp-Session-Id") == "sess-1":
                state["expired"] = True
                return self.reply(404)
            if method == "server/discover" and scenario in OLD_SERVERS:
                # What a server of an older revision says to a first request
                # that is not initialize.
                return self.reply(400, json.dumps({"jsonrpc": "2.0", "id": None, "error": {
                    "code": -32000, "message": "Bad Request: No valid session ID provided"}}).encode(),
                    "application/json")
            if method == "initialize":
                state["sessions"] += 1
                version = body["params"]["protocolVersion"]
                if scenario in OLD_SERVERS:
                    version = negotiate(version, OLD_SERVERS[scenario])
                state["version"] = version
                message = self.result(msg_id, {"protocolVersion": version,
                                               "capabilities": {"tools": {}}, "serverInfo": {"name": "t"}}, False)
                return self.reply(200, json.dumps(message).encode(), "application/json",
                                  [("Mcp-Session-Id", "sess-%d" % state["sessions"])])
            if method == "server/discover":
                message = self.result(msg_id, {"supportedVersions": [MODERN], "capabilities": {"tools": {}},
                                               "cacheScope": "public", "ttlMs": 60000}, True)
                return self.reply(200, json.dumps(message).encode(), "application/json")
            if method == "tools/list":
                page = {"tools": tools}
                if modern:
                    page.update(cacheScope="private", ttlMs=60000)
                message = self.result(msg_id, page, modern)
                if scenario == "sse":
                    self.start_stream()
                    self.event(message)
                    return self.end_stream()
                return self.reply(200, json.dumps(message).encode(), "application/json")
            if method != "tools/call":
                return self.reply(200, json.dumps({"jsonrpc": "2.0", "id": msg_id, "error": {
                    "code": -32601, "message": "no"}}).encode(), "application/json")
            name = body["params"]["name"]
            args = body["params"].get("arguments", {})
            if name == "die":
                # The server goes away in the middle of the call.
                os._exit(0)
            if name == "reset":
                import struct
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
                self.close_connection = True
                return None
            if scenario == "listen" and name in ("roots", "notify", "drop", "later", "collect"):
                return self.listen_tool(name, msg_id)
            if name == "fail500":
                return self.reply(500, b"upstream database is down\n\x01trace: " + b"x" * 400, "text/plain")
            if scenario == "badtype":
                return self.reply(200, b"{}", "text/plain")
            if scenario in ("resume", "resume-forever", "noid"):
                state["pending"] = msg_id
                self.start_stream()
                event_id = None if scenario == "noid" else "e1"
                self.event({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}, event_id)
                return self.end_stream()
            if scenario == "flood":
                self.start_stream()
                for _ in range(600):
                    self.event({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
                self.event(self.result(msg_id, {"content": []}, modern))
                return self.end_stream()
            if name in server_requests:
                request_id, request_method, params = server_requests[name]
                self.start_stream()
                self.event({"jsonrpc": "2.0", "method": "notifications/progress",
                            "params": {"progressToken": msg_id, "progress": 1, "total": 2}})
                self.event({"jsonrpc": "2.0", "id": request_id, "method": request_method, "params": params})
                try:
                    answer = state["answers"].get(timeout=20)
                except queue.Empty:
                    answer = None
                text = json.dumps(answer, sort_keys=True)
                self.event(self.result(msg_id, {"content": [{"type": "text", "text": text}]}, modern))
                return self.end_stream()
            if name == "annotated":
                text = json.dumps({k: v for k, v in self.headers.items() if k.lower().startswith("mcp-param-")},
                                  sort_keys=True)
            elif name == "my tool":
                text = self.headers.get("Mcp-Name", "")
            else:
                text = args.get("text", "")
            message = self.result(msg_id, {"content": [{"type": "text", "text": text}]}, modern)
            if scenario == "sse":
                self.start_stream()
                self.event({"jsonrpc": "2.0", "method": "notifications/progress",
                            "params": {"progressToken": msg_id, "progress": 1, "total": 2}})
                self.event(message)
                return self.end_stream()
            return self.reply(200, json.dumps(message).encode(), "application/json")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None  # clients that hang up are expected
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    # Ends when the test closes our stdin.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


main()
