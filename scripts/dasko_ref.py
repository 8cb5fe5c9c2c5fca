#!/usr/bin/env python3
"""A reference peer for the reliable-UDP library, written independently of it
for interoperability tests: the packet protector (DATA and PATH packets,
nonce, associated data, key update by REKEY) and the
Noise_IK_25519_ChaChaPoly_SHA256 handshake as the Noise Protocol Framework
describes it, with fixed keys so a run can be repeated.

usage: dasko_ref.py seal FILE    lines "key HEX", "id HEX" (the peer's id),
                                 then "plain HEX" or "update"; prints
                                 "packet HEX" for each plaintext
       dasko_ref.py open FILE    lines "key HEX", "id HEX" (our own id), then
                                 "packet HEX"; prints "ok EPOCH HEX" or
                                 "fail REASON" for each packet
       dasko_ref.py noise-initiate FILE
       dasko_ref.py noise-respond FILE
                                 lines "static HEX", "ephemeral HEX",
                                 "prologue HEX", "params HEX", "peer HEX"
                                 (the responder's key, initiator only) and
                                 "message HEX" (the peer's flight: message 2
                                 for the initiator, which then repeats its
                                 message 1 from the same keys); prints
                                 "message HEX" (our flight) and, once
                                 complete, "hash", "send", "receive",
                                 "peer-static" and "peer-params" lines
       dasko_ref.py connect-initiate FILE
       dasko_ref.py connect-respond FILE
                                 the connection handshake from HELLO to the
                                 proofs, replayed from the start on every
                                 run with fixed keys and random values.
                                 Settings: "cookie-label", "server-label",
                                 "prologue-label" (the protocol labels, which
                                 the caller supplies), "static", "ephemeral",
                                 "scope", "params"; the initiator also
                                 "peer", "client", "random", "context"; the
                                 responder "cookie-key", optionally
                                 "previous-key", "now US" and "address
                                 FAMILY PORT ZONE HEX". Then the peer's
                                 flights in order ("retry", "reply",
                                 "proof-reply" to the initiator; "hello",
                                 "handshake", "proof" to the responder);
                                 prints our flight for each ("hello" first
                                 for the initiator, "established" at the
                                 end) or "fail REASON" and stops
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

MAGIC = b'DASKO001'
HELLO, RETRY, HANDSHAKE, DATA, PATH = 1, 2, 3, 4, 5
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


PROTOCOL = b'Noise_IK_25519_ChaChaPoly_SHA256'


def public(private):
    return X25519PrivateKey.from_private_bytes(private).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def dh(private, peer):
    return X25519PrivateKey.from_private_bytes(private).exchange(X25519PublicKey.from_public_bytes(peer))


def noise_hkdf(chaining_key, material):
    temp = hmac.new(chaining_key, material, hashlib.sha256).digest()
    first = hmac.new(temp, b'\x01', hashlib.sha256).digest()
    return first, hmac.new(temp, first + b'\x02', hashlib.sha256).digest()


class Symmetric:
    """The Noise SymmetricState over SHA-256 and ChaChaPoly."""

    def __init__(self, prologue):
        self.h = PROTOCOL  # exactly HASHLEN bytes, so used as is
        self.ck, self.k, self.n = self.h, None, 0
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, material):
        self.ck, self.k = noise_hkdf(self.ck, material)
        self.n = 0

    def encrypt_and_hash(self, plain):
        c = ChaCha20Poly1305(self.k).encrypt(nonce(self.n), plain, self.h)
        self.n += 1
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, c):
        plain = ChaCha20Poly1305(self.k).decrypt(nonce(self.n), c, self.h)
        self.n += 1
        self.mix_hash(c)
        return plain

    def split(self):
        return noise_hkdf(self.ck, b'')


def message1(s, e, rs, prologue, params):
    """The initiator's state after writing message 1, and the message."""
    st = Symmetric(prologue)
    st.mix_hash(rs)
    message = public(e)
    st.mix_hash(public(e))
    st.mix_key(dh(e, rs))
    message += st.encrypt_and_hash(public(s))
    st.mix_key(dh(s, rs))
    message += st.encrypt_and_hash(params)
    return st, message


