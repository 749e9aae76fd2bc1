"""What a deep page of the query route costs against the first: by cursor, and by page number.

A table of 100,000 rows (10,000 with ``--quick``) on an SQLite file, 100 rows a page, no count;
the last page (1,000th; 100th with ``--quick``) is reached once by walking the cursors, then it
and the first page are asked for in turns through the whole route (in process, no socket).
The medians' ratio is the figure: keyset pages should cost the same at any depth, offset pages
grow with it (shown for comparison).

    python bench/bench_pages.py [--quick]

Prints one line ``RESULT <name> <value> <goal>`` per figure.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
from pathlib import Path
from time import perf_counter
from typing import Any

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from fastapi import FastAPI
from fastapi.testclient import TestClient
from item_model import PREFIX, Item, ItemPublic
from sqlalchemy import insert

from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.controller.generic_controller import GenericController
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.db import engines

SIZE = 100


def _config(op: str) -> RouterConfig:
    return RouterConfig(enabled=True, message=f"{op} ok", summary=op, auth=False,
                        auth_role=None, auth_obj=None, auth_act=op)


def _client(url: str, rows: int) -> TestClient:
    engines.configure("pages", url)
    router = AuthRouter(prefix=PREFIX, tags=["bench"], db_config_name="pages",
                        default_role="bench", auth_role=None, auth_obj="item", auth_act=None)
    GenericController(auth_router=router, model_class=Item, response_schema=ItemPublic,
                      **{f"{op}_router": _config(op)
                         for op in ("create", "update", "read", "delete", "query")})
    engine = engines.get_engine("pages")
    # Registration writes nothing; the rows go in before the application starts.
    Item.metadata.create_all(engine, tables=[Item.__table__])  # type: ignore[attr-defined]
    with engine.begin() as conn:
        for start in range(0, rows, 10_000):
            conn.execute(insert(Item), [{"name": f"item{i:06d}", "qty": i % 97}
                                        for i in range(start, min(rows, start + 10_000))])
    app = FastAPI()
    app.include_router(router)
    return TestClient(app)


def _seconds(client: TestClient, params: dict[str, Any]) -> float:
    start = perf_counter()
    response = client.get(PREFIX, params=params)
    elapsed = perf_counter() - start
    assert response.status_code == 200 and len(response.json()["data"]["items"]) == SIZE
    return elapsed


def _ratio(client: TestClient, first: dict[str, Any], deep: dict[str, Any], runs: int) -> float:
    firsts, deeps = [], []
    for _ in range(runs):  # in turns, so that the machine's load falls on both alike
        firsts.append(_seconds(client, first))
        deeps.append(_seconds(client, deep))
    return statistics.median(deeps) / statistics.median(firsts)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args, _ = parser.parse_known_args()  # pyperf-style options of the other scripts pass by
    rows = 10_000 if args.quick else 100_000
    runs = 15 if args.quick else 40
    last = rows // SIZE
    out = Path(os.environ.get("QUILLMERE_BENCH_DIR", tempfile.gettempdir()))
    database = out / "bench_pages.db"
    database.unlink(missing_ok=True)
    with _client(f"sqlite:///{database}", rows) as client:
        base = {"size": SIZE, "count": "false"}
        cursor = None
        for _ in range(last - 1):
            data = client.get(PREFIX, params={**base, **({"cursor": cursor} if cursor else {})}
                              ).json()["data"]
            cursor = data["next_cursor"]
        deep_cursor = {**base, "cursor": cursor}
        first_item = client.get(PREFIX, params=deep_cursor).json()["data"]["items"][0]
        assert first_item["name"] == f"item{(last - 1) * SIZE:06d}", first_item
        cursor_ratio = _ratio(client, base, deep_cursor, runs)
        offset_ratio = _ratio(client, {**base, "page": 1}, {**base, "page": last}, runs)
    print(f"# {rows} rows, page {last} of {SIZE} rows against page 1, median of {runs}")
    print(f"RESULT cursor_deep_vs_first {cursor_ratio:.3g} <=1.5")
    print(f"RESULT offset_deep_vs_first {offset_ratio:.3g} info")
    return 0


if __name__ == "__main__":
    sys.exit(main())
