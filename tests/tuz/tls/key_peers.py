#!/usr/bin/env python3
"""Python's `cryptography` as the peer of the key schedule and record tests.

Reads one request a line from standard input and answers each with one line:

  prf HASH SECRET LABEL SEED N        -> the TLS 1.2 PRF, N bytes (P_hash
                                         written here over cryptography's HMAC)
  keys HASH PMS SESSION CR SR KEY IV  -> extended master secret, then the key
                                         block of 2 * (KEY + IV) bytes
  hs HASH PSK SHARED HASH             -> TLS 1.3 handshake secret and the
                                         client and server handshake secrets
  seal VERSION AEAD KEY IV SEQ TYPE CONTENT PADDING -> one protected record
  open VERSION AEAD KEY IV SEQ RECORD -> "TYPE CONTENT" of a protected record

HASH is 3 (SHA-256) or 4 (SHA-384); AEAD 1 (AES-GCM) or 2
(ChaCha20-Poly1305); VERSION 0x0303 or 0x0304 as hex; byte strings (the
label too) are hex, "-" for empty. Nonces and additional data are built
here from RFC 8446 section 5.2, RFC 5246 section 6.2.3.3, RFC 5288 and
RFC 7905, independently of the code under test."""
import struct
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand


def algorithm(selector):
    return {3: hashes.SHA256, 4: hashes.SHA384}[int(selector)]()


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def mac(selector, key, data):
    h = hmac.HMAC(key, algorithm(selector))
    h.update(data)
    return h.finalize()


def p_hash(selector, secret, seed, n):
    out, a = b"", mac(selector, secret, seed)
    while len(out) < n:
        out += mac(selector, secret, a + seed)
        a = mac(selector, secret, a)
    return out[:n]


def digest(selector, data):
    h = hashes.Hash(algorithm(selector))
    h.update(data)
    return h.finalize()


def expand_label(selector, secret, label, context, n):
    full = b"tls13 " + label
    info = struct.pack(">HB", n, len(full)) + full + bytes([len(context)]) + context
    return HKDFExpand(algorithm(selector), n, info).derive(secret)


def extract(selector, salt, ikm):
    size = algorithm(selector).digest_size
    return mac(selector, salt or bytes(size), ikm)


def handshake(selector, psk, shared, transcript_hash):
    size = algorithm(selector).digest_size
    early = extract(selector, b"", psk or bytes(size))
    derived = expand_label(selector, early, b"derived", digest(selector, b""), size)
    secret = extract(selector, derived, shared)
    return [secret] + [expand_label(selector, secret, label, transcript_hash, size)
                       for label in (b"c hs traffic", b"s hs traffic")]


def aead(kind, key):
    return AESGCM(key) if int(kind) == 1 else ChaCha20Poly1305(key)


def xor_nonce(iv, seq):
    return bytes(a ^ b for a, b in zip(iv, bytes(4) + struct.pack(">Q", seq)))


def seal(version, kind, key, iv, seq, content_type, content, padding):
    cipher = aead(kind, key)
    if version == 0x0304:
        inner = content + bytes([content_type]) + bytes(padding)
        header = struct.pack(">BHH", 23, 0x0303, len(inner) + 16)
        return header + cipher.encrypt(xor_nonce(iv, seq), inner, header)
    aad = struct.pack(">QBHH", seq, content_type, 0x0303, len(content))
    if len(iv) == 4:  # AES-GCM: salt and an explicit nonce; any unique value will do
        explicit = struct.pack(">Q", seq ^ 0x5A5A5A5A5A5A5A5A)
        body = explicit + cipher.encrypt(iv + explicit, content, aad)
    else:
        body = cipher.encrypt(xor_nonce(iv, seq), content, aad)
    return struct.pack(">BHH", content_type, 0x0303, len(body)) + body


def open_record(version, kind, key, iv, seq, record):
    cipher = aead(kind, key)
    header, payload = record[:5], record[5:]
    if version == 0x0304:
        inner = cipher.decrypt(xor_nonce(iv, seq), payload, header).rstrip(b"\0")
        return inner[-1], inner[:-1]
    content_type = record[0]
    if len(iv) == 4:
        nonce, payload = iv + payload[:8], payload[8:]
    else:
        nonce = xor_nonce(iv, seq)
    aad = struct.pack(">QBHH", seq, content_type, 0x0303, len(payload) - 16)
    return content_type, cipher.decrypt(nonce, payload, aad)


def answer(words):
    op, args = words[0], words[1:]
    if op == "prf":
        selector, secret, label, seed, n = args
        return p_hash(selector, unhex(secret), unhex(label) + unhex(seed), int(n)).hex()
    if op == "keys":
        selector, pms, session, cr, sr, key, iv = args
        master = p_hash(selector, unhex(pms), b"extended master secret" + unhex(session), 48)
        block = p_hash(selector, master, b"key expansion" + unhex(sr) + unhex(cr), 2 * (int(key) + int(iv)))
        return master.hex() + " " + block.hex()
    if op == "hs":
        selector, psk, shared, transcript_hash = args
        return " ".join(s.hex() for s in handshake(selector, unhex(psk), unhex(shared), unhex(transcript_hash)))
    if op == "seal":
        version, kind, key, iv, seq, content_type, content, padding = args
        return seal(int(version, 16), kind, unhex(key), unhex(iv), int(seq), int(content_type), unhex(content),
                    int(padding)).hex()
    if op == "open":
        version, kind, key, iv, seq, record = args
        content_type, content = open_record(int(version, 16), kind, unhex(key), unhex(iv), int(seq), unhex(record))
        return "%d %s" % (content_type, content.hex() or "-")
    raise ValueError(op)


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words))


if __name__ == "__main__":
    main()
