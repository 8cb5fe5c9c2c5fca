#!/usr/bin/env python3
"""Session snapshot documents and journals, written and checked from their
documented formats without the library.

  pova_session_doc.py check SNAPSHOT
      Verifies a version 4 snapshot: the CRC-32 (zlib) of every byte before
      ',"checksum":"', json.loads, the key order of the document, its config,
      entries and parts, doubles in "%.17g" form, no final line feed, and that
      writing the parsed state again gives the same bytes. Prints "ok".
  pova_session_doc.py snapshot DESC OUT
      Writes a snapshot of DESC's "version" (1 to 4) from DESC (JSON): "config"
      (any subset of the config keys), the counters, "context_usage",
      "summary", the file lists (a list given without its sequences is
      written without them) and "entries" (entry objects; missing fields
      take their empty values). "corrupt" (an offset) flips one byte after
      writing.
  pova_session_doc.py journal DESC OUT
      Writes journal records of DESC's "version" (1 to 4): "records" is a list
      of objects with "type" and the type's fields in order; sequences count
      from "first" (default 1) unless a record has "sequence". Versions 1 and 2
      use "operation" and "journal_sequence" and carry no checksum; entries
      below version 4 carry no "parts" or "native". "tail" is appended as it
      is (a torn last line); "bad_checksum" (a record index) writes that
      record's checksum off by one hex digit.

Exits 1 with the reason when a check fails."""
import json, sys, zlib

CONFIG_KEYS = ["context_window_tokens", "max_output_tokens", "output_reserve_tokens", "safety_reserve_tokens",
               "recent_turns_to_keep", "tool_prune_bytes", "summary_max_tokens", "summary_min_tokens",
               "compaction_required_sections", "prune_trigger", "compact_trigger", "keep_recent_tokens",
               "summary_max_bytes", "user_message_cap_bytes", "tool_result_cap_bytes", "tool_result_total_cap_bytes",
               "journal_max_bytes", "window_mode", "max_input_tokens", "journal_durability", "summary_style"]
CONFIG_DEFAULTS = {"context_window_tokens": 204800, "max_output_tokens": 131072, "recent_turns_to_keep": 4,
                   "tool_prune_bytes": 65536, "summary_max_tokens": 32768, "summary_min_tokens": 64,
                   "prune_trigger": 0.75, "compact_trigger": 0.95, "window_mode": 1, "journal_durability": 1,
                   "summary_style": None}
DOUBLES = {"prune_trigger", "compact_trigger"}
COUNTERS = ["next_sequence", "checkpoint_sequence", "current_turn", "compacted_through", "compaction_count",
            "summary_generation", "summary_prompt_at_birth", "summary_output_at_birth", "tail_floor", "fill_seen"]
TOP_KEYS = ["format", "version", "config"] + COUNTERS + ["context_usage", "summary", "read_files",
            "read_file_sequences", "modified_files", "modified_file_sequences", "entries"]
USAGE_KEYS = ["fill_tokens", "prefix_estimate", "through_sequence", "cached_input_tokens", "profile_fingerprint"]
ENTRY_KEYS = ["sequence", "turn", "flags", "role", "content", "reasoning", "tool_call_id", "tool_calls", "native",
              "parts"]
CALL_KEYS = ["id", "name", "arguments"]
PART_KEYS = ["kind", "text", "native_type", "media_type", "source_url", "detail", "data_bytes", "data"]


def encode(value, key=None):
    """The library's compact form: no spaces, strings escaped as json does
    without ASCII escaping, the two triggers in "%.17g"."""
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(k) + ":" + encode(v, k) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(encode(v) for v in value) + "]"
    if value is None:
        return "null"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)
    if key in DOUBLES:
        return "%.17g" % value
    return str(int(value))


def entry(e, version):
    out = {"sequence": e["sequence"], "turn": e["turn"], "flags": e.get("flags", 0), "role": e["role"],
           "content": e.get("content"), "reasoning": e.get("reasoning"), "tool_call_id": e.get("tool_call_id"),
           "tool_calls": [{k: c.get(k, "") for k in CALL_KEYS} for c in e.get("tool_calls", [])]}
    if version >= 4:
        out["native"] = e.get("native")
        out["parts"] = [{k: p.get(k, 0 if k in ("kind", "data_bytes") else None) for k in PART_KEYS}
                        for p in e.get("parts", [])]
    return out


