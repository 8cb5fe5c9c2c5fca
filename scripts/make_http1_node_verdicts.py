#!/usr/bin/env python3
"""Writes node's verdicts on HTTP/1 heads as our writers produce them: each
case gives the parts (method, target, version, fields; or version, status,
reason, fields), the head composed from them, and what node's HTTP parser
(llhttp, through _http_common.HTTPParser) read from it. Run once on a machine
with node; the output is committed, so the test needs no node. The test
checks that our writers produce exactly these bytes and that our parser reads
what node read.

usage: make_http1_node_verdicts.py OUT
Each line is space-separated: the kind, the parts, "raw" and the head, "node",
then ok, major, minor, keep-alive, method and url (requests) or status and
message (responses), the field count and the fields. Texts are hex, "-" when
empty.
"""
import json
import subprocess
import sys

REQUESTS = [
    ('GET', '/', 11, [('Host', 'a')]),
    ('GET', '/index.html?q=1&r=%20', 11, [
        ('Host', 'www.example.com'),
        ('User-Agent', 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0'),
        ('Accept', 'text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8'),
        ('Accept-Language', 'en-US,en;q=0.5'),
        ('Accept-Encoding', 'gzip, deflate, br'),
        ('Connection', 'keep-alive'),
        ('Cookie', 'session=8f2a6c1e9b7d4e3f; theme=dark'),
    ]),
    ('POST', '/api/items', 11, [('Host', 'api.example.com'), ('Content-Type', 'application/json'),
                                ('Content-Length', '348')]),
    ('PUT', '/upload', 11, [('Host', 'h'), ('Transfer-Encoding', 'gzip, chunked'), ('Expect', '100-continue')]),
    ('CONNECT', 'example.com:443', 11, [('Host', 'example.com:443'), ('Proxy-Authorization', 'Basic dTpw')]),
    ('OPTIONS', '*', 11, [('Host', 'h')]),
    ('GET', 'http://example.com:8080/a/b?c', 11, [('Host', 'example.com:8080')]),
    ('GET', '/old', 10, [('Connection', 'keep-alive')]),
    ('DELETE', '/x', 10, []),
    ('GET', '/chat', 11, [('Host', 'h'), ('Connection', 'Upgrade'), ('Upgrade', 'websocket'),
                          ('Sec-WebSocket-Key', 'dGhlIHNhbXBsZSBub25jZQ=='), ('Sec-WebSocket-Version', '13')]),
    ('PATCH', '/caf%C3%A9', 11, [('Host', 'h'), ('X-Empty', ''), ('X-Spaces', 'a  b\tc'),
                                  ('X-Latin', 'caf\u00e9'), ('Connection', 'close')]),
    # Bytes 0x80..0xFF in a target: we accept them, llhttp does not.
    ('GET', '/caf\u00e9', 11, [('Host', 'h')]),
]

RESPONSES = [
    (11, 200, 'OK', [('Content-Type', 'text/plain'), ('Content-Length', '5')]),
    (11, 200, '', [('Content-Length', '0')]),
    (11, 204, 'No Content', []),
    (11, 101, 'Switching Protocols', [('Upgrade', 'websocket'), ('Connection', 'Upgrade'),
                                      ('Sec-WebSocket-Accept', 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=')]),
    (11, 200, 'OK', [('Transfer-Encoding', 'chunked'), ('Trailer', 'X-Checksum')]),
    (10, 404, 'Not Found', [('Connection', 'close'), ('Content-Length', '9')]),
    (11, 999, 'Custom \tReason', [('Set-Cookie', 'a=b; Path=/'), ('Set-Cookie', 'c=d')]),
    (11, 302, 'Found', [('Location', 'http://example.com/x'), ('Content-Length', '0')]),
]

NODE = r"""
const { HTTPParser, methods } = require('_http_common');
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const hex = (s) => Buffer.from(s, 'latin1').toString('hex');
const out = cases.map(([kind, raw]) => {
  const p = new HTTPParser();
  p.initialize(kind === 'request' ? HTTPParser.REQUEST : HTTPParser.RESPONSE, {});
  let head = null;
  p[HTTPParser.kOnHeadersComplete] = (major, minor, headers, method, url, status, message, upgrade, keep) => {
    head = { major, minor, keep: keep ? 1 : 0, headers: headers.map(hex),
             method: method === undefined ? '' : methods[method], url: url || '', status: status || 0,
             message: hex(message || '') };
    return kind === 'response' ? 1 : 0; // no body: only the head is checked
  };
  p[HTTPParser.kOnBody] = () => 0;
  p[HTTPParser.kOnMessageComplete] = () => 0;
  const r = p.execute(Buffer.from(raw, 'hex'));
  return { ok: !(r instanceof Error) && head !== null, head };
});
process.stdout.write(JSON.stringify(out));
"""


def h(text):
    data = text.encode('latin-1') if isinstance(text, str) else text
    return data.hex() or '-'


def block(fields):
    return ''.join(f'{n}: {v}\r\n' for n, v in fields) + '\r\n'


def main():
    cases = []
    for method, target, version, fields in REQUESTS:
        raw = f'{method} {target} HTTP/{version // 10}.{version % 10}\r\n' + block(fields)
        parts = ['request', h(method), h(target), str(version), str(len(fields))]
        cases.append((parts, fields, 'request', raw))
    for version, status, reason, fields in RESPONSES:
        raw = f'HTTP/{version // 10}.{version % 10} {status} {reason}\r\n' + block(fields)
        parts = ['response', str(version), str(status), h(reason), str(len(fields))]
        cases.append((parts, fields, 'response', raw))
    job = json.dumps([[kind, raw.encode('latin-1').hex()] for _, _, kind, raw in cases])
    verdicts = json.loads(subprocess.run(['node', '-e', NODE], input=job, check=True, capture_output=True,
                                         text=True).stdout)
    version = subprocess.run(['node', '--version'], check=True, capture_output=True, text=True).stdout.strip()
    with open(sys.argv[1], 'w') as f:
        f.write(f'# node {version}: HTTP/1 heads as our writers produce them and as llhttp reads them\n')
        for (parts, fields, kind, raw), v in zip(cases, verdicts):
            line = parts + [x for n, val in fields for x in (h(n), h(val))] + ['raw', h(raw), 'node']
            head = v['head'] or {'major': 0, 'minor': 0, 'keep': 0, 'headers': [], 'method': '', 'url': '',
                                 'status': 0, 'message': ''}
            line += ['1' if v['ok'] else '0', str(head['major']), str(head['minor']), str(head['keep'])]
            if kind == 'request':
                line += [h(head['method']), h(head['url'])]
            else:
                line += [str(head['status']), head['message'] or '-']
            line += [str(len(head['headers']) // 2)] + [x or '-' for x in head['headers']]
            f.write(' '.join(line) + '\n')


if __name__ == '__main__':
    main()
