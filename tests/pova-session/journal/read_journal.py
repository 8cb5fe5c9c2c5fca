#!/usr/bin/env python3
"""Reads a session journal the way an outside tool would and prints what it holds.

  read_journal.py FILE

Every line must end with a line feed, carry a CRC-32 (zlib) of the bytes before
',"checksum":"' in its last 23 bytes, parse as JSON with the fixed frame
(format, version 4, consecutive sequences) and, for add_message records, hold
parts whose Base64 data decodes to data_bytes bytes. Prints one line per record:
'<sequence> <type>' followed by the record's fields in a canonical text form;
part data is shown as hex. Exits 1 with the reason on the first bad line."""
import base64, json, re, sys, zlib

TAIL = re.compile(rb',"checksum":"([0-9a-fA-F]{8})"\}$')


def fail(n, why):
    print(f"line {n}: {why}")
    sys.exit(1)


def outside_strings(body):
    out, inside, escaped = bytearray(), False, False
    for c in body:
        if inside:
            inside = escaped or c != ord('"')
            escaped = not escaped and c == ord("\\")
        elif c == ord('"'):
            inside = True
        else:
            out.append(c)
    return bytes(out)


def entry_text(e):
    out = [f"seq={e['sequence']} turn={e['turn']} flags={e['flags']} role={e['role']}",
           "content=" + json.dumps(e["content"]), "reasoning=" + json.dumps(e["reasoning"]),
           "tool_call_id=" + json.dumps(e["tool_call_id"]), "native=" + json.dumps(e["native"])]
    for c in e["tool_calls"]:
        out.append("call=" + json.dumps([c["id"], c["name"], c["arguments"]]))
    for p in e["parts"]:
        data = b"" if p["data"] is None else base64.b64decode(p["data"], validate=True)
        if len(data) != p["data_bytes"]:
            raise ValueError("part data does not round-trip")
        if p["data"] is not None and base64.b64encode(data).decode() != p["data"]:
            raise ValueError("part data is not canonical Base64")
        fields = [p["kind"], p["text"], p["native_type"], p["media_type"], p["source_url"], p["detail"]]
        out.append("part=" + json.dumps(fields) + " data=" + (data.hex() if p["data"] is not None else "null"))
    return " ".join(out)


def main(path):
    raw = open(path, "rb").read()
    if raw and not raw.endswith(b"\n"):
        fail(raw.count(b"\n") + 1, "no line feed at the end")
    previous = None
    for n, line in enumerate(raw.split(b"\n")[:-1], 1):
        m = TAIL.search(line)
        if not m:
            fail(n, "no checksum tail")
        body = line[: m.start()]
        if zlib.crc32(body) != int(m.group(1), 16):
            fail(n, "checksum mismatch")
        if m.group(1) != m.group(1).lower():
            fail(n, "checksum not lower case")
        if any(c in b" \t\r" for c in outside_strings(body)):
            fail(n, "white space outside strings")
        record = json.loads(line)
        keys = list(record)
        if keys[:4] != ["format", "version", "sequence", "type"] or keys[-1] != "checksum":
            fail(n, "frame keys out of order: " + ",".join(keys[:4]))
        if record["format"] != "pova-session-journal" or record["version"] != 4:
            fail(n, "wrong format or version")
        if previous is not None and record["sequence"] != previous + 1:
            fail(n, "sequence gap")
        previous = record["sequence"]
        fields = keys[4:-1]
        text = f"{record['sequence']} {record['type']}"
        if record["type"] == "add_message":
            text += " " + entry_text(record["entry"])
        else:
            text += "".join(f" {k}={json.dumps(record[k], separators=(',', ':'))}" for k in fields)
        print(text)


if __name__ == "__main__":
    main(sys.argv[1])
