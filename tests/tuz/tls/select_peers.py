#!/usr/bin/env python3
"""Real handshakes for the selection tests.

handshake DIR TOOL [ARGS...] -- [SERVER ARGS...]
    Starts `openssl s_server` with a P-256 certificate and the SERVER ARGS,
    runs one client (TOOL: openssl with s_client ARGS, gnutls with gnutls-cli
    ARGS, python) through a full handshake and prints what was negotiated as
    four hex values: version, cipher suite, group, signature scheme (0 where
    the client cannot tell).

Waits only on the peers' output and exit, each under a deadline."""
import os
import re
import socket
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_peers  # noqa: E402

DEADLINE = hello_peers.DEADLINE

CIPHERS = {
    "TLS_AES_128_GCM_SHA256": 0x1301, "TLS_AES_256_GCM_SHA384": 0x1302, "TLS_CHACHA20_POLY1305_SHA256": 0x1303,
    "ECDHE-ECDSA-AES128-GCM-SHA256": 0xC02B, "ECDHE-RSA-AES128-GCM-SHA256": 0xC02F,
    "ECDHE-ECDSA-AES256-GCM-SHA384": 0xC02C, "ECDHE-RSA-AES256-GCM-SHA384": 0xC030,
    "ECDHE-RSA-CHACHA20-POLY1305": 0xCCA8, "ECDHE-ECDSA-CHACHA20-POLY1305": 0xCCA9,
}
VERSIONS = {"TLSv1.2": 0x0303, "TLSv1.3": 0x0304, "TLS1.2": 0x0303, "TLS1.3": 0x0304}
GROUPS = {"X25519": 0x001D, "X448": 0x001E, "prime256v1": 0x0017, "secp384r1": 0x0018,
          "SECP256R1": 0x0017, "SECP384R1": 0x0018}
ECDSA = {"SHA256": 0x0403, "SHA384": 0x0503, "SHA512": 0x0603}


def openssl_client(port, args):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-brief"] + args,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=DEADLINE).stdout.decode(errors="replace")
    field = lambda name: (re.search(r"^%s: *(.*)$" % re.escape(name), out, re.M) or [None, ""])[1].strip()
    version = VERSIONS.get(field("Protocol version"), 0)
    cipher = CIPHERS.get(field("Ciphersuite"), 0)
    group = GROUPS.get(re.split(r"[ ,]+", field("Server Temp Key").replace("ECDH, ", ""))[0], 0)
    scheme = ECDSA.get(field("Hash used"), 0) if field("Signature type") == "ECDSA" else 0
    if not version:
        sys.stderr.write(out)
    return version, cipher, group, scheme


def gnutls_client(port, args):
    out = subprocess.run(["gnutls-cli", "--insecure", "-p", str(port)] + args + ["127.0.0.1"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         timeout=DEADLINE).stdout.decode(errors="replace")
    m = re.search(r"Description: \((TLS1\.[23])[^)]*\)-\(ECDHE-([A-Z0-9]+)\)-\(([A-Z0-9-]+)\)-\(([A-Z0-9-]+)\)", out)
    if not m:
        sys.stderr.write(out)
        return 0, 0, 0, 0
    version = VERSIONS[m.group(1)]
    bulk = {"AES-128-GCM": "AES128-GCM-SHA256", "AES-256-GCM": "AES256-GCM-SHA384",
            "CHACHA20-POLY1305": "CHACHA20-POLY1305"}[m.group(4)]
    if version == 0x0304:
        cipher = {"AES128-GCM-SHA256": 0x1301, "AES256-GCM-SHA384": 0x1302, "CHACHA20-POLY1305": 0x1303}[bulk]
    else:
        cipher = CIPHERS["ECDHE-ECDSA-" + bulk]
    sig = m.group(3)
    scheme = ECDSA.get(sig.rsplit("-", 1)[-1], 0) if sig.startswith("ECDSA") else 0
    return version, cipher, GROUPS.get(m.group(2), 0), scheme


def python_client(port, _args):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as raw:
        with context.wrap_socket(raw, server_hostname="python.example") as tls:
            return VERSIONS.get(tls.version(), 0), CIPHERS.get(tls.cipher()[0], 0), 0, 0


def handshake(d, tool, args, server_args):
    server, port = hello_peers.start_server(d, server_args)
    try:
        client = {"openssl": openssl_client, "gnutls": gnutls_client, "python": python_client}[tool]
        result = client(port, args)
    finally:
        server.kill()
        server.wait()
    print(" ".join("%x" % v for v in result))


def main():
    command, d = sys.argv[1], sys.argv[2]
    os.makedirs(d, exist_ok=True)
    if command != "handshake":
        sys.exit("unknown command")
    rest = sys.argv[4:]
    split = rest.index("--") if "--" in rest else len(rest)
    handshake(d, sys.argv[3], rest[:split], rest[split + 1:])


if __name__ == "__main__":
    main()
