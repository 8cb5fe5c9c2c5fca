#!/usr/bin/env python3
"""Generate a workspace tree for the exploration tests and benchmarks.

usage: make_explore_tree.py DEST [FILES]

Without FILES: a small tree with every kind of entry the walk must handle:
hidden directories and files, dependency and version-control directories,
links (to files, to directories, dangling, a loop), a FIFO, names that are
not UTF-8, a 3 MiB text file, CRLF files, files with NUL bytes or invalid
UTF-8, skipped extensions, mixed-case names and the word "needle" spread over
many of them.

With FILES: about that many small source-like files (".c", ".h", ".txt") in
nested directories, for the benchmarks; every 97th file holds "needle".
"""
import os
import sys


def write(path, data):
    if isinstance(path, str):
        path = path.encode()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def small_tree(dest):
    base = os.fsencode(dest)
    j = lambda *parts: os.path.join(base, *[p if isinstance(p, bytes) else p.encode() for p in parts])
    write(j("top.txt"), b"one\nneedle at the top\nthree\n")
    write(j("README.md"), b"# Title\nNEEDLE upper\nneedle lower\n")
    write(j("src", "main.c"), b"int main(void)\n{\n    return needle();\n}\n")
    write(j("src", "main.h"), b"int needle(void);\n")
    write(j("src", "deep", "a", "b", "c", "leaf.h"), b"/* needle */\n")
    write(j("src", "deep", "a", "x.h"), b"none here\n")
    write(j("src", "caf\u00e9.txt".encode()), "caf\u00e9 needle \u00e9t\u00e9\n".encode())
    write(j("src", "\u65e5\u672c.h".encode()), "\u65e5\u672c needle\n".encode())
    write(j("crlf.txt"), b"first needle\r\nsecond line ends needle\r\nthird\r\n")
    write(j("cr-only-end.txt"), b"last needle\r")
    write(j("no-newline.txt"), b"x\nneedle without newline")
    write(j("big.txt"), (b"needle first\n" + b"filler line of the big file\n" * 120000)[: 3 * 1024 * 1024])
    write(j("nul.txt"), b"needle\x00binary\n")
    write(j("latin1.txt"), b"needle caf\xe9\n")
    write(j("image.PNG"), b"needle in a png\n")
    write(j("lib.so"), b"needle in a library\n")
    write(j("archive.tar.gz"), b"needle in an archive\n")
    write(j("long-line.txt"), b"a" * 5000 + b"needle" + b"b" * 5000 + b"\n")
    write(j(".hidden", "secret.txt"), b"hidden needle\n")
    write(j(".dotfile"), b"dot needle\n")
    write(j(".git", "config"), b"needle in git\n")
    write(j("node_modules", "pkg", "index.js"), b"needle in deps\n")
    write(j("sub", "node_modules", "x.js"), b"needle in nested deps\n")
    write(j("target", "out.txt"), b"needle in target\n")
    write(j("venv", "lib.py"), b"needle in venv\n")
    write(j("__pycache__", "m.txt"), b"needle cached\n")
    write(j("Mixed", "UPPER.H"), b"needle upper header\n")
    write(j("Mixed", "lower.h"), b"needle lower header\n")
    write(j("a-b", "file.h"), b"needle dash\n")
    write(j("a", "file.h"), b"needle plain\n")
    write(j(b"bad\xffname.txt"), b"needle in a badly named file\n")
    os.makedirs(j(b"bad\xfedir"), exist_ok=True)
    write(j(b"bad\xfedir", b"inside.txt"), b"needle inside a badly named dir\n")
    os.makedirs(j("empty"), exist_ok=True)
    os.symlink(b"top.txt", j("link-file.txt"))
    os.symlink(b"src", j("link-dir"))
    os.symlink(b"nowhere", j("dangling"))
    os.symlink(b".", j("src", "loop"))
    os.mkfifo(j("fifo"))
    for i in range(30):
        write(j("many", "f%02d.txt" % i), b"line\n" * (i % 3) + b"needle %d\n" % i)


def bench_tree(dest, files):
    per_dir = 40
    for i in range(files):
        d = os.path.join(dest, "d%03d" % (i // (per_dir * 25)), "s%02d" % ((i // per_dir) % 25))
        ext = (".c", ".h", ".txt")[i % 3]
        body = b"".join(b"static int value_%d_%d = %d;\n" % (i, k, k) for k in range(12))
        if i % 97 == 0:
            body += b"/* needle */\n"
        write(os.path.join(d, "file%05d%s" % (i, ext)), body)


def main():
    dest = sys.argv[1]
    os.makedirs(dest, exist_ok=True)
    if len(sys.argv) > 2:
        bench_tree(dest, int(sys.argv[2]))
    else:
        small_tree(dest)


if __name__ == "__main__":
    main()
