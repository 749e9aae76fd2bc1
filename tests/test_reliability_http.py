"""The routes under load on a real server (uvicorn in its own process), on SQLite and PostgreSQL.

Concurrent writers lose no row and make none twice; a worker killed with SIGKILL in the middle
of a write load loses no write that it had answered with 201; a bounded load run of creates,
reads, queries, updates and deletes of random rows ends with no 5xx, no socket error and every
body in the envelope; four workers on one SQLite file, all killed mid-load, lose no write they
answered; on PostgreSQL the pool keeps its sessions under steady load.
"""

from __future__ import annotations

import os
import shutil
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any

import httpx
import pytest
import sqlalchemy as sa
from support import mixed_load, servers

PREFIX = "/v1/shop/item"
CLIENTS, PER_CLIENT = 8, 500
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
LOAD_SECONDS = 20 if IN_CI else 15
SEED_ROWS = 40


@pytest.fixture
def env(database_url: str) -> Iterator[dict[str, str]]:
    """A database with no ``item`` table yet, for an unguarded server."""
    engine = sa.create_engine(database_url)

    def drop() -> None:
        with engine.begin() as conn:
            conn.execute(sa.text('DROP TABLE IF EXISTS "item"'))

    drop()
    yield {"QUILLMERE_DATABASE_URL": database_url, "QUILLMERE_BENCH_AUTH": "off"}
    drop()
    engine.dispose()


def sa_rows(database_url: str, sql: str) -> list[Any]:
    engine = sa.create_engine(database_url)
    try:
        with engine.connect() as conn:
            return list(conn.execute(sa.text(sql)).all())
    finally:
        engine.dispose()


def rows(database_url: str) -> dict[int, str]:
    return dict(sa_rows(database_url, 'SELECT id, name FROM "item"'))


def test_concurrent_writers_leave_every_row_once(env: dict[str, str], tmp_path: Path) -> None:
    with servers.running("http_app:app", env=env, log=tmp_path / "server.log", workers=2) as server:
        def write(client_no: int) -> list[int]:
            ids = []
            with httpx.Client(base_url=server.url, timeout=30) as client:
                for i in range(PER_CLIENT):
                    response = client.post(PREFIX, json={"name": f"c{client_no}-{i}", "qty": i})
                    assert response.status_code == 201, response.text
                    ids.append(response.json()["data"]["id"])
            return ids

        with ThreadPoolExecutor(CLIENTS) as pool:
            ids = [i for chunk in pool.map(write, range(CLIENTS)) for i in chunk]

    stored = rows(env["QUILLMERE_DATABASE_URL"])
    assert len(stored) == CLIENTS * PER_CLIENT
    assert sorted(ids) == sorted(stored)
    assert set(stored.values()) == {f"c{c}-{i}" for c in range(CLIENTS) for i in range(PER_CLIENT)}


def test_worker_killed_mid_load_loses_no_answered_write(env: dict[str, str], tmp_path: Path) -> None:
    log = tmp_path / "server.log"
    server = servers.start("http_app:app", env=env, log=log)
    answered: dict[int, str] = {}
    lock, stop = threading.Lock(), threading.Event()

    def write(client_no: int) -> None:
        with httpx.Client(base_url=server.url, timeout=10) as client:
            for i in range(100_000):
                if stop.is_set():
                    return
                name = f"k{client_no}-{i}"
                try:
                    response = client.post(PREFIX, json={"name": name})
                except httpx.HTTPError:
                    return  # the server is gone
                assert response.status_code == 201, response.text
                with lock:
                    answered[response.json()["data"]["id"]] = name

    threads = [threading.Thread(target=write, args=(c,)) for c in range(4)]
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while len(answered) < 300 and time.monotonic() < deadline:
            time.sleep(0.01)
        server.kill()  # in the middle of the load: writes are in flight
    finally:
        stop.set()
        for t in threads:
            t.join(30)
        server.stop()
    assert len(answered) >= 300

    # The restarted server serves every answered write, and the database holds each.
    with (servers.running("http_app:app", env=env, log=log) as restarted,
          httpx.Client(base_url=restarted.url, timeout=10) as client):
        for row_id in list(answered)[::25]:
            response = client.get(f"{PREFIX}/{row_id}")
            assert response.status_code == 200
            assert response.json()["data"]["name"] == answered[row_id]
    stored = rows(env["QUILLMERE_DATABASE_URL"])
    lost = {i: n for i, n in answered.items() if stored.get(i) != n}
    assert lost == {}


