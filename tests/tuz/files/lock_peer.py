"""Second process of the lock and map tests: one command per stdin line, one
answer line on stdout. It holds classic POSIX record locks, which the
runtime's open-file-description locks must see and be seen by.

  try ex|sh START LEN   take the lock without waiting: "ok" or "busy"
  unlock START LEN      "ok"
  map START LEN         the bytes a shared mmap of the file shows, in hex
"""
import fcntl
import mmap
import os
import sys

fd = os.open(sys.argv[1], os.O_RDWR)
for line in sys.stdin:
    words = line.split()
    if words[0] == "try":
        kind = fcntl.LOCK_EX if words[1] == "ex" else fcntl.LOCK_SH
        try:
            fcntl.lockf(fd, kind | fcntl.LOCK_NB, int(words[3]), int(words[2]))
            print("ok")
        except OSError:
            print("busy")
    elif words[0] == "unlock":
        fcntl.lockf(fd, fcntl.LOCK_UN, int(words[2]), int(words[1]))
        print("ok")
    elif words[0] == "map":
        with mmap.mmap(fd, 0, access=mmap.ACCESS_READ) as m:
            start = int(words[1])
            print(m[start:start + int(words[2])].hex())
    sys.stdout.flush()
