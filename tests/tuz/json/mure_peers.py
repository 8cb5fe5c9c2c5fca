#!/usr/bin/env python3
"""The python3 side of the mure peer test: an independent reader and writer
of mure text (python's json string rules plus the tag rules). Every problem is printed on a line starting with FAIL; the last
line is "checked N".

mure_peers.py echo LIST
    Each line of LIST is the path of a compact text the runtime wrote: python
    reads it and must write the very same bytes.
mure_peers.py generate SEED COUNT DIR
    Writes COUNT random values as compact text to DIR/p<i>.mure.
mure_peers.py compare COUNT DIR
    DIR/p<i>.out is the runtime's compact writing of what it read from
    DIR/p<i>.mure: it must hold the same value, and python must write it
    back byte for byte.
mure_peers.py lines MUREL LIST
    Line k of MUREL must read and write back byte for byte as the text in
    the k-th path of LIST.
"""
import base64
import datetime
import json.decoder
import math
import random
import re
import struct
import sys

problems = []
checked = 0


class Set(list):
    pass


class IntMap(dict):
    pass


class Char(str):
    pass


class Time(int):
    pass


class Tag(tuple):
    pass


# ---- reading ---------------------------------------------------------------

NUMBER = re.compile(r'-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?')
NAME = re.compile(r'[A-Za-z_][A-Za-z0-9_.\-]*')
TIME = re.compile(r'([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?'
                  r'(?:([Zz])|([+-])([0-9]{2}):([0-9]{2}))$')
WS = ' \t\r\n'
EPOCH = datetime.date(1, 1, 1).toordinal()
DAY_MS = 86400000


def parse_time(text):
    m = TIME.match(text)
    if not m:
        raise ValueError('bad time ' + text)
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = m.group(7)
    ms = int((frac[1:] + '000')[:3]) if frac else 0
    days = datetime.date(y, mo, d).toordinal() - EPOCH
    t = ((days * 24 + h) * 60 + mi) * 60 + s
    if not m.group(8):
        off = (int(m.group(10)) * 60 + int(m.group(11))) * 60
        t -= off if m.group(9) == '+' else -off
    return Time(t * 1000 + ms)


class Reader:
    def __init__(self, text):
        self.s = text
        self.i = 0

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in WS:
            self.i += 1

    def expect(self, c):
        if not self.s.startswith(c, self.i):
            raise ValueError('expected %r at %d' % (c, self.i))
        self.i += len(c)

    def string(self):
        self.expect('"')
        value, self.i = json.decoder.scanstring(self.s, self.i, True)
        return value

    def value(self):
        self.ws()
        s, i = self.s, self.i
        c = s[i]
        if c == '{':
            self.i += 1
            obj = {}
            for k, v in self.items_of(self.object_member, '}'):
                if k in obj:
                    raise ValueError('duplicate name')
                obj[k] = v
            return obj
        if c == '[':
            self.i += 1
            return [v for v in self.items_of(self.value, ']')]
        if c == '"':
            return self.string()
        for word, v in (('null', None), ('true', True), ('false', False)):
            if s.startswith(word, i) and not NAME.match(s, i + len(word)) and \
                    not (i + len(word) < len(s) and s[i + len(word)] in '0123456789-.'):
                self.i += len(word)
                return v
        if c == '-' or c.isdigit():
            m = NUMBER.match(s, i)
            self.i = m.end()
            if m.group(1) or m.group(2):
                return float(m.group(0))
            return int(m.group(0))
        m = NAME.match(s, i)
        if not m:
            raise ValueError('unexpected byte at %d' % i)
        name = m.group(0)
        self.i = m.end()
        if name == 'set' and s.startswith('[', self.i):
            self.i += 1
            return Set(self.items_of(self.value, ']'))
        if name == 'intmap' and s.startswith('{', self.i):
            self.i += 1
            out = IntMap()
            for k, v in self.items_of(self.int_member, '}'):
                if k in out:
                    raise ValueError('duplicate key')
                out[k] = v
            return out
        self.expect('(')
        self.ws()
        payload = self.string()
        self.ws()
        self.expect(')')
        if name == 'bytes':
            data = base64.b64decode(payload.encode('ascii'), validate=True)
            if base64.b64encode(data).decode('ascii') != payload:
                raise ValueError('non-canonical Base64')
            return data
        if name == 'char':
            if len(payload) != 1:
                raise ValueError('char payload')
            return Char(payload)
        if name == 'time':
            return parse_time(payload)
        if name == 'float':
            return {'nan': math.nan, 'inf': math.inf, '-inf': -math.inf}[payload]
        return Tag((name, payload))

    def object_member(self):
        self.ws()
        k = self.string()
        self.ws()
        self.expect(':')
        return k, self.value()

    def int_member(self):
        self.ws()
        m = NUMBER.match(self.s, self.i)
        if not m or m.group(1) or m.group(2):
            raise ValueError('integer map key')
        k = int(m.group(0))
        if not -2**63 <= k < 2**63:
            raise ValueError('integer map key range')
        self.i = m.end()
        self.ws()
        self.expect(':')
        return k, self.value()

    def items_of(self, one, close):
        out = []
        self.ws()
        if self.s.startswith(close, self.i):
            self.i += 1
            return out
        while True:
            out.append(one())
            self.ws()
            if self.s.startswith(',', self.i):
                self.i += 1
                continue
            self.expect(close)
            return out


