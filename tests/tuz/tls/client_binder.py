#!/usr/bin/env python3
"""The PSK binder of RFC 8446 section 4.2.11.2, computed with hmac and
hashlib alone: client_binder.py HASH PSK_HEX TRANSCRIPT_HEX prints the binder
as hex. HASH is sha256 or sha384; TRANSCRIPT is everything the binder hashes
(the ClientHello up to its binders list, after message_hash and the
HelloRetryRequest on a retry)."""
import hashlib
import hmac
import sys


def expand_label(h, secret, label, context):
    size = h().digest_size
    full = b"tls13 " + label
    info = size.to_bytes(2, "big") + bytes([len(full)]) + full + bytes([len(context)]) + context
    return hmac.new(secret, info + b"\x01", h).digest()  # one block: size <= hash size


def main():
    h = getattr(hashlib, sys.argv[1])
    psk, transcript = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    early = hmac.new(bytes(h().digest_size), psk, h).digest()
    binder_key = expand_label(h, early, b"res binder", h(b"").digest())
    finished = expand_label(h, binder_key, b"finished", b"")
    print(hmac.new(finished, h(transcript).digest(), h).hexdigest())


if __name__ == "__main__":
    main()
