#!/usr/bin/env python3
"""Conformance cases for a WebSocket echo server, driven over raw sockets.

Usage: ws_cases.py ws://HOST:PORT/PATH [--limit N] [--only TEXT] [--list]

The server must echo every Text and Binary message as one message of the
same kind and answer Ping and Close as RFC 6455 asks. Each case opens its own
connection, writes its frames (whole, or one byte per write where the case
says so) and names what must come back: the echoes and Pongs in order, or
the Close code the server must fail the connection with, after which no
further frame may arrive. --limit N is the server's message limit: messages
of N bytes must echo and N + 1 bytes must close with 1009; without it those
cases are left out. --only runs the cases whose name contains TEXT.

Prints one line per failing case ("FAIL name: why") and a summary line;
exits 0 when every case passed.
"""
import base64
import hashlib
import os
import socket
import sys
import urllib.parse

TEXT, BINARY, CLOSE, PING, PONG, CONT = 0x1, 0x2, 0x8, 0x9, 0xA, 0x0
TIMEOUT = 10.0
GUID = b'258EAFA5-E914-47DA-95CA-C5AB0DC85B11'


# ---- frames -------------------------------------------------------------

def frame(opcode, payload=b'', fin=True, rsv=0, mask=True, length=None):
    """One client frame; rsv is 0..7 (RSV1 = 4), length overrides the
    encoded payload length (for lying heads)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n <= 0xFFFF:
        head += bytes([bit | 126]) + n.to_bytes(2, 'big')
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, 'big')
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_payload(code, reason=b''):
    return code.to_bytes(2, 'big') + reason


def data(size, text):
    """Deterministic payload; ASCII for text."""
    out = bytes((i * 7 + 13) % 256 for i in range(size))
    return bytes(0x61 + b % 26 for b in out) if text else out


# ---- expectations ---------------------------------------------------------

def echo(opcode, payload):
    return ('msg', opcode, payload)


def pong(payload):
    return ('pong', payload)


def closes(*codes):
    """The server's Close carries one of codes (None: an empty Close)."""
    return ('close', set(codes))


# ---- the case table ------------------------------------------------------

class Case:
    def __init__(self, name, frames, expect, bytewise=False):
        self.name = name
        self.frames = frames        # bytes to write, frame by frame
        self.expect = expect        # echoes/pongs, then at most one closes()
        self.bytewise = bytewise    # one byte per write


# Valid and invalid UTF-8, each split into two fragments at every byte.
UTF8_VALID = [
    ('greek', 'κόσμε'.encode()),
    ('boundaries', '\u0080\u07ff\u0800\uffff\U00010000\U0010ffff'.encode()),
    ('bom-and-nul', b'\xef\xbb\xbf\x00text'),
]
UTF8_INVALID = [
    ('surrogate', b'\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80edited'),
    ('overlong', b'ab\xc0\xafcd'),
    ('above-max', b'ab\xf4\x90\x80\x80cd'),
    ('lone-continuation', b'ab\x80cd'),
    ('truncated-end', b'hello\xe2\x82'),
    ('f5-lead', b'\xf5\x80\x80\x80'),
]

VALID_CLOSE = [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999]
INVALID_CLOSE = [0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535]


def framing_cases():
    out = []
    for size in (0, 1, 125, 126, 127, 128, 65535, 65536):
        for opcode, kind in ((TEXT, 'text'), (BINARY, 'binary')):
            p = data(size, opcode == TEXT)
            for bytewise in (False, True):
                if bytewise and size > 4096 and opcode == TEXT:
                    continue  # binary covers the long heads byte by byte
                out.append(Case('framing %s %d%s' % (kind, size, ' bytewise' if bytewise else ''),
                                [frame(opcode, p)], [echo(opcode, p)], bytewise))
    out.append(Case('framing unmasked', [frame(TEXT, b'hi', mask=False)], [closes(1002)]))
    return out


def ping_cases():
    return [
        Case('ping empty', [frame(PING)], [pong(b'')]),
        Case('ping 125', [frame(PING, data(125, False))], [pong(data(125, False))]),
        Case('ping 125 bytewise', [frame(PING, data(125, False))], [pong(data(125, False))], True),
        Case('ping 126', [frame(PING, data(126, False))], [closes(1002)]),
        Case('ping fragmented', [frame(PING, b'ab', fin=False), frame(CONT, b'cd')], [closes(1002)]),
        Case('pong unsolicited', [frame(PONG, b'free'), frame(TEXT, b'after')], [echo(TEXT, b'after')]),
        Case('pings then text', [frame(PING, b'1'), frame(PING, b'2'), frame(TEXT, b'x')],
             [pong(b'1'), pong(b'2'), echo(TEXT, b'x')]),
    ]


