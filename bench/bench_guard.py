"""What the guard costs a served request, counted in instructions under callgrind.

The benchmarks' table served by uvicorn (one worker, as ``bench_http.py`` serves it), guarded
and reached with a permitted token, and unguarded; for read, query, create and update, the
worker's instructions (event loop and request threads) for requests sent one at a time after a
warm-up, counted between callgrind's zeroing and its dump. Requests per second with auth on and
off (``bench_http.py``) move by more than the guard costs between runs on a shared machine; the
count does not depend on the machine. Both servers run under the same hash seed.

    python bench/bench_guard.py [--quick]

Prints one line ``RESULT <name> <value> <goal>`` per figure.
"""

from __future__ import annotations

import argparse
import asyncio
import secrets
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_http import CRUD, SEED_ROWS, geomean, query_path, reset, tokens
from openloop import MakeRequest, exchange, request_maker
from support import servers

ENDPOINTS = ("read", "query", "create", "update")


def send(url: str, make: MakeRequest, first: int, count: int) -> None:
    """Requests ``first`` to ``first + count - 1`` of ``make``, one at a time on one
    connection; each must succeed."""
    async def run() -> None:
        parts = urlsplit(url)
        reader, writer = await asyncio.open_connection(parts.hostname, parts.port)
        try:
            for i in range(first, first + count):
                status = await exchange(reader, writer, make(i))
                if not 200 <= status < 300:
                    raise ValueError(f"request {i} answered {status}")
        finally:
            writer.close()

    asyncio.run(run())


def dumped_total(out: Path, before: set[Path]) -> int:
    """The instructions counted since the zeroing, in the dump that appears beside ``out``
    (not among ``before``).

    The header's ``summary`` (all threads) is the count: it grows in proportion to the
    requests, and it is the sum of the threads' own when they are dumped apart. The ``totals``
    at the end of a dump came out larger, by 0.5% to 18% in one run's dumps.
    """
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for path in set(out.parent.glob(out.name + "*")) - before:
            for line in path.read_text().splitlines():
                if line.startswith("summary:"):
                    return int(line.split()[1])
        time.sleep(0.5)
    raise RuntimeError(f"callgrind wrote no dump beside {out}")


def count(guarded: bool, *, url: str, secret: str, token: str, requests: int, warm: int,
          tmp: Path) -> dict[str, float]:
    """Instructions per request of each endpoint, for one server."""
    name = "on" if guarded else "off"
    out = tmp / f"callgrind.{name}"
    env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_SECRET_KEY": secret,
           "QUILLMERE_BENCH_AUTH": name, "PYTHONHASHSEED": "0"}
    wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    server = servers.start("guard_app:app", env=env, log=tmp / f"{name}.log", wrapper=wrapper,
                           wait=600)
    host = urlsplit(server.url).netloc
    per_request = {}
    try:
        for endpoint in ENDPOINTS:
            # As the wrk scripts and the open-loop generator make them: random rows, fresh names.
            make = request_maker(endpoint, host, token if guarded else None, SEED_ROWS,
                                 query_path("quillmere"))
            send(server.url, make, 0, warm)
            subprocess.run(["callgrind_control", "-z", str(server.process.pid)], check=True,
                           capture_output=True)
            send(server.url, make, warm, requests)
            before = set(tmp.glob(out.name + "*"))
            subprocess.run(["callgrind_control", "-d", str(server.process.pid)], check=True,
                           capture_output=True)
            per_request[endpoint] = dumped_total(out, before) / requests
    finally:
        server.stop()
    return per_request


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args, _ = parser.parse_known_args()  # the other scripts' options pass by
    requests, warm = (60, 10) if args.quick else (300, 50)
    secret = secrets.token_urlsafe(32)
    with tempfile.TemporaryDirectory() as tmp:
        url = f"sqlite:///{tmp}/bench.db"
        try:
            reset(url)
            token = tokens(secret, url)["writer"]
            on, off = (count(guarded, url=url, secret=secret, token=token, requests=requests,
                             warm=warm, tmp=Path(tmp)) for guarded in (True, False))
        except (FileNotFoundError, subprocess.CalledProcessError, RuntimeError) as exc:
            print(f"# callgrind unavailable: {exc}")
            return
    for endpoint in ENDPOINTS:
        print(f"# instructions per request, {endpoint:6}: guarded {on[endpoint]:9.0f}, unguarded "
              f"{off[endpoint]:9.0f}, the guard {on[endpoint] - off[endpoint]:7.0f}", flush=True)
    ratio = geomean([off[e] / on[e] for e in CRUD])
    # Requests per instruction, guarded against unguarded, over the endpoints of
    # rps_auth_on_vs_off: what that figure would be if the machine did not move.
    print(f"RESULT instructions_auth_on_vs_off_information {ratio:.4g} info")


if __name__ == "__main__":
    main()
