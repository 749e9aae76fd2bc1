"""SQLite behind a web server: the mixed load (creates, reads, queries, updates and deletes of
random rows; ``mixed_load``) at 64 connections on one SQLite file, served by uvicorn with one
worker and with four.

Figures: p50 and p99 latency with one worker (p99 at most three times p50: no request waits
long behind others for the write lock), and the requests per second of four workers against
one (several workers on one file must serve more, not less). Every run must end with no 5xx,
no socket error and every body in the envelope.

    python bench/bench_sqlite_load.py [--quick] [--duration 15]
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The harness the tests share: support.servers, support.mixed_load, support.create_py.
sys.path.insert(0, str(HERE.parent / "tests"))

from bench_http import plan_cpus, reset
from item_model import PREFIX
from support import mixed_load, servers

SEED_ROWS = 1000


def measure(workers: int, *, seconds: float, runs: int, tmp: Path) -> mixed_load.Outcome:
    url = f"sqlite:///{tmp}/load-{workers}.db"
    reset(url)
    script = tmp / "mix.lua"
    script.write_text(mixed_load.script(PREFIX, SEED_ROWS))
    server_cpus, wrk_cpus = plan_cpus(workers)
    env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_BENCH_AUTH": "off"}
    with servers.running("http_app:app", env=env, log=tmp / f"server-{workers}.log",
                         workers=workers, cpus=server_cpus) as server:
        mixed_load.run(server.url, script, seconds=1, cpus=wrk_cpus)  # warm-up
        outcomes = [mixed_load.run(server.url, script, seconds=seconds, cpus=wrk_cpus)
                    for _ in range(runs)]
    for o in outcomes:
        if o.server_errors or o.unexpected or o.not_envelope or o.socket_errors:
            raise SystemExit(f"{workers} worker(s): wrong answers under load:\n{o.output}")
    # The run of median throughput stands for the point.
    return sorted(outcomes, key=lambda o: o.rps)[len(outcomes) // 2]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--duration", type=float)
    parser.add_argument("--runs", type=int)
    args, _ = parser.parse_known_args()  # options of the other scripts pass by
    seconds = args.duration or (3 if args.quick else 15)
    runs = args.runs or (1 if args.quick else 3)
    with tempfile.TemporaryDirectory() as tmp:
        one = measure(1, seconds=seconds, runs=runs, tmp=Path(tmp))
        print(f"# 1 worker:  {one.rps:8.0f} rps  p50 {one.p50_ms:7.1f} ms  "
              f"p99 {one.p99_ms:7.1f} ms", flush=True)
        four = measure(4, seconds=seconds, runs=runs, tmp=Path(tmp))
        print(f"# 4 workers: {four.rps:8.0f} rps  p50 {four.p50_ms:7.1f} ms  "
              f"p99 {four.p99_ms:7.1f} ms", flush=True)
    print(f"# sqlite mixed load, 64 connections: p50 {one.p50_ms:.1f} ms, "
          f"p99 {one.p99_ms:.1f} ms (1 worker); {one.rps:.0f} rps with 1 worker, "
          f"{four.rps:.0f} with 4")
    print(f"RESULT sqlite_mixed_p99_vs_p50 {one.p99_ms / one.p50_ms:.4g} <=3")
    print(f"RESULT sqlite_mixed_rps_4_vs_1 {four.rps / one.rps:.4g} >=1.0")


if __name__ == "__main__":
    main()
