"""Requests per second and latency of the package's routes, against a floor and two baselines.

Targets, each on the same table (``item_model``), on SQLite and on PostgreSQL, served with one
worker pinned to a core, then two workers (uvicorn with httptools and uvloop, as users get it):

- ``quillmere``: this package's routes (``http_app``), guarded when the package can authenticate
  (``quillmere_core.auth.tokens`` present), else unguarded; requests carry a permitted token;
- ``quillmere_noauth``: the same routes with every operation unguarded;
- ``quillmere_granian``: ``quillmere`` served by granian instead of uvicorn (one worker);
- ``floor``: the same routes as plain FastAPI ``def`` endpoints on the raw driver (``floor_app``),
  no ORM, no authentication, the same JSON (checked before measuring): what the stack can do;
- ``handwritten``: the hand-written FastAPI twin (``twin_app``), PyJWT and pycasbin per request;
- ``fastcrud``: FastCRUD's ``crud_router``, no authentication (no update: its answer differs).

Endpoints: read by id, query of 20 rows, update, create, and the 403 path (a token without the
role). Targets that are compared run side by side and their wrk runs are interleaved, so that a
change of the machine's load hits all of them alike. Each point is a warm-up and then ``--runs``
wrk runs of ``-t2 -c64 -d<duration>``; the figure is the median. Latency is measured apart from
wrk, by an open-loop generator (``openloop``) at a constant rate of half the peak, against the
p50 of a lone request.

    python bench/bench_http.py [--quick] [--runs 5 --duration 20] [--workers 1]
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import httpx
import sqlalchemy as sa

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import cores
from item_model import PREFIX, Item
from support import servers

from quillmere_core.type.var import utc_now

try:
    from quillmere_core.auth import tokens as _tokens  # noqa: F401
    HAVE_AUTH = True
except ImportError:
    HAVE_AUTH = False

@dataclass(frozen=True)
class Target:
    app: str
    env: dict[str, str]
    guarded: bool = False
    server: str = "uvicorn"
    update: bool = True


AUTH = {"QUILLMERE_BENCH_AUTH": "on" if HAVE_AUTH else "off"}
TARGETS = {
    "quillmere": Target("http_app:app", AUTH, guarded=HAVE_AUTH),
    "quillmere_noauth": Target("http_app:app", {"QUILLMERE_BENCH_AUTH": "off"}),
    "floor": Target("floor_app:app", {}),
    "quillmere_granian": Target("http_app:app", AUTH, guarded=HAVE_AUTH, server="granian"),
    "handwritten": Target("twin_app:app", {}, guarded=True),
    "fastcrud": Target("fastcrud_app:app", {}, update=False),
}
# Servers that run side by side, their runs interleaved. Two groups, not one: on PostgreSQL the
# pools all of them keep would pass the test server's connection limit.
GROUPS = (("quillmere", "quillmere_noauth", "floor", "quillmere_granian"), ("handwritten", "fastcrud"))
# Queries before creates, so every target's query counts the same rows.
ENDPOINTS = ("read", "query", "update", "create", "forbidden")
CRUD = ("read", "query", "create")
FLOOR_GOALS = {"read": 0.7, "query": 0.75, "create": 0.7, "update": 0.7}
SEED_ROWS = 1000


def endpoints_of(target: Target) -> list[str]:
    return [e for e in ENDPOINTS
            if (e != "update" or target.update) and (e != "forbidden" or target.guarded)]


def query_path(target: str) -> str:
    return f"{PREFIX}?page=1&itemsPerPage=20" if target == "fastcrud" else f"{PREFIX}?page=1&size=20"


def lua(target: str, endpoint: str, token: str | None) -> str:
    headers = '{["Content-Type"] = "application/json"' + (
        f', ["Authorization"] = "Bearer {token}"' if token else "") + "}"
    if endpoint == "read" or endpoint == "forbidden":
        body = (f'return wrk.format("GET", "{PREFIX}/" .. math.random(1, {SEED_ROWS}), {headers})')
    elif endpoint == "query":
        body = f'return wrk.format("GET", "{query_path(target)}", {headers})'
    elif endpoint == "update":
        body = (f'counter = counter + 1\n  return wrk.format("PATCH", "{PREFIX}/" .. '
                f'math.random(1, {SEED_ROWS}), {headers}, \'{{"qty": \' .. counter .. \'}}\')')
    else:
        body = (f'counter = counter + 1\n  return wrk.format("POST", "{PREFIX}", {headers}, '
                '\'{"name": "bench-\' .. counter .. \'", "qty": 1}\')')
    return f"counter = 0\nmath.randomseed(7)\nrequest = function()\n  {body}\nend\n"


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def taskset(command: list[str], cpus: list[int] | None) -> list[str]:
    return ["taskset", "-c", ",".join(map(str, cpus)), *command] if cpus else command


def wrk(url: str, script: Path, *, seconds: float, connections: int, cpus: list[int] | None) -> dict[str, float]:
    seconds = max(1, math.ceil(seconds))  # wrk takes whole seconds only
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s",
               "-s", str(script), url]
    out = subprocess.run(taskset(command, cpus), capture_output=True, text=True, check=True,
                         timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))  # type: ignore[union-attr]
    count = re.search(r"(\d+) requests in", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sockets = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99_ms": float(p99.group(1)) * _UNITS[p99.group(2)] if p99 else math.nan,
            "non_2xx": float(errors.group(1)) if errors else 0.0,
            "socket_errors": 1.0 if sockets else 0.0,
            "requests": float(count.group(1)) if count else math.nan}


def measured_wrk(server: servers.Server, script: Path, *, seconds: float,
                 cpus: list[int] | None) -> dict[str, float]:
    """A wrk point with the server's CPU time per request beside it (``cpu_us``)."""
    before = cores.server_cpu(server.process.pid)
    point = wrk(server.url, script, seconds=seconds, connections=64, cpus=cpus)
    spent = cores.cpu_ms_since(before)
    return point | {"cpu_us": spent * 1e3 / point["requests"] if point["requests"] > 0 else math.nan}