def noise_initiate(v):
    s, e, rs = v['static'], v['ephemeral'], v['peer']
    st, message = message1(s, e, rs, v.get('prologue', b''), v.get('params', b''))
    print('message', message.hex())
    if 'message' not in v:
        return
    reply = v['message']
    re = reply[:32]
    st.mix_hash(re)
    st.mix_key(dh(e, re))
    st.mix_key(dh(s, re))
    params = st.decrypt_and_hash(reply[32:])
    send, receive = st.split()
    print('hash', st.h.hex())
    print('send', send.hex())
    print('receive', receive.hex())
    print('peer-static', rs.hex())
    print('peer-params', params.hex())


def noise_respond(v):
    result = noise_responder(v['static'], v['ephemeral'], v.get('prologue', b''), v['message'],
                             v.get('params', b''))
    for name in ('message', 'hash', 'send', 'receive', 'peer-static', 'peer-params'):
        print(name, result[name].hex())


def noise_responder(s, e, prologue, message, own_params):
    st = Symmetric(prologue)
    st.mix_hash(public(s))
    re = message[:32]
    st.mix_hash(re)
    st.mix_key(dh(s, re))
    rs = st.decrypt_and_hash(message[32:80])
    st.mix_key(dh(s, rs))
    params = st.decrypt_and_hash(message[80:])
    reply = public(e)
    st.mix_hash(public(e))
    st.mix_key(dh(e, re))
    st.mix_key(dh(e, rs))
    reply += st.encrypt_and_hash(own_params)
    first, second = st.split()
    return {'message': reply, 'hash': st.h, 'send': second, 'receive': first, 'peer-static': rs,
            'peer-params': params}


PROOF = bytes.fromhex('01000000' '0c000004' '00000001')
PROOF_REPLY = PROOF + bytes.fromhex('02000018' '00000000' '00010000' '0000000000000001' '0000000000000001')
COOKIE_AGE_US = 30_000_000


class Fail(Exception):
    pass


def parse_header(packet):
    if len(packet) < 48 or packet[:8] != MAGIC:
        raise Fail('header')
    kind, _, size, epoch = struct.unpack_from('>BBHI', packet, 8)
    number, = struct.unpack_from('>Q', packet, 32)
    if size != len(packet) - 48:
        raise Fail('size')
    return kind, epoch, packet[16:32], number, packet[48:]


def hello_hash(scope, hello):
    return hashlib.sha256(header(HELLO, 96, 0, scope, 1) + hello).digest()


def server_id(v, hello_digest, cookie):
    return hashlib.sha256(v['server-label'] + hello_digest + cookie).digest()[:16]


def cookie_mac(v, key, hello_digest, issued):
    return hmac.new(key, v['cookie-label'] + v['scope'] + hello_digest + v['address'] + issued,
                    hashlib.sha256).digest()


def prologue_of(v, hello, sid):
    return v['prologue-label'] + v['scope'] + hello + sid


def connect_initiate(v, events):
    scope, client = v['scope'], v['client']
    hello = client + v['peer'] + v['random'] + v['context']
    print('hello', (header(HELLO, 96, 0, scope, 1) + hello).hex())
    for kind, data in events:
        if kind == 'retry':
            t, _, cid, number, body = parse_header(data)
            if t != RETRY or number != 1 or cid != client or len(body) != 88:
                raise Fail('retry')
            sid, digest, cookie = body[:16], body[16:48], body[48:]
            if digest != hello_hash(scope, hello) or sid != server_id(v, digest, cookie):
                raise Fail('retry binding')
            st, message = message1(v['static'], v['ephemeral'], v['peer'], prologue_of(v, hello, sid),
                                   v['params'])
            print('handshake', (header(HANDSHAKE, 264, 0, sid, 1) + hello + cookie + message).hex())
        elif kind == 'reply':
            t, _, cid, number, body = parse_header(data)
            if t != HANDSHAKE or number != 2 or cid != client or len(body) != 80:
                raise Fail('reply')
            re = body[:32]
            st.mix_hash(re)
            st.mix_key(dh(v['ephemeral'], re))
            st.mix_key(dh(v['static'], re))
            peer_params = st.decrypt_and_hash(body[32:])
            send, receive = st.split()
            sender, receiver = Sender(send, sid), Receiver(receive, client)
            print('proof', sender.seal(PROOF).hex())
        elif kind == 'proof-reply':
            got = receiver.open(data)
            if isinstance(got, str) or got[1] != PROOF_REPLY:
                raise Fail('proof-reply')
            print('established', peer_params.hex())


