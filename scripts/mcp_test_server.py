#!/usr/bin/env python3
"""A small MCP server over stdio for the agent runtime's tests.

Speaks both revisions ("2025-11-25" with initialize, "2026-07-28" with
server/discover) and misbehaves on request: the first argument names a
mode, see MODES. Standard library only.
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
    "exit-silent", "env", "flood", "bad-scope", "old-only", "bad-list-cache", "daemon", "calls", "stale",
}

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


def capabilities():
    caps = {"tools": {"listChanged": True}, "resources": {}, "prompts": {}}
    if mode == "bad-list-changed":
        caps["tools"]["listChanged"] = "yes"
    return caps


def handle(message):
    global modern, tool_calls, tool_lists, saw_cancel
    method = message.get("method")
    msg_id = message.get("id")
    if method == "notifications/initialized" and mode == "burst":
        line = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {"data": "x" * 60}})
        out.write((line + "\n").encode() * 2000)
        out.flush()
    if msg_id is None:
        return
    if method == "initialize":
        version = "1999-01-01" if mode == "version-mismatch" else message["params"]["protocolVersion"]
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
        result(msg_id, tools_page(message["params"].get("cursor")))
        return
    if method == "tools/call":
        tool_calls += 1
        name = message["params"]["name"]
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


main()
