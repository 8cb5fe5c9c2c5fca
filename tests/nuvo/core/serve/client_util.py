"""Helpers the servers' python clients share."""
import sys
import threading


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
