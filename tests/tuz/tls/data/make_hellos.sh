#!/bin/sh
# Captures ClientHello bodies (hex, one line) from real clients into this
# folder with hello_peers.py; the tests and the hello benchmark read them.
# Each run gives new randoms and key shares, so the bytes differ between runs.
set -e
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
capture() { out=$1; shift; python3 "$here/../hello_peers.py" capture "$work" "$@" > "$here/$out.hex"; }
capture openssl_13 openssl -tls1_3 -servername openssl.example -alpn h2,http/1.1 -groups X25519:P-256
capture openssl_12 openssl -tls1_2 -servername openssl.example
capture openssl_psk openssl -tls1_3 -sess_in SESSION
capture python python
capture gnutls gnutls --alpn h2
