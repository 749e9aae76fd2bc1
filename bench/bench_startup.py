"""Start-up cost of an application with N tables, against FastCRUD registering the same tables.

For N = 1, 10, 100 and 500 tables, a fresh interpreter defines N table models (with their
create, update and response schemas), registers each (``AuthController.create`` for this
package, ``crud_router`` for FastCRUD), mounts the routers on a FastAPI application, starts the
application as a server does (its lifespan) and builds its first OpenAPI document, as the first
request for ``/openapi.json`` would. Milliseconds per table are reported for the registration
(the routers made, mounted and the application started) and for the first ``openapi()``, and the
resident memory they leave per table (after a collection, measured from just before
registration to just after the document). Our routers' start does their database work (their
tables, in an in-memory SQLite database, the policy and the default grants), which FastCRUD
leaves to the application, and builds the application's view of their routes, which FastCRUD's
application builds at its first document instead.

    python bench/bench_startup.py [--quick]

Prints one line ``RESULT <name> <value> <goal>`` per figure.
"""

from __future__ import annotations

import asyncio
import gc
import json
import os
import secrets
import subprocess
import sys
from time import perf_counter
from typing import Any

SIZES = (1, 10, 100, 500)
# Guarded routes need a token key to register; one per run, used by nobody.
os.environ.setdefault("QUILLMERE_SECRET_KEY", secrets.token_urlsafe(48))


def make_models(n: int, kind: str) -> list[tuple[Any, Any, Any, Any]]:
    from sqlmodel import Field, SQLModel

    if kind == "quillmere":
        from quillmere_core.type.var import (
            SQLModelCreate,
            SQLModelDB,
            SQLModelResponse,
            SQLModelUpdate,
        )
        table_base: Any = SQLModelDB
        bases: Any = ((SQLModelCreate,), (SQLModelUpdate,), (SQLModelResponse,))
    else:
        class Keyed(SQLModel):
            id: int | None = Field(default=None, primary_key=True)

        table_base, bases = Keyed, ((), (), ())
    models = []
    for i in range(n):
        fields = {"__annotations__": {"name": str, "qty": int, "note": str | None},
                  "qty": 0, "note": None}
        base = type(f"Item{i}Base", (SQLModel,), dict(fields))
        table = type(f"Item{i}", (table_base, base), {"__tablename__": f"item_{i}"}, table=True)
        schemas = [type(f"Item{i}{suffix}", (*b, base), {})
                   for suffix, b in zip(("Create", "Update", "Public"), bases)]
        models.append((table, *schemas))
    return models


def resident_bytes() -> int:
    gc.collect()
    with open("/proc/self/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def one_run(n: int, kind: str) -> dict[str, float]:
    """Runs in a fresh interpreter: time the registration and the first OpenAPI document."""
    from fastapi import FastAPI

    # FastAPI nests the lifespan of every router an application includes in the one before:
    # 500 routers included one by one (FastCRUD's as ours) go deeper than the default limit.
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 10_000))
    models = make_models(n, kind)
    routers = []
    if kind == "quillmere":
        from quillmere_core.controller.table_controller import AuthController
        from quillmere_core.db import engines
    else:
        from fastcrud import crud_router
        from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine
    memory_before = resident_bytes()
    if kind == "quillmere":
        engines.configure("default", "sqlite://")
        start = perf_counter()
        for table, create, update, public in models:
            routers.append(AuthController.create(
                model_class=table, create_schema=create, update_schema=update,
                response_schema=public, schema_name="shop", table_name=table.__tablename__))
        made = perf_counter() - start
    else:
        maker = async_sessionmaker(create_async_engine("sqlite+aiosqlite://"), class_=AsyncSession)

        async def get_session() -> Any:
            async with maker() as session:
                yield session

        start = perf_counter()
        for table, create, update, _public in models:
            routers.append(crud_router(
                session=get_session, model=table, create_schema=create, update_schema=update,
                path=f"/v1/shop/{table.__tablename__}", tags=["shop.table"]))
        made = perf_counter() - start
    app = FastAPI()

    async def serve_first_document() -> tuple[float, float]:
        start = perf_counter()
        for router in routers:
            app.include_router(router)
        async with app.router.lifespan_context(app):
            started = perf_counter()
            app.openapi()
            return started - start, perf_counter() - started

    started, documented = asyncio.run(serve_first_document())
    registered = made + started
    memory = resident_bytes() - memory_before
    return {"register_ms": registered * 1e3 / n, "openapi_ms": documented * 1e3 / n,
            "kib": memory / 1024 / n}


def measure_once(n: int, kind: str) -> dict[str, float]:
    out = subprocess.run([sys.executable, __file__, "--one", str(n), kind],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out.splitlines()[-1])  # type: ignore[no-any-return]


def main() -> None:
    if sys.argv[1:2] == ["--one"]:
        print(json.dumps(one_run(int(sys.argv[2]), sys.argv[3])))
        return
    quick = "--quick" in sys.argv
    sizes, repeats = SIZES, 1 if quick else 3
    # Rounds of every size and kind, each figure the best of its rounds: a slow spell of the
    # machine (minutes long on a shared one) then falls on all of them alike, not on one size.
    ms: dict[tuple[str, int], dict[str, float]] = {}
    points = [(kind, n) for kind in ("quillmere", "fastcrud") for n in sizes]
    for _ in range(repeats):
        for kind, n in points:
            best = ms.setdefault((kind, n), {})
            for key, value in measure_once(n, kind).items():
                best[key] = min(best.get(key, value), value)
    for (kind, n), m in ms.items():
        print(f"# {kind:9} N={n:3}: register {m['register_ms']:.2f} ms/table, "
              f"first openapi {m['openapi_ms']:.2f} ms/table, "
              f"resident {m['kib']:.0f} KiB/table", flush=True)
    q, f = ms["quillmere", 500], ms["fastcrud", 500]
    results = [
        ("startup_growth", q["register_ms"] / ms["quillmere", 10]["register_ms"], "<=1.2"),
        ("startup_openapi_growth", q["openapi_ms"] / ms["quillmere", 10]["openapi_ms"], "<=1.2"),
        # Against FastCRUD at 500 tables: registration plus first document, per table.
        ("startup_vs_fastcrud", (q["register_ms"] + q["openapi_ms"]) / (f["register_ms"] + f["openapi_ms"]),
         "<=0.5"),
        ("memory_per_table_vs_fastcrud", q["kib"] / f["kib"], "<=1.0"),
    ]
    for name, value, goal in results:
        print(f"RESULT {name} {value:.4g} {goal}")


if __name__ == "__main__":
    main()
