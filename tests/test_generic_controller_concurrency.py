"""Several clients creating at once against a real server: every row arrives, none twice."""

from __future__ import annotations

import socket
import threading
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor

import httpx
import pytest
import uvicorn
from conftest import app_for, make_router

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
