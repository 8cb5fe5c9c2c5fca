#!/usr/bin/env python3
"""Peer of the permessage-deflate tests: python3's zlib on the other end of a
connection.

A case file NAME.bin holds messages as records: a 4-byte little-endian
length and the message text, then a 4-byte length and its wire payload (the
00 00 FF FF tail dropped, RFC 7692 7.2.1). NAME is WINDOW-MODE-TAG, MODE
"takeover" (one stream for the connection) or "fresh" (one per message).

read DIR: decodes every payload of every case with zlib.decompressobj(-WINDOW)
  after appending 00 00 FF FF, one decoder per connection or per message;
  prints "ok NAME" or "bad NAME WHY" per case.

make DIR: writes cases made by zlib.compressobj (window 9 stands in for 8,
  which zlib refuses to compress with; it reaches back at most 250 bytes)
  and a manifest line "NAME WINDOW MODE" each.
"""
import os
import random
import struct
import sys
import zlib

TAIL = b'\x00\x00\xff\xff'


def records(blob):
    out, i = [], 0
    while i < len(blob):
        (n,) = struct.unpack_from('<I', blob, i)
        out.append(blob[i + 4:i + 4 + n])
        i += 4 + n
    return list(zip(out[0::2], out[1::2]))


def pack(pairs):
    return b''.join(struct.pack('<I', len(x)) + x for pair in pairs for x in pair)


def read(d):
    for name in sorted(os.listdir(d)):
        if not name.endswith('.bin'):
            continue
        window, mode = name.split('-')[:2]
        why = []
        dec = None
        for i, (text, wire) in enumerate(records(open(os.path.join(d, name), 'rb').read())):
            if dec is None or mode == 'fresh':
                dec = zlib.decompressobj(-int(window))
            try:
                got = dec.decompress(wire + TAIL)
            except zlib.error as e:
                why.append('message%d:%s' % (i, str(e).replace(' ', '_')))
                break
            if got != text or dec.eof:
                why.append('message%d-differs' % i)
                break
        print(('bad %s %s' % (name, ','.join(why))) if why else 'ok ' + name)


def messages(seed):
    rng = random.Random(seed)
    out = [b'', b'Hello', b'Hello']
    for k in range(12):
        n = rng.choice([1, 30, 700, 5000, 40000])
        parts = []
        while sum(map(len, parts)) < n:
            parts.append(b'{"id": %d, "name": "item%d", "ok": %s}, ' % (
                rng.randrange(1000), rng.randrange(50), rng.choice([b'true', b'false'])))
        out.append(b''.join(parts)[:n])
    out.append(bytes(rng.getrandbits(8) for _ in range(3000)))
    out.append(out[5])
    return out


def make(d):
    manifest = []
    for window in range(8, 16):
        for mode in ('takeover', 'fresh'):
            for level in (1, 6, 9):
                for ending in ('sync', 'split', 'final'):
                    if ending != 'sync' and level != 6:
                        continue
                    pairs, comp = [], None
                    for text in messages(window * 100 + level):
                        # A final block ends the stream: the next message needs a new one.
                        if comp is None or mode == 'fresh' or ending == 'final':
                            comp = zlib.compressobj(level, zlib.DEFLATED, -max(window, 9))
                        if ending == 'split':  # two frames: a sync boundary inside
                            half = len(text) // 2
                            wire = comp.compress(text[:half]) + comp.flush(zlib.Z_SYNC_FLUSH)
                            wire += comp.compress(text[half:]) + comp.flush(zlib.Z_SYNC_FLUSH)
                        elif ending == 'final':
                            wire = comp.compress(text) + comp.flush(zlib.Z_FINISH)
                        else:
                            wire = comp.compress(text) + comp.flush(zlib.Z_SYNC_FLUSH)
                        if ending != 'final':
                            assert wire.endswith(TAIL)
                            wire = wire[:-4]
                        pairs.append((text, wire))
                    name = '%d-%s-%d%s' % (window, mode, level, ending)
                    open(os.path.join(d, name + '.bin'), 'wb').write(pack(pairs))
                    manifest.append('%s %d %s' % (name, window, mode))
    open(os.path.join(d, 'manifest.txt'), 'w').write('\n'.join(manifest) + '\n')


if __name__ == '__main__':
    {'read': read, 'make': make}[sys.argv[1]](sys.argv[2])
