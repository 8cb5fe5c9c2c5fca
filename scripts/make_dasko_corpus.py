#!/usr/bin/env python3
"""Writes the hand-made seeds of the reliable-UDP fuzz corpus
(tests/dasko/wire/corpus), named by their SHA-1 like the inputs libFuzzer
adds. The first byte picks the decoder: 0 packet, 1 frames, 2 ACK,
3 parameters, 4 the protector's Open (sealed with the fuzz driver's key 0x4B
and connection id 0x1D by the reference peer), 5 the handshake's Read (a
message 1 to the driver's static key 0x22).

usage: make_dasko_corpus.py [OUTPUT_DIR]
"""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dasko_ref  # noqa: E402


def frame(kind, flags, body):
    return struct.pack('>BBH', kind, flags, len(body)) + body


def seeds():
    ping = frame(1, 0, b'')
    stream = frame(3, 1, struct.pack('>IQ', 3, 100) + b'hello')
    challenge = frame(10, 0, b'\x07' * 16)
    ack = frame(2, 0, struct.pack('>IHH', 250, 2, 0) + struct.pack('>QQ', 5, 7) + struct.pack('>QQ', 1, 3))
    params = struct.pack('>QIIIIII', 1 << 20, 65536, 16, 30000, 25000, 1200, 0)
    datagram = frame(8, 1, struct.pack('>IQ', 2, 9) + b'xy')
    opener = frame(13, 0, struct.pack('>IQBBH', 4, 65536, 1, 3, 255))
    shutdown = frame(15, 0, struct.pack('>II', 1, 1000))
    confirm = lambda epoch: frame(12, 0, struct.pack('>I', epoch))
    sender = dasko_ref.Sender(b'\x4b' * 32, b'\x1d' * 16)
    first = sender.seal(ping + stream)
    out = [
        b'\x00' + dasko_ref.header(1, 32, 0, b'\x1d' * 16, 1) + params,
        b'\x00' + first,
        b'\x01' + ping + stream + challenge + ack + datagram + opener + shutdown + frame(0, 0, b'\0' * 5),
        b'\x01' + confirm(2) + frame(16, 0, b''),
        b'\x02' + ack,
        b'\x02' + frame(2, 0, struct.pack('>IHH', 0, 1, 0) + struct.pack('>QQ', 1, 1)),
        b'\x03' + params,
        b'\x04' + first,
        b'\x04' + sender.seal(challenge),  # PATH
        b'\x04' + sender.seal(stream + confirm(1)),
    ]
    sender.update()
    out += [
        b'\x04' + sender.seal(ping),  # the next epoch
        b'\x04' + sender.seal(confirm(5)),  # an epoch never sent
        b'\x04' + sender.seal(frame(0, 0, b'\0' * 1100)),
    ]
    _, message = dasko_ref.message1(b'\x11' * 32, b'\x33' * 32, dasko_ref.public(b'\x22' * 32), b'', params)
    out += [b'\x05' + message, b'\x05' + message[:95]]
    return out


if __name__ == '__main__':
    here = os.path.dirname(os.path.abspath(__file__))
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, '..', 'tests', 'dasko', 'wire', 'corpus')
    os.makedirs(target, exist_ok=True)
    for seed in seeds():
        with open(os.path.join(target, hashlib.sha1(seed).hexdigest()), 'wb') as f:
            f.write(seed)