def openloop(url: str, endpoint: str, token: str | None, cpus: list[int] | None,
             *options: str) -> dict[str, float]:
    command = [sys.executable, str(HERE / "openloop.py"), "--url", url, "--endpoint", endpoint,
               "--rows", str(SEED_ROWS), *(["--token", token] if token else []), *options]
    out = subprocess.run(taskset(command, cpus), capture_output=True, text=True, check=True,
                         timeout=300).stdout
    return json.loads(out.splitlines()[-1])  # type: ignore[no-any-return]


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


def check_floor(ours: str, floor: str, token: str | None) -> None:
    """The floor must answer what the package's routes answer, or the ratio compares apples with
    pears. Server-made values (ids, timestamps of new writes) are left out of the comparison."""
    headers = {"Authorization": f"Bearer {token}"} if token else {}

    def both(method: str, path: str, body: Any = None) -> tuple[Any, Any]:
        answers = []
        for base in (ours, floor):
            r = httpx.request(method, base + path, json=body, headers=headers, timeout=30)
            answers.append((r.status_code, r.headers.get("content-type"),
                            r.headers.get("location", "").rsplit("/", 1)[0], r.json()))
        return answers[0], answers[1]

    def fresh(answer: Any) -> Any:
        status, kind, location, body = answer
        data = dict(body["data"], id=None, created_at=None, updated_at=None)
        return status, kind, location, list(body), dict(body, data=data), list(body["data"])

    def offset_page(answer: Any) -> Any:
        # The floor serves offset pages only: the keyset cursor our pages carry is left out.
        status, kind, location, body = answer
        data = {k: v for k, v in body["data"].items() if k != "next_cursor"}
        return status, kind, location, dict(body, data=data)

    cases = [(both("GET", f"{PREFIX}/5"), None),
             (both("GET", f"{PREFIX}?page=2&size=20"), offset_page),
             (both("GET", f"{PREFIX}/{10 * SEED_ROWS}"), None),
             (both("PATCH", f"{PREFIX}/7", {"note": "checked"}), fresh),
             (both("POST", PREFIX, {"name": "checked", "qty": 3}), fresh)]
    for (a, b), view in cases:
        a, b = (view(a), view(b)) if view else (a, b)
        if a != b:
            raise RuntimeError(f"the floor answers differently:\n  ours:  {a}\n  floor: {b}")


@contextlib.contextmanager
def databases(wanted: list[str]) -> Iterator[dict[str, str]]:
    from pg_server import find_bindir, postgres_server

    with tempfile.TemporaryDirectory() as tmp:
        urls = {"sqlite": f"sqlite:///{tmp}/bench.db"} if "sqlite" in wanted else {}
        if "postgresql" not in wanted:
            yield urls
            return
        bindir = find_bindir()
        if bindir is None:
            print("# PostgreSQL not installed: SQLite only")
            yield urls
            return
        # The targets of a group run side by side, each worker keeping up to a connection per
        # request thread (40): with two workers, three targets keep 240.
        with postgres_server(bindir, max_connections=400) as pg:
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


def server_stack() -> str:
    import importlib.util

    have = [m for m in ("httptools", "uvloop") if importlib.util.find_spec(m)]
    return "uvicorn with " + (" and ".join(have) if have else "h11 and asyncio only")


