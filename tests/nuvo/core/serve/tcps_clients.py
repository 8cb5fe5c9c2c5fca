#!/usr/bin/env python3
"""Clients of the tcp server's TLS endpoint, one mode per argument:
echo PORT DIR N       N concurrent TLS connections (SNI a.test, verified
                      against DIR/a.pem): greeting, then an echo each
refresh PORT DIR      nuvoTlsRefresh driven through the script: a kept
                      connection, the default host's files replaced, new
                      handshakes get the new certificate while b.test keeps
                      its own, then refusals leave the last good one serving
reload PORT DIR       after refresh: a reload with a broken key fails and
                      changes nothing; one with DIR/a3 files gives new
                      handshakes a3 through the candidate, the kept
                      connection of the old generation goes on; a refresh
                      then reaches the slot the candidate owns
midhandshake PORT DIR a handshake the server answered before a reload and
                      the client finished after it (its Finished held back
                      until the reload is active) is served: greeting and echo
flood PORT PLAIN DIR  500 silent connections held on the TLS port while the
                      plain port, another server's TLS port and an app
                      server's HTTP and HTTPS ports still answer (DIR/other
                      names those three ports)
Prints OK on success, else the failure, and exits 1."""
import http.client
import shutil
import socket
import ssl
import sys

from client_util import echo_all, fail, recv_exact


def der(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def dial(port, name, cafile=None):
    """A TLS connection past its greeting; cafile None takes any certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if cafile:
        context.load_verify_locations(cafile)
    else:
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    s = context.wrap_socket(raw, server_hostname=name)
    if recv_exact(s, 6) != b"hello\n":
        fail("greeting from %s" % name)
    return s


def line(s, text):
    """Sends one line, returns the script's one-line answer."""
    s.sendall(text.encode() + b"\n")
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            fail("closed before answering %r" % text)
        answer += chunk
    return answer.decode().rstrip("\n")


def echo(port, directory, count):
    echo_all(count, lambda: dial(port, "a.test", directory + "/a.pem"), 4000)


def peer(port, name):
    with dial(port, name) as s:
        return s.getpeercert(binary_form=True)


def refresh(port, directory):
    old, new, other = der(directory + "/a.pem"), der(directory + "/a2.pem"), der(directory + "/b.pem")
    kept = dial(port, "a.test")
    if kept.getpeercert(binary_form=True) != old or peer(port, "B.TEST") != other:
        fail("identities before the refresh")
    shutil.copy(directory + "/a2.pem", directory + "/a.pem")
    shutil.copy(directory + "/a2.key", directory + "/a.key")
    answer = line(kept, "refresh tls")
    if answer != "refresh ok: ":
        fail("refresh: " + answer)
    if peer(port, "a.test") != new or peer(port, None) != new or peer(port, "b.test") != other:
        fail("identities after the refresh")
    if line(kept, "still here") != "still here":
        fail("the kept connection after the refresh")
    shutil.copy(directory + "/two.key", directory + "/a.key")
    cases = [
        ("refresh tls", "refresh failed: tls_key file '%s/a.key' with tls_cert file '%s/a.pem': tls private key "
         "expects exactly one supported PEM block; found 2" % (directory, directory)),
        ("refresh nope", "refresh failed: tls refresh: server 'nope' not found"),
        ("refresh plain", "refresh failed: tls refresh: server 'plain' has no TLS endpoint"),
        ("refresh ", "refresh failed: tls refresh: server name required"),
    ]
    for request, expected in cases:
        answer = line(kept, request)
        if answer != expected:
            fail("%r answered %r" % (request, answer))
    if peer(port, "a.test") != new:
        fail("a refused refresh changed the identity")
    kept.close()


def reloaded(kept):
    """Submits a reload of "tls" and waits for its outcome."""
    if line(kept, "reload tls") != "reload submitted":
        fail("reload not submitted")
    while True:
        answer = line(kept, "query")
        if answer.split(" ")[1] not in ("1", "2"):
            return answer


def reload(port, directory):
    current, newer, other = der(directory + "/a2.pem"), der(directory + "/a3.pem"), der(directory + "/b.pem")
    kept = dial(port, "a.test")
    answer = reloaded(kept)
    if not answer.startswith("state 4 ") or peer(port, "a.test") != current:
        fail("a refused candidate: %r" % answer)
    shutil.copy(directory + "/a3.pem", directory + "/a.pem")
    shutil.copy(directory + "/a3.key", directory + "/a.key")
    answer = reloaded(kept)
    if not answer.startswith("state 3 "):
        fail("reload: %r" % answer)
    if peer(port, "a.test") != newer or peer(port, "b.test") != other:
        fail("identities after the reload")
    if line(kept, "old generation") != "old generation":
        fail("the kept connection after the reload")
    # A refresh names the server: the reload's candidate owns the slot now.
    shutil.copy(directory + "/a2.pem", directory + "/a.pem")
    shutil.copy(directory + "/a2.key", directory + "/a.key")
    answer = line(kept, "refresh tls")
    if answer != "refresh ok: " or peer(port, "a.test") != current:
        fail("a refresh after the reload: %r" % answer)
    kept.close()


def midhandshake(port, directory):
    kept = dial(port, "a.test")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(directory + "/a.pem")
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="a.test")
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)

    def step():
        try:
            tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            return False

    done = step()
    raw.sendall(outgoing.read())
    while not done:
        data = raw.recv(65536)
        if not data:
            fail("the server ended the handshake")
        incoming.write(data)
        done = step()
    finished = outgoing.read()  # the server's identity was chosen before this
    answer = reloaded(kept)
    if not answer.startswith("state 3 "):
        fail("reload: %r" % answer)
    raw.sendall(finished)

    def receive(size):
        got = b""
        while len(got) < size:
            try:
                got += tls.read(size - len(got))
            except ssl.SSLWantReadError:
                try:
                    data = raw.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    fail("closed after %r: the finished handshake was refused" % got)
                incoming.write(data)
        return got

    if receive(6) != b"hello\n":
        fail("greeting after the reload")
    tls.write(b"late\n")
    raw.sendall(outgoing.read())
    if receive(5) != b"late\n":
        fail("echo after the reload")
    raw.close()
    kept.close()


