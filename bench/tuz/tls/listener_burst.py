#!/usr/bin/env python3
"""Opens N TLS connections to 127.0.0.1:PORT at once (asyncio, one thread)
and closes each after its handshake. Prints "start T" first, T being
CLOCK_MONOTONIC in seconds when the burst began, and "done" at the end."""
import asyncio
import ssl
import sys
import time


async def one(port, ctx):
    _, writer = await asyncio.open_connection("127.0.0.1", port, ssl=ctx)
    writer.close()
    try:
        await writer.wait_closed()
    except (OSError, ssl.SSLError):
        pass


async def burst(port, n):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    print("start %.9f" % time.clock_gettime(time.CLOCK_MONOTONIC), flush=True)
    await asyncio.gather(*(one(port, ctx) for _ in range(n)))
    print("done", flush=True)


if __name__ == "__main__":
    asyncio.run(burst(int(sys.argv[1]), int(sys.argv[2])))
