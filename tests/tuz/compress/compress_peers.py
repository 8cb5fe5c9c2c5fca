#!/usr/bin/env python3
"""Peers of the compression tests.

read DIR: DIR holds data.bin and our streams named FORMAT-WINDOW-LEVEL-STRATEGY.bin
  (FORMAT raw, zlib or gzip). Each is decoded by python3's zlib with the
  matching wbits (-W, W, 16+W), gzip streams also by python3's gzip module and
  by `gzip -dc`; prints "ok NAME" or "bad NAME WHY" per stream.

make DIR: writes streams made by python3's zlib and gzip and by the gzip
  program as NAME.z with the original NAME.orig, and a manifest line
  "NAME FORMAT WINDOW ok|refuse" each (FORMAT raw, zlib, deflate or gzip;
  WINDOW the WindowBits our inflater is given).
"""
import gzip
import io
import os
import random
import subprocess
import sys
import zlib


def mixed(n, seed):
    rng = random.Random(seed)
    words = [b'alpha ', b'beta ', b'gamma ', b'delta\n', b'{"k": ', b'42, ', b'</p>']
    out = bytearray()
    while len(out) < n:
        r = rng.random()
        if r < 0.6 or len(out) < 64:
            out += rng.choice(words)
        elif r < 0.8:
            out += str(rng.getrandbits(32)).encode()
        else:
            back = rng.randint(1, min(len(out), 30000))
            start = len(out) - back
            for i in range(rng.randint(3, 60)):
                out.append(out[start + i])
    return bytes(out[:n])


def read(d):
    data = open(os.path.join(d, 'data.bin'), 'rb').read()
    for name in sorted(os.listdir(d)):
        if name == 'data.bin':
            continue
        fmt, window = name.split('-')[:2]
        window = int(window)
        stream = open(os.path.join(d, name), 'rb').read()
        wbits = {'raw': -window, 'zlib': window, 'gzip': 16 + window}[fmt]
        why = []
        try:
            dec = zlib.decompressobj(wbits)
            if dec.decompress(stream) + dec.flush() != data or not dec.eof or dec.unused_data:
                why.append('zlib-differs')
        except zlib.error as e:
            why.append('zlib:' + str(e).replace(' ', '_'))
        if fmt == 'gzip':
            if gzip.decompress(stream) != data:
                why.append('gzip-module-differs')
            p = subprocess.run(['gzip', '-dc', os.path.join(d, name)], capture_output=True)
            if p.returncode != 0 or p.stdout != data:
                why.append('gzip-program')
        print(('bad %s %s' % (name, ','.join(why))) if why else 'ok ' + name)


def make(d):
    manifest = []

    def put(name, fmt, window, expect, stream, orig):
        open(os.path.join(d, name + '.z'), 'wb').write(stream)
        open(os.path.join(d, name + '.orig'), 'wb').write(orig)
        manifest.append('%s %s %d %s' % (name, fmt, window, expect))

    data = mixed(40000, 1)
    strategies = {'default': zlib.Z_DEFAULT_STRATEGY, 'filtered': zlib.Z_FILTERED,
                  'huffman': zlib.Z_HUFFMAN_ONLY, 'rle': zlib.Z_RLE, 'fixed': zlib.Z_FIXED}
    for window in range(9, 16):
        for sname, strategy in strategies.items():
            for fmt, wbits in (('raw', -window), ('zlib', window), ('gzip', 16 + window)):
                c = zlib.compressobj(6, zlib.DEFLATED, wbits, 8, strategy)
                stream = c.compress(data) + c.flush()
                put('%s-%d-%s' % (fmt, window, sname), fmt, window, 'ok', stream, data)
                if fmt != 'gzip':
                    put('deflate-%s-%d-%s' % (fmt, window, sname), 'deflate', 15, 'ok', stream, data)
    # Every level.
    for level in range(10):
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        put('raw-level-%d' % level, 'raw', 15, 'ok', c.compress(data) + c.flush(), data)
    # A reference 1000 bytes back: refused by a 512-byte window, taken by 1024.
    rng = random.Random(7)
    block = bytes(rng.getrandbits(8) for _ in range(1000))
    far = block + block[:300]
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    stream = c.compress(far) + c.flush()
    put('far-9', 'raw', 9, 'refuse', stream, far)
    put('far-10', 'raw', 10, 'ok', stream, far)
    # gzip module members: with a name and time, and two in sequence.
    buf = io.BytesIO()
    with gzip.GzipFile(filename='named.txt', mode='wb', fileobj=buf, mtime=1234567890) as g:
        g.write(data)
    put('gzip-module-named', 'gzip', 15, 'ok', buf.getvalue(), data)
    a, b = mixed(5000, 2), mixed(7000, 3)
    put('gzip-module-two', 'gzip', 15, 'ok', gzip.compress(a, mtime=0) + gzip.compress(b), a + b)
    put('gzip-module-empty', 'gzip', 15, 'ok', gzip.compress(b''), b'')
    # The gzip program: members of files (they carry the file name), concatenated.
    members = b''
    for i, part in enumerate((a, b, data)):
        path = os.path.join(d, 'part%d.txt' % i)
        open(path, 'wb').write(part)
        members += subprocess.run(['gzip', '-c', '-%d' % (1 + 4 * i), path], capture_output=True, check=True).stdout
        os.unlink(path)
    put('gzip-program-three', 'gzip', 15, 'ok', members, a + b + data)
    open(os.path.join(d, 'manifest.txt'), 'w').write('\n'.join(manifest) + '\n')


if __name__ == '__main__':
    {'read': read, 'make': make}[sys.argv[1]](sys.argv[2])
