#!/usr/bin/env python3
"""Independent peer for the read, write and edit tool tests (stdlib only).

  text SEED SIZE PATH     write random UTF-8 text: 1- to 4-byte characters,
                          short and very long lines, tabs, no CR, no NUL
  pages FILE PAGES        rebuild FILE from read pages (NUL-separated) and
                          check the offsets and line numbers they report
  images DIR              write tiny PNG, GIF, BMP, WEBP and JPEG files
  eol MODE SRC            print the stored form of SRC's bytes: lf, crlf, or
                          auto:EXISTING (the ending EXISTING is dominant in)
Prints "ok" or a description of the first difference.
"""
import random
import re
import struct
import sys
import zlib

PREFIX = re.compile(rb'^ *(\d+) \| ')
TRAILER = re.compile(rb'\n\[(truncated: more content remains; continue with offset=(\d+), max_bytes=(\d+)|'
                     rb'complete: end of file at line (\d+); eof=true)\]\n$')


def random_text(seed, size):
    rng = random.Random(seed)
    pools = [
        'abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789.,;:(){}[]<>=+-*/"\'\t',
        '\u00e9\u00df\u00f1\u0416\u044f\u05d0\u03a9',
        '\u20ac\u4e2d\u6587\u65e5\u672c\u2603\uff21',
        '\U0001f600\U0001d11e\U0001f680\U00020000',
    ]
    out = []
    length = 0
    while length < size:
        roll = rng.random()
        if roll < 0.06:
            ch = '\n'
        elif roll < 0.0605:
            # a very long line forces pages that stop mid-line
            ch = ''.join(rng.choice(pools[rng.randrange(4)]) for _ in range(3000)) + '\n'
        else:
            ch = rng.choice(pools[rng.choices(range(4), weights=[70, 12, 10, 8])[0]])
        out.append(ch)
        length += len(ch.encode())
    return ''.join(out).encode()


def check_pages(data, pages):
    rebuilt = b''
    for index, page in enumerate(pages):
        first = index == 0
        header = re.match(rb'file: .* \((\d+) bytes\)\n', page)
        if not header or int(header.group(1)) != len(data):
            return 'page %d: bad header' % index
        trailer = TRAILER.search(page)
        if not trailer:
            return 'page %d: no trailer' % index
        body = page[header.end():trailer.start()]
        lines = body.split(b'\n')
        expected_number = 1 if first else 2
        for n, line in enumerate(lines):
            numbered = n > 0 or first
            if numbered and (line or n < len(lines) - 1):
                m = PREFIX.match(line)
                if not m or int(m.group(1)) != expected_number:
                    return 'page %d line %d: bad number prefix %r' % (index, n, line[:16])
                line = line[m.end():]
            if n > 0 or first:
                expected_number += 1
            rebuilt += line + (b'\n' if n < len(lines) - 1 else b'')
        if trailer.group(2) is not None:
            if int(trailer.group(2)) != len(rebuilt):
                return 'page %d: offset %s but %d bytes shown so far' % (index, trailer.group(2).decode(), len(rebuilt))
        elif index != len(pages) - 1:
            return 'page %d: complete before the last page' % index
    if rebuilt != data:
        at = next((i for i in range(min(len(rebuilt), len(data))) if rebuilt[i] != data[i]), min(len(rebuilt), len(data)))
        return 'rebuilt %d bytes, file has %d; first difference at %d' % (len(rebuilt), len(data), at)
    return 'ok'


def png():
    def chunk(kind, payload):
        return struct.pack('>I', len(payload)) + kind + payload + struct.pack('>I', zlib.crc32(kind + payload))
    ihdr = struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(b'\x00\xff\x00\x00')) + \
        chunk(b'IEND', b'')


def bmp():
    pixels = b'\x00\x00\xff\x00'
    header = struct.pack('<IiiHHIIiiII', 40, 1, 1, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return b'BM' + struct.pack('<IHHI', 14 + len(header) + len(pixels), 0, 0, 14 + len(header)) + header + pixels


def webp():
    vp8l = b'VP8L' + struct.pack('<I', 5) + b'\x2f\x00\x00\x00\x00\x00'
    return b'RIFF' + struct.pack('<I', 4 + len(vp8l)) + b'WEBP' + vp8l


def write_images(directory):
    images = {
        'pixel.png': png(),
        'pixel.gif': b'GIF89a\x01\x00\x01\x00\x00\x00\x00;',
        'pixel.bmp': bmp(),
        'pixel.webp': webp(),
        'pixel.jpg': b'\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9',
    }
    for name, data in images.items():
        with open(directory + '/' + name, 'wb') as f:
            f.write(data)
    return 'ok'


def stored(mode, data):
    lf = data.replace(b'\r\n', b'\n')
    if mode == 'lf':
        return lf
    if mode == 'crlf':
        return lf.replace(b'\n', b'\r\n')
    existing = open(mode.split(':', 1)[1], 'rb').read()
    crlf = existing.count(b'\r\n')
    return stored('crlf' if crlf > existing.count(b'\n') - crlf else 'lf', data)


def main(argv):
    if argv[1] == 'text':
        with open(argv[4], 'wb') as f:
            f.write(random_text(int(argv[2]), int(argv[3])))
        print('ok')
    elif argv[1] == 'pages':
        data = open(argv[2], 'rb').read()
        pages = open(argv[3], 'rb').read().split(b'\0')
        print(check_pages(data, [p for p in pages if p]))
    elif argv[1] == 'images':
        print(write_images(argv[2]))
    elif argv[1] == 'eol':
        sys.stdout.buffer.write(stored(argv[2], open(argv[3], 'rb').read()))
    else:
        print('unknown command')
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
