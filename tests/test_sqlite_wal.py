"""The WAL of an SQLite file: moved into the database beside the writers, not by one of them."""

from __future__ import annotations

import errno
import gc
import itertools
import logging
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest
from conftest import app_for, make_router
from fastapi.testclient import TestClient
from sqlalchemy import Engine, text

from quillmere_core.db import engines
from quillmere_core.db.faults import DatabaseUnavailable

_names = itertools.count()
CHECKPOINTER = "quillmere-sqlite-checkpoint"


@pytest.fixture
def file_engine(tmp_path: Path) -> Iterator[tuple[str, Path]]:
    name = f"wal{next(_names)}"
    database = tmp_path / "wal.db"
    engines.configure(name, f"sqlite:///{database}")
    yield name, database
    engines.configure(name, "sqlite://")


def _write(engine: Engine, rows: int) -> None:
    with engines.writing(engine), engine.begin() as conn:
        conn.execute(text("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT)"))
    for i in range(rows):
        with engines.writing(engine), engine.begin() as conn:
            conn.execute(text("INSERT INTO t (v) VALUES (:v)"), {"v": f"row {i}"})


def _rows_in_main_file(database: Path, copy: Path, table: str = "t") -> int | None:
    """The rows a copy of the database file alone holds, without its WAL."""
    shutil.copyfile(database, copy)
    conn = sqlite3.connect(copy)
    try:
        return int(conn.execute(f'SELECT count(*) FROM "{table}"').fetchone()[0])
    except sqlite3.Error:  # no table yet, or a copy taken mid-checkpoint
        return None
    finally:
        conn.close()


def _wait_for_rows(database: Path, copy: Path, rows: int) -> bool:
    deadline = time.monotonic() + 10
    while _rows_in_main_file(database, copy) != rows:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def _checkpointers() -> set[threading.Thread]:
    return {t for t in threading.enumerate() if t.name == CHECKPOINTER}


def test_written_rows_reach_the_database_file_while_the_engine_stays_open(
        file_engine: tuple[str, Path], tmp_path: Path) -> None:
    name, database = file_engine
    engine = engines.get_engine(name)
    # Far below the pages at which a commit would checkpoint by itself.
    _write(engine, 20)
    assert _wait_for_rows(database, tmp_path / "copy.db", 20), "the WAL was never checkpointed"
    with engine.connect() as conn:  # the engine's own view is the same
        assert conn.scalar(text("SELECT count(*) FROM t")) == 20


# A server may fork its workers from a process whose engine has written already.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_process_checkpoints_its_own_writes(file_engine: tuple[str, Path],
                                                     tmp_path: Path) -> None:
    name, database = file_engine
    engine = engines.get_engine(name)
    _write(engine, 1)
    assert _wait_for_rows(database, tmp_path / "copy.db", 1)
    time.sleep(0.5)  # the parent's checkpointer has nothing more to do: it waits for writes
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            engine.dispose(close=False)  # the parent's connections stay the parent's
            with engines.writing(engine), engine.begin() as conn:
                for i in range(20):
                    conn.execute(text("INSERT INTO t (v) VALUES (:v)"), {"v": f"child {i}"})
            code = 0 if _wait_for_rows(database, tmp_path / "child.db", 21) else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_the_checkpointer_ends_with_its_engine(file_engine: tuple[str, Path]) -> None:
    name, _database = file_engine
    before = _checkpointers()
    engine = engines.get_engine(name)
    _write(engine, 1)
    started = _checkpointers() - before
    assert len(started) == 1
    engines.configure(name, "sqlite://")  # the application replaces the engine
    del engine
    gc.collect()
    for thread in started:
        thread.join(timeout=5)
        assert not thread.is_alive()


def test_an_application_that_ends_leaves_every_answered_write_in_the_database_file(
        file_engine: tuple[str, Path], tmp_path: Path) -> None:
    # A copy of the file alone (a backup of a stopped service, a volume of that one file)
    # held none of the writes still in the WAL, which pooled connections kept open.
    name, database = file_engine
    app = app_for(make_router(name))
    before = _checkpointers()
    for start in (1, 2):  # started again in the same process, it checkpoints and ends alike
        with TestClient(app) as client:
            for i in range(5):
                created = client.post("/v1/shop/order", json={"name": f"o{start}.{i}"})
                assert created.status_code == 201, created.text
            assert _checkpointers() - before
        assert not _checkpointers() - before
        assert not Path(f"{database}-wal").exists()
        assert _rows_in_main_file(database, tmp_path / "copy.db", "order") == 5 * start


