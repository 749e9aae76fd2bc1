"""Requests per second served by uvicorn, measured with wrk on loopback, against two baselines.

Targets, each on the same table (``item_model``), on SQLite and on PostgreSQL, served by uvicorn
with one worker pinned to a core, then two workers:

- ``quillmere``: this package's routes (``http_app``), guarded when the package can authenticate
  (``quillmere_core.auth.tokens`` present), else unguarded;
- ``quillmere_noauth``: the same routes with every operation unguarded;
- ``handwritten``: the hand-written FastAPI twin (``twin_app``), PyJWT and pycasbin per request;
- ``fastcrud``: FastCRUD's ``crud_router``, no authentication.

Endpoints: read by id, query of 20 rows, create, and the 403 path (a token without the role).
Each point is a warm-up and then ``--runs`` wrk runs of ``-t2 -c64 -d<duration>``; the figure is
the median. p99 latency is measured at half of the peak rate (each connection paced by a wrk
script).

    python bench/bench_http.py [--quick] [--runs 5 --duration 20]
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import sqlalchemy as sa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import servers
from item_model import PREFIX, Item

from quillmere_core.type.var import utc_now

try:
    from quillmere_core.auth import tokens as _tokens  # noqa: F401
    HAVE_AUTH = True
except ImportError:
    HAVE_AUTH = False

APPS = {
    "quillmere": ("http_app:app", {"QUILLMERE_BENCH_AUTH": "on" if HAVE_AUTH else "off"}),
    "quillmere_noauth": ("http_app:app", {"QUILLMERE_BENCH_AUTH": "off"}),
    "handwritten": ("twin_app:app", {}),
    "fastcrud": ("fastcrud_app:app", {}),
}
SEED_ROWS = 1000


def query_path(target: str) -> str:
    return f"{PREFIX}?page=1&itemsPerPage=20" if target == "fastcrud" else f"{PREFIX}?page=1&size=20"


def lua(target: str, endpoint: str, token: str | None, pace_ms: float | None) -> str:
    headers = '{["Content-Type"] = "application/json"' + (
        f', ["Authorization"] = "Bearer {token}"' if token else "") + "}"
    if endpoint == "read" or endpoint == "forbidden":
        body = (f'return wrk.format("GET", "{PREFIX}/" .. math.random(1, {SEED_ROWS}), {headers})')
    elif endpoint == "query":
        body = f'return wrk.format("GET", "{query_path(target)}", {headers})'
    else:
        body = (f'counter = counter + 1\n  return wrk.format("POST", "{PREFIX}", {headers}, '
                '\'{"name": "bench-\' .. counter .. \'", "qty": 1}\')')
    pace = f"delay = function() return {pace_ms:.3f} end\n" if pace_ms else ""
    return f"counter = 0\nmath.randomseed(7)\nrequest = function()\n  {body}\nend\n{pace}"


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(url: str, script: Path, *, seconds: float, connections: int, cpus: list[int] | None) -> dict[str, float]:
    seconds = max(1, math.ceil(seconds))  # wrk takes whole seconds only
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s",
               "-s", str(script), url]
    if cpus:
        command = ["taskset", "-c", ",".join(map(str, cpus)), *command]
    out = subprocess.run(command, capture_output=True, text=True, check=True,
                         timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))  # type: ignore[union-attr]
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockets = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99_ms": float(p99.group(1)) * _UNITS[p99.group(2)] if p99 else math.nan,
            "non_2xx": float(errors.group(1)) if errors else 0.0,
            "socket_errors": 1.0 if sockets else 0.0}


def reset(url: str) -> None:
    """An ``item`` table of SEED_ROWS rows, the same for every target."""
    engine = sa.create_engine(url)
    try:
        with engine.begin() as conn:
            conn.execute(sa.text('DROP TABLE IF EXISTS "item"'))
        Item.metadata.create_all(engine, tables=[Item.__table__])  # type: ignore[attr-defined]
        with engine.begin() as conn:
            now = utc_now()
            conn.execute(Item.__table__.insert(), [  # type: ignore[attr-defined]
                {"name": f"seed-{i}", "qty": i, "note": None, "created_at": now, "updated_at": now}
                for i in range(SEED_ROWS)])
    finally:
        engine.dispose()


@contextlib.contextmanager
def databases(quick: bool) -> Iterator[dict[str, str]]:
    from pg_server import find_bindir, postgres_server

    with tempfile.TemporaryDirectory() as tmp:
        urls = {"sqlite": f"sqlite:///{tmp}/bench.db"}
        bindir = find_bindir()
        if bindir is None:
            print("# PostgreSQL not installed: SQLite only")
            yield urls
            return
        with postgres_server(bindir) as pg:
            urls["postgresql"] = pg
            yield urls


def plan_cpus(workers: int) -> tuple[list[int] | None, list[int] | None]:
    # The highest-numbered cores: the first ones also take the machine's own interrupts and chores.
    cpus = sorted(os.sched_getaffinity(0), reverse=True)
    if len(cpus) < workers + 2:
        return None, None  # too few cores to keep the load generator off the server's
    return cpus[:workers], cpus[workers:workers + 2]


def tokens(secret: str, url: str) -> dict[str, str]:
    """A token of a user holding the role and one of a user holding none. The package issues
    them (HS256 with the run's key); the hand-written twin verifies the same tokens."""
    if not HAVE_AUTH:
        import jwt

        return {"writer": jwt.encode({"sub": "writer"}, secret, algorithm="HS256"),
                "stranger": jwt.encode({"sub": "stranger"}, secret, algorithm="HS256")}
    from quillmere_core.auth import access, policy
    from quillmere_core.auth import settings as auth_settings
    from quillmere_core.auth import tokens as issued
    from quillmere_core.db import engines

    auth_settings.configure(secret_key=secret)
    engines.configure("default", url)
    policy.reset()
    for act in ("create", "read", "update", "delete", "query"):
        access.grant_permission("shop", "shop.item", act)
    access.grant_role("writer", "shop")
    return {"writer": issued.issue_token("writer", expires_in=86400),
            "stranger": issued.issue_token("stranger", expires_in=86400)}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--duration", type=float)
    parser.add_argument("--targets", nargs="*", default=list(APPS))
    args, _ = parser.parse_known_args()  # pyperf-style options of the other scripts pass by
    runs = args.runs or (1 if args.quick else 3)
    duration = args.duration or (2 if args.quick else 5)
    warm = 1 if args.quick else 2
    worker_counts = (1,) if args.quick else (1, 2)
    secret = secrets.token_urlsafe(32)
    results: dict[tuple[str, str, int, str], dict[str, float]] = {}
    with databases(args.quick) as urls, tempfile.TemporaryDirectory() as tmp:
        for db, url in urls.items():
            env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_BENCH_JWT_SECRET": secret,
                   "QUILLMERE_SECRET_KEY": secret}
            toks = tokens(secret, url)
            for workers in worker_counts:
                server_cpus, wrk_cpus = plan_cpus(workers)
                for target, (app, extra) in APPS.items():
                    if target not in args.targets:
                        continue
                    reset(url)
                    token_env = env | extra
                    with servers.running(app, env=token_env, log=Path(tmp) / f"{target}.log",
                                         workers=workers, cpus=server_cpus) as server:
                        guarded = target == "handwritten" or (target == "quillmere" and HAVE_AUTH)
                        endpoints = ["read", "query", "create"] + (["forbidden"] if guarded else [])
                        for endpoint in endpoints:
                            token = toks["stranger" if endpoint == "forbidden" else "writer"]
                            token = token if guarded else None
                            script = Path(tmp) / f"{target}-{endpoint}.lua"
                            script.write_text(lua(target, endpoint, token, None))
                            wrk(server.url, script, seconds=warm, connections=64, cpus=wrk_cpus)
                            print(f"# {db} {target} {endpoint}: warmed up", flush=True)
                            points = [wrk(server.url, script, seconds=duration, connections=64,
                                          cpus=wrk_cpus) for _ in range(runs)]
                            point = {k: statistics.median(p[k] for p in points) for k in points[0]}
                            if workers == 1 and point["rps"] > 0:
                                # Half of the peak rate: 16 connections, each paced.
                                pace = 1000 * 16 / (point["rps"] / 2)
                                script.write_text(lua(target, endpoint, token, pace))
                                half = wrk(server.url, script, seconds=duration, connections=16,
                                           cpus=wrk_cpus)
                                point["p99_half_ms"] = half["p99_ms"]
                            results[db, target, workers, endpoint] = point
                            print(f"# {db:10} {target:16} w={workers} {endpoint:9} "
                                  f"{point['rps']:8.0f} rps  p99 {point['p99_ms']:7.1f} ms  "
                                  f"p99@half {point.get('p99_half_ms', math.nan):6.1f} ms  "
                                  f"non-2xx {point['non_2xx']:.0f}", flush=True)
    report(results, worker_counts, list(urls))


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values))


