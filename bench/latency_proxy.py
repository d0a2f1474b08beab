#!/usr/bin/env python3
"""A TCP relay on the loopback that adds a round trip: every chunk is held back for half of it in
each direction, in order, as a distant server would be reached.

  latency_proxy.py --listen PORT --to PORT --rtt-ms 50 [--max-seconds 3600]

It listens on 127.0.0.1 (and [::1] where the machine has it) and relays to 127.0.0.1:--to. The
TLS inside is passed through untouched, so one relay serves every host name on that port. A new
connection also pays one round trip before its first bytes go on, as a TCP handshake would. It
reads without limit, so the delay is the only brake: the link has no bandwidth of its own.

It stops by itself after --max-seconds, or on SIGTERM / SIGINT. Standard library only.
"""

import argparse
import asyncio
import signal
import socket
import sys


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


async def relay(reader, writer, one_way, not_before):
    """Copies reader to writer, each chunk due `one_way` seconds after it was read (and not before
    `not_before`); a chunk never overtakes an earlier one."""
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    last_due = 0.0
    try:
        while True:
            data = await reader.read(1 << 16)
            due = max(loop.time() + one_way, not_before, last_due)
            last_due = due
            queue.put_nowait((due, data or None))
            if not data:
                break
        await sender
    finally:
        if not sender.done():
            sender.cancel()


async def handle(client_reader, client_writer, target_port, rtt):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    half = rtt / 2
    # The client's first bytes would have waited one round trip for the handshake.
    upstream = asyncio.create_task(relay(client_reader, server_writer, half, accepted + rtt + half))
    downstream = asyncio.create_task(relay(server_reader, client_writer, half, 0.0))
    try:
        await asyncio.gather(upstream, downstream)
    except (ConnectionError, OSError, asyncio.CancelledError):
        pass
    finally:
        for task in (upstream, downstream):
            if not task.done():
                task.cancel()
        for writer in (client_writer, server_writer):
            writer.close()


async def serve(args):
    rtt = args.rtt_ms / 1000
    hosts = ["127.0.0.1"] + (["::1"] if has_ipv6_loopback() else [])
    servers = [await asyncio.start_server(lambda r, w: handle(r, w, args.to, rtt), host, args.listen)
               for host in hosts]
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signal_number, stop.set)
    print(f"relaying {', '.join(hosts)} port {args.listen} to 127.0.0.1:{args.to} with a {args.rtt_ms:g} ms round trip",
          file=sys.stderr, flush=True)
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.max_seconds)
    except asyncio.TimeoutError:
        print("stopping: --max-seconds reached", file=sys.stderr, flush=True)
    for server in servers:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--listen", type=int, required=True, help="port to listen on")
    parser.add_argument("--to", type=int, required=True, help="port of the server on 127.0.0.1")
    parser.add_argument("--rtt-ms", type=float, default=50, help="round trip to add, in milliseconds")
    parser.add_argument("--max-seconds", type=float, default=3600, help="stop after this long")
    args = parser.parse_args()
    if args.rtt_ms < 0:
        parser.error("--rtt-ms must not be negative")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
