"""The routes under load on a real server (uvicorn in its own process), on SQLite and PostgreSQL.

Concurrent writers lose no row and make none twice; a worker killed with SIGKILL in the middle
of a write load loses no write that it had answered with 201; a bounded load run of reads and
writes ends with no 5xx and no socket error.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import httpx
import pytest
import sqlalchemy as sa

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import servers  # noqa: E402

PREFIX = "/v1/shop/item"
CLIENTS, PER_CLIENT = 8, 500
IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
LOAD_SECONDS = 20 if IN_CI else 10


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


def rows(database_url: str) -> dict[int, str]:
    engine = sa.create_engine(database_url)
    try:
        with engine.connect() as conn:
            return dict(conn.execute(sa.text('SELECT id, name FROM "item"')).all())  # type: ignore[arg-type]
    finally:
        engine.dispose()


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

    with servers.running("http_app:app", env=env, log=log) as restarted:
        # The restarted server serves every answered write, and the database holds each.
        with httpx.Client(base_url=restarted.url, timeout=10) as client:
            for row_id in list(answered)[::25]:
                response = client.get(f"{PREFIX}/{row_id}")
                assert response.status_code == 200
                assert response.json()["data"]["name"] == answered[row_id]
    stored = rows(env["QUILLMERE_DATABASE_URL"])
    lost = {i: n for i, n in answered.items() if stored.get(i) != n}
    assert lost == {}


WRK_SCRIPT = """
counter = 0
request = function()
  counter = counter + 1
  if counter % 4 == 0 then
    return wrk.format("POST", "%(prefix)s", {["Content-Type"] = "application/json"},
                      '{"name": "load-' .. counter .. '", "qty": 1}')
  elseif counter % 4 == 1 then
    return wrk.format("GET", "%(prefix)s/1")
  end
  return wrk.format("GET", "%(prefix)s?size=20")
end
"""


@pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk (Debian package wrk) is not installed")
def test_bounded_load_run_has_no_server_or_socket_error(env: dict[str, str], tmp_path: Path) -> None:
    script = tmp_path / "mix.lua"
    script.write_text(WRK_SCRIPT.replace("%(prefix)s", PREFIX))
    with servers.running("http_app:app", env=env, log=tmp_path / "server.log") as server:
        with httpx.Client(base_url=server.url) as client:
            for i in range(40):
                assert client.post(PREFIX, json={"name": f"seed-{i}"}).status_code == 201
        out = subprocess.run(
            ["wrk", "-t2", "-c64", f"-d{LOAD_SECONDS}s", "--timeout", "10s", "-s", str(script),
             server.url], capture_output=True, text=True, check=True, timeout=LOAD_SECONDS + 60,
        ).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))  # type: ignore[union-attr]
    assert requests > 100, out
    assert "Non-2xx or 3xx responses" not in out, out
    assert "Socket errors" not in out, out