MOUNTED = """
import os, sys
from fastapi import FastAPI
from fastapi.testclient import TestClient
from conftest import make_router
from quillmere_core.db import engines
engines.configure("mounted", "sqlite:///" + sys.argv[1])
api = FastAPI()
api.include_router(make_router("mounted"))
handed_over = sys.argv[2] == "handed-over"
app = FastAPI(lifespan=api.router.lifespan_context) if handed_over else FastAPI()
app.mount("/api", api)
with TestClient(app) as client:  # the outer application's lifespan: the mounted one has none
    for i in range(5):
        assert client.post("/api/v1/shop/order", json={"name": f"o{i}"}).status_code == 201
if handed_over:
    os._exit(0)  # as uvicorn's workers end, by their signal: no exit handler runs
"""


@pytest.mark.parametrize("lifespan", [
    pytest.param("none", id="closed-at-exit"),
    # The README's way under uvicorn: the outer application runs the mounted one's lifespan.
    pytest.param("handed-over", id="closed-by-the-outer-lifespan"),
])
def test_a_mounted_application_leaves_every_answered_write_in_the_database_file(
        tmp_path: Path, lifespan: str) -> None:
    # Starlette runs no lifespan of a mounted application, so its routers never saw the end:
    # the process exited with writes only in the WAL, and a copy of the file alone lacked them.
    database = tmp_path / "mounted.db"
    subprocess.run([sys.executable, "-c", MOUNTED, str(database), lifespan], check=True,
                   timeout=120, cwd=Path(__file__).parent)
    assert not Path(f"{database}-wal").exists()
    assert _rows_in_main_file(database, tmp_path / "copy.db", "order") == 5


def test_a_uri_database_keeps_sqlite_s_own_checkpoints(tmp_path: Path) -> None:
    name = f"wal{next(_names)}"
    engines.configure(name, f"sqlite:///file:{tmp_path / 'uri.db'}?mode=rwc&uri=true")
    try:
        before = _checkpointers()
        engine = engines.get_engine(name)
        _write(engine, 3)
        assert _checkpointers() == before
        with engine.connect() as conn:
            assert conn.scalar(text("PRAGMA wal_autocheckpoint")) == 1000
            assert conn.scalar(text("SELECT count(*) FROM t")) == 3
    finally:
        engines.configure(name, "sqlite://")


def _names_in(database: Path) -> list[str]:
    with closing(sqlite3.connect(database)) as conn:
        return [row[0] for row in conn.execute('SELECT name FROM "order" ORDER BY id')]


@pytest.mark.parametrize("gone", ["removed", "replaced"])
def test_a_database_file_removed_or_replaced_under_the_server(
        file_engine: tuple[str, Path], tmp_path: Path, gone: str) -> None:
    # Removed, the file lived on for the pooled connections: writes were answered 201 and were
    # gone once the server stopped, while new connections made an empty file (500s, no tables).
    # Replaced by a copy, the pooled connections went on writing the old file, and new ones the
    # new file. Now writes wait for a restart, and the file now there is left to its writers.
    name, database = file_engine
    with TestClient(app_for(make_router(name))) as client:
        assert client.post("/v1/shop/order", json={"name": "before"}).status_code == 201
        copy = tmp_path / "copy.db"
        with closing(sqlite3.connect(database)) as source, \
                closing(sqlite3.connect(copy)) as target:
            source.backup(target)
        for suffix in ("", "-wal", "-shm"):
            Path(f"{database}{suffix}").unlink(missing_ok=True)
        if gone == "replaced":
            os.replace(copy, database)
            # Another process (a worker started on the copy) writes it, its WAL kept open.
            other = sqlite3.connect(database, isolation_level=None)
            other.execute("PRAGMA journal_mode=WAL")
            other.execute("PRAGMA wal_autocheckpoint=0")
            other.execute('UPDATE "order" SET name = \'restored\'')
            engine = engines.get_engine(name)
            with engine.connect(), pytest.raises(DatabaseUnavailable, match="was replaced"):
                engine.connect()  # a connection more: opened on the new file, refused
        for _ in range(3):  # at once: the very next write is refused
            answer = client.post("/v1/shop/order", json={"name": "after"})
            assert (answer.status_code, answer.json()["message"]) == \
                (503, "database unavailable"), answer.text
            assert answer.headers["Retry-After"]
    # The application has ended: its connections to the old file are closed.
    if gone == "removed":
        assert not database.exists()  # not made again, empty
        return
    try:
        assert Path(f"{database}-wal").exists()  # the other process's WAL, left alone
        assert [row[0] for row in other.execute('SELECT name FROM "order"')] == ["restored"]
    finally:
        other.close()
    assert _names_in(database) == ["restored"]


