#!/usr/bin/env python3
"""Generate a directory tree for the directory-listing tests.

usage: make_dir_tree.py DEST

DEST receives regular files of several sizes, dot files, names with spaces and
non-ASCII letters, one name that is not UTF-8, a sub-directory with content, an
empty sub-directory, a symbolic link to a directory, a dangling link and a FIFO.
"""
import os
import sys


def main():
    dest = os.fsencode(sys.argv[1])
    os.makedirs(dest, exist_ok=True)
    def p(*names):
        return os.path.join(dest, *[n if isinstance(n, bytes) else n.encode() for n in names])
    for i in range(40):
        with open(p("file%02d.txt" % i), "wb") as f:
            f.write(b"x" * (i * 37))
    for name in [".hidden", ".a.b", "with space", "caf\u00e9", "\u65e5\u672c", "emoji\U0001F600", "-dash", "a*b?"]:
        with open(p(name), "wb") as f:
            f.write(name.encode())
    with open(p(b"bad\xff\xfename"), "wb") as f:
        f.write(b"not utf-8")
    os.mkdir(p("sub"))
    with open(p("sub", "inner"), "wb") as f:
        f.write(b"inner")
    os.mkdir(p("empty"))
    os.symlink("sub", p("link-to-sub"))
    os.symlink("nowhere", p("dangling"))
    os.mkfifo(p("fifo"))


if __name__ == "__main__":
    main()
