#!/usr/bin/env python3
"""Prints the machine's interfaces as iproute2 reports them, one fact a line,
in the form the interface test prints its own snapshot:

  link INDEX NAME FLAGS MTU HARDWARE   (FLAGS: the xnetinterfaceflag bits;
                                        HARDWARE: lower-case hex, "-" for none,
                                        "?" for a form the test does not compare)
  addr INDEX ADDRESS PREFIX
"""
import json
import re
import subprocess

BITS = {"UP": 0x1, "LOOPBACK": 0x4, "BROADCAST": 0x8, "POINTOPOINT": 0x10, "MULTICAST": 0x20}
HW = re.compile(r"^[0-9a-f]{2}(:[0-9a-f]{2}){0,7}$")


def ip(*args):
    return json.loads(subprocess.run(["ip", "-j", *args], check=True, capture_output=True,
                                     text=True).stdout)


for link in ip("link"):
    flags = sum(BITS.get(f, 0) for f in link["flags"])
    # The kernel reports RUNNING for an interface that is up and whose
    # operational state is up or unknown; ip lists LOWER_UP instead.
    if "UP" in link["flags"] and link.get("operstate") in ("UP", "UNKNOWN"):
        flags |= 0x2
    hw = link.get("address")
    hw = "-" if hw is None else hw.replace(":", "") if HW.match(hw) else "?"
    print("link", link["ifindex"], link["ifname"], flags, link.get("mtu", 0), hw)

for entry in ip("addr"):
    for a in entry.get("addr_info", []):
        if a.get("family") in ("inet", "inet6"):
            print("addr", entry["ifindex"], a["local"], a["prefixlen"])
