#!/usr/bin/env python3
"""Writes the seed inputs of the URL fuzz target, one file each, named
seed-<sha1 prefix>: absolute and relative references, authorities with user
information, IP literals and ports, dot-segment paths, and the refused forms.
The committed corpus is these seeds merged with what the fuzzer found (make
fuzz, then -merge=1).

usage: make_url_fuzz_seeds.py DIR
"""
import hashlib
import os
import sys

SEEDS = [
    b"http://a/b/c/d;p?q", b"https://u:p@[::1]:8443/x?y#z", b"http://h:00080", b"http://h:99999/",
    b"http://h:", b"ws://[v1F.a:b!]/", b"http://[::ffff:192.0.2.1]/", b"file:///etc/hosts", b"s://",
    b"//h/p", b"a/b:c", b"/a:b", b"x?#", b"?a:b/c?d#e?f/", b"", b"mailto:a@b", b"urn:a:b:c",
    b"/a/b/c/./../../g", b"mid/content=5/../6", b".", b"..", b"/..", b"../../.././a/../b", b".//a",
    b"a/../../b", b"/..a/.b/%2e/%2E%2E", b"g;x=1/../y", b"g?y/../x", b"../../../../g", b"http:g",
    b"u@h:1", b":", b"[::]:65536", b"http://a@b@c/", b"http://a:b:c/", b"http://[]/",
    b"http://[fe80::1%25eth0]/", b"1http://h/", b"http://h/%4", b"http://h/\xc3\xa9", b"http://h/a b",
    b"http://%41b.c%2e/%7e?%aF#%00", b"s:/.//g", b"t:/./../a//b/..", b"http://h/a//..//b/./",
]


def write_seeds(out, seeds):
    """One file per seed in `out`, named after the seed's SHA-1."""
    os.makedirs(out, exist_ok=True)
    for seed in seeds:
        name = 'seed-' + hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(out, name), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    write_seeds(sys.argv[1], SEEDS)
