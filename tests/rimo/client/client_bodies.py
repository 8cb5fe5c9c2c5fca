"""Encoded response bodies for the client layer tests, made with python3's
zlib and gzip: `client_bodies.py KIND [LINES]` writes the body to stdout."""
import gzip
import sys
import zlib


def plain(lines):
    return b"".join(b"line %d of a body worth compressing\n" % i for i in range(lines))


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def bomb():
    """About 10 GiB of zeros as raw deflate, gzipped: under 100 KiB on the
    wire. A full flush per MiB makes every MiB after the first encode the
    same, so the stream is built without compressing 10 GiB."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    zero = bytes(1 << 20)
    first = c.compress(zero) + c.flush(zlib.Z_FULL_FLUSH)
    step = c.compress(zero) + c.flush(zlib.Z_FULL_FLUSH)
    assert step == c.compress(zero) + c.flush(zlib.Z_FULL_FLUSH)
    inner = first + step * (10 * 1024 - 3) + c.flush()
    return gzip.compress(inner, 9)


def main():
    kind = sys.argv[1]
    text = plain(int(sys.argv[2]) if len(sys.argv) > 2 else 200)
    bodies = {
        "plain": lambda: text,
        "gzip": lambda: gzip.compress(text),
        "zlib": lambda: zlib.compress(text),
        "raw": lambda: raw_deflate(text),
        "deflate-gzip": lambda: gzip.compress(zlib.compress(text)),
        "corrupt-gzip": lambda: gzip.compress(text)[:20] + b"\xff" * 16 + gzip.compress(text)[36:],
        "truncated-gzip": lambda: gzip.compress(text)[:-6],
        "bomb": bomb,
    }
    sys.stdout.buffer.write(bodies[kind]())


main()
