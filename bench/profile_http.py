"""Where a server's busy time goes under load: py-spy samples of one worker while wrk loads it.

Starts one target of ``bench_http`` (one uvicorn worker pinned to a core, the same table and
tokens), loads one endpoint with wrk on other cores, samples every thread of the worker with
py-spy and drops the samples of idle threads (a pool thread waiting for work, the event loop
waiting for events). Of the rest it prints the share per package of the innermost frame (self
time), for the event loop thread, the request threads and any other thread apart (told by
thread id, as a sample inside a generator may lack its thread's outer frames), and the functions
found most often anywhere on the stack (inclusive time). A thread waiting for the GIL counts as
busy in the frame it waits in, so shares are of the threads' time in Python, not of the core's
cycles.

    python bench/profile_http.py --target quillmere --endpoint read --db sqlite [--seconds 10]
        [--gil]
"""

from __future__ import annotations

import argparse
import collections
import re
import secrets
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The harness the tests share: support.servers, support.mixed_load, support.create_py.
sys.path.insert(0, str(HERE.parent / "tests"))

import bench_http
from support import servers

# The package a file belongs to, by the first of these found in its path.
PACKAGES = ("quillmere_core", "sqlalchemy", "sqlmodel", "fastapi", "starlette", "pydantic_core",
            "pydantic", "jwt", "casbin", "uvicorn", "granian", "anyio", "httptools", "uvloop",
            "psycopg", "sqlite3", "json", "asyncio", "threading", "concurrent", "bench")
_FRAME = re.compile(r"^(?P<func>.*) \((?P<file>[^():]*)(?::\d+)?\)$")


def package_of(path: str) -> str:
    # py-spy names files from their package's folder: "sqlalchemy/orm/session.py", "threading.py".
    parts = path.split("/")
    head = parts[0].removesuffix(".py") if len(parts) > 1 or path.endswith(".py") else path
    if head.endswith("_app") or head in ("servers", "item_model"):
        return "bench"
    return head if head in PACKAGES else "other: " + head


# Innermost frames of a thread with nothing to do.
IDLE = {"Condition.wait", "Event.wait", "Queue.get", "Runner.run", "BaseEventLoop.run_forever",
        "BaseEventLoop._run_once", "BaseSelector.select", "EpollSelector.select"}


_THREAD = re.compile(r"^thread \((?P<id>[^)]*)\)")


def samples(raw: Path) -> list[tuple[str, list[re.Match[str]], int]]:
    """(thread id, frames outermost first, count) of each line py-spy wrote."""
    out = []
    for line in raw.read_text().splitlines():
        stack, _, count_text = line.rpartition(" ")
        if not stack:
            continue
        thread, frames = "", []
        for part in stack.split(";"):
            if named := _THREAD.match(part):
                thread = named["id"]
            elif frame := _FRAME.match(part):
                frames.append(frame)
        if frames:
            out.append((thread, frames, int(count_text)))
    return out


def summarise(raw: Path, top: int) -> None:
    own = {"event loop": collections.Counter[str](), "request threads": collections.Counter[str](),
           "other threads": collections.Counter[str]()}
    anywhere: collections.Counter[str] = collections.Counter()
    total = idle = 0
    lines = samples(raw)
    # By thread, not by the sample's own stack: a sample taken inside a generator (psycopg's
    # waits) may lack the frames that name its thread.
    kind_of = {thread: "request threads" if any(m["func"] == "WorkerThread.run" for m in frames)
               else "event loop" for thread, frames, _ in lines
               if any(m["func"] in ("WorkerThread.run", "Runner.run") for m in frames)}
    for thread, frames, count in lines:
        if frames[-1]["func"] in IDLE:
            idle += count
            continue
        total += count
        own[kind_of.get(thread, "other threads")][package_of(frames[-1]["file"])] += count
        for key in {f"{package_of(m['file'])}: {m['func']}" for m in frames}:
            anywhere[key] += count
    if not total:
        print("no busy samples")
        return
    print(f"{total} busy samples ({idle} idle left out); self time by package, % of busy:")
    for kind, counter in own.items():
        print(f"  {kind}: {100 * sum(counter.values()) / total:.1f}%")
        for name, n in counter.most_common(12):
            print(f"    {100 * n / total:5.1f}%  {name}")
    print("inclusive time, functions, % of busy:")
    for name, n in anywhere.most_common(top):
        print(f"  {100 * n / total:5.1f}%  {name}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", default="quillmere", choices=list(bench_http.TARGETS))
    parser.add_argument("--endpoint", default="read", choices=bench_http.ENDPOINTS)
    parser.add_argument("--db", default="sqlite", choices=("sqlite", "postgresql"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--top", type=int, default=40)
    parser.add_argument("--raw", type=Path, help="keep py-spy's raw samples in this file")
    parser.add_argument("--gil", action="store_true",
                        help="sample only the thread holding the GIL: where the core's Python "
                             "time goes, without the threads waiting for the database or the GIL")
    args = parser.parse_args()
    target = bench_http.TARGETS[args.target]
    secret = secrets.token_urlsafe(32)
    with bench_http.databases([args.db]) as urls, tempfile.TemporaryDirectory() as tmp:
        url = urls[args.db]
        toks = bench_http.tokens(secret, url)
        bench_http.reset(url)
        env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_BENCH_JWT_SECRET": secret,
               "QUILLMERE_SECRET_KEY": secret} | target.env
        server_cpus, load_cpus = bench_http.plan_cpus(1)
        token = toks["stranger" if args.endpoint == "forbidden" else "writer"]
        script = Path(tmp) / "load.lua"
        script.write_text(bench_http.lua(args.target, args.endpoint,
                                         token if target.guarded else None))
        with servers.running(target.app, env=env, log=Path(tmp) / "server.log",
                             cpus=server_cpus, server=target.server) as server:
            bench_http.wrk(server.url, script, seconds=2, connections=64, cpus=load_cpus)
            measured: list[dict[str, float]] = []
            load = threading.Thread(target=lambda: measured.append(bench_http.wrk(
                server.url, script, seconds=args.seconds + 2, connections=64, cpus=load_cpus)))
            load.start()
            raw = Path(tmp) / "profile.txt"
            subprocess.run(bench_http.taskset(
                [str(Path(sys.executable).parent / "py-spy"), "record", "--pid",
                 str(server.process.pid), "--duration", str(args.seconds), "--rate", "250",
                 "--format", "raw", "--output", str(raw), "--subprocesses", "--nonblocking",
                 "--threads", *(["--gil"] if args.gil else [])], load_cpus),
                check=True, capture_output=True)
            load.join()
        if args.raw:
            args.raw.write_text(raw.read_text())
        if measured:
            print(f"load: {measured[0]['rps']:.0f} requests/s")
        summarise(raw, args.top)


if __name__ == "__main__":
    main()