@pytest.mark.parametrize("database_url", ["postgresql"], indirect=True)
def test_postgres_pool_keeps_its_connections_under_steady_load(env: dict[str, str],
                                                                tmp_path: Path) -> None:
    # More clients than pooled connections: the pool fills in the first burst; the second
    # burst, alike, must run on the very same sessions, none closed on return and reopened.
    name, size = f"steady-{os.getpid()}", 12
    env = env | {"QUILLMERE_DATABASE_URL": f"{env['QUILLMERE_DATABASE_URL']}?application_name={name}",
                 "QUILLMERE_DB_POOL_SIZE": str(size)}

    def sessions() -> list[tuple[int, Any]]:
        return sorted(tuple(r) for r in sa_rows(
            env["QUILLMERE_DATABASE_URL"],
            f"SELECT pid, backend_start FROM pg_stat_activity WHERE application_name = '{name}' "
            "AND pid <> pg_backend_pid()"))

    with servers.running("http_app:app", env=env, log=tmp_path / "server.log") as server:
        def burst(client_no: int) -> None:
            with httpx.Client(base_url=server.url, timeout=30) as client:
                location = ""
                for i in range(45):
                    if i % 3 == 0:
                        response = client.post(PREFIX, json={"name": f"s{client_no}-{i}"})
                        location = response.headers.get("location", "")
                    elif i % 3 == 1:
                        response = client.get(location)
                    else:
                        response = client.get(PREFIX, params={"size": 5})
                    assert response.status_code in (200, 201), response.text

        with ThreadPoolExecutor(2 * size) as pool:
            list(pool.map(burst, range(2 * size)))
            first = sessions()
            list(pool.map(burst, range(2 * size)))
            second = sessions()
    assert len(first) == size
    assert second == first


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk (Debian package wrk) is not installed")
def test_mixed_load_answers_every_request_in_the_envelope(env: dict[str, str],
                                                          tmp_path: Path) -> None:
    # 64 connections creating, reading, querying, updating and deleting random rows at once:
    # races between them end in 200, 201 or 404, never in a 5xx, a dropped connection or a
    # body outside the envelope.
    script = tmp_path / "mix.lua"
    script.write_text(mixed_load.script(PREFIX, SEED_ROWS))
    with servers.running("http_app:app", env=env, log=tmp_path / "server.log") as server:
        with httpx.Client(base_url=server.url) as client:
            for i in range(SEED_ROWS):
                assert client.post(PREFIX, json={"name": f"seed-{i}"}).status_code == 201
        outcome = mixed_load.run(server.url, script, seconds=LOAD_SECONDS)
    assert outcome.requests > 100, outcome.output
    assert (outcome.server_errors, outcome.unexpected, outcome.not_envelope) == (0, 0, 0), \
        outcome.output
    assert outcome.socket_errors is None, outcome.output
    assert "Internal Server Error" not in (tmp_path / "server.log").read_text()


def test_four_workers_on_one_sqlite_file_lose_no_answered_write(tmp_path: Path) -> None:
    # Four processes write one file at once; all of them are killed in the middle of the load.
    url = f"sqlite:///{tmp_path}/shared.db"
    env = {"QUILLMERE_DATABASE_URL": url, "QUILLMERE_BENCH_AUTH": "off"}
    log = tmp_path / "server.log"
    server = servers.start("http_app:app", env=env, log=log, workers=4)
    created: dict[int, str] = {}
    updated: dict[int, tuple[int, int | None]] = {}  # id: (answered qty, qty in flight)
    failures: list[str] = []
    lock, stop = threading.Lock(), threading.Event()

    def write(client_no: int) -> None:
        with httpx.Client(base_url=server.url, timeout=30) as client:
            for i in range(100_000):
                if stop.is_set():
                    return
                try:
                    response = client.post(PREFIX, json={"name": f"w{client_no}-{i}", "qty": 0})
                    if response.status_code != 201:
                        failures.append(response.text)
                        return
                    row_id = response.json()["data"]["id"]
                    with lock:
                        created[row_id] = f"w{client_no}-{i}"
                        updated[row_id] = (0, i + 1)
                    response = client.patch(f"{PREFIX}/{row_id}", json={"qty": i + 1})
                    if response.status_code != 200:
                        failures.append(response.text)
                        return
                    with lock:
                        updated[row_id] = (i + 1, None)
                except httpx.HTTPError:
                    return  # the server is gone

    threads = [threading.Thread(target=write, args=(c,)) for c in range(8)]
    try:
        for t in threads:
            t.start()
        deadline = time.monotonic() + 60
        while len(created) < 400 and time.monotonic() < deadline and not failures:
            time.sleep(0.01)
        server.kill()
    finally:
        stop.set()
        for t in threads:
            t.join(30)
        server.stop()
    assert failures == []
    assert len(created) >= 400

    stored = rows(url)
    qty = dict(sa_rows(url, 'SELECT id, qty FROM "item"'))
    assert {i: n for i, n in created.items() if stored.get(i) != n} == {}
    # An answered update is there; one in flight at the kill may or may not be.
    assert {i: q for i, q in updated.items() if qty[i] not in q} == {}
