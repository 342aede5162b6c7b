"""A TCP proxy for the benches that holds back every chunk, in each direction, for a fixed
delay before passing it on, in order: a link with that one-way latency and no bandwidth limit,
so a round trip through it costs twice the delay. TLS passes through untouched. Each target
port on 127.0.0.1 gets a listener on a free port of 127.0.0.1, which clients reach as
localhost (so a certificate for localhost fits). Prints the ports as one JSON line,
{"TARGET_PORT": PROXY_PORT, ...}, then serves until its standard input closes.
Usage: delay_proxy.py [--delay-ms 50] TARGET_PORT...
"""

import argparse
import asyncio
import collections
import json
import sys


async def relay(reader, writer, delay):
    """Copies reader to writer, each chunk leaving `delay` seconds after it came in."""
    loop = asyncio.get_running_loop()
    queue = collections.deque()
    arrived = asyncio.Event()

    async def receive():
        while True:
            try:
                chunk = await reader.read(1 << 16)
            except (ConnectionError, OSError):
                chunk = b""
            queue.append((loop.time() + delay, chunk))
            arrived.set()
            if not chunk:
                return

    async def send():
        while True:
            while not queue:
                arrived.clear()
                await arrived.wait()
            due, chunk = queue.popleft()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if not chunk:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(chunk)
                await writer.drain()
            except (ConnectionError, OSError):
                return

    receiver = asyncio.ensure_future(receive())
    try:
        await send()
    finally:
        receiver.cancel()


async def serve_pair(client_reader, client_writer, target_port, delay):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    try:
        await asyncio.gather(relay(client_reader, server_writer, delay), relay(server_reader, client_writer, delay))
    finally:
        for writer in (client_writer, server_writer):
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("targets", type=int, nargs="+")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    servers = []
    ports = {}
    for target in args.targets:
        server = await asyncio.start_server(
            lambda r, w, t=target: serve_pair(r, w, t, delay), host="127.0.0.1", port=0)
        servers.append(server)
        ports[str(target)] = server.sockets[0].getsockname()[1]
    print(json.dumps(ports), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for server in servers:
        server.close()


if __name__ == "__main__":
    asyncio.run(main())
