"""Python peers of the TCP stream tests. Each mode listens on a loopback port,
prints "port N", serves one connection and reports what it saw on stdout,
one line per fact, so the test synchronises on those lines.

  sink       read to the end; "eof BYTES SHA256" or "reset BYTES"
  halfclose  send b"hello", shut down its sending side, then read to the
             end and echo everything back before closing
  reset      read BYTES bytes (argument), print "read", then reset the
             connection (SO_LINGER 0)
  echo       send back everything it reads until the end, then close;
             "echoed BYTES"
  ask        send b"ask", read to the end, print "answer BYTES DATA", then
             send b"more" and close
  flood      send b"ask" and 256 KiB behind it in one write, and keep
             sending; read to the end or a reset, print "answer BYTES DATA"
"""
import hashlib
import socket
import struct
import sys
import threading


def say(*parts):
    print(*parts, flush=True)


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    say("port", s.getsockname()[1])
    conn, _ = s.accept()
    s.close()
    return conn


def read_to_end(conn):
    data = b""
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return data
        data += chunk


def sink():
    conn = listen()
    digest, total = hashlib.sha256(), 0
    try:
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
    except ConnectionResetError:
        say("reset", total)
        return
    say("eof", total, digest.hexdigest())


def halfclose():
    conn = listen()
    conn.sendall(b"hello")
    conn.shutdown(socket.SHUT_WR)
    data = read_to_end(conn)
    say("got", len(data), data.decode("latin-1"))
    conn.close()


def reset(count):
    conn = listen()
    got = 0
    while got < count:
        chunk = conn.recv(count - got)
        if not chunk:
            break
        got += len(chunk)
    say("read", got)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def echo():
    conn = listen()
    total = 0
    while True:
        chunk = conn.recv(1 << 16)
        if not chunk:
            break
        conn.sendall(chunk)
        total += len(chunk)
    conn.close()
    say("echoed", total)


def ask():
    conn = listen()
    conn.sendall(b"ask")
    data = read_to_end(conn)
    say("answer", len(data), data.decode("latin-1"))
    try:
        conn.sendall(b"more")
    except OSError:
        pass
    conn.close()


def flood():
    conn = listen()

    def push():
        try:
            conn.sendall(b"ask" + b"x" * (256 << 10))
            while True:
                conn.sendall(b"x" * (64 << 10))
        except OSError:
            pass

    threading.Thread(target=push, daemon=True).start()
    data = b""
    try:
        while True:
            chunk = conn.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    say("answer", len(data), data.decode("latin-1"))


def main():
    mode = sys.argv[1]
    if mode == "sink":
        sink()
    elif mode == "halfclose":
        halfclose()
    elif mode == "echo":
        echo()
    elif mode == "ask":
        ask()
    elif mode == "flood":
        flood()
    elif mode == "reset":
        reset(int(sys.argv[2]))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