def load(text):
    r = Reader(text)
    v = r.value()
    r.ws()
    if r.i != len(text):
        raise ValueError('bytes after root value')
    return v


# ---- writing ---------------------------------------------------------------

SHORT = {'"': '\\"', '\\': '\\\\', '\b': '\\b', '\f': '\\f', '\n': '\\n', '\r': '\\r', '\t': '\\t'}


def quote(s):
    out = ['"']
    for ch in s:
        if ch in SHORT:
            out.append(SHORT[ch])
        elif ord(ch) < 0x20:
            out.append('\\u%04X' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return ''.join(out)


def number(d):
    """The runtime's shortest form: fixed from 1e-7 up to 1e21 (integers
    with ".0"), else d.ddde+X."""
    if d == 0:
        return '-0.0' if math.copysign(1, d) < 0 else '0.0'
    sign = '-' if d < 0 else ''
    m, _, e = repr(abs(d)).partition('e')
    whole, _, frac = m.partition('.')
    digits = whole + frac
    lead = len(digits) - len(digits.lstrip('0'))
    x = len(whole) + int(e or 0) - 1 - lead
    digits = digits.strip('0')
    n = len(digits)
    if -6 <= x <= 20:
        if x < 0:
            text = '0.' + '0' * (-x - 1) + digits
        elif n <= x + 1:
            text = digits + '0' * (x + 1 - n) + '.0'
        else:
            text = digits[:x + 1] + '.' + digits[x + 1:]
    else:
        text = digits[0] + ('.' + digits[1:] if n > 1 else '') + 'e' + ('-' if x < 0 else '+') + str(abs(x))
    return sign + text


def time_text(t):
    days, ms = divmod(int(t), DAY_MS)
    d = datetime.date.fromordinal(days + EPOCH)
    s, ms = divmod(ms, 1000)
    text = '%04d-%02d-%02dT%02d:%02d:%02d' % (d.year, d.month, d.day, s // 3600, s // 60 % 60, s % 60)
    if ms:
        text += ('.%03d' % ms).rstrip('0')
    return text + 'Z'


def dump(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, Time):
        return 'time(%s)' % quote(time_text(v))
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return 'float("nan")'
        if math.isinf(v):
            return 'float("%s")' % ('inf' if v > 0 else '-inf')
        return number(v)
    if isinstance(v, Char):
        return 'char(%s)' % quote(v)
    if isinstance(v, str):
        return quote(v)
    if isinstance(v, bytes):
        return 'bytes("%s")' % base64.b64encode(v).decode('ascii')
    if isinstance(v, Tag):
        return '%s(%s)' % (v[0], quote(v[1]))
    if isinstance(v, Set):
        return 'set[' + ','.join(dump(x) for x in v) + ']'
    if isinstance(v, list):
        return '[' + ','.join(dump(x) for x in v) + ']'
    if isinstance(v, IntMap):
        return 'intmap{' + ','.join('%d:%s' % (k, dump(v[k])) for k in sorted(v)) + '}'
    if isinstance(v, dict):
        return '{' + ','.join(quote(k) + ':' + dump(x) for k, x in v.items()) + '}'
    raise TypeError(type(v))


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, Set):
        return sorted(map(dump, a)) == sorted(map(dump, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, IntMap):
        return sorted(a) == sorted(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    return a == b


# ---- generating ------------------------------------------------------------

def gen_string(rng):
    pool = 'ab"\\/\n\t\x01\x1f\x7f é€😀 '
    return ''.join(rng.choice(pool) for _ in range(rng.randrange(6)))


def gen_float(rng):
    r = rng.randrange(8)
    if r == 0:
        return rng.choice([math.nan, math.inf, -math.inf, -0.0, 0.0, 1e21, 1e20, 1e-7, 1e-6, 5e-324])
    if r == 1:
        return float(rng.randrange(-10**6, 10**6)) / 8
    while True:
        d = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
        if math.isfinite(d):
            return d


def gen_scalar(rng):
    r = rng.randrange(11)
    if r == 0:
        return rng.choice([None, True, False])
    if r == 1:
        return rng.randrange(-2**63, 2**63)
    if r == 2:
        return rng.randrange(2**63, 2**64)
    if r == 3:
        return gen_float(rng)
    if r == 4:
        return gen_string(rng)
    if r == 5:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(9)))
    if r == 6:
        return Time(rng.randrange(0, 315537897600000))
    if r == 7:
        c = rng.randrange(0x110000)
        return Char(chr(c if not 0xD800 <= c < 0xE000 else 0x41))
    if r == 8:
        return Tag((rng.choice(['pt', 'x.y-z', '_Q9']), gen_string(rng)))
    return rng.randrange(-1000, 1000)


def gen(rng, depth=0):
    r = rng.randrange(10) if depth < 4 else 0
    if r <= 4:
        return gen_scalar(rng)
    n = rng.randrange(5)
    if r == 5:
        return [gen(rng, depth + 1) for _ in range(n)]
    if r == 6:
        return {gen_string(rng) + str(i): gen(rng, depth + 1) for i in range(n)}
    if r == 7:
        return IntMap((rng.randrange(-2**63, 2**63), gen(rng, depth + 1)) for _ in range(n))
    members = {}
    for _ in range(n):
        m = rng.randrange(-50, 50) if rng.randrange(2) else gen_string(rng)
        members[dump(m)] = m
    return Set(members.values())


# ---- commands --------------------------------------------------------------

def read_text(path):
    with open(path, 'rb') as f:
        return f.read().decode('utf-8')


def fail(*words):
    problems.append(' '.join(str(w) for w in words))


def echo(list_path):
    global checked
    for path in read_text(list_path).split():
        text = read_text(path)
        try:
            again = dump(load(text))
        except Exception as e:  # noqa: BLE001 - every failure is a finding
            fail(path, 'does not read:', e)
            continue
        if again != text:
            fail(path, 'writes back differently:', repr(text[:200]), repr(again[:200]))
        checked += 1


def generate(seed, count, out_dir):
    rng = random.Random(int(seed))
    for i in range(int(count)):
        with open('%s/p%d.mure' % (out_dir, i), 'wb') as f:
            f.write(dump(gen(rng)).encode('utf-8'))


def compare(count, out_dir):
    global checked
    for i in range(int(count)):
        ours = load(read_text('%s/p%d.mure' % (out_dir, i)))
        path = '%s/p%d.out' % (out_dir, i)
        text = read_text(path)
        try:
            theirs = load(text)
        except Exception as e:  # noqa: BLE001
            fail(path, 'does not read:', e)
            continue
        if not same(ours, theirs):
            fail(path, 'holds another value:', repr(dump(ours)[:200]), repr(text[:200]))
        if dump(theirs) != text:
            fail(path, 'writes back differently')
        checked += 1


def lines(murel_path, list_path):
    global checked
    text = read_text(murel_path)
    if not text.endswith('\n'):
        fail(murel_path, 'does not end in LF')
    got = text.split('\n')[:-1]
    want = [read_text(p) for p in read_text(list_path).split()]
    if len(got) != len(want):
        fail(murel_path, 'has', len(got), 'lines for', len(want), 'values')
    for k, (line, expected) in enumerate(zip(got, want)):
        if dump(load(line)) != line or line != expected:
            fail(murel_path, 'line', k, 'differs')
        checked += 1


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {'echo': echo, 'generate': generate, 'compare': compare, 'lines': lines}[cmd](*args)
    for p in problems:
        print('FAIL', p)
    if cmd != 'generate':
        print('checked', checked)


if __name__ == '__main__':
    main()
