#!/usr/bin/env python3
"""A STUN peer for the dasko tests, built on aioice's codec (aioice.stun).

  dasko_stun_peer.py decode FILE
      Each line of FILE is one message in hex; prints per message
      "class method transaction attributes" (attributes by name, in order,
      XOR-MAPPED-ADDRESS as host:port, ERROR-CODE as its number), or
      "error TEXT" when aioice refuses it. A FINGERPRINT is checked.

  dasko_stun_peer.py respond PLAN
      Binds two UDP sockets on 127.0.0.1 and prints "PORT main other". Each
      Binding request received on the main socket is answered by the next
      step of PLAN (steps separated by ",", actions of a step by "+"):
        success   XOR-MAPPED-ADDRESS of the sender (FINGERPRINT when the
                  request had one)
        otherport the same success, sent from the other socket
        wrongtid  the same success for another transaction ID
        401       ERROR-CODE 401
        420       ERROR-CODE 420 with UNKNOWN-ATTRIBUTES 0x7777
        drop      no answer
      Prints "REQUEST class method transaction fingerprint(0/1)" per request
      and exits when the plan is done (or after 20 s without a request).

  dasko_stun_peer.py listen N
      Binds N UDP sockets on 127.0.0.1, prints "PORTS p1 ... pN", then
      records every datagram until each socket has six or nothing arrives
      for 20 s; prints "INDICATION socket milliseconds class method
      transaction fingerprint(0/1)" per datagram, "error TEXT" for one aioice
      cannot parse.
"""
import binascii
import selectors
import socket
import sys
import time

from aioice import stun

# aioice does not know UNKNOWN-ATTRIBUTES; teach it the raw list.
_UNKNOWN = (0x000A, "UNKNOWN-ATTRIBUTES", stun.pack_bytes, stun.unpack_bytes)
stun.ATTRIBUTES_BY_TYPE[_UNKNOWN[0]] = _UNKNOWN
stun.ATTRIBUTES_BY_NAME[_UNKNOWN[1]] = _UNKNOWN


def describe(message):
    parts = []
    for name, value in message.attributes.items():
        if name in ("XOR-MAPPED-ADDRESS", "MAPPED-ADDRESS"):
            parts.append("%s=%s:%d" % (name, value[0], value[1]))
        elif name == "ERROR-CODE":
            parts.append("%s=%d" % (name, value[0]))
        elif name == "UNKNOWN-ATTRIBUTES":
            parts.append("%s=%s" % (name, binascii.hexlify(value).decode()))
        else:
            parts.append(name)
    return "%s %s %s %s" % (message.message_class.name, message.message_method.name,
                            message.transaction_id.hex(), ",".join(parts) or "-")


def decode(path):
    for line in open(path):
        line = line.strip()
        if not line:
            continue
        try:
            print(describe(stun.parse_message(bytes.fromhex(line))))
        except ValueError as e:
            print("error", str(e).replace(" ", "_"))


def answer(request, source, action):
    tid = request.transaction_id
    if action == "wrongtid":
        tid = bytes([tid[0] ^ 0xFF]) + tid[1:]
    if action in ("success", "otherport", "wrongtid"):
        reply = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, tid)
        reply.attributes["XOR-MAPPED-ADDRESS"] = source
    else:
        reply = stun.Message(stun.Method.BINDING, stun.Class.ERROR, tid)
        reply.attributes["ERROR-CODE"] = (int(action), "Scripted")
        if action == "420":
            reply.attributes["UNKNOWN-ATTRIBUTES"] = b"\x77\x77"
    data = bytes(reply)
    if "FINGERPRINT" in request.attributes:
        reply.attributes["FINGERPRINT"] = stun.message_fingerprint(data)
        data = bytes(reply)
    return data


def respond(plan):
    main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main.bind(("127.0.0.1", 0))
    other.bind(("127.0.0.1", 0))
    print("PORT", main.getsockname()[1], other.getsockname()[1], flush=True)
    main.settimeout(20)
    for step in plan.split(","):
        try:
            data, source = main.recvfrom(2048)
        except socket.timeout:
            return
        request = stun.parse_message(data)
        print("REQUEST", request.message_class.name, request.message_method.name,
              request.transaction_id.hex(), int("FINGERPRINT" in request.attributes), flush=True)
        for action in step.split("+"):
            if action == "drop":
                continue
            (other if action == "otherport" else main).sendto(answer(request, source, action), source)


def listen(count):
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    print("PORTS", *[s.getsockname()[1] for s in sockets], flush=True)
    selector = selectors.DefaultSelector()
    for i, s in enumerate(sockets):
        selector.register(s, selectors.EVENT_READ, i)
    seen = [0] * count
    start = None
    lines = []
    while min(seen) < 6:
        events = selector.select(20)
        if not events:
            break
        for key, _ in events:
            data, _ = key.fileobj.recvfrom(2048)
            now = time.monotonic()
            start = start if start is not None else now
            seen[key.data] += 1
            try:
                m = stun.parse_message(data)
                lines.append("INDICATION %d %.3f %s %s %s %d" % (
                    key.data, (now - start) * 1000, m.message_class.name, m.message_method.name,
                    m.transaction_id.hex(), int("FINGERPRINT" in m.attributes)))
            except ValueError as e:
                lines.append("error " + str(e).replace(" ", "_"))
    print("\n".join(lines), flush=True)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "decode":
        decode(sys.argv[2])
    elif mode == "respond":
        respond(sys.argv[2])
    elif mode == "listen":
        listen(int(sys.argv[2]))
    else:
        sys.exit(__doc__)
