"""Latency at a constant request rate that does not bend to the server (an open loop).

Request ``i`` is due at ``start + i / rate`` whatever happened to the ones before, and its
latency runs from that moment to the last byte of its response: a slow answer delays the
requests queued behind it and their latencies show it, instead of the generator quietly sending
less (the coordinated omission of closed-loop tools). Requests go over ``--connections`` kept-alive
HTTP/1.1 connections; a request due while every connection is busy waits for the next free one,
and that wait counts as well. ``--lone N`` instead sends N requests one after the other on one
connection: the latency of a request that has the server to itself.

    python bench/openloop.py --url http://127.0.0.1:8000 --endpoint read --rate 400 --seconds 5

Prints one JSON object: count, p50_ms, p90_ms, p99_ms, max_ms, errors (non-2xx answers),
late_ms (how far behind schedule the generator itself fell at worst).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import math
import random
import sys
import time
from collections.abc import Callable
from urllib.parse import urlsplit

PREFIX = "/v1/shop/item"


MakeRequest = Callable[[int], bytes]

#: Seconds before a due time that the generator stops sleeping and yields until it comes.
_SPIN = 0.002


def request_maker(endpoint: str, host: str, token: str | None, rows: int,
                  query_path: str) -> MakeRequest:
    rng = random.Random(7)
    auth = f"Authorization: Bearer {token}\r\n" if token else ""
    head = f"Host: {host}\r\n{auth}"

    def make(i: int) -> bytes:
        if endpoint in ("read", "forbidden"):
            return f"GET {PREFIX}/{rng.randint(1, rows)} HTTP/1.1\r\n{head}\r\n".encode()
        if endpoint == "query":
            return f"GET {query_path} HTTP/1.1\r\n{head}\r\n".encode()
        if endpoint == "create":
            method, path, body = "POST", PREFIX, f'{{"name": "open-{i}", "qty": 1}}'
        else:
            method, path, body = "PATCH", f"{PREFIX}/{rng.randint(1, rows)}", f'{{"qty": {i}}}'
        data = body.encode()
        return (f"{method} {path} HTTP/1.1\r\n{head}Content-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n").encode() + data

    return make


async def exchange(reader: asyncio.StreamReader, writer: asyncio.StreamWriter,
                   data: bytes) -> int:
    """Send one request, read its whole response; the status code."""
    writer.write(data)
    line = await reader.readline()
    if not line:
        raise ConnectionResetError("the server closed the connection")
    status = int(line.split()[1])
    length = 0
    while (line := await reader.readline()) not in (b"\r\n", b""):
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding":
            raise RuntimeError("chunked responses are not supported")
    if length:
        await reader.readexactly(length)
    return status


def percentile(sorted_ms: list[float], q: float) -> float:
    if not sorted_ms:
        return math.nan
    return sorted_ms[min(len(sorted_ms) - 1, max(0, math.ceil(q * len(sorted_ms)) - 1))]


def summary(latencies: list[float], errors: int, late: float) -> dict[str, float]:
    ms = sorted(x * 1e3 for x in latencies)
    return {"count": len(ms), "p50_ms": percentile(ms, 0.50), "p90_ms": percentile(ms, 0.90),
            "p99_ms": percentile(ms, 0.99), "max_ms": ms[-1] if ms else math.nan,
            "errors": errors, "late_ms": late * 1e3}


async def open_loop(host: str, port: int, make: MakeRequest, rate: float, seconds: float,
                    connections: int) -> dict[str, float]:
    # perf_counter, not the loop's clock: uvloop's counts whole milliseconds.
    clock = time.perf_counter
    total = max(1, int(rate * seconds))
    due: asyncio.Queue[tuple[float, bytes] | None] = asyncio.Queue()
    latencies: list[float] = []
    errors = 0
    late = 0.0

    async def send() -> None:
        nonlocal errors
        reader, writer = await asyncio.open_connection(host, port)
        while (item := await due.get()) is not None:
            at, data = item
            try:
                status = await exchange(reader, writer, data)
            except (ConnectionError, asyncio.IncompleteReadError):
                # At a low rate a connection may sit idle past the server's keep-alive and be
                # closed: open another and send again; the wait counts in the latency.
                writer.close()
                reader, writer = await asyncio.open_connection(host, port)
                status = await exchange(reader, writer, data)
            latencies.append(clock() - at)
            errors += not 200 <= status < 300
        writer.close()

    senders = [asyncio.create_task(send()) for _ in range(connections)]
    start = clock() + 0.05
    for i in range(total):
        at = start + i / rate
        wait = at - clock()
        if wait <= 0:
            late = max(late, -wait)
        else:
            # The loop's timers wake in whole milliseconds, late by up to one: sleep short of
            # the due time, then yield to the senders until it comes. A request sent late would
            # count the generator's delay as the server's (a lone request takes a few tenths
            # of a millisecond).
            if wait > _SPIN:
                await asyncio.sleep(wait - _SPIN)
            while clock() < at:
                await asyncio.sleep(0)
        due.put_nowait((at, make(i)))
    for _ in senders:
        due.put_nowait(None)
    await asyncio.gather(*senders)
    return summary(latencies, errors, late)


async def lone(host: str, port: int, make: MakeRequest, count: int) -> dict[str, float]:
    reader, writer = await asyncio.open_connection(host, port)
    latencies: list[float] = []
    errors = 0
    for i in range(count):
        data = make(i)
        t = time.perf_counter()
        status = await exchange(reader, writer, data)
        latencies.append(time.perf_counter() - t)
        errors += not 200 <= status < 300
    writer.close()
    return summary(latencies, errors, 0.0)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--endpoint", required=True,
                        choices=("read", "query", "create", "update", "forbidden"))
    parser.add_argument("--token")
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--query-path", default=f"{PREFIX}?page=1&size=20")
    parser.add_argument("--rate", type=float)
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--lone", type=int, help="sequential requests on one connection")
    args = parser.parse_args()
    parts = urlsplit(args.url)
    host, port = parts.hostname or "127.0.0.1", parts.port or 80
    make = request_maker(args.endpoint, f"{host}:{port}", args.token, args.rows, args.query_path)
    try:
        import uvloop
    except ImportError:
        runner = asyncio.run
    else:
        runner = uvloop.run
    if args.lone:
        result = runner(lone(host, port, make, args.lone))
    else:
        if not args.rate:
            parser.error("--rate or --lone is required")
        result = runner(open_loop(host, port, make, args.rate, args.seconds, args.connections))
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    main()
