#!/usr/bin/env python3
"""Reference glob matching for the exploration tests and benchmarks.

usage: glob_reference.py ROOT PATTERN [--hidden] [--ignore-case] [--max-depth N]

Walks ROOT as the workspace tools do (links never followed, dot names only
with --hidden, dependency and version-control directories never entered,
names that are not UTF-8 skipped, subdirectories entered while the parent's
depth is below N) and prints the regular files whose root-relative path
matches PATTERN, one a line, in byte order. Segments are matched through
regular expressions: "*" any run of characters, "?" one character, a whole
"**" segment any number of segments; a pattern without "/" matches the last
segment only. Letters fold only in ASCII.
"""
import pathlib
import re
import sys

IGNORED = {".git", ".svn", ".hg", "node_modules", "__pycache__", ".venv", "venv", ".tox", ".mypy_cache",
           ".pytest_cache", "target"}


def utf8(name):
    try:
        name.encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


def walk(directory, relative, depth, hidden, max_depth, out):
    for child in directory.iterdir():
        name = child.name
        if not utf8(name):
            continue
        if name.startswith(".") and not hidden:
            continue
        rel = relative + (name,)
        if child.is_symlink():
            continue
        if child.is_dir():
            if name not in IGNORED and depth < max_depth:
                walk(child, rel, depth + 1, hidden, max_depth, out)
        elif child.is_file():
            out.append("/".join(rel))


def segment_regex(segment, flags):
    parts = []
    for ch in segment:
        parts.append(".*" if ch == "*" else "." if ch == "?" else re.escape(ch))
    return re.compile("".join(parts), flags | re.DOTALL)


def match(pattern, path, flags):
    if "/" not in pattern:
        return segment_regex(pattern, flags).fullmatch(pathlib.PurePosixPath(path).name) is not None
    pat = pattern.split("/")
    parts = list(pathlib.PurePosixPath(path).parts)
    if len(pat) > 64 or len(parts) > 64 or "" in pat:
        return False
    regexes = [None if p == "**" else segment_regex(p, flags) for p in pat]

    def rec(i, j):
        if i == len(regexes):
            return j == len(parts)
        if regexes[i] is None:
            return any(rec(i + 1, k) for k in range(j, len(parts) + 1))
        return j < len(parts) and regexes[i].fullmatch(parts[j]) is not None and rec(i + 1, j + 1)

    return rec(0, 0)


def main():
    args = sys.argv[1:]
    hidden = "--hidden" in args
    flags = re.ASCII | (re.IGNORECASE if "--ignore-case" in args else 0)
    max_depth = 32
    if "--max-depth" in args:
        max_depth = int(args[args.index("--max-depth") + 1])
    root, pattern = args[0], args[1]
    files = []
    walk(pathlib.Path(root), (), 0, hidden, max_depth, files)
    hits = sorted((f for f in files if match(pattern, f, flags)), key=lambda s: s.encode())
    sys.stdout.write("".join(h + "\n" for h in hits))


if __name__ == "__main__":
    main()
