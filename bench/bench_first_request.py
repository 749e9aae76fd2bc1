"""The first request after start: what an application still has to build when it comes.

For 50 tables (10 with ``--quick``), a fresh interpreter registers them with
``AuthController.create``, mounts them on a FastAPI application, starts it (its lifespan, by
Starlette's test client) and reads a row of the last table twice. Measured as users get it and
with ``QUILLMERE_GC_FREEZE=false``, where the application's state for the routes is left to be
built by the first request, as FastAPI does; the best of three interpreters each.

    python bench/bench_first_request.py [--quick]

Prints ``RESULT first_request_vs_built_by_it_information <value> info``: the first request's
time against its time when it builds that state.
"""

from __future__ import annotations

import json
import os
import secrets
import subprocess
import sys
import tempfile
from time import perf_counter

# Guarded routes need a token key to register; one per run, used by nobody.
os.environ.setdefault("QUILLMERE_SECRET_KEY", secrets.token_urlsafe(48))


def one_run(n: int) -> dict[str, float]:
    from bench_startup import make_models
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from quillmere_core.controller.router_config import RouterConfig
    from quillmere_core.controller.table_controller import AuthController

    app = FastAPI()
    for table, create, update, public in make_models(n, "quillmere"):
        app.include_router(AuthController.create(
            model_class=table, create_schema=create, update_schema=update,
            response_schema=public, schema_name="shop", table_name=table.__tablename__,
            read_router=RouterConfig(auth=False)))
    path = f"/v1/shop/item_{n - 1}/1"
    start = perf_counter()
    with TestClient(app) as client:
        started = perf_counter()
        times = []
        for _ in range(2):
            t = perf_counter()
            if client.get(path).status_code != 404:  # the table is empty
                raise RuntimeError(f"GET {path} did not answer 404")
            times.append(perf_counter() - t)
    return {"start_ms": (started - start) * 1e3, "first_ms": times[0] * 1e3,
            "second_ms": times[1] * 1e3}


def measure(n: int, freeze: str) -> dict[str, float]:
    best: dict[str, float] = {}
    for _ in range(3):
        with tempfile.TemporaryDirectory() as tmp:
            env = os.environ | {"QUILLMERE_GC_FREEZE": freeze,
                                "QUILLMERE_DATABASE_URL": f"sqlite:///{tmp}/first.db"}
            out = subprocess.run([sys.executable, __file__, "--one", str(n)], env=env,
                                 capture_output=True, text=True, check=True).stdout
        for key, value in json.loads(out.splitlines()[-1]).items():
            best[key] = min(best.get(key, value), value)
    return best


def main() -> None:
    if sys.argv[1:2] == ["--one"]:
        print(json.dumps(one_run(int(sys.argv[2]))))
        return
    n = 10 if "--quick" in sys.argv else 50
    ms = {freeze: measure(n, freeze) for freeze in ("true", "false")}
    for freeze, m in ms.items():
        print(f"# {n} tables, QUILLMERE_GC_FREEZE={freeze}: start {m['start_ms']:.0f} ms, "
              f"first request {m['first_ms']:.1f} ms, second {m['second_ms']:.1f} ms", flush=True)
    ratio = ms["true"]["first_ms"] / ms["false"]["first_ms"]
    print(f"RESULT first_request_vs_built_by_it_information {ratio:.4g} info")


if __name__ == "__main__":
    main()