def with_checksum(body):
    crc = zlib.crc32(body.encode()) & 0xFFFFFFFF
    return body + ',"checksum":"%08x"}' % crc


def snapshot_text(desc):
    version = desc.get("version", 4)
    doc = {"format": "pova-session", "version": version}
    config = dict(CONFIG_DEFAULTS, **desc.get("config", {}))
    doc["config"] = {k: config.get(k, 0) for k in CONFIG_KEYS}
    for k in COUNTERS:
        name = "journal_sequence" if k == "checkpoint_sequence" and version < 3 else k
        doc[name] = desc.get(k, 1 if k == "next_sequence" else 0)
    doc["context_usage"] = desc.get("context_usage")
    doc["summary"] = desc.get("summary")
    for k in ["read_files", "modified_files"]:
        doc[k] = desc.get(k, [])
        sequences = k[:-1] + "_sequences"
        if sequences in desc or not doc[k]:
            doc[sequences] = desc.get(sequences, [])
    doc["entries"] = [entry(e, version) for e in desc.get("entries", [])]
    body = encode(doc)
    return with_checksum(body[:-1]) if version >= 3 else body


def journal_text(desc):
    version = desc.get("version", 4)
    lines = []
    sequence = desc.get("first", 1)
    for index, record in enumerate(desc["records"]):
        sequence = record.get("sequence", sequence)
        r = {"format": "pova-session-journal", "version": version}
        r["sequence" if version >= 3 else "journal_sequence"] = sequence
        r["type" if version >= 3 else "operation"] = record["type"]
        for k, v in record.items():
            if k not in ("type", "sequence"):
                r[k] = entry(v, version) if k == "entry" else v
        line = encode(r)
        if version >= 3:
            line = with_checksum(line[:-1])
            if desc.get("bad_checksum") == index:
                digit = line[-3]
                line = line[:-3] + ("0" if digit != "0" else "1") + line[-2:]
        lines.append(line + "\n")
        sequence += 1
    return "".join(lines) + desc.get("tail", "")


def ordered(keys, expected, where):
    if list(keys) != expected:
        fail(f"{where}: keys {list(keys)} instead of {expected}")


def fail(why):
    print(why)
    sys.exit(1)


def check(path):
    data = open(path, "rb").read()
    if data.endswith(b"\n"):
        fail("document ends with a line feed")
    at = data.rfind(b',"checksum":"')
    if at < 0 or len(data) - at != 23 or not data.endswith(b'"}'):
        fail("no checksum field at the end")
    if "%08x" % (zlib.crc32(data[:at]) & 0xFFFFFFFF) != data[at + 13:at + 21].decode():
        fail("checksum mismatch")
    doc = json.loads(data)
    ordered(doc.keys(), TOP_KEYS + ["checksum"], "document")
    if doc["format"] != "pova-session" or doc["version"] != 4:
        fail("not a version 4 snapshot")
    ordered(doc["config"].keys(), CONFIG_KEYS, "config")
    if doc["context_usage"] is not None:
        ordered(doc["context_usage"].keys(), USAGE_KEYS, "context_usage")
    for e in doc["entries"]:
        ordered(e.keys(), ENTRY_KEYS, "entry")
        for c in e["tool_calls"]:
            ordered(c.keys(), CALL_KEYS, "tool call")
        for p in e["parts"]:
            ordered(p.keys(), PART_KEYS, "part")
    text = data.decode()
    for k in DOUBLES:
        written = text.split('"%s":' % k, 1)[1].split(",", 1)[0]
        if written != "%.17g" % doc["config"][k]:
            fail(f"{k} written as {written}")
    del doc["checksum"]
    if with_checksum(encode(doc)[:-1]).encode() != data:
        fail("the same state writes different bytes")
    print("ok")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
        return
    if len(sys.argv) != 4 or sys.argv[1] not in ("snapshot", "journal"):
        fail(__doc__)
    desc = json.load(open(sys.argv[2], encoding="utf-8"))
    text = (snapshot_text if sys.argv[1] == "snapshot" else journal_text)(desc).encode()
    if "corrupt" in desc:
        b = bytearray(text)
        b[desc["corrupt"]] ^= 0x01
        text = bytes(b)
    open(sys.argv[3], "wb").write(text)


if __name__ == "__main__":
    main()
