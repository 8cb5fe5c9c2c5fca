"""Helpers the servers' python clients share."""
import socket
import sys
import threading
import time


def fail(text):
    print("FAIL " + text)
    sys.exit(1)


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return data


def echo_all(count, connect, repeat, greeting=b""):
    """`count` connections at once (`connect()` gives each its socket), each
    reading `greeting`, then echoing a payload of `repeat` numbered pieces;
    fails with the first errors."""
    errors = []
    start = threading.Barrier(count)

    def one(i):
        try:
            with connect() as s:
                if greeting and recv_exact(s, len(greeting)) != greeting:
                    errors.append("greeting %d" % i)
                    start.abort()
                    return
                start.wait()
                payload = (b"%05d-" % i) * repeat
                s.sendall(payload)
                if recv_exact(s, len(payload)) != payload:
                    errors.append("echo %d" % i)
        except Exception as e:  # noqa: BLE001 - every failure is reported
            errors.append("%d: %r" % (i, e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("; ".join(errors[:5]))


def closed_after(sock, limit):
    """Seconds until the server ends the connection (EOF or reset), reading
    whatever it sends; None when it stays open for limit seconds."""
    start = time.monotonic()
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    return time.monotonic() - start


def trickle(sock, pieces, gap):
    """Sends the pieces one by one, waiting up to gap after each for the
    server to end the connection: the time it did (monotonic), or None when
    every piece went out and it did not."""
    sock.settimeout(gap)
    for piece in pieces:
        try:
            sock.send(piece)
            if sock.recv(65536) == b"":
                return time.monotonic()
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic()
    return None
