#!/usr/bin/env python3
"""Real peers for the certificate message and handshake signature tests.

keys DIR  Makes, once per DIR, a key and a self-signed certificate (PEM and
    DER) for each of p256, p384, rsa (rsaEncryption), rsapss (an RSASSA-PSS
    key) and ed25519; and a chain: a root CA, a leaf for "localhost" that it
    signs, and an unrelated P-256 key "other". Prints nothing.
sign DIR NAME DIGEST PADDING HEX  Signs the bytes HEX with NAME's key through
    `openssl pkeyutl -rawin` (DIGEST "none" for Ed25519; PADDING "pss" or
    "-") and prints the signature as hex.
flight DIR NAME HEX  Starts a TLS 1.2 `openssl s_server` with NAME's key and
    certificate, sends the records HEX and prints, as hex, the handshake
    bytes the server answers up to and including ServerHelloDone.
verify DIR  Runs `openssl verify` on the chain and prints its verdict.

Every wait is on the peer's output or on socket reads with a deadline,
never on sleeps."""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hello_peers  # noqa: E402

KEYS = {
    "p256": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "p384": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "rsapss": ["-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"],
    "ed25519": ["-algorithm", "ED25519"],
    "root": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "leaf": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "other": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
}


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=hello_peers.DEADLINE).stdout


def path(d, name, kind):
    return os.path.join(d, "%s.%s" % (name, kind))


def keys(d):
    done = os.path.join(d, "done")
    if hello_peers.fresh(done):
        return
    for name, options in KEYS.items():
        openssl("genpkey", *options, "-out", path(d, name, "key"))
    for name in ("p256", "p384", "rsa", "rsapss", "ed25519", "root"):
        openssl("req", "-x509", "-new", "-key", path(d, name, "key"), "-subj", "/CN=" + name, "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,digitalSignature",
                "-out", path(d, name, "pem"))
    openssl("req", "-new", "-key", path(d, "leaf", "key"), "-subj", "/CN=localhost", "-out", path(d, "leaf", "csr"))
    ext = os.path.join(d, "leaf.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", path(d, "leaf", "csr"), "-CA", path(d, "root", "pem"), "-CAkey",
            path(d, "root", "key"), "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", path(d, "leaf", "pem"))
    for name in ("p256", "p384", "rsa", "rsapss", "ed25519", "root", "leaf"):
        openssl("x509", "-in", path(d, name, "pem"), "-outform", "DER", "-out", path(d, name, "der"))
    open(done, "w").close()


def sign(d, name, digest, padding, content):
    # One-shot EdDSA signing reads its input from a file, not a pipe.
    data = os.path.join(d, "content.%d" % os.getpid())
    with open(data, "wb") as f:
        f.write(bytes.fromhex(content))
    args = ["pkeyutl", "-sign", "-rawin", "-inkey", path(d, name, "key"), "-in", data]
    if digest != "none":
        args += ["-digest", digest]
    if padding == "pss":
        args += ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"]
    try:
        print(openssl(*args).hex())
    finally:
        os.remove(data)


def handshake_done(records):
    """True once the handshake bytes hold a complete ServerHelloDone."""
    if records and records[-1][0] == 21:
        return True
    data = b"".join(r[5:] for r in records if r[0] == 22)
    at = 0
    while at + 4 <= len(data):
        end = at + 4 + int.from_bytes(data[at + 1:at + 4], "big")
        if end > len(data):
            return False
        if data[at] == 14:
            return True
        at = end
    return False


def flight(d, name, hello):
    server, port = hello_peers.start_server(d, ["-tls1_2"], path(d, name, "pem"), path(d, name, "key"))
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=hello_peers.DEADLINE) as sock:
            sock.sendall(bytes.fromhex(hello))
            records = hello_peers.read_records(sock, handshake_done)
    finally:
        server.kill()
        server.wait()
    if records[-1][0] == 21:
        sys.exit("s_server answered with alert %s" % records[-1][5:].hex())
    print(b"".join(r[5:] for r in records if r[0] == 22).hex())


def verify(d):
    result = subprocess.run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver", "-verify_hostname",
                             "localhost", "-CAfile", path(d, "root", "pem"), path(d, "leaf", "pem")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=hello_peers.DEADLINE)
    print(result.stdout.decode().strip())


def main():
    command, d = sys.argv[1], sys.argv[2]
    os.makedirs(d, exist_ok=True)
    keys(d)
    if command == "keys":
        pass
    elif command == "sign":
        sign(d, *sys.argv[3:7])
    elif command == "flight":
        flight(d, sys.argv[3], sys.argv[4])
    elif command == "verify":
        verify(d)
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