Results = dict[tuple[str, str, int, str], dict[str, float]]


def run_group(group: list[str], *, db: str, url: str, env: dict[str, str], toks: dict[str, str],
              workers: int, args: argparse.Namespace, tmp: Path, results: Results,
              latency: dict[tuple[str, str, str], dict[str, float]]) -> None:
    server_cpus, load_cpus = plan_cpus(workers)
    reset(url)
    with contextlib.ExitStack() as stack:
        running = {}
        for name in group:
            t = TARGETS[name]
            running[name] = stack.enter_context(servers.running(
                t.app, env=env | t.env, log=tmp / f"{name}.log", workers=workers,
                cpus=server_cpus, server=t.server))
        if "floor" in running and "quillmere" in running:
            check_floor(running["quillmere"].url, running["floor"].url,
                        toks["writer"] if TARGETS["quillmere"].guarded else None)
        for endpoint in ENDPOINTS:
            names = [n for n in group if endpoint in endpoints_of(TARGETS[n])]
            scripts = {}
            for name in names:
                token = toks["stranger" if endpoint == "forbidden" else "writer"]
                scripts[name] = tmp / f"{name}-{endpoint}.lua"
                scripts[name].write_text(lua(name, endpoint, token if TARGETS[name].guarded else None))
                wrk(running[name].url, scripts[name], seconds=args.warm, connections=64,
                    cpus=load_cpus)
            points: dict[str, list[dict[str, float]]] = {name: [] for name in names}
            for _ in range(args.runs):
                for name in names:
                    points[name].append(measured_wrk(running[name], scripts[name],
                                                     seconds=args.duration, cpus=load_cpus))
            for name in names:
                point = {k: statistics.median(p[k] for p in points[name]) for k in points[name][0]}
                results[db, name, workers, endpoint] = point
                print(f"# {db:10} {name:17} w={workers} {endpoint:9} {point['rps']:8.0f} rps  "
                      f"wrk p99 {point['p99_ms']:7.1f} ms  non-2xx {point['non_2xx']:.0f}  "
                      f"server CPU {point['cpu_us']:5.0f} us/request",
                      flush=True)
            if workers != 1 or endpoint == "forbidden":
                continue
            for name in names:
                if name not in args.latency_targets or results[db, name, 1, endpoint]["rps"] <= 0:
                    continue
                token = toks["writer"] if TARGETS[name].guarded else None
                # Alone first, then at a constant half of the peak rate just measured.
                alone = openloop(running[name].url, endpoint, token, load_cpus,
                                 "--lone", str(args.lone))
                before = cores.snapshot(server_cpus, running[name].process.pid)
                half = openloop(running[name].url, endpoint, token, load_cpus, "--rate",
                                f"{results[db, name, 1, endpoint]['rps'] / 2:.1f}",
                                "--seconds", str(args.duration))
                half |= cores.since(before)
                latency[db, name, endpoint] = {"lone_p50_ms": alone["p50_ms"], **half}
                print(f"# {db:10} {name:17} w=1 {endpoint:9} lone p50 {alone['p50_ms']:6.2f} ms; "
                      f"at half of peak ({half['count'] / args.duration:.0f}/s): "
                      f"p50 {half['p50_ms']:6.2f}  p99 {half['p99_ms']:6.2f}  max "
                      f"{half['max_ms']:6.1f} ms  non-2xx {half['errors']:.0f}  "
                      f"generator late {half['late_ms']:.1f} ms{beside(half)}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--duration", type=float)
    parser.add_argument("--targets", nargs="*", default=list(TARGETS))
    parser.add_argument("--workers", type=int, nargs="*", help="worker counts (default 1 2)")
    parser.add_argument("--dbs", nargs="*", choices=("sqlite", "postgresql"),
                        default=["sqlite", "postgresql"], help="databases (default both)")
    parser.add_argument("--latency-targets", nargs="*",
                        help="targets whose latency is measured (default: all but the baselines)")
    args, _ = parser.parse_known_args()  # pyperf-style options of the other scripts pass by
    args.runs = args.runs or (1 if args.quick else 3)
    args.duration = args.duration or (1 if args.quick else 5)
    args.warm = 1 if args.quick else 2
    args.lone = 50 if args.quick else 300
    args.latency_targets = args.latency_targets or (
        ("quillmere",) if args.quick else ("quillmere", "floor", "quillmere_granian"))
    worker_counts = tuple(args.workers or ((1,) if args.quick else (1, 2)))
    secret = secrets.token_urlsafe(32)
    results: Results = {}
    latency: dict[tuple[str, str, str], dict[str, float]] = {}
    print(f"# server: {server_stack()}", flush=True)
    with databases(args.dbs) as urls, tempfile.TemporaryDirectory() as tmp:
        for db, url in urls.items():
            env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_BENCH_JWT_SECRET": secret,
                   "QUILLMERE_SECRET_KEY": secret}
            toks = tokens(secret, url)
            for workers in worker_counts:
                for group in GROUPS:
                    # granian is compared with one worker, the case users start from.
                    names = [n for n in group if n in args.targets
                             and (workers == 1 or TARGETS[n].server == "uvicorn")]
                    if names:
                        run_group(names, db=db, url=url, env=env, toks=toks, workers=workers,
                                  args=args, tmp=Path(tmp), results=results, latency=latency)
    report(results, latency, worker_counts, list(urls))