def flood(port, plain, directory):
    with open(directory + "/other") as f:
        other, web, webtls = (int(p) for p in f.read().split())
    # Past the listener's handshake bound connections are refused, some of
    # them while they connect: the bound is the defence under test.
    silent = []
    for _ in range(500):
        try:
            silent.append(socket.create_connection(("127.0.0.1", port), timeout=20))
        except OSError:
            pass
    with socket.create_connection(("127.0.0.1", plain), timeout=20) as s:
        if recv_exact(s, 6) != b"hello\n" or line(s, "plain") != "plain":
            fail("the plain endpoint during the flood")
    with dial(other, "a.test", directory + "/a.pem") as s:
        if line(s, "tls") != "tls":
            fail("the other server's TLS endpoint during the flood")
    context = ssl.create_default_context(cafile=directory + "/a.pem")
    for connection in (http.client.HTTPConnection("127.0.0.1", web, timeout=20),
                       http.client.HTTPSConnection("a.test", webtls, timeout=20, context=context)):
        if isinstance(connection, http.client.HTTPSConnection):
            connection.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", webtls), timeout=20),
                                                  server_hostname="a.test")
        connection.request("GET", "/index.html")
        response = connection.getresponse()
        if response.status != 200 or response.read() != b"<h1>index</h1>\n":
            fail("the app server during the flood: %d" % response.status)
        connection.close()
    for s in silent:
        s.close()


def main():
    mode = sys.argv[1]
    if mode == "echo":
        echo(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == "refresh":
        refresh(int(sys.argv[2]), sys.argv[3])
    elif mode == "reload":
        reload(int(sys.argv[2]), sys.argv[3])
    elif mode == "midhandshake":
        midhandshake(int(sys.argv[2]), sys.argv[3])
    elif mode == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        fail("unknown mode " + mode)
    print("OK")


main()
