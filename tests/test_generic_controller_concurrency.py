"""Several clients creating at once against a real server: every row arrives, none twice."""

from __future__ import annotations

import socket
import threading
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from datetime import UTC, datetime

import httpx
import pytest
import sqlalchemy as sa
import uvicorn
from conftest import app_for, make_router
from fastapi.testclient import TestClient
from models import Order

from quillmere_core.db import engines

CLIENTS = 8
PER_CLIENT = 25


@pytest.fixture
def server_url(db_name: str) -> Iterator[str]:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app_for(make_router(db_name)), host="127.0.0.1",
                                           port=port, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    for _ in range(200):
        if server.started:
            break
        thread.join(0.05)
    assert server.started, "the server did not start"
    yield f"http://127.0.0.1:{port}/v1/shop/order"
    server.should_exit = True
    thread.join(10)


def test_concurrent_creates_lose_no_row(server_url: str) -> None:
    def work(client_no: int) -> list[int]:
        ids = []
        with httpx.Client(timeout=30) as client:
            for i in range(PER_CLIENT):
                response = client.post(server_url, json={"name": f"c{client_no}-{i}",
                                                         "amount": i})
                assert response.status_code == 201, response.text
                ids.append(response.json()["data"]["id"])
        return ids

    with ThreadPoolExecutor(CLIENTS) as pool:
        ids = [i for chunk in pool.map(work, range(CLIENTS)) for i in chunk]

    assert len(set(ids)) == CLIENTS * PER_CLIENT
    listing = httpx.get(server_url, params={"size": 100, "count": "true"}).json()["data"]
    assert listing["total"] == CLIENTS * PER_CLIENT
    names = set()
    for page in range(1, CLIENTS * PER_CLIENT // 100 + 2):
        items = httpx.get(server_url, params={"size": 100, "page": page}).json()["data"]["items"]
        names |= {item["name"] for item in items}
    assert names == {f"c{c}-{i}" for c in range(CLIENTS) for i in range(PER_CLIENT)}


def test_concurrent_duplicates_give_one_row(server_url: str) -> None:
    # The same unique name from every client at once: the database lets exactly one through.
    barrier = threading.Barrier(CLIENTS)

    def work(_: int) -> int:
        with httpx.Client(timeout=30) as client:
            barrier.wait()
            return client.post(server_url, json={"name": "contested"}).status_code

    with ThreadPoolExecutor(CLIENTS) as pool:
        statuses = sorted(pool.map(work, range(CLIENTS)))
    assert statuses == [201] + [409] * (CLIENTS - 1)
    assert httpx.get(server_url, params={"name": "contested"}).json()["data"]["total"] == 1


def test_concurrent_updates_and_deletes_of_one_row(server_url: str) -> None:
    # Three PATCHes and three DELETEs of one row at once, round after round: the database says
    # which delete removed the row (200, with it) and that the others found nothing (404); an
    # update either ran before the delete (200) or found the row gone (404), and never writes
    # a deleted row back.
    barrier = threading.Barrier(6)
    with ThreadPoolExecutor(6) as pool, httpx.Client(timeout=30) as setup:
        for round_no in range(30):
            row = setup.post(server_url, json={"name": f"raced-{round_no}", "amount": 0})
            row_id = row.json()["data"]["id"]

            def work(slot: int, row_id: int = row_id) -> tuple[str, httpx.Response]:
                with httpx.Client(timeout=30) as client:
                    barrier.wait()
                    if slot < 3:
                        return "patch", client.patch(f"{server_url}/{row_id}",
                                                     json={"amount": slot + 1})
                    return "delete", client.delete(f"{server_url}/{row_id}")

            answers = list(pool.map(work, range(6)))
            statuses = {kind: sorted(r.status_code for k, r in answers if k == kind)
                        for kind in ("patch", "delete")}
            assert statuses["delete"] == [200, 404, 404], answers
            assert set(statuses["patch"]) <= {200, 404}, answers
            for kind, response in answers:
                body = response.json()
                assert body["code"] == response.status_code
                if response.status_code == 200:
                    assert body["data"]["id"] == row_id
                    if kind == "patch":
                        assert body["data"]["amount"] in (1, 2, 3)
                else:
                    assert body == {"code": 404, "message": "Order not found", "data": None}
            assert setup.get(f"{server_url}/{row_id}").status_code == 404
            listing = setup.get(server_url, params={"name": f"raced-{round_no}"}).json()
            assert listing["data"]["total"] == 0



def _until_a_request_waits_for_a_lock(watch: sa.Connection) -> None:
    for _ in range(200):
        waiting = watch.execute(sa.text(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'")).scalar_one()
        watch.rollback()
        if waiting:
            return
        time.sleep(0.05)
    pytest.fail("the request never waited for the other transaction")


@pytest.mark.parametrize("write", ["bulk", "update"])
def test_a_deadlock_with_a_concurrent_write_answers_409(
        postgres_url: str, client_for: Callable[..., TestClient], write: str) -> None:
    # Two writes taking rows or unique keys in opposite orders: PostgreSQL rolls one back
    # (SQLSTATE 40P01), which was answered 503 "database unavailable" with Retry-After, as an
    # outage. Here the request waits first, so it is the one rolled back.
    engines.configure("deadlock", postgres_url)
    client = client_for(make_router("deadlock"))
    url = "/v1/shop/order"
    first = client.post(url, json={"name": "a"}).json()["data"]["id"]
    engine = sa.create_engine(postgres_url)
    table = Order.__table__  # type: ignore[attr-defined]
    now = datetime.now(UTC)
    row = {"amount": 0, "paid": False, "created_at": now, "updated_at": now}
    try:
        with engine.connect() as other, engine.connect() as watch, ThreadPoolExecutor(1) as pool:
            other.execute(table.insert().values(name="y", **row))
            if write == "bulk":
                # It writes x, then waits for this transaction's y ...
                sent = pool.submit(client.post, f"{url}/bulk", json=[{"name": "x"}, {"name": "y"}])
                _until_a_request_waits_for_a_lock(watch)
                # ... which waits for its x.
                other.execute(table.insert().values(name="x", **row))
            else:
                # It locks row a, then waits for this transaction's y ...
                sent = pool.submit(client.patch, f"{url}/{first}", json={"name": "y"})
                _until_a_request_waits_for_a_lock(watch)
                # ... which waits for row a.
                other.execute(table.update().where(table.c.id == first).values(amount=5))
            other.commit()
            answer = sent.result(30)
        assert answer.status_code == 409, answer.text
        if write == "bulk":
            # Rolled back, the bulk wrote its rows again one by one, and found x taken.
            assert answer.json()["data"] == [{"type": "row_refused", "loc": ["body", 0],
                                              "msg": "unique constraint violated"}]
        else:
            assert answer.json() == {"code": 409, "message": "conflict with a concurrent write",
                                     "data": None}
        rows = client.get(url, params={"sort": "name"}).json()["data"]["items"]
        assert [(r["name"], r["amount"]) for r in rows] == [("a", 5 if write == "update" else 0),
                                                           *([("x", 0)] if write == "bulk" else []),
                                                           ("y", 0)]
    finally:
        with engine.begin() as connection:
            table.drop(connection, checkfirst=True)
        engine.dispose()
        engines.configure("deadlock", "sqlite://")