def reserved_cases():
    out = []
    for rsv in range(1, 8):
        out.append(Case('rsv %d on text' % rsv, [frame(TEXT, b'hi', rsv=rsv)], [closes(1002)]))
    out.append(Case('rsv on ping', [frame(PING, b'p', rsv=4)], [closes(1002)]))
    out.append(Case('rsv after echo', [frame(TEXT, b'ok'), frame(TEXT, b'no', rsv=2)],
                    [echo(TEXT, b'ok'), closes(1002)]))
    for op in (3, 4, 5, 6, 7, 0xB, 0xC, 0xD, 0xE, 0xF):
        out.append(Case('opcode %d' % op, [frame(op, b'x')], [closes(1002)]))
        out.append(Case('opcode %d after echo' % op, [frame(TEXT, b'ok'), frame(op)],
                        [echo(TEXT, b'ok'), closes(1002)]))
    return out


def fragment_cases():
    parts = [b'frag', b'men', b'ted']
    whole = b''.join(parts)
    three = [frame(TEXT, parts[0], fin=False), frame(CONT, parts[1], fin=False), frame(CONT, parts[2])]
    return [
        Case('fragments text 3', three, [echo(TEXT, whole)]),
        Case('fragments text 3 bytewise', three, [echo(TEXT, whole)], True),
        Case('fragments binary empty', [frame(BINARY, b'', fin=False), frame(CONT, b'', fin=False),
                                        frame(CONT, b'')], [echo(BINARY, b'')]),
        Case('fragments 1-byte x 100', [frame(BINARY, b'a', fin=False)] +
             [frame(CONT, b'b', fin=False)] * 98 + [frame(CONT, b'c')],
             [echo(BINARY, b'a' + b'b' * 98 + b'c')]),
        Case('fragments with ping between', [three[0], frame(PING, b'mid'), three[1], three[2]],
             [pong(b'mid'), echo(TEXT, whole)]),
        Case('fragments with ping between bytewise', [three[0], frame(PING, b'mid'), three[1], three[2]],
             [pong(b'mid'), echo(TEXT, whole)], True),
        Case('continuation first', [frame(CONT, b'x')], [closes(1002)]),
        Case('continuation unfinished first', [frame(CONT, b'x', fin=False), frame(CONT, b'y')], [closes(1002)]),
        Case('continuation after message', [frame(TEXT, b'a'), frame(CONT, b'b')],
             [echo(TEXT, b'a'), closes(1002)]),
        Case('text inside fragments', [frame(TEXT, b'a', fin=False), frame(TEXT, b'b')], [closes(1002)]),
        Case('binary inside fragments', [frame(TEXT, b'a', fin=False), frame(BINARY, b'b')], [closes(1002)]),
        Case('close fragmented', [frame(CLOSE, close_payload(1000), fin=False), frame(CONT, b'')],
             [closes(1002)]),
        Case('pong fragmented', [frame(PONG, b'a', fin=False), frame(CONT, b'b')], [closes(1002)]),
    ]


def utf8_cases():
    out = []
    for name, text in UTF8_VALID:
        out.append(Case('utf8 valid %s' % name, [frame(TEXT, text)], [echo(TEXT, text)]))
        out.append(Case('utf8 valid %s bytewise' % name, [frame(TEXT, text)], [echo(TEXT, text)], True))
        for at in range(1, len(text)):
            out.append(Case('utf8 valid %s split %d' % (name, at),
                            [frame(TEXT, text[:at], fin=False), frame(CONT, text[at:])], [echo(TEXT, text)]))
    for name, text in UTF8_INVALID:
        out.append(Case('utf8 invalid %s' % name, [frame(TEXT, text)], [closes(1007)]))
        out.append(Case('utf8 invalid %s bytewise' % name, [frame(TEXT, text)], [closes(1007)], True))
        for at in range(1, len(text)):
            out.append(Case('utf8 invalid %s split %d' % (name, at),
                            [frame(TEXT, text[:at], fin=False), frame(CONT, text[at:])], [closes(1007)]))
    out.append(Case('utf8 invalid binary is fine', [frame(BINARY, UTF8_INVALID[0][1])],
                    [echo(BINARY, UTF8_INVALID[0][1])]))
    return out


