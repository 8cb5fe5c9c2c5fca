#!/usr/bin/env python3
"""A reference peer for the reliable-UDP library, written independently of it
for interoperability tests: the packet protector (DATA and PATH packets,
nonce, associated data, key update by REKEY).

usage: dasko_ref.py seal FILE    lines "key HEX", "id HEX" (the peer's id),
                                 then "plain HEX" or "update"; prints
                                 "packet HEX" for each plaintext
       dasko_ref.py open FILE    lines "key HEX", "id HEX" (our own id), then
                                 "packet HEX"; prints "ok EPOCH HEX" or
                                 "fail REASON" for each packet
"""
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b'DASKO001'
DATA, PATH = 4, 5
PADDING, KEY_CONFIRM, PATH_CHALLENGE, PATH_RESPONSE = 0, 12, 10, 11


def nonce(counter):
    return b'\0' * 4 + struct.pack('<Q', counter)


def rekey(key):
    return ChaCha20Poly1305(key).encrypt(nonce(2**64 - 1), b'\0' * 32, b'')[:32]


def frames(plain):
    """(type, body) of each frame; the tests send only well-formed ones."""
    out, at = [], 0
    while at < len(plain):
        kind, _flags, size = struct.unpack_from('>BBH', plain, at)
        out.append((kind, plain[at + 4:at + 4 + size]))
        at += 4 + size
    return out


def path_only(plain):
    kinds = [k for k, _ in frames(plain)]
    return (len(plain) <= 64 and all(k in (PADDING, KEY_CONFIRM, PATH_CHALLENGE, PATH_RESPONSE) for k in kinds)
            and any(k in (PATH_CHALLENGE, PATH_RESPONSE) for k in kinds))


def header(kind, payload_size, epoch, connection_id, number):
    return MAGIC + struct.pack('>BBHI', kind, 0, payload_size, epoch) + connection_id + struct.pack('>Q', number) + \
        b'\0' * 8


class Sender:
    def __init__(self, key, peer_id):
        self.key, self.peer_id, self.epoch, self.number = key, peer_id, 1, 1

    def update(self):
        self.key, self.epoch = rekey(self.key), self.epoch + 1

    def seal(self, plain):
        kind = PATH if self.number >= 2 and path_only(plain) else DATA
        head = header(kind, len(plain) + 16, self.epoch, self.peer_id, self.number)
        packet = head + ChaCha20Poly1305(self.key).encrypt(nonce(self.number), plain, head)
        self.number += 1
        return packet


class Receiver:
    def __init__(self, key, local_id):
        self.key, self.local_id, self.epoch = key, local_id, 1
        self.previous, self.previous_epoch = None, 0
        self.seen = set()

    def open(self, packet):
        if len(packet) < 48 or packet[:8] != MAGIC or packet[9] != 0 or any(packet[40:48]):
            return 'header'
        kind, _, size, epoch = struct.unpack_from('>BBHI', packet, 8)
        number, = struct.unpack_from('>Q', packet, 32)
        if kind not in (DATA, PATH) or packet[16:32] != self.local_id or size != len(packet) - 48:
            return 'header'
        if epoch == self.epoch:
            key = self.key
        elif epoch == self.previous_epoch and self.previous:
            key = self.previous
        elif epoch == self.epoch + 1:
            key = rekey(self.key)
        else:
            return 'epoch'
        try:
            plain = ChaCha20Poly1305(key).decrypt(nonce(number), packet[48:], packet[:48])
        except Exception:
            return 'tag'
        if number in self.seen:
            return 'duplicate'
        self.seen.add(number)
        if epoch == self.epoch + 1:
            self.previous, self.previous_epoch, self.key, self.epoch = self.key, self.epoch, key, epoch
        return (epoch, plain)


def run(mode, path):
    lines = [line.split() for line in open(path) if line.strip()]
    values = {}
    peer = None
    for words in lines:
        word = words[0]
        if word in ('key', 'id'):
            values[word] = bytes.fromhex(words[1])
            continue
        if peer is None:
            peer = (Sender if mode == 'seal' else Receiver)(values['key'], values['id'])
        if word == 'update':
            peer.update()
        elif word == 'plain':
            print('packet', peer.seal(bytes.fromhex(words[1])).hex())
        elif word == 'packet':
            got = peer.open(bytes.fromhex(words[1]))
            print('fail ' + got if isinstance(got, str) else f'ok {got[0]} {got[1].hex()}')


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] not in ('seal', 'open'):
        sys.exit(__doc__)
    run(sys.argv[1], sys.argv[2])
