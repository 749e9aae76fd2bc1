"""PostgreSQL behind a connection pooler in transaction mode (pgbouncer), as managed databases
offer it: each transaction runs on whichever server connection is free."""

from __future__ import annotations

import random
import shutil
import threading
import time
from collections import Counter
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest
import sqlalchemy as sa
from conftest import IN_CI, postgres_bindir
from pg_server import pgbouncer, postgres_instance
from sqlalchemy.pool import NullPool
from support import servers

ITEMS = "/v1/shop/item"
ROWS = 400


@pytest.fixture(scope="module")
def pooled() -> Iterator[tuple[str, str]]:
    """A server, and pgbouncer in transaction mode before it with two server connections for
    every client (the more clients share one, the sooner a statement meets another's)."""
    if shutil.which("pgbouncer") is None:
        message = "pgbouncer is not installed (Debian package pgbouncer): its tests cannot run"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    with postgres_instance(postgres_bindir()) as server, \
            pgbouncer(server, pool_mode="transaction", pool_size=2) as url:
        yield server.url, url


def test_requests_through_a_transaction_pooler_touch_only_their_own_rows(
        pooled: tuple[str, str], tmp_path: Path) -> None:
    # psycopg's statements prepared on the server, named alike on every connection, ran one
    # request's parameters in another's: reads and updates that deleted rows.
    direct, through_pooler = pooled
    env = {"QUILLMERE_DATABASE_URL": through_pooler, "QUILLMERE_BENCH_AUTH": "off"}
    answers: Counter[tuple[str, int]] = Counter()
    wrong: list[str] = []
    lock = threading.Lock()
    with servers.running("http_app:app", env=env, log=tmp_path / "server.log",
                         workers=2) as server:
        with httpx.Client(base_url=server.url, timeout=30) as client:
            for first in range(0, ROWS, 100):
                seeded = client.post(f"{ITEMS}/bulk", json=[{"name": f"seed-{first + i}"}
                                                           for i in range(100)])
                assert seeded.status_code == 201, seeded.text
        stop_at = time.monotonic() + 4

        def load(seed: int) -> None:
            rng = random.Random(seed)
            with httpx.Client(base_url=server.url, timeout=30) as client:
                while time.monotonic() < stop_at:
                    kind = rng.choice(("read", "update", "delete"))
                    if kind == "delete":  # odd ids only
                        row = rng.randrange(1, ROWS + 1, 2)
                        status = client.delete(f"{ITEMS}/{row}").status_code
                        ok = status in (200, 404)
                    else:  # even ids, never deleted
                        row = rng.randrange(2, ROWS + 1, 2)
                        r = client.get(f"{ITEMS}/{row}") if kind == "read" else \
                            client.patch(f"{ITEMS}/{row}", json={"qty": rng.randrange(100)})
                        status = r.status_code
                        ok = status == 200 and r.json()["data"]["id"] == row
                    with lock:
                        answers[kind, status] += 1
                        if not ok:
                            wrong.append(f"{kind} {row}: {status}")

        threads = [threading.Thread(target=load, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)

    engine = sa.create_engine(direct, poolclass=NullPool)
    with engine.connect() as conn:
        kept = set(conn.scalars(sa.text("SELECT id FROM item WHERE id % 2 = 0")))
    engine.dispose()
    assert sum(answers.values()) > 200, answers
    assert wrong == [], (wrong[:10], answers)
    assert kept == set(range(2, ROWS + 1, 2))