def report(results: dict[tuple[str, str, int, str], dict[str, float]], worker_counts: Any,
           dbs: list[str]) -> None:
    def ratio(a: str, b: str, endpoints: tuple[str, ...]) -> float:
        # A point where the baseline served nothing has no ratio; it is shown above.
        return geomean([results[db, a, w, e]["rps"] / results[db, b, w, e]["rps"]
                        for db in dbs for w in worker_counts for e in endpoints
                        if (db, a, w, e) in results and (db, b, w, e) in results
                        and results[db, b, w, e]["rps"] > 0 and results[db, a, w, e]["rps"] > 0])

    crud = ("read", "query", "create")
    lines = [
        ("rps_vs_handwritten", ratio("quillmere", "handwritten", crud), ">=1.0"),
        ("rps_vs_fastcrud_noauth", ratio("quillmere", "fastcrud", crud), ">=1.0"),
        ("rps_auth_on_vs_off", ratio("quillmere", "quillmere_noauth", crud), ">=0.9"),
    ]
    if not HAVE_AUTH:
        print("# the package cannot authenticate yet: 'quillmere' ran unguarded, so the figures "
              "above compare unguarded routes and rps_auth_on_vs_off is 1 by construction")
    p99 = [results[db, "quillmere", 1, e].get("p99_half_ms", math.inf) for db in dbs for e in crud]
    p99_twin = [results[db, "handwritten", 1, e].get("p99_half_ms", math.inf)
                for db in dbs for e in crud]
    # No absolute goal: the hand-written twin's p99 at half of its own peak is the bar.
    lines.append(("p99_half_peak_ms", max(p99), f"<={max(p99_twin):.3g}"))
    for name, value, goal in lines:
        print(f"RESULT {name} {value:.4g} {goal}")


if __name__ == "__main__":
    main()
