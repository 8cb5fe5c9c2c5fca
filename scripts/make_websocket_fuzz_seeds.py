#!/usr/bin/env python3
"""Writes the seed inputs of the WebSocket fuzz target, one file each, named
seed-<sha1 prefix>. The first byte picks the target (0 frame parser, 1
message reader, 2 request check, 3 response check); the frame target takes
two configuration bytes, the reader and the checks one, then the input.
Seeds: the RFC 6455 section 5.7 frames, refused heads, message sequences
(fragments with a Ping between, Close payloads, UTF-8 split across frames)
and the captured handshakes of tests/tuz/websocket/data with variations.
The committed corpus is these seeds merged with what the fuzzer found (make
fuzz, then -merge=1).

usage: make_websocket_fuzz_seeds.py DIR
"""
import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, '..', 'tests', 'tuz', 'websocket', 'data')

FRAMES = [
    '81 05 48 65 6c 6c 6f', '81 85 37 fa 21 3d 7f 9f 4d 51 58', '01 03 48 65 6c', '80 02 6c 6f',
    '89 05 48 65 6c 6c 6f', '8a 85 37 fa 21 3d 7f 9f 4d 51 58', '82 7e 01 00', '82 7f 00 00 00 00 00 01 00 00',
    '82 7e 00 64', '82 7f 80 00 00 00 00 01 00 00', '09 00', '89 7e 00 7e', '88 01 03', '83 00', 'c1 00',
    '81 80 01 02 03 04', '81 85 37 fa',
]


def frame(opcode, payload, fin=True, rsv=0, mask=b''):
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    n = len(payload)
    m = 0x80 if mask else 0
    if n <= 125:
        head += bytes([m | n])
    elif n <= 0xFFFF:
        head += bytes([m | 126]) + n.to_bytes(2, 'big')
    else:
        head += bytes([m | 127]) + n.to_bytes(8, 'big')
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + payload


MESSAGES = [
    frame(1, 'ab\u00e9'.encode()[:3], fin=False) + frame(9, b'ping') + frame(0, 'ab\u00e9'.encode()[3:] + b'!'),
    frame(1, b'Hello', mask=b'\x37\xfa\x21\x3d'),
    frame(0, b'x'),
    frame(1, b'a', fin=False) + frame(1, b'b'),
    frame(8, b'\x03\xe8bye'), frame(8, b'\x03\xed'), frame(8, b'\x03\xe8\xff'), frame(8, b''),
    frame(1, b'ok\xe2', fin=False) + frame(0, b'\x82'),
    frame(1, b'\xed\xa0\x80'), frame(1, b'\xf4\x90\x80\x80'), frame(1, b'\xe0\x80\x80'),
    frame(2, bytes(200)) + frame(8, b'\x03\xe8'),
    frame(1, b'\xf2\x48\xcd\xc9\xc9\x07\x00', rsv=0x40), frame(0, b'z', rsv=0x40),
]


def handshakes():
    out = []
    for name in ('request_python_websockets.http', 'request_chromium.http'):
        text = open(os.path.join(DATA, name), 'rb').read()
        out += [(2, how, text) for how in (0, 4, 4 | 8, 4 | 16, 4 | 16 | 1, 4 | 16 | 2)]
        out.append((2, 4, text.replace(b'GET', b'POST')))
        out.append((2, 4, text.replace(b'Sec-WebSocket-Version: 13', b'Sec-WebSocket-Version: 13, 8')))
        out.append((2, 4, text.replace(b'chat, superchat', b'chat, chat')))
    text = open(os.path.join(DATA, 'response_python_websockets.http'), 'rb').read()
    out += [(3, how, text) for how in (0, 4, 4 | 8)]
    out.append((3, 4, text.replace(b'101', b'200')))
    out.append((3, 4, text.replace(b'Sec-WebSocket-Protocol: chat\r\n', b'')))
    out.append((3, 4, text.replace(b'server_max_window_bits=12', b'server_max_window_bits=16')))
    return [bytes([target, how]) + text for target, how, text in out]


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = [bytes([0, a, b]) + bytes.fromhex(f) for f in FRAMES for a, b in ((0, 0), (4 | 1, 0x43), (2, 0x8a))]
    seeds += [bytes([1, setup]) + m for m in MESSAGES for setup in (0, 0x04, 0x0c, 0x83)]
    seeds += handshakes()
    for seed in seeds:
        name = 'seed-' + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main(sys.argv[1])
