"""Python clients of the listener tests. Each mode connects to a loopback
port and reports what it saw on stdout, one line per fact.

  echo   COUNT clients at once (asyncio) each send a distinct 32-byte
         message and read it back; "echoed N" counts the exact echoes
  reset  COUNT clients connect and reset at once (SO_LINGER 0); "reset N"
"""
import asyncio
import socket
import struct
import sys


async def one(port, i):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    message = (b"%08d" % i) * 4
    writer.write(message)
    await writer.drain()
    got = await reader.readexactly(len(message))
    writer.close()
    await writer.wait_closed()
    return got == message


async def echo(port, count):
    results = await asyncio.gather(*(one(port, i) for i in range(count)))
    print("echoed", sum(results), flush=True)


def reset(port, count):
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    print("reset", count, flush=True)


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "echo":
        asyncio.run(echo(port, count))
    elif mode == "reset":
        reset(port, count)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
