"""What clients see when the database cannot serve, and when something unexpected fails.

SQLite's write lock held past the busy timeout, no free pooled connection, PostgreSQL restarted
under a running server or stopped: 503 in the envelope with ``Retry-After``, and normal answers
again once the database is back, without restarting the application. Any other failure: a 500
envelope that says nothing of the database, logged once with the request.
"""

from __future__ import annotations

import gc
import json
import logging
import os
import random
import re
import sqlite3
import subprocess
import threading
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from concurrent.futures import TimeoutError as FutureTimeout
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path
from typing import Any

import anyio
import anyio.to_thread
import httpx
import pytest
import sqlalchemy as sa
from auth_support import SECRET, clear_auth_env
from conftest import app_for, config, make_router, postgres_bindir
from fastapi.testclient import TestClient
from models import TABLES
from pg_server import PostgresServer, postgres_instance
from sqlalchemy import event
from sqlalchemy.pool import NullPool
from sqlmodel import SQLModel
from starlette.requests import Request
from support import servers

from quillmere_core import envelope
from quillmere_core.auth import auth_router, policy, settings
from quillmere_core.auth.tokens import issue_token
from quillmere_core.controller._publics import Publics
from quillmere_core.db import engines, faults

ORDERS = "/v1/shop/order"
UNAVAILABLE = {"code": 503, "message": "database unavailable", "data": None}
INTERNAL = {"code": 500, "message": "internal error", "data": None}
# Far above the timeouts the tests set (a fraction of a second), far below a hung request.
BOUND_SECONDS = 5.0


def assert_unavailable(response: httpx.Response) -> None:
    assert response.status_code == 503, response.text
    assert response.headers["content-type"] == "application/json"
    assert response.headers["retry-after"] == "1"
    assert response.json() == UNAVAILABLE


def timed(call: Callable[[], httpx.Response]) -> httpx.Response:
    """``call``'s answer, failing the test if there is none within ``BOUND_SECONDS``: waited
    for on a thread, so that a request that hangs (on a silent network, say) does not hang the
    test as well."""
    pool = ThreadPoolExecutor(1)
    try:
        return pool.submit(call).result(BOUND_SECONDS)
    except FutureTimeout:
        pytest.fail(f"no answer within {BOUND_SECONDS} s")
    finally:
        pool.shutdown(wait=False)