def close_cases():
    out = []
    for code in VALID_CLOSE:
        out.append(Case('close code %d' % code, [frame(CLOSE, close_payload(code))], [closes(code)]))
    for code in INVALID_CLOSE:
        out.append(Case('close code %d invalid' % code, [frame(CLOSE, close_payload(code))], [closes(1002)]))
    reason = data(123, True)
    out += [
        Case('close empty', [frame(CLOSE)], [closes(None, 1000)]),
        Case('close one byte', [frame(CLOSE, b'\x03')], [closes(1002)]),
        Case('close reason 123', [frame(CLOSE, close_payload(1000, reason))], [closes(1000)]),
        Case('close reason 124', [frame(CLOSE, close_payload(1000, reason + b'a'))], [closes(1002)]),
        Case('close reason utf8', [frame(CLOSE, close_payload(1000, 'κόσμε'.encode()))], [closes(1000)]),
        Case('close reason invalid utf8', [frame(CLOSE, close_payload(1000, b'\xce\xba\xed\xa0\x80'))],
             [closes(1007)]),
        Case('close reason truncated utf8', [frame(CLOSE, close_payload(1000, b'ok\xe2\x82'))], [closes(1007)]),
        Case('close bytewise', [frame(CLOSE, close_payload(1000, b'bye'))], [closes(1000)], True),
        Case('data after close', [frame(CLOSE, close_payload(1000)), frame(TEXT, b'late')], [closes(1000)]),
        Case('ping after close', [frame(CLOSE, close_payload(1000)), frame(PING, b'late')], [closes(1000)]),
        Case('close after echo', [frame(TEXT, b'x'), frame(CLOSE, close_payload(1001))],
             [echo(TEXT, b'x'), closes(1001)]),
        Case('close inside fragments', [frame(TEXT, b'a', fin=False), frame(CLOSE, close_payload(1000))],
             [closes(1000)]),
    ]
    return out


def limit_cases(limit):
    if limit is None:
        return []
    at, over = data(limit, False), data(limit + 1, False)
    half = limit // 2
    return [
        Case('limit binary at', [frame(BINARY, at)], [echo(BINARY, at)]),
        Case('limit text at', [frame(TEXT, data(limit, True))], [echo(TEXT, data(limit, True))]),
        Case('limit fragmented at', [frame(BINARY, at[:half], fin=False), frame(CONT, at[half:])],
             [echo(BINARY, at)]),
        Case('limit binary over', [frame(BINARY, over)], [closes(1009)]),
        Case('limit text over', [frame(TEXT, data(limit + 1, True))], [closes(1009)]),
        Case('limit fragmented over', [frame(BINARY, over[:half], fin=False), frame(CONT, over[half:])],
             [closes(1009)]),
        Case('limit huge head', [frame(BINARY, b'', length=1 << 62)], [closes(1009)]),
    ]


def all_cases(limit):
    return (framing_cases() + ping_cases() + reserved_cases() + fragment_cases() + utf8_cases() +
            close_cases() + limit_cases(limit))


# ---- the client ----------------------------------------------------------

class Failed(Exception):
    pass