def beside(window: dict[str, float]) -> str:
    """What the server's core did besides serving during a latency window, if known."""
    if "others_ms" not in window:
        return ""
    return (f"; its core meanwhile: others {window['others_ms']:.0f} ms, interrupts "
            f"{window['interrupts_ms']:.0f} ms, steal {window['steal_ms']:.0f} ms")


def geomean(values: list[float]) -> float:
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else math.nan


def report(results: Results, latency: dict[tuple[str, str, str], dict[str, float]],
           worker_counts: Any, dbs: list[str]) -> None:
    def ratio(a: str, b: str, endpoints: tuple[str, ...], dbs: list[str] = dbs,
              workers: Any = worker_counts, per: str = "rps") -> float:
        # A point where the baseline served nothing has no ratio; it is shown above.
        # Per "cpu_us", requests per second of the server's CPU: the cost of a request, which
        # the hypervisor's steal and other processes do not move.
        def rate(point: dict[str, float]) -> float:
            return point["rps"] if per == "rps" else 1 / point["cpu_us"]

        def usable(point: dict[str, float] | None) -> bool:
            return point is not None and point["rps"] > 0 and point[per] > 0

        return geomean([rate(results[db, a, w, e]) / rate(results[db, b, w, e])
                        for db in dbs for w in workers for e in endpoints
                        if usable(results.get((db, a, w, e))) and usable(results.get((db, b, w, e)))])

    lines = []
    for db in dbs:
        for op, goal in FLOOR_GOALS.items():
            lines.append((f"rps_{op}_vs_floor_{db}", ratio("quillmere", "floor", (op,), [db]),
                          f">={goal}"))
    lines += [
        ("rps_vs_handwritten", ratio("quillmere", "handwritten", CRUD), ">=1.0"),
        ("rps_vs_fastcrud_noauth", ratio("quillmere", "fastcrud", CRUD), ">=1.0"),
        ("rps_auth_on_vs_off", ratio("quillmere", "quillmere_noauth", CRUD), ">=0.95"),
        # The same pairs counted in the server's CPU time per request, beside the figure that
        # decides: what the guard costs with the time the machine took away left out.
        ("cpu_auth_on_vs_off_information",
         ratio("quillmere", "quillmere_noauth", CRUD, per="cpu_us"), "info"),
        # Which server to recommend: above 1, granian serves the routes faster than uvicorn.
        ("rps_granian_vs_uvicorn_information",
         ratio("quillmere_granian", "quillmere", tuple(FLOOR_GOALS), workers=(1,)), "info"),
    ]
    if not HAVE_AUTH:
        print("# the package cannot authenticate yet: 'quillmere' ran unguarded, so the figures "
              "above compare unguarded routes and rps_auth_on_vs_off is 1 by construction")
    ours = [(v["p99_ms"] / v["lone_p50_ms"], f"{db} {e}", v) for (db, name, e), v in latency.items()
            if name == "quillmere" and v["lone_p50_ms"] > 0]
    if ours:
        # The point furthest from its goal: p99 at half of peak within 5x a lone request's p50.
        _, where, worst = max(ours, key=lambda x: x[0])
        print(f"# p99 at half of peak furthest from its goal: {where}{beside(worst)}")
        lines.append(("p99_half_peak_ms", worst["p99_ms"], f"<={5 * worst['lone_p50_ms']:.3g}"))
    floor = [v["p99_ms"] / v["lone_p50_ms"] for (_db, name, _e), v in latency.items()
             if name == "floor" and v["lone_p50_ms"] > 0]
    if floor:
        # What the stack itself gives: the floor's worst p99 at half of its peak, in its lone p50s.
        lines.append(("p99_half_peak_vs_lone_p50_floor_information", max(floor), "info"))
    for name, value, goal in lines:
        print(f"RESULT {name} {value:.4g} {goal}")


if __name__ == "__main__":
    main()
