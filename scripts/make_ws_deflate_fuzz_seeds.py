#!/usr/bin/env python3
"""Writes the seed inputs of the permessage-deflate fuzz target, one file each,
named seed-<sha1 prefix>. The first byte of an input picks the inflater's
window (low 3 bits + 8), no context takeover (8), Retain (16) and the piece
size (high 3 bits); the rest is a payload and, as text, an extension list and
a subprotocol list. Seeds: the RFC 7692 examples, zlib streams of JSON-like
text at several windows (sync-flushed with the tail dropped, or finished),
extension offers and responses, and subprotocol lists. The committed corpus
is these seeds merged with what the fuzzer found (make fuzz, then -merge=1).

usage: make_ws_deflate_fuzz_seeds.py DIR
"""
import hashlib
import os
import sys
import zlib

PAYLOADS = [
    bytes.fromhex('f248cdc9c90700'), bytes.fromhex('f248cdc9c90700f200110000'),
    bytes.fromhex('000500faff48656c6c6f00'), bytes.fromhex('f348cdc9c9070000'), b'\x00', b'',
    bytes.fromhex('0700'), bytes.fromhex('fcffffffffff'),
]
TEXTS = [
    b'permessage-deflate; client_max_window_bits',
    b'permessage-deflate; server_no_context_takeover; server_max_window_bits=10, permessage-deflate',
    b'permessage-deflate, , x-webkit; a=1', b'a; b="x,y"', b'a;', b'a b', b', ,',
    b'permessage-deflate; server_max_window_bits="10"; client_max_window_bits=08',
    b'permessage-deflate; client_no_context_takeover; Client_No_Context_Takeover',
    b'permessage-deflate; client_max_window_bits=15; server_max_window_bits=8',
    b'chat, superchat', b'chat, chat', b' chat ,\tv2', b',chat', b'chat,', b'a b',
]


def streams():
    text = b''.join(b'{"id": %d, "name": "item%d"}, ' % (i, i % 7) for i in range(200))
    for window in (9, 12, 15):
        c = zlib.compressobj(6, zlib.DEFLATED, -window)
        yield window, (c.compress(text) + c.flush(zlib.Z_SYNC_FLUSH))[:-4]
        c = zlib.compressobj(1, zlib.DEFLATED, -window)
        yield window, c.compress(text[:500]) + c.flush(zlib.Z_FINISH)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = [bytes([mode]) + p for p in PAYLOADS for mode in (7, 8 | 7 | 0x20)]
    seeds += [bytes([(window - 8) | 0x40]) + s for window, s in streams()]
    seeds += [bytes([7]) + t for t in TEXTS]
    for seed in seeds:
        name = 'seed-' + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main(sys.argv[1])