class Conn:
    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        if u.scheme != 'ws' or not u.hostname:
            raise SystemExit('ws_cases.py: only ws://host:port/path URLs')
        self.sock = socket.create_connection((u.hostname, u.port or 80), timeout=TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b''
        key = base64.b64encode(os.urandom(16))
        host = u.netloc.rsplit('@', 1)[-1]
        path = (u.path or '/') + ('?' + u.query if u.query else '')
        self.sock.sendall(('GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                           'Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n'
                           % (path, host, key.decode())).encode())
        while b'\r\n\r\n' not in self.buf:
            if not self.fill():
                raise Failed('connection ended during the upgrade')
        head, self.buf = self.buf.split(b'\r\n\r\n', 1)
        lines = head.decode('latin-1').split('\r\n')
        if lines[0].split(' ')[1:2] != ['101']:
            raise Failed('upgrade answered %r' % lines[0])
        want = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        fields = {l.split(':', 1)[0].strip().lower(): l.split(':', 1)[1].strip() for l in lines[1:] if ':' in l}
        if fields.get('sec-websocket-accept') != want:
            raise Failed('wrong Sec-WebSocket-Accept %r' % fields.get('sec-websocket-accept'))

    def fill(self):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            raise Failed('no answer within %g s' % TIMEOUT)
        except OSError:
            chunk = b''
        self.buf += chunk
        return bool(chunk)

    def need(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return False
        return True

    def next_frame(self):
        """(fin, opcode, payload) or None at the end of the connection."""
        if not self.need(2):
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if b1 & 0x80:
            raise Failed('server frame is masked')
        if b0 & 0x70:
            raise Failed('server frame sets reserved bits')
        if n >= 126:
            width = 2 if n == 126 else 8
            if not self.need(2 + width):
                return None
            n, at = int.from_bytes(self.buf[2:2 + width], 'big'), 2 + width
        if not self.need(at + n):
            return None
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def send(self, chunks, bytewise):
        """Writes; a server that already closed ends the writing quietly."""
        try:
            for c in chunks:
                if bytewise:
                    for i in range(len(c)):
                        self.sock.sendall(c[i:i + 1])
                else:
                    self.sock.sendall(c)
        except OSError:
            pass


def describe(f):
    fin, op, p = f
    if op == CLOSE:
        return 'Close %s' % (int.from_bytes(p[:2], 'big') if len(p) >= 2 else 'empty')
    return 'opcode %d (%d bytes%s)' % (op, len(p), '' if fin else ', no FIN')


def read_message(conn, want):
    """The next data message (joined) or control frame, as an expectation."""
    parts, first = [], None
    while True:
        f = conn.next_frame()
        if f is None:
            raise Failed('connection ended while waiting for %s' % want)
        fin, op, p = f
        if op == PONG and first is None:
            return ('pong', p)
        if op == PING:
            continue
        if op == CLOSE and first is None:
            return ('close', p)
        if op == CLOSE:
            raise Failed('got %s inside a fragmented answer' % describe(f))
        if first is None:
            if op not in (TEXT, BINARY):
                raise Failed('got %s while waiting for %s' % (describe(f), want))
            first = op
        elif op != CONT:
            raise Failed('got %s inside a fragmented answer' % describe(f))
        parts.append(p)
        if fin:
            return ('msg', first, b''.join(parts))


def short(x):
    return repr(x if len(x) <= 24 else x[:24] + b'...') + ' (%d bytes)' % len(x)


def wanted(codes):
    return ' or '.join(str(c) for c in sorted(codes, key=str))


def check_close(conn, codes, p=None):
    """The server's Close (p when it already came) carries one of codes, our
    answer goes out, and nothing follows it."""
    while p is None:
        f = conn.next_frame()
        if f is None:
            raise Failed('connection ended without a Close (wanted %s)' % wanted(codes))
        if f[1] in (PING, PONG):
            continue
        if f[1] != CLOSE:
            raise Failed('got %s where a Close was due' % describe(f))
        p = f[2]
    code = int.from_bytes(p[:2], 'big') if len(p) >= 2 else None
    if len(p) == 1:
        raise Failed('server Close has a one-byte payload')
    if code not in codes:
        raise Failed('Close %s, wanted %s' % (code, wanted(codes)))
    if len(p) > 2:
        try:
            p[2:].decode('utf-8')
        except UnicodeDecodeError:
            raise Failed('server Close reason is not UTF-8')
    conn.send([frame(CLOSE, p[:2])], False)
    f = conn.next_frame()
    if f is not None:
        raise Failed('%s after the Close' % describe(f))


def run_case(url, case):
    """The echoes and Pongs in order, then the Close. A server may read ahead
    of its echoes: when a case ends in a Close, that Close may come in place
    of the answers still due (never an answer in place of the Close)."""
    conn = Conn(url)
    try:
        conn.send(case.frames, case.bytewise)
        closing = case.expect[-1][1] if case.expect[-1][0] == 'close' else None
        early = None
        for e in case.expect:
            if e[0] == 'close':
                break
            got = read_message(conn, '%s %s' % (e[0], short(e[-1])))
            if got[0] == 'close' and closing is not None:
                early = got[1]
                break
            if got != e:
                raise Failed('got %s %s, wanted %s %s' % (got[0], short(got[-1]), e[0], short(e[-1])))
        if closing is None:
            # The orderly end: our Close 1000 comes back and nothing after it.
            conn.send([frame(CLOSE, close_payload(1000))], False)
            closing = {1000}
        check_close(conn, closing, early)
    finally:
        conn.sock.close()


def main(argv):
    args = list(argv[1:])
    limit, only, listing = None, None, False
    url = None
    while args:
        a = args.pop(0)
        if a == '--limit':
            limit = int(args.pop(0))
        elif a == '--only':
            only = args.pop(0)
        elif a == '--list':
            listing = True
        elif url is None:
            url = a
        else:
            raise SystemExit(__doc__)
    if not url and not listing:
        raise SystemExit(__doc__)
    cases = [c for c in all_cases(limit) if only is None or only in c.name]
    if listing:
        for c in cases:
            print(c.name)
        return 0
    failed = 0
    for case in cases:
        try:
            run_case(url, case)
        except (Failed, OSError) as e:
            failed += 1
            print('FAIL %s: %s' % (case.name, e), flush=True)
    print('%d of %d cases passed' % (len(cases) - failed, len(cases)), flush=True)
    return 0 if failed == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
