#!/usr/bin/env python3
"""Image fixtures for the image validation tests, written to OUT_DIR
(tests/data/image) with a manifest, one fixture a line:

    NAME MIME STATUS WIDTH HEIGHT

STATUS is the status name validation must answer with the default limits;
WIDTH and HEIGHT are the image's size (0 0 where it has none). The reader
checks RgbaBytes against WIDTH * HEIGHT * 4.

PNG files are written here with zlib and struct. WebP files come from
Debian's cwebp and img2webp (package webp) over PAM images written here.
The baseline, progressive and restart-interval JPEGs were made once with
cjpeg of libjpeg-turbo 2.1.5 (Debian libjpeg-turbo-progs) over the PPM this
script writes (cjpeg [-progressive | -restart 1] -quality 85) and are
committed; --jpeg makes them again when cjpeg is installed. The broken JPEG
variants are derived from the committed baseline every run.

With --corpus DIR it also writes the fuzz target's seeds: each fixture
under 4 KiB behind a choice byte (0: the MIME its signature names), and a
few behind choices that cancel at a given check or name another MIME.

With --bench DIR it writes only the benchmark's inputs there instead: a
4-megapixel PNG, a 4-megapixel lossy WebP (cwebp -q 80) and a 12-megapixel
JPEG (cjpeg -quality 85), all of one textured test picture.

usage: make_image_fixtures.py OUT_DIR [--jpeg] [--corpus DIR]
       make_image_fixtures.py --bench DIR
"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def ihdr(width, height, depth, color, interlace=0):
    return chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, color, 0, 0, interlace))


def png(width, height, depth, color, rows, extra=b'', idat_parts=1, level=9):
    """rows: one bytes object per scanline without its filter byte. Filter
    types cycle 0..4 so the decoders' unfiltering runs; the pixels change,
    the file stays valid."""
    raw = b''.join(bytes([y % 5]) + row for y, row in enumerate(rows))
    data = zlib.compress(raw, level)
    step = -(-len(data) // idat_parts)
    idats = b''.join(chunk(b'IDAT', data[i:i + step]) for i in range(0, len(data), step))
    return PNG_SIGNATURE + ihdr(width, height, depth, color) + extra + idats + chunk(b'IEND', b'')


def gradient(width, height, channels):
    return [bytes((x * 7 + y * 3 + c * 50) & 255 for x in range(width) for c in range(channels))
            for y in range(height)]


def huge_png(width, height, depth):
    """A large image of zero rows, streamed so the raw data is never held."""
    row = b'\x00' * (1 + (width * depth + 7) // 8)
    z = zlib.compressobj(9)
    parts = [z.compress(row) for _ in range(height)]
    data = b''.join(parts) + z.flush()
    return PNG_SIGNATURE + ihdr(width, height, depth, 0) + chunk(b'IDAT', data) + chunk(b'IEND', b'')


def flip_crc_bit(data, kind):
    at = data.index(kind)
    length = struct.unpack('>I', data[at - 4:at])[0]
    crc = at + 4 + length
    return data[:crc] + bytes([data[crc] ^ 0x10]) + data[crc + 1:]


def pam(width, height, frame=0):
    pixels = bytes((x * 5 + frame * 90) & 255 if c < 3 else (255 - y * 4) & 255
                   for y in range(height) for x in range(width) for c in range(4))
    head = f'P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n'
    return head.encode() + pixels


def ppm(width, height):
    pixels = bytes((x * 4 + c * 60 + (y // 8) * 20) & 255 for y in range(height) for x in range(width)
                   for c in range(3))
    return f'P6\n{width} {height}\n255\n'.encode() + pixels


def riff_chunks(data):
    out, pos = [], 12
    while pos < len(data):
        kind, size = data[pos:pos + 4], struct.unpack('<I', data[pos + 4:pos + 8])[0]
        out.append((kind, pos, size))
        pos += 8 + size + (size & 1)
    return out


def riff(chunks):
    body = b'WEBP' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body


def jpeg_segments_until_scan(data):
    """The bytes before the first start of scan."""
    pos = 2
    while data[pos + 1] != 0xDA:
        pos += 2 + struct.unpack('>H', data[pos + 2:pos + 4])[0]
    return data[:pos]


def run(*argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def textured_rows(width, height):
    """RGB rows of a picture with texture in both directions, made from
    rotations of one noisy row so it stays quick in pure Python."""
    noise = bytearray(((x // 3) * 200 // width + (x % 3) * 25 + (x * 7919 + x * x) % 31) & 255
                      for x in range(width * 3 + 3 * 509))
    return [bytes(noise[(y * 3 * 7) % 1527:(y * 3 * 7) % 1527 + width * 3]) for y in range(height)]


def bench(out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, 'bench_4mp.png'), 'wb') as f:
        f.write(png(2048, 2048, 8, 2, textured_rows(2048, 2048), level=6))
    for name, width, height in (('bench_4mp.ppm', 2048, 2048), ('bench_12mp.ppm', 4000, 3000)):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(f'P6\n{width} {height}\n255\n'.encode() + b''.join(textured_rows(width, height)))
    run('cwebp', '-quiet', '-q', '80', os.path.join(out, 'bench_4mp.ppm'), '-o', os.path.join(out, 'bench_4mp.webp'))
    run('cjpeg', '-quality', '85', '-outfile', os.path.join(out, 'bench_12mp.jpg'), os.path.join(out, 'bench_12mp.ppm'))
    for name in ('bench_4mp.ppm', 'bench_12mp.ppm'):
        os.remove(os.path.join(out, name))


def main():
    if sys.argv[1] == '--bench':
        bench(sys.argv[2])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = []

    def put(name, mime, status, width, height, data):
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
        manifest.append(f'{name} {mime} {status} {width} {height}')

    def read(name):
        with open(os.path.join(out, name), 'rb') as f:
            return f.read()

    # PNG: the colour types and depths, then each framing fault.
    rgb = png(37, 23, 8, 2, gradient(37, 23, 3))
    put('rgb8.png', 'image/png', 'ok', 37, 23, rgb)
    put('rgba8.png', 'image/png', 'ok', 64, 48, png(64, 48, 8, 6, gradient(64, 48, 4)))
    palette = chunk(b'PLTE', bytes(range(48))) + chunk(b'tRNS', bytes(range(0, 256, 16)))
    put('palette4.png', 'image/png', 'ok', 40, 30, png(40, 30, 4, 3, [bytes((x * 17 + y) & 255 for x in range(20))
                                                                       for y in range(30)], palette))
    put('gray16.png', 'image/png', 'ok', 20, 20, png(20, 20, 16, 0, gradient(40, 20, 1)))
    text = chunk(b'tEXt', b'Comment\x00three image data chunks')
    put('multi_idat.png', 'image/png', 'ok', 64, 48, png(64, 48, 8, 6, gradient(64, 48, 4), text, idat_parts=3))
    put('width101.png', 'image/png', 'ok', 101, 10, png(101, 10, 8, 0, gradient(101, 10, 1)))
    # Exactly the pixel cap: decodes with the default limits.
    put('pixels16mi.png', 'image/png', 'ok', 4096, 4096, huge_png(4096, 4096, 8))
    # A decompression bomb: 16384 x 16384 whose data is a few tens of KB.
    put('bomb.png', 'image/png', 'limit', 0, 0, huge_png(16384, 16384, 1))
    put('bad_crc.png', 'image/png', 'invalid_data', 0, 0, flip_crc_bit(rgb, b'IDAT'))
    at = rgb.index(b'IDAT') - 4
    put('second_ihdr.png', 'image/png', 'invalid_data', 0, 0, rgb[:at] + ihdr(37, 23, 8, 2) + rgb[at:])
    actl = chunk(b'acTL', struct.pack('>II', 1, 0))
    fctl = chunk(b'fcTL', struct.pack('>IIIIIHHBB', 0, 37, 23, 0, 0, 1, 10, 0, 0))
    put('animated.png', 'image/png', 'unsupported', 0, 0, png(37, 23, 8, 2, gradient(37, 23, 3), actl + fctl))
    put('trailing.png', 'image/png', 'invalid_data', 0, 0, rgb + b'\x00')
    put('iend_before_idat.png', 'image/png', 'invalid_data', 0, 0,
        PNG_SIGNATURE + ihdr(37, 23, 8, 2) + chunk(b'IEND', b''))
    put('truncated.png', 'image/png', 'invalid_data', 0, 0, rgb[:-20])
    put('zero_width.png', 'image/png', 'invalid_data', 0, 0, png(0, 23, 8, 2, [b''] * 23))
    broken = PNG_SIGNATURE + ihdr(37, 23, 8, 2) + chunk(b'IDAT', b'\x78\x9c' + bytes(range(7, 200))) + \
        chunk(b'IEND', b'')
    put('bad_zlib.png', 'image/png', 'invalid_data', 0, 0, broken)

    # JPEG: committed encodings, then faults derived from the baseline.
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, 'source.ppm')
        with open(source, 'wb') as f:
            f.write(ppm(64, 48))
        if '--jpeg' in sys.argv[2:]:
            for name, flags in (('baseline.jpg', []), ('progressive.jpg', ['-progressive']),
                                ('restart.jpg', ['-restart', '1'])):
                run('cjpeg', *flags, '-quality', '85', '-outfile', os.path.join(out, name), source)
    for name in ('baseline.jpg', 'progressive.jpg', 'restart.jpg'):
        manifest.append(f'{name} image/jpeg ok 64 48')
    base = read('baseline.jpg')
    put('no_eoi.jpg', 'image/jpeg', 'invalid_data', 0, 0, base[:-2])
    put('no_sos.jpg', 'image/jpeg', 'invalid_data', 0, 0, jpeg_segments_until_scan(base) + b'\xff\xd9')
    put('trailing.jpg', 'image/jpeg', 'invalid_data', 0, 0, base + b'\x00')
    put('restart_outside_scan.jpg', 'image/jpeg', 'invalid_data', 0, 0, base[:2] + b'\xff\xd0' + base[2:])
    head = jpeg_segments_until_scan(base)
    # 257 Huffman codes: one more than a table holds.
    counts = bytes(8) + bytes([255, 2]) + bytes(6)
    dht = b'\xff\xc4' + struct.pack('>H', 2 + 17 + 257) + b'\x00' + counts + bytes(257)
    put('huffman_257.jpg', 'image/jpeg', 'invalid_data', 0, 0, base[:2] + dht + base[2:])
    put('short_segment.jpg', 'image/jpeg', 'invalid_data', 0, 0, head[:2] + b'\xff\xe0\x00\x01' + head[2:])

    # WebP: cwebp's three layouts and an animation, then framing faults.
    with tempfile.TemporaryDirectory() as tmp:
        frames = []
        for i in range(2):
            frames.append(os.path.join(tmp, f'frame{i}.pam'))
            with open(frames[-1], 'wb') as f:
                f.write(pam(48, 32, i))
        opaque = os.path.join(tmp, 'opaque.ppm')
        with open(opaque, 'wb') as f:
            f.write(ppm(48, 32))
        run('cwebp', '-quiet', '-q', '75', opaque, '-o', os.path.join(out, 'lossy.webp'))
        run('cwebp', '-quiet', '-lossless', frames[0], '-o', os.path.join(out, 'lossless.webp'))
        run('cwebp', '-quiet', '-q', '75', frames[0], '-o', os.path.join(out, 'alpha.webp'))
        run('img2webp', '-lossy', '-d', '100', frames[0], frames[1], '-o', os.path.join(out, 'animated.webp'))
    for name in ('lossy.webp', 'lossless.webp', 'alpha.webp'):
        manifest.append(f'{name} image/webp ok 48 32')
    manifest.append('animated.webp image/webp unsupported 0 0')
    lossy = read('lossy.webp')
    put('riff_plus_one.webp', 'image/webp', 'invalid_data', 0, 0,
        lossy[:4] + struct.pack('<I', len(lossy) - 7) + lossy[8:])
    # The RIFF size is right, the image chunk claims more than follows.
    put('chunk_overrun.webp', 'image/webp', 'invalid_data', 0, 0, riff([lossy[12:-10]]))
    # An odd-sized chunk after the header chunk, with and without its padding.
    alpha = read('alpha.webp')
    kind, at, size = riff_chunks(alpha)[1]
    extra = b'XTRA' + struct.pack('<I', 3) + b'abc'
    put('odd_unpadded.webp', 'image/webp', 'invalid_data', 0, 0, riff([alpha[12:at], extra, alpha[at:]]))
    put('odd_padded.webp', 'image/webp', 'ok', 48, 32, riff([alpha[12:at], extra + b'\x00', alpha[at:]]))
    kind, at, size = riff_chunks(lossy)[0]
    assert kind == b'VP8 '
    payload = bytearray(lossy[at + 8:at + 8 + size])
    payload[3:6] = b'\x00\x00\x00'  # the frame's start code
    put('bad_start_code.webp', 'image/webp', 'invalid_data', 0, 0,
        riff([lossy[12:at + 8] + bytes(payload) + lossy[at + 8 + size:]]))

    with open(os.path.join(out, 'fixtures.txt'), 'w') as f:
        f.write('# Made by scripts/make_image_fixtures.py: NAME MIME STATUS WIDTH HEIGHT\n')
        f.write('\n'.join(manifest) + '\n')

    if '--corpus' in sys.argv:
        corpus = sys.argv[sys.argv.index('--corpus') + 1]
        os.makedirs(corpus, exist_ok=True)
        for line in manifest:
            name = line.split()[0]
            data = read(name)
            if len(data) >= 4096:
                continue
            seeds = [(0, '')]
            if line.split()[2] == 'ok':
                seeds += [(0x40 | 5, '_cancel6'), (0x81, '_as_jpeg')]
            for choice, suffix in seeds:
                with open(os.path.join(corpus, f'seed_{name.replace(".", "_")}{suffix}'), 'wb') as f:
                    f.write(bytes([choice]) + data)


if __name__ == '__main__':
    main()