def test_a_path_that_cannot_be_looked_at_leaves_writes_to_sqlite(
        file_engine: tuple[str, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    # A folder whose mode changed under the server: the open connections still write, and a
    # look at the path that fails must not fail every write with it.
    name, _database = file_engine
    with TestClient(app_for(make_router(name))) as client:
        assert client.post("/v1/shop/order", json={"name": "a"}).status_code == 201

        def denied(path: str) -> None:
            raise PermissionError(13, "Permission denied", path)

        monkeypatch.setattr(engines, "_identity", denied)
        assert client.post("/v1/shop/order", json={"name": "b"}).status_code == 201


def test_a_wal_grown_by_a_long_read_is_cut_back_once_it_ends(
        file_engine: tuple[str, Path], monkeypatch: pytest.MonkeyPatch) -> None:
    # Another program's long read keeps checkpoints from the WAL's end, and it grows (370 MB
    # over 20 s of writes); it stayed that size until the server stopped.
    monkeypatch.setattr(engines, "_WAL_KEPT_BYTES", 256 * 1024)
    name, database = file_engine
    engine = engines.get_engine(name)
    _write(engine, 1)
    wal = Path(f"{database}-wal")
    with closing(sqlite3.connect(database, isolation_level=None)) as reader:
        reader.execute("BEGIN")
        reader.execute("SELECT count(*) FROM t").fetchone()  # its snapshot holds the WAL
        for _ in range(40):
            with engines.writing(engine), engine.begin() as conn:
                conn.execute(text("INSERT INTO t (v) VALUES (:v)"), {"v": "x" * 50_000})
        grown = wal.stat().st_size
        assert grown > 1024 * 1024
        reader.execute("COMMIT")
    deadline = time.monotonic() + 20
    while wal.stat().st_size > 2 * 256 * 1024:  # once checkpointed, the next write starts over
        assert time.monotonic() < deadline, f"the WAL stays at {wal.stat().st_size} bytes"
        _write(engine, 1)
        time.sleep(0.15)


@pytest.mark.parametrize("failure", ["a-folder-in-its-place", "out-of-descriptors"])
def test_a_writer_lock_file_that_cannot_be_opened(
        file_engine: tuple[str, Path], monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture, failure: str) -> None:
    # The processes' writers then wait by SQLite's locking alone, four times slower at p99
    # under load, and nothing said so; a failure of the moment kept it so for good.
    name, database = file_engine
    engine = engines.get_engine(name)
    lock = Path(f"{database}-writer.lock")
    if failure == "a-folder-in-its-place":
        lock.mkdir()
    else:
        opened = os.open
        failed: list[str] = []

        def out_of_descriptors(path: Any, *args: Any, **kwargs: Any) -> int:
            if str(path) == str(lock) and not failed:
                failed.append(str(path))
                raise OSError(errno.EMFILE, "Too many open files")
            return opened(path, *args, **kwargs)

        monkeypatch.setattr(os, "open", out_of_descriptors)
    with caplog.at_level(logging.WARNING, logger="quillmere_core"):
        _write(engine, 2)
    warned = [r.getMessage() for r in caplog.records if "writer.lock" in r.getMessage()]
    if failure == "a-folder-in-its-place":
        assert warned == [(f"cannot open {database}-writer.lock (Is a directory): writers of "
                           "the server's processes wait by SQLite's own locking, slower under "
                           "load")]
    else:
        assert warned == [] and lock.is_file()
        assert engines._sqlite_files[engine].lock_fd is not None
    with engine.connect() as connection:
        assert connection.execute(text("SELECT count(*) FROM t")).scalar_one() == 2