@contextmanager
def lock_in_other_process(url: str, _name: str) -> Iterator[None]:
    holder = sqlite3.connect(url.removeprefix("sqlite:///"), isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        yield
    finally:
        holder.rollback()
        holder.close()


@contextmanager
def lock_in_this_process(_url: str, name: str) -> Iterator[None]:
    with engines.writing(engines.get_engine(name)):
        yield


@pytest.mark.parametrize("holder", [
    pytest.param(lock_in_other_process, id="another-process"),
    pytest.param(lock_in_this_process, id="this-process"),
])
def test_write_lock_held_past_the_busy_timeout_answers_503(
        holder: Callable[[str, str], AbstractContextManager[None]], sqlite_db: str,
        client_for: Callable[..., TestClient], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SQLITE_BUSY_TIMEOUT", "0.2")
    client = client_for(make_router(sqlite_db))
    assert client.post(ORDERS, json={"name": "first", "amount": 1}).status_code == 201
    with holder(engines.database_url(sqlite_db), sqlite_db):
        assert_unavailable(timed(lambda: client.post(ORDERS, json={"name": "second"})))
        assert_unavailable(timed(lambda: client.patch(f"{ORDERS}/1", json={"amount": 2})))
        assert_unavailable(timed(lambda: client.delete(f"{ORDERS}/1")))
        # Readers go on beside a writer.
        assert client.get(f"{ORDERS}/1").json()["data"]["amount"] == 1
    assert client.post(ORDERS, json={"name": "second"}).status_code == 201
    assert client.patch(f"{ORDERS}/1", json={"amount": 2}).json()["data"]["amount"] == 2


@pytest.mark.parametrize(("read_through_reader", "writes_wait"), [
    pytest.param(True, False, id="reader"),
    pytest.param(False, True, id="plain-session"),
])
def test_an_applications_own_reads_beside_the_routes_writes(
        sqlite_db: str, client_for: Callable[..., TestClient], monkeypatch: pytest.MonkeyPatch,
        read_through_reader: bool, writes_wait: bool) -> None:
    # The application's own endpoints on the routes' engine, as the README says to read there:
    # a transaction of engines.reader(engine) neither takes nor waits for the write lock; a
    # plain one takes it at its start (so that reading, then writing, never fails for another
    # writer's commit), and holds up the routes' writes while it lasts.
    monkeypatch.setenv("QUILLMERE_SQLITE_BUSY_TIMEOUT", "0.2")
    client = client_for(make_router(sqlite_db))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    engine = engines.get_engine(sqlite_db)
    with sa.orm.Session(engines.reader(engine) if read_through_reader else engine) as session:
        assert session.execute(sa.text('SELECT count(*) FROM "order"')).scalar() == 1
        created = timed(lambda: client.post(ORDERS, json={"name": "second"}))
        if writes_wait:
            assert_unavailable(created)
        else:
            assert created.status_code == 201, created.text


def test_no_free_connection_within_the_pool_timeout_answers_503(
        db_name: str, client_for: Callable[..., TestClient],
        monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_DB_POOL_SIZE", "1")
    monkeypatch.setenv("QUILLMERE_DB_POOL_TIMEOUT", "0.2")
    client = client_for(make_router(db_name))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    with engines.get_engine(db_name).connect():  # the pool's only connection
        assert_unavailable(timed(lambda: client.get(f"{ORDERS}/1")))
    assert client.get(f"{ORDERS}/1").status_code == 200


def _read_only(connection: sqlite3.Connection) -> None:
    # What SQLite answers on a connection opened while its file could not be written.
    connection.execute("PRAGMA query_only = ON")


def _full(connection: sqlite3.Connection) -> None:
    # What SQLite answers when the disk is full: no page can be added to the file.
    pages = connection.execute("PRAGMA page_count").fetchone()[0]
    connection.execute(f"PRAGMA max_page_count = {pages}")


@pytest.mark.parametrize(("storage", "cause", "recovers"), [
    pytest.param(_read_only, "attempt to write a readonly database", True, id="read-only"),
    pytest.param(_full, "database or disk is full", False, id="full"),
])
def test_storage_that_takes_no_writes_answers_503_and_recovers(
        sqlite_db: str, client_for: Callable[..., TestClient], caplog: pytest.LogCaptureFixture,
        monkeypatch: pytest.MonkeyPatch, storage: Callable[[sqlite3.Connection], None],
        cause: str, recovers: bool) -> None:
    # A read-only file or folder, a full disk: the storage's state, not a fault of the
    # server's (500, with a traceback per request). A connection opened while the file was
    # read-only stayed read-only once it was writable again: every later write failed too.
    monkeypatch.setattr(envelope, "_unavailable_lines", envelope._Throttle(0.0))
    client = client_for(make_router(sqlite_db))
    assert client.post(ORDERS, json={"name": "first", "amount": 1}).status_code == 201
    engine = engines.get_engine(sqlite_db)
    broken = [True]

    def opened(connection: Any, _record: Any) -> None:
        if broken[0]:
            storage(connection)

    event.listen(engine, "connect", opened)
    engine.dispose()  # the connections open now were opened before
    big = "x" * 20_000  # more than the pages the file has left
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="quillmere_core"):
        assert_unavailable(client.post(ORDERS, json={"name": "second", "note": big}))
        assert_unavailable(client.post(f"{ORDERS}/bulk", json=[{"name": "third", "note": big}]))
        assert_unavailable(client.patch(f"{ORDERS}/1", json={"note": big}))
        assert client.get(f"{ORDERS}/1").json()["data"]["note"] is None  # reads go on
    lines = [r.getMessage() for r in caplog.records]
    assert lines and all(cause in line for line in lines), lines
    assert all(r.exc_info is None for r in caplog.records)
    if recovers:
        broken[0] = False
        # The first write finds the connections opened meanwhile (the read's): all replaced.
        first = client.post(ORDERS, json={"name": "second", "note": big}).status_code
        assert first in (201, 503)
        if first == 503:
            assert client.post(ORDERS, json={"name": "second", "note": big}).status_code == 201
        assert client.patch(f"{ORDERS}/1", json={"note": big}).status_code == 200
        assert client.post(f"{ORDERS}/bulk", json=[{"name": "third"}]).status_code == 201


def test_an_outage_logs_a_line_a_second_counting_the_others(
        db_name: str, client_for: Callable[..., TestClient], monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture) -> None:
    monkeypatch.setattr(envelope, "_unavailable_lines", envelope._Throttle(1.0))
    monkeypatch.setenv("QUILLMERE_DB_POOL_SIZE", "1")
    monkeypatch.setenv("QUILLMERE_DB_POOL_TIMEOUT", "0.05")
    client = client_for(make_router(db_name))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    with engines.get_engine(db_name).connect(), \
            caplog.at_level(logging.WARNING, logger="quillmere_core"):
        caplog.clear()
        for _ in range(5):  # well within a second
            assert_unavailable(client.get(f"{ORDERS}/1"))
        time.sleep(1.0)
        assert_unavailable(client.get(f"{ORDERS}/2"))
    # Each line says what the pool said, not only the exception's type.
    cause = r"database unavailable \(TimeoutError: QueuePool limit of size 1 overflow 0 reached"
    lines = [r.getMessage() for r in caplog.records]
    assert len(lines) == 2
    assert re.match(rf"GET /v1/shop/order/1: {cause}.*\)$", lines[0])
    assert re.match(rf"GET /v1/shop/order/2: {cause}.*\); 4 more since the last such line$",
                    lines[1])


def test_postgres_taking_no_writes_answers_503_to_writes(
        postgres_url: str, client_for: Callable[..., TestClient],
        caplog: pytest.LogCaptureFixture) -> None:
    # What a primary demoted to a standby answers in a failover: SQLSTATE 25006, a state to
    # wait out, not a fault of the server's own (500, with a traceback per request).
    engines.configure("writable", postgres_url)
    writable = make_router("writable")
    client_for(writable)
    writable.start()
    engines.configure("read_only",
                      postgres_url + "?options=-c%20default_transaction_read_only%3Don")
    client = client_for(make_router("read_only"))
    try:
        caplog.clear()
        with caplog.at_level(logging.WARNING, logger="quillmere_core"):
            assert_unavailable(client.post(ORDERS, json={"name": "first"}))
            assert_unavailable(client.post(f"{ORDERS}/bulk", json=[{"name": "second"}]))
        assert client.get(ORDERS).json()["data"]["items"] == []  # reads go on
        assert caplog.records and all(r.exc_info is None for r in caplog.records)
    finally:
        SQLModel.metadata.drop_all(engines.get_engine("writable"), tables=TABLES)


def test_postgres_set_read_only_and_back_takes_writes_again(
        postgres_url: str, client_for: Callable[..., TestClient]) -> None:
    # Its sessions keep the read-only default they started with: after the database was set
    # writable again, every pooled connection opened meanwhile refused writes until a restart.
    admin = sa.create_engine(postgres_url, isolation_level="AUTOCOMMIT", poolclass=NullPool)
    with admin.connect() as conn:
        conn.execute(sa.text("DROP DATABASE IF EXISTS read_only_probe"))
        conn.execute(sa.text("CREATE DATABASE read_only_probe"))
    engines.configure("read_only_probe", postgres_url.rsplit("/", 1)[0] + "/read_only_probe")
    try:
        client = client_for(make_router("read_only_probe"))
        assert client.post(ORDERS, json={"name": "first"}).status_code == 201
        with admin.connect() as conn:
            conn.execute(sa.text("ALTER DATABASE read_only_probe SET "
                                 "default_transaction_read_only = on"))
        engines.get_engine("read_only_probe").dispose()  # sessions opened from now on
        assert_unavailable(client.post(ORDERS, json={"name": "second"}))
        assert client.get(f"{ORDERS}/1").status_code == 200  # reads go on, on such a session
        with admin.connect() as conn:
            conn.execute(sa.text("ALTER DATABASE read_only_probe RESET "
                                 "default_transaction_read_only"))
        # The first write finds the sessions opened meanwhile (the read's): all replaced.
        first = client.post(ORDERS, json={"name": "second"})
        if first.status_code == 503:
            first = client.post(ORDERS, json={"name": "second"})
        assert first.status_code == 201, first.text
        assert client.patch(f"{ORDERS}/1", json={"amount": 2}).status_code == 200
    finally:
        engines.configure("read_only_probe", "sqlite://")
        with admin.connect() as conn:
            conn.execute(sa.text("DROP DATABASE IF EXISTS read_only_probe WITH (FORCE)"))
        admin.dispose()


def test_unexpected_failure_answers_500_envelope_logged_once(
        db_name: str, client_for: Callable[..., TestClient],
        caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(envelope, "_failure_lines", envelope._ThrottleByKey(1.0))
    client = client_for(make_router(db_name))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=TABLES)  # under the routes
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger="quillmere_core"):
        answers = [client.get(f"{ORDERS}/1"), client.post(ORDERS, json={"name": "second"})]
    for response in answers:
        assert response.status_code == 500
        assert response.headers["content-type"] == "application/json"
        assert response.json() == INTERNAL
    logged = [r for r in caplog.records if r.levelno >= logging.ERROR]
    assert [r.getMessage() for r in logged] == [f"GET {ORDERS}/1: internal error",
                                                f"POST {ORDERS}: internal error"]
    # The failed statement is shown without the row's values.
    assert all("second" not in logging.Formatter().format(r) for r in logged)


def test_a_failure_of_every_request_logs_a_line_a_second_per_route_and_kind(
        sqlite_db: str, client_for: Callable[..., TestClient], monkeypatch: pytest.MonkeyPatch,
        caplog: pytest.LogCaptureFixture) -> None:
    # A privilege revoked, a table dropped: a traceback per request was 25 MB of log in 8 s.
    # Each kind of failure of each route (its method and path, whatever the id) keeps a line.
    monkeypatch.setattr(envelope, "_failure_lines", envelope._ThrottleByKey(1.0))
    faulty = [False]
    one = Publics.one

    def answer(self: Publics, row: Any, **kwargs: Any) -> Any:
        if faulty[0]:
            raise RuntimeError("a fault of the answer's own")
        return one(self, row, **kwargs)

    monkeypatch.setattr(Publics, "one", answer)
    client = client_for(make_router(sqlite_db))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    with caplog.at_level(logging.ERROR, logger="quillmere_core"):
        caplog.clear()
        faulty[0] = True
        assert client.get(f"{ORDERS}/1").status_code == 500  # RuntimeError
        faulty[0] = False
        SQLModel.metadata.drop_all(engines.get_engine(sqlite_db), tables=TABLES)
        for ident in (2, 3, 4):  # OperationalError, on the same route whatever the id
            assert client.get(f"{ORDERS}/{ident}").status_code == 500
        assert client.delete(f"{ORDERS}/1").status_code == 500  # another method, same path
        assert client.get(ORDERS).status_code == 500  # another path, same method
        time.sleep(1.0)
        assert client.get(f"{ORDERS}/5").status_code == 500
    lines = [r.getMessage() for r in caplog.records]
    assert lines == [f"GET {ORDERS}/1: internal error", f"GET {ORDERS}/2: internal error",
                     f"DELETE {ORDERS}/1: internal error", f"GET {ORDERS}: internal error",
                     f"GET {ORDERS}/5: internal error; 2 more since the last such line"]
    assert all(r.exc_info is not None for r in caplog.records)


# --- PostgreSQL stopped and restarted under a running application ----------------------------

@pytest.fixture(scope="module")
def own_postgres() -> Iterator[PostgresServer]:
    """A server of these tests' own, which they stop and start."""
    with postgres_instance(postgres_bindir()) as server:
        yield server


@pytest.fixture
def postgres(own_postgres: PostgresServer) -> Iterator[PostgresServer]:
    own_postgres.stop()
    own_postgres.start()  # a test that failed half-way may have left it stopped
    engine = sa.create_engine(own_postgres.url)
    with engine.begin() as conn:
        conn.execute(sa.text('DROP TABLE IF EXISTS "item", "order", "customer" CASCADE'))
    engine.dispose()
    yield own_postgres


def test_postgres_restart_under_load_answers_no_500(postgres: PostgresServer,
                                                    tmp_path: Path) -> None:
    env = {"QUILLMERE_DATABASE_URL": postgres.url, "QUILLMERE_BENCH_AUTH": "off"}
    answers: list[tuple[float, str, int, str | None, Any]] = []
    lock, stop = threading.Lock(), threading.Event()
    with servers.running("http_app:app", env=env, log=tmp_path / "server.log",
                         workers=2) as server:
        with httpx.Client(base_url=server.url) as client:
            for i in range(20):
                assert client.post("/v1/shop/item", json={"name": f"seed-{i}"}).status_code == 201

        def load(client_no: int) -> None:
            rng = random.Random(client_no)
            with httpx.Client(base_url=server.url, timeout=30) as client:
                for i in range(100_000):
                    if stop.is_set():
                        return
                    sent = time.monotonic()
                    kind = ("create", "read", "query")[i % 3]
                    try:
                        if kind == "create":
                            r = client.post("/v1/shop/item", json={"name": f"l{client_no}-{i}"})
                        elif kind == "read":
                            r = client.get(f"/v1/shop/item/{rng.randint(1, 20)}")
                        else:
                            r = client.get("/v1/shop/item", params={"size": 5})
                    except httpx.HTTPError as exc:
                        with lock:
                            answers.append((sent, kind, 0, None, repr(exc)))
                        continue
                    body = r.json() if r.headers.get("content-type") == "application/json" \
                        else r.text
                    with lock:
                        answers.append((sent, kind, r.status_code, r.headers.get("retry-after"),
                                        body))

        threads = [threading.Thread(target=load, args=(c,)) for c in range(6)]
        for t in threads:
            t.start()
        try:
            time.sleep(1.5)
            postgres.stop()  # "fast": every session is ended, as at an administrator's restart
            time.sleep(1.0)
            postgres.start()
            back = time.monotonic()
            time.sleep(3.0)
        finally:
            stop.set()
            for t in threads:
                t.join(60)

    before = [a for a in answers if a[0] < back]
    after = [a for a in answers if a[0] >= back]
    assert len(after) > 20
    odd = [a for a in before if a[2] not in (200, 201)
           and (a[2], a[3], a[4]) != (503, "1", UNAVAILABLE)]
    assert odd == []
    assert [a for a in after if a[2] not in (200, 201)] == []


def terminate_backends(url: str, pids: list[int]) -> None:
    """End the sessions ``pids`` from another connection, as an administrator (or a proxy, or
    ``idle_session_timeout``) would, and wait until they are gone."""
    engine = sa.create_engine(url, poolclass=NullPool)
    try:
        with engine.connect() as conn:
            conn.execute(sa.text("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                                 "WHERE pid = ANY(:pids)"), {"pids": pids})
    finally:
        engine.dispose()


@pytest.mark.parametrize("database_url", ["postgresql"], indirect=True)
def test_postgres_connection_whose_session_ended_is_replaced_at_checkout(
        db_name: str, client_for: Callable[..., TestClient]) -> None:
    # The pool looks at a connection's socket as it hands it out: the server's termination
    # message (or the socket's end) there means the session is gone, and the request runs on a
    # new connection instead of failing on the dead one.
    client = client_for(make_router(db_name))
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    engine = engines.get_engine(db_name)
    opened: list[int] = []
    event.listen(engine, "connect", lambda dbapi, _record: opened.append(dbapi.info.backend_pid))
    engine.dispose()  # from here on each connection is seen as it opens
    requests: list[tuple[Callable[[], httpx.Response], int]] = [
        (lambda: client.get(f"{ORDERS}/1"), 200),
        (lambda: client.get(ORDERS), 200),
        (lambda: client.post(ORDERS, json={"name": "next"}), 201),
        (lambda: client.patch(f"{ORDERS}/1", json={"amount": 2}), 200),
        (lambda: client.delete(f"{ORDERS}/2"), 200),
    ]
    for request, status in requests:
        client.get(f"{ORDERS}/1")  # a connection in the pool
        pooled = list(opened)
        terminate_backends(engines.database_url(db_name), pooled)
        response = request()
        assert response.status_code == status, response.text
        assert len(opened) == len(pooled) + 1  # replaced once, at the checkout


@pytest.fixture
def guarded_client(postgres: PostgresServer,
                   monkeypatch: pytest.MonkeyPatch) -> Iterator[tuple[TestClient, str]]:
    """Orders on the stoppable server: read guarded, the rest public; and a reader's token."""
    clear_auth_env(monkeypatch)
    settings.configure(secret_key=SECRET, policy_refresh_seconds=0.2)
    name = "stoppable"
    engines.configure(name, postgres.url)
    router = make_router(name, configs={"read": config("read", auth=True)})
    with TestClient(app_for(router)) as client:
        yield client, issue_token("reader", roles=["shop"])
    engines.configure(name, postgres.url)
    policy.reset()
    settings.reset()


@contextmanager
def silent_network(port: int) -> Iterator[None]:
    """Packets to and from ``port`` on loopback held back, as a network that fails without a
    reset holds them: nothing is acknowledged or answered until it heals. tc's htb, as root;
    this kernel has no drop action, so the packets wait in a class that sends 8 bits a second."""
    def tc(*args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(["tc", *args], capture_output=True, text=True, check=False)

    shaped = tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10")
    if shaped.returncode != 0:
        pytest.skip(f"tc cannot shape loopback here: {shaped.stderr.strip()}")
    try:
        steps = [
            ("class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb",
             "rate", "100gbit"),
            ("class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb",
             "rate", "8bit", "ceil", "8bit", "burst", "1b", "cburst", "1b"),
            ("qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "pfifo",
             "limit", "10000"),
            *[("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1",
               "u32", "match", "ip", side, str(port), "0xffff", "flowid", "1:20")
              for side in ("sport", "dport")],
        ]
        for step in steps:
            done = tc(*step)
            assert done.returncode == 0, done.stderr
        yield
    finally:
        tc("qdisc", "del", "dev", "lo", "root")


@pytest.fixture
def silent_after_one_second(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_DB_CONNECT_TIMEOUT", "1")


@contextmanager
def stopped(server: PostgresServer) -> Iterator[None]:
    server.stop()
    yield
    server.start()


@contextmanager
def silent(server: PostgresServer) -> Iterator[None]:
    with silent_network(server.port):
        yield


@pytest.mark.parametrize("fault", [
    pytest.param(stopped, id="stopped"),
    # A network or host failure sends no reset: a request on a pooled connection waited for
    # the kernel's retransmissions (a quarter of an hour) instead of its timeout.
    pytest.param(silent, id="gone-silent"),
])
def test_postgres_stopped_or_silent_answers_503_and_recovers(
        postgres: PostgresServer, silent_after_one_second: None,
        guarded_client: tuple[TestClient, str],
        fault: Callable[[PostgresServer], AbstractContextManager[None]]) -> None:
    client, token = guarded_client
    auth = {"Authorization": f"Bearer {token}"}
    requests: list[Callable[[], httpx.Response]] = [
        lambda: client.get(ORDERS),                                 # public
        lambda: client.post(ORDERS, json={"name": "while-down"}),   # public write
        lambda: client.get(f"{ORDERS}/1", headers=auth),            # guarded: the policy too
    ]
    assert client.post(ORDERS, json={"name": "first"}).status_code == 201
    assert client.get(f"{ORDERS}/1", headers=auth).status_code == 200

    with fault(postgres):
        time.sleep(0.3)  # the policy is due for its check against the database
        for request in requests:
            assert_unavailable(timed(request))

    assert [request().status_code for request in requests] == [200, 201, 200]


@pytest.mark.parametrize("without_database", [True, False])
def test_an_application_started_while_postgres_is_down(
        postgres: PostgresServer, silent_after_one_second: None, without_database: bool,
        monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture) -> None:
    # A server stops when one of its workers fails to start (uvicorn and gunicorn both): a
    # worker replaced during an outage took the healthy ones down with it, for good.
    clear_auth_env(monkeypatch)
    settings.configure(secret_key=SECRET, policy_refresh_seconds=0.2)
    monkeypatch.setenv("QUILLMERE_START_WITHOUT_DATABASE", str(without_database).lower())
    name = "late"
    engines.configure(name, postgres.url)
    tries: list[int] = []
    event.listen(engines.get_engine(name), "do_connect", lambda *args: tries.append(1))
    made = [make_router(name, configs={"read": config("read", auth=True)}),
            make_router(name, prefix="/v2/shop/order")]
    auth = {"Authorization": f"Bearer {issue_token('reader', roles=['shop'])}"}
    postgres.stop()
    down = True
    try:
        if not without_database:
            with pytest.raises(RuntimeError, match=f"the routes under {ORDERS} cannot start"), \
                    TestClient(app_for(*made)):
                pass
            return
        with TestClient(app_for(*made)) as client:
            # Tried by the routers together and by the first alone, not once more per router.
            assert len(tries) <= 2
            assert [record.levelname for record in caplog.records
                    if "started without it (QUILLMERE_START_WITHOUT_DATABASE)"
                    in record.getMessage()] == ["ERROR"]
            for request in [lambda: client.get(ORDERS),
                            lambda: client.get(f"{ORDERS}/1", headers=auth)]:
                assert_unavailable(timed(request))
            # Requests arriving together at a route whose start is not done try it once: they
            # queued behind one another's tries, each waiting for the database's timeout.
            tries.clear()
            with ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: client.get("/v2/shop/order"), range(8)))
            for answer in answers:
                assert_unavailable(answer)
            assert len(tries) == 1
            postgres.start()
            down = False
            time.sleep(1.1)  # a start that failed is tried again a second later, not sooner
            # Each route does the start's work (tables, policy, default grants) first.
            created = client.post(ORDERS, json={"name": "after"})
            assert created.status_code == 201, created.text
            assert client.get(f"{ORDERS}/1", headers=auth).status_code == 200
            assert client.get("/v2/shop/order").json()["data"]["total"] == 1
    finally:
        if down:
            postgres.start()
        engines.configure(name, postgres.url)
        policy.reset()
        settings.reset()


def test_a_request_does_not_wait_for_a_start_tried_again_after_it_failed(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Each try may wait for the database's timeout: requests that queued behind the try made
    # a second after a failure held the worker's request threads, other routes' too.
    start_up, tries, release = auth_router.StartUp(), [], threading.Event()

    def run_together(start_ups: Any) -> None:
        tries.append(1)
        if len(tries) > 1:
            release.wait(BOUND_SECONDS)
        raise faults.DatabaseUnavailable("down")

    monkeypatch.setattr(auth_router.StartUp, "run_together", staticmethod(run_together))
    monkeypatch.setattr(auth_router, "_START_TRIED_AGAIN_AFTER", 0.0)
    with pytest.raises(faults.DatabaseUnavailable):
        start_up.run()
    with ThreadPoolExecutor(1) as pool:
        second = pool.submit(start_up.run)  # the try after the failure, which hangs
        for _ in range(500):
            if len(tries) == 2:
                break
            time.sleep(0.01)
        with pytest.raises(faults.DatabaseUnavailable, match="waiting for the database"):
            start_up.run()
        assert not release.is_set() and len(tries) == 2
        release.set()
        with pytest.raises(faults.DatabaseUnavailable):
            second.result(BOUND_SECONDS)


@pytest.mark.parametrize("after_unreachable", [False, True])
@pytest.mark.parametrize("wrong", [
    pytest.param(lambda url: url.rsplit("/", 1)[0] + "/no_such_db", id="database"),
    pytest.param(lambda url: url.replace("postgres@", "no_such_user@"), id="user"),
])
def test_a_server_refusing_the_urls_names_fails_start_also_without_database(
        postgres: PostgresServer, wrong: Callable[[str], str], after_unreachable: bool,
        monkeypatch: pytest.MonkeyPatch) -> None:
    # It answers, and waiting does not mend a wrong name: started all the same, the routes
    # answered 503 for ever while the deployment looked healthy. Also when a router on an
    # unreachable database came first: the start was skipped for every router after it.
    monkeypatch.setenv("QUILLMERE_START_WITHOUT_DATABASE", "true")
    engines.configure("misnamed", wrong(postgres.url))
    engines.configure("unreachable", "postgresql+psycopg://app@127.0.0.1:1/shop")
    routers = [make_router("unreachable", prefix="/v0/shop/order")] if after_unreachable else []
    try:
        with pytest.raises(RuntimeError, match=f"the routes under {ORDERS} cannot start: .*"
                           r"does not exist"), \
                TestClient(app_for(*routers, make_router("misnamed"))):
            pass
    finally:
        engines.configure("misnamed", "sqlite://")
        engines.configure("unreachable", "sqlite://")


def test_statement_in_flight_when_postgres_goes_silent_fails_as_unavailable(
        postgres: PostgresServer, silent_after_one_second: None) -> None:
    engines.configure("silent", postgres.url)
    engine = engines.get_engine("silent")
    # A statement slower than the timeout on a server that answers is not cut off.
    with engine.connect() as conn:
        assert conn.execute(sa.text("SELECT pg_sleep(2.5), 1")).one()[1] == 1

    def slow() -> BaseException | None:
        try:
            with engine.connect() as conn:
                conn.execute(sa.text("SELECT pg_sleep(30)"))
        except sa.exc.DBAPIError as exc:
            return exc
        return None

    outcome: list[BaseException | None] = []
    worker = threading.Thread(target=lambda: outcome.append(slow()), daemon=True)
    worker.start()
    time.sleep(0.5)  # the statement is at the server, its sending acknowledged
    with silent_network(postgres.port):
        worker.join(BOUND_SECONDS)
        assert outcome, f"the statement still waits after {BOUND_SECONDS} s"
    assert faults.is_unavailable(outcome[0])  # type: ignore[arg-type]


@pytest.mark.parametrize(("query", "expected"), [
    pytest.param("", {"tcp_user_timeout": "1000", "keepalives_idle": "1"}, id="package's"),
    pytest.param("?tcp_user_timeout=0&keepalives_idle=30",
                 {"tcp_user_timeout": "0", "keepalives_idle": "30"}, id="url's-kept"),
])
def test_silence_bounds_give_way_to_the_url(
        postgres_url: str, silent_after_one_second: None, query: str,
        expected: dict[str, str]) -> None:
    engines.configure("bounded", postgres_url + query)
    with engines.get_engine("bounded").connect() as conn:
        parameters = conn.connection.dbapi_connection.info.get_parameters()  # type: ignore[union-attr]
    assert {key: parameters[key] for key in expected} == expected


@pytest.mark.parametrize(("client_left", "status"), [
    pytest.param(True, 400, id="client-gone"),
    pytest.param(False, 200, id="client-waiting"),
])
def test_a_request_whose_client_left_while_it_waited_for_a_thread_is_not_served(
        sqlite_db: str, client_left: bool, status: int) -> None:
    # Clients that gave up on a slow query and asked again left a queue of requests that each
    # ran to its end: every thread of both workers busy for ten minutes after the last left.
    app = app_for(make_router(sqlite_db))
    with TestClient(app) as client:  # started, and a row to read
        assert client.post(ORDERS, json={"name": "first"}).status_code == 201

    async def receive() -> dict[str, Any]:
        if client_left:
            return {"type": "http.disconnect"}
        await anyio.sleep(3600)  # the client waits for its answer, sending nothing
        return {"type": "http.disconnect"}

    async def request_behind_a_busy_pool() -> int:
        sent: list[dict[str, Any]] = []

        async def send(message: dict[str, Any]) -> None:
            sent.append(message)

        limiter = anyio.to_thread.current_default_thread_limiter()
        limiter.total_tokens = 1
        scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
                 "method": "GET", "scheme": "http", "path": f"{ORDERS}/1",
                 "raw_path": f"{ORDERS}/1".encode(), "root_path": "", "query_string": b"",
                 "headers": [(b"host", b"test")], "client": ("127.0.0.1", 50000),
                 "server": ("test", 80)}
        async with anyio.create_task_group() as tasks:
            # The pool's only thread is taken for longer than a request may queue.
            tasks.start_soon(anyio.to_thread.run_sync, time.sleep, 1.5)
            await anyio.sleep(0.1)
            await app(scope, receive, send)
        return int(next(m for m in sent if m["type"] == "http.response.start")["status"])

    assert anyio.run(request_behind_a_busy_pool) == status


def test_a_statement_the_database_cancels_for_its_time_is_not_to_be_retried(
        postgres_url: str) -> None:
    # The README's bound on a statement (statement_timeout) was answered as an outage, with
    # Retry-After: 1, inviting the client to send the same expensive query every second.
    engine = sa.create_engine(postgres_url, poolclass=NullPool)
    with pytest.raises(sa.exc.OperationalError) as raised, engine.connect() as connection:
        connection.exec_driver_sql("SET statement_timeout = 10")
        connection.exec_driver_sql("SELECT pg_sleep(5)")
    engine.dispose()
    _answered_without_retry_after(raised.value, 503, "the query took too long")


def _answered_without_retry_after(exc: Exception, status: int, message: str) -> None:
    request = Request({"type": "http", "method": "GET", "path": ORDERS, "headers": [],
                       "query_string": b""})
    answer = envelope._failure_response(request, exc)
    assert answer.status_code == status and "retry-after" not in answer.headers
    assert json.loads(answer.body) == {"code": status, "message": message, "data": None}


def test_a_read_rolled_back_for_concurrent_writes_is_a_conflict_not_an_outage(
        postgres_url: str) -> None:
    # Under a stricter isolation level (a server's default_transaction_isolation) PostgreSQL
    # rolls back reads too (SQLSTATE 40001): answered 503 with Retry-After, logged as an outage.
    engine = sa.create_engine(postgres_url, poolclass=NullPool)
    try:
        with engine.begin() as setup:
            setup.exec_driver_sql("CREATE TABLE serialised (id int PRIMARY KEY, v int)")
            setup.exec_driver_sql("INSERT INTO serialised VALUES (1, 0)")
        with pytest.raises(sa.exc.OperationalError) as raised, engine.connect() as first, \
                engine.connect() as second:
            first.exec_driver_sql("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
            first.exec_driver_sql("SELECT v FROM serialised").all()
            second.exec_driver_sql("UPDATE serialised SET v = 1")
            second.commit()
            first.exec_driver_sql("UPDATE serialised SET v = 2")
    finally:
        with engine.begin() as cleanup:
            cleanup.exec_driver_sql("DROP TABLE IF EXISTS serialised")
        engine.dispose()
    _answered_without_retry_after(raised.value, 409, "conflict with a concurrent write")


# Each call of the SQL functions these make slow takes this long: a statement's time is then
# the number of rows it reads, whatever the machine's speed.
_ROW_SECONDS = 0.01
_ROWS = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < {})"


def _slowed(engine: sa.Engine, *, lower: bool = False) -> None:
    """Give each connection the engine opens a slow SQL function ``slow(x)`` (and a slow
    ``lower``, which the icontains filter calls, if asked)."""
    def slow(value: Any) -> Any:
        time.sleep(_ROW_SECONDS)
        return value

    @event.listens_for(engine, "connect")
    def _connected(dbapi_connection: sqlite3.Connection, _record: Any) -> None:
        dbapi_connection.create_function("slow", 1, slow)
        if lower:
            dbapi_connection.create_function("lower", 1, lambda v: slow(v and v.lower()))


def test_an_sqlite_statement_past_its_bound_is_stopped_and_the_routes_go_on(
        sqlite_db: str, client_for: Callable[..., TestClient],
        monkeypatch: pytest.MonkeyPatch) -> None:
    # SQLite has no statement_timeout: a filter that reads every row of a large table held its
    # request thread to its end, however long. Bounded, it is stopped and answered as
    # PostgreSQL's cancelled statement is, and the connection serves the next requests.
    monkeypatch.setenv("QUILLMERE_SQLITE_STATEMENT_TIMEOUT", "0.3")
    _slowed(engines.get_engine(sqlite_db), lower=True)  # 3 s for the filter below, unbounded
    client = client_for(make_router(sqlite_db))
    for i in range(300):
        assert client.post(ORDERS, json={"name": f"row {i}"}).status_code == 201
    began = time.monotonic()
    stopped = timed(lambda: client.get(ORDERS, params={"name__icontains": "absent"}))
    assert time.monotonic() - began < 2
    assert stopped.status_code == 503 and "retry-after" not in stopped.headers
    assert stopped.json() == {"code": 503, "message": "the query took too long", "data": None}
    assert client.get(f"{ORDERS}/1").json()["data"]["name"] == "row 0"
    assert client.post(ORDERS, json={"name": "one more"}).status_code == 201
    assert client.patch(f"{ORDERS}/1", json={"amount": 3}).status_code == 200
    assert client.get(ORDERS, params={"name__contains": "one more"}).json()["data"]["total"] == 1


def test_the_sqlite_statement_bound_counts_from_each_statements_start(
        sqlite_db: str, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SQLITE_STATEMENT_TIMEOUT", "0.3")
    engines.configure(sqlite_db, engines.database_url(sqlite_db))  # made with the bound
    engine = engines.get_engine(sqlite_db)
    _slowed(engine)
    within = f"{_ROWS.format(15)} SELECT count(slow(x)) FROM n"  # 0.15 s
    with engine.connect() as connection:
        # Two statements within the bound each, past it together.
        assert connection.exec_driver_sql(within).scalar() == 15
        time.sleep(0.1)
        assert connection.exec_driver_sql(within).scalar() == 15
        began = time.monotonic()
        with pytest.raises(sa.exc.OperationalError) as raised:
            connection.exec_driver_sql(f"{_ROWS.format(500)} SELECT count(slow(x)) FROM n")
        assert time.monotonic() - began < 2  # 5 s unbounded
        assert faults.timed_out(raised.value) and not faults.is_unavailable(raised.value)
        connection.rollback()
        assert connection.exec_driver_sql(within).scalar() == 15
    with engine.connect() as connection:
        # The last user's deadline, 0.3 s after its statement, does not carry over to work of
        # the driver's own (0.5 s) on the connection it gave back.
        raw = connection.connection.dbapi_connection
        assert raw is not None
        assert raw.execute(f"{_ROWS.format(50)} SELECT count(slow(x)) FROM n").fetchone() == (50,)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_the_sqlite_statement_bound_holds_in_a_forked_process_and_ends_with_its_engine(
        sqlite_db: str, monkeypatch: pytest.MonkeyPatch) -> None:
    # A server may fork its workers from a process whose engine has been used already: the
    # parent's watching thread is not in the child.
    def watches() -> set[threading.Thread]:
        return {t for t in threading.enumerate() if t.name == "quillmere-sqlite-watch"}

    before = watches()
    monkeypatch.setenv("QUILLMERE_SQLITE_STATEMENT_TIMEOUT", "0.3")
    engines.configure(sqlite_db, engines.database_url(sqlite_db))
    engine = engines.get_engine(sqlite_db)
    _slowed(engine)
    with engine.connect() as connection:
        connection.exec_driver_sql("SELECT 1")
    watching = watches() - before
    assert len(watching) == 1
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            engine.dispose(close=False)  # the parent's connections stay the parent's
            began = time.monotonic()
            try:
                with engine.connect() as connection:
                    connection.exec_driver_sql(f"{_ROWS.format(500)} SELECT count(slow(x)) FROM n")
            except sa.exc.OperationalError as exc:
                code = 0 if faults.timed_out(exc) and time.monotonic() - began < 2 else 2
            else:
                code = 3
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    engines.configure(sqlite_db, "sqlite://")  # the application replaces the engine
    del engine, connection
    gc.collect()
    for thread in watching:
        thread.join(timeout=5)
        assert not thread.is_alive()