def connect_respond(v, events):
    scope, static = v['scope'], v['static']
    keys = [v['cookie-key']] + ([v['previous-key']] if 'previous-key' in v else [])
    for kind, data in events:
        if kind == 'hello':
            t, _, cid, number, body = parse_header(data)
            if t != HELLO or number != 1 or cid != scope or len(body) != 96 or body[16:48] != public(static):
                raise Fail('hello')
            digest = hashlib.sha256(data).digest()
            issued = struct.pack('>Q', v['now'])
            cookie = issued + cookie_mac(v, keys[0], digest, issued)
            sid = server_id(v, digest, cookie)
            print('retry', (header(RETRY, 88, 0, body[:16], 1) + sid + digest + cookie).hex())
        elif kind == 'handshake':
            t, _, cid, number, body = parse_header(data)
            if t != HANDSHAKE or number != 1 or len(body) != 264:
                raise Fail('handshake')
            hello, cookie, message = body[:96], body[96:136], body[136:]
            digest = hello_hash(scope, hello)
            issued = cookie[:8]
            if not any(hmac.compare_digest(cookie[8:], cookie_mac(v, k, digest, issued)) for k in keys):
                raise Fail('cookie')
            age = v['now'] - struct.unpack('>Q', issued)[0]
            if age < 0 or age > COOKIE_AGE_US:
                raise Fail('cookie age')
            sid = server_id(v, digest, cookie)
            if sid != cid:
                raise Fail('server id')
            client = hello[:16]
            result = noise_responder(static, v['ephemeral'], prologue_of(v, hello, sid), message, v['params'])
            reply, send, receive = result['message'], result['send'], result['receive']
            sender, receiver = Sender(send, client), Receiver(receive, sid)
            print('reply', (header(HANDSHAKE, 80, 0, client, 2) + reply).hex())
        elif kind == 'proof':
            got = receiver.open(data)
            if isinstance(got, str) or got[1] != PROOF:
                raise Fail('proof')
            print('proof-reply', sender.seal(PROOF_REPLY).hex())


def connect(mode, path):
    v, events = {}, []
    for words in (line.split() for line in open(path) if line.strip()):
        if words[0] == 'now':
            v['now'] = int(words[1])
        elif words[0] == 'address':
            family, port, zone = int(words[1]), int(words[2]), int(words[3])
            v['address'] = bytes([family]) + struct.pack('>HI', port, zone) + bytes.fromhex(words[4])
        elif words[0] in ('retry', 'reply', 'proof-reply', 'hello', 'handshake', 'proof'):
            events.append((words[0], bytes.fromhex(words[1])))
        else:
            v[words[0]] = bytes.fromhex(words[1])
    try:
        (connect_initiate if mode == 'connect-initiate' else connect_respond)(v, events)
    except Fail as failure:
        print('fail', str(failure).replace(' ', '-'))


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
    if len(sys.argv) != 3 or sys.argv[1] not in ('seal', 'open', 'noise-initiate', 'noise-respond',
                                                 'connect-initiate', 'connect-respond'):
        sys.exit(__doc__)
    if sys.argv[1].startswith('connect'):
        connect(sys.argv[1], sys.argv[2])
    elif sys.argv[1].startswith('noise'):
        lines = [line.split() for line in open(sys.argv[2]) if line.strip()]
        values = {w[0]: bytes.fromhex(w[1] if len(w) > 1 else '') for w in lines}
        (noise_initiate if sys.argv[1] == 'noise-initiate' else noise_respond)(values)
    else:
        run(sys.argv[1], sys.argv[2])
