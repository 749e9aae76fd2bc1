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
import random
import secrets
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_http import CRUD, SEED_ROWS, geomean, reset, tokens
from item_model import PREFIX
from support import servers

ENDPOINTS = ("read", "query", "create", "update")


def sender(endpoint: str) -> Callable[[httpx.Client, dict[str, str]], httpx.Response]:
    """Requests as ``bench_http.py``'s wrk scripts make them (random rows, fresh names)."""
    pick = random.Random(7)
    counter = 0

    def send(client: httpx.Client, headers: dict[str, str]) -> httpx.Response:
        nonlocal counter
        counter += 1
        if endpoint == "read":
            return client.get(f"{PREFIX}/{pick.randint(1, SEED_ROWS)}", headers=headers)
        if endpoint == "query":
            return client.get(f"{PREFIX}?page=1&size=20", headers=headers)
        if endpoint == "update":
            return client.patch(f"{PREFIX}/{pick.randint(1, SEED_ROWS)}", headers=headers,
                                json={"qty": counter})
        return client.post(PREFIX, headers=headers, json={"name": f"bench-{counter}", "qty": 1})

    return send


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
    headers = {"Authorization": f"Bearer {token}"} if guarded else {}
    server = servers.start("guard_app:app", env=env, log=tmp / f"{name}.log", wrapper=wrapper,
                           wait=600)
    per_request = {}
    try:
        with httpx.Client(base_url=server.url, timeout=120) as client:
            for endpoint in ENDPOINTS:
                send = sender(endpoint)
                for _ in range(warm):
                    send(client, headers).raise_for_status()
                subprocess.run(["callgrind_control", "-z", str(server.process.pid)], check=True,
                               capture_output=True)
                for _ in range(requests):
                    send(client, headers).raise_for_status()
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
        except (OSError, subprocess.CalledProcessError, RuntimeError) as exc:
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
