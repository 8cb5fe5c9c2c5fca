"""Fetches the sample site's pages over one keep-alive http.client connection
and checks them against the files in public/, then asks HEAD for each and
checks it answers GET's status and fields without a body (the next answer
on the connection would not parse otherwise); prints the static bodies'
SHA-256 (for comparing two runs) and OK, or the first failure."""
import hashlib
import http.client
import json
import sys


def main(port, public):
    def read(name):
        with open(f"{public}/{name}", "rb") as f:
            return f.read()

    expected = [
        ("/", 200, "text/html", read("index.html")),
        ("/style.css", 200, "text/css", read("style.css")),
        ("/app.js", 200, "javascript", read("app.js")),
        ("/api/hello", 200, "application/json", None),
        ("/no/such/page", 404, "text/html", read("404.html")),
    ]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    digest = hashlib.sha256()
    local = None
    for path, status, ctype, body in expected:
        conn.request("GET", path)
        r = conn.getresponse()
        data = r.read()
        name = conn.sock.getsockname()
        if local is None:
            local = name
        if name != local:
            return f"{path}: a new connection"
        if r.status != status:
            return f"{path}: status {r.status}"
        if ctype not in (r.getheader("Content-Type") or ""):
            return f"{path}: content type {r.getheader('Content-Type')}"
        if not r.getheader("Date", "").endswith(" GMT"):
            return f"{path}: Date {r.getheader('Date')}"
        if r.getheader("Content-Length") != str(len(data)):
            return f"{path}: content length {r.getheader('Content-Length')} for {len(data)} bytes"
        if body is not None:
            if data != body:
                return f"{path}: body differs"
            digest.update(data)
        else:
            answer = json.loads(data)
            if answer.get("greeting") != "Hello from nuvo" or not isinstance(answer.get("requests"), int) \
                    or answer["requests"] < 1 or not isinstance(answer.get("uptime"), int) \
                    or not str(answer.get("time", "")).endswith("Z"):
                return f"{path}: answer {answer}"
    for path, status, ctype, body in expected:
        conn.request("GET", path)
        got = conn.getresponse()
        got_body = got.read()
        conn.request("HEAD", path)
        r = conn.getresponse()
        if r.read() != b"":
            return f"HEAD {path}: a body"
        if conn.sock.getsockname() != local:
            return f"HEAD {path}: a new connection"
        if r.status != got.status:
            return f"HEAD {path}: status {r.status} where GET answers {got.status}"
        fields = ["Content-Type", "Cache-Control"] + (["Content-Length"] if body is not None else [])
        for name in fields:
            if r.getheader(name) != got.getheader(name):
                return f"HEAD {path}: {name} {r.getheader(name)} where GET answers {got.getheader(name)}"
        if body is None and not 0 < int(r.getheader("Content-Length") or 0) < 2 * len(got_body):
            return f"HEAD {path}: content length {r.getheader('Content-Length')}"
    conn.request("GET", "/")
    if conn.getresponse().read() != read("index.html"):
        return "GET / after HEAD: body differs"
    conn.close()
    print(digest.hexdigest())
    return "OK"


if __name__ == "__main__":
    print(main(int(sys.argv[1]), sys.argv[2]))
