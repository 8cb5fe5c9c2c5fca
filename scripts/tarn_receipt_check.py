#!/usr/bin/env python3
"""Checks the receipts and request records of an artifact store.

Usage: tarn_receipt_check.py STORE CALLS.json

CALLS.json lists the calls expected to have records, each an object with
"turn", "source", "name", "id", "arguments" and the record kinds it must
have ("receipt", "request"). For every call the receipt key is recomputed
from its length-prefixed fields; every receipt and request record in the
store is read with json.loads and checked for its member order, its key,
the digest and size of the artifact it names, and the file modes (0600
files in 0700 directories). Exits 0 and prints "ok" when all hold.
"""
import hashlib
import json
import os
import stat
import sys

RECEIPT_MEMBERS = ["key", "text", "success", "file", "bytes", "sha256"]
REQUEST_MEMBERS = ["version", "key", "scope", "id", "created_at"]


def receipt_key(call):
    digest = hashlib.sha256()
    digest.update(b"tarn-read-receipt-1\n" + str(call["turn"]).encode() + b"\n")
    for field in ("source", "name", "id", "arguments"):
        data = (call.get(field) or "").encode()
        digest.update(str(len(data)).encode() + b":" + data)
    return digest.hexdigest()


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def fail(message):
    print(message)
    sys.exit(1)


def load(path, members, limit):
    if mode(path) != 0o600:
        fail(f"{path}: mode {oct(mode(path))}")
    raw = open(path, "rb").read()
    if len(raw) > limit:
        fail(f"{path}: {len(raw)} bytes")
    record = json.loads(raw.decode("utf-8"))
    if list(record.keys()) != members:
        fail(f"{path}: members {list(record.keys())}")
    return record


def check_receipt(store, path):
    record = load(path, RECEIPT_MEMBERS, 65536)
    if os.path.basename(path) != record["key"] + ".json":
        fail(f"{path}: key {record['key']}")
    if record["file"]:
        target = os.path.join(store, record["file"][len("@results/"):])
        data = open(target, "rb").read()
        if len(data) != record["bytes"] or hashlib.sha256(data).hexdigest() != record["sha256"]:
            fail(f"{path}: artifact {target} does not match")
    elif record["bytes"] != 0 or record["sha256"] != "":
        fail(f"{path}: digest without a file")


def check_request(path):
    record = load(path, REQUEST_MEMBERS, 1024)
    if record["version"] != 1 or record["created_at"] < 1 or len(record["id"]) != 32:
        fail(f"{path}: fields {record}")
    int(record["id"], 16)
    if os.path.basename(path) != record["key"] + ".json":
        fail(f"{path}: key {record['key']}")


def main():
    store, calls_path = sys.argv[1], sys.argv[2]
    calls = json.load(open(calls_path))
    kinds = {"receipt": "completed", "request": "requests"}
    for directory in kinds.values():
        full = os.path.join(store, directory)
        if not os.path.isdir(full):
            continue
        if mode(full) != 0o700:
            fail(f"{full}: mode {oct(mode(full))}")
        for name in sorted(os.listdir(full)):
            if name.startswith(".tarn-"):
                fail(f"{full}: temporary file {name} left behind")
            path = os.path.join(full, name)
            check_receipt(store, path) if directory == "completed" else check_request(path)
    for call in calls:
        key = receipt_key(call)
        for kind in call["kinds"]:
            if not os.path.exists(os.path.join(store, kinds[kind], key + ".json")):
                fail(f"no {kind} for key {key} of {call}")
    print("ok")


if __name__ == "__main__":
    main()
