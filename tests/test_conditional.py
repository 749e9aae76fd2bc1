"""Conditional requests: ETags of rows, If-Match on update and delete, If-None-Match on read."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor
from datetime import UTC, datetime
from threading import Barrier
from typing import Any

import httpx
import pytest
from cascade_models import Basket, BasketPublic, Entry
from conftest import make_router
from fastapi.testclient import TestClient
from models import Order
from sqlmodel import Field, SQLModel
from test_generic_controller_concurrency import server_url  # noqa: F401  (a fixture)

from quillmere_core.db import engines
from quillmere_core.type import var

URL = "/v1/shop/order"


def _create(client: TestClient, **body: Any) -> tuple[dict[str, Any], str]:
    response = client.post(URL, json={"name": "espresso", "amount": 3, **body})
    assert response.status_code == 201, response.text
    return response.json()["data"], response.headers["etag"]


def test_etag_follows_every_change_of_the_row(client: TestClient) -> None:
    row, created = _create(client)
    assert created.startswith('"') and created.endswith('"')
    read = client.get(f"{URL}/{row['id']}")
    assert read.headers["etag"] == created
    updated = client.patch(f"{URL}/{row['id']}", json={"amount": 4})
    assert updated.headers["etag"] not in (created, None)
    assert client.get(f"{URL}/{row['id']}").headers["etag"] == updated.headers["etag"]
    back = client.patch(f"{URL}/{row['id']}", json={"note": "hot"})
    assert back.headers["etag"] not in (created, updated.headers["etag"])
    assert _create(client, name="latte")[1] != created


def test_etag_changes_when_updates_share_a_clock_tick(client: TestClient,
                                                      monkeypatch: pytest.MonkeyPatch) -> None:
    tick = datetime(2030, 1, 1, tzinfo=UTC)

    class Frozen(datetime):
        @classmethod
        def now(cls, tz: Any = None) -> Frozen:
            return cls.fromtimestamp(tick.timestamp(), tz)

    monkeypatch.setattr(var, "datetime", Frozen)
    row, created = _create(client)
    first = client.patch(f"{URL}/{row['id']}", json={"amount": 4})
    second = client.patch(f"{URL}/{row['id']}", json={"amount": 5})
    assert first.json()["data"]["updated_at"] == second.json()["data"]["updated_at"]
    assert len({created, first.headers["etag"], second.headers["etag"]}) == 3


@pytest.mark.parametrize(("method", "body"), [
    pytest.param("PATCH", {"amount": 9}, id="update"),
    pytest.param("PATCH", {}, id="update-nothing"),
    pytest.param("DELETE", None, id="delete"),
])
@pytest.mark.parametrize(("header", "passes"), [
    pytest.param("{current}", True, id="current"),
    pytest.param('"stale", {current}', True, id="one-of-a-list"),
    pytest.param("*", True, id="any"),
    pytest.param("{stale}", False, id="stale"),
    pytest.param("W/{current}", False, id="weak"),
    pytest.param('"nonsense"', False, id="unknown"),
])
def test_if_match_on_writes(client: TestClient, method: str, body: Any, header: str,
                            passes: bool) -> None:
    row, stale = _create(client)
    current = client.patch(f"{URL}/{row['id']}", json={"amount": 4}).headers["etag"]
    before = client.get(f"{URL}/{row['id']}").json()["data"]
    response = client.request(method, f"{URL}/{row['id']}", json=body,
                              headers={"If-Match": header.format(current=current, stale=stale)})
    if passes:
        assert response.status_code == 200, response.text
        return
    assert response.status_code == 412
    assert response.json() == {"code": 412, "message": "precondition failed", "data": None}
    assert client.get(f"{URL}/{row['id']}").json()["data"] == before  # nothing written


@pytest.mark.parametrize("method", ["PATCH", "DELETE"])
def test_if_match_on_a_missing_row_is_404(client: TestClient, method: str) -> None:
    response = client.request(method, f"{URL}/999", json={"amount": 1},
                              headers={"If-Match": "*"})
    assert response.status_code == 404


@pytest.mark.parametrize(("header", "status"), [
    pytest.param("{current}", 304, id="current"),
    pytest.param("W/{current}", 304, id="weak"),
    pytest.param('"other", {current}', 304, id="one-of-a-list"),
    pytest.param("*", 304, id="any"),
    pytest.param("{stale}", 200, id="stale"),
])
def test_if_none_match_on_read(client: TestClient, header: str, status: int) -> None:
    row, stale = _create(client)
    current = client.patch(f"{URL}/{row['id']}", json={"amount": 4}).headers["etag"]
    response = client.get(f"{URL}/{row['id']}",
                          headers={"If-None-Match": header.format(current=current, stale=stale)})
    assert response.status_code == status
    assert response.headers["etag"] == current
    if status == 304:
        assert response.content == b""


def test_a_selection_of_fields_has_a_tag_of_its_own(client: TestClient) -> None:
    row, full = _create(client)
    names = client.get(f"{URL}/{row['id']}", params={"fields": "name"})
    assert names.headers["etag"] != full
    again = client.get(f"{URL}/{row['id']}", params={"fields": "name"},
                       headers={"If-None-Match": names.headers["etag"]})
    assert again.status_code == 304
    assert client.get(f"{URL}/{row['id']}", headers={"If-None-Match": names.headers["etag"]}
                      ).status_code == 200


@pytest.mark.parametrize("method", ["PATCH", "DELETE"])
def test_two_editors_with_one_etag_cannot_both_win(server_url: str,  # noqa: F811
                                                    method: str) -> None:
    editors = 6
    with httpx.Client(timeout=30) as http:
        created = http.post(server_url, json={"name": "contested", "amount": 0})
        url, tag = f"{server_url}/{created.json()['data']['id']}", created.headers["etag"]
        for _ in range(3):
            barrier = Barrier(editors)

            def edit(n: int, barrier: Barrier = barrier, tag: str = tag) -> httpx.Response:
                with httpx.Client(timeout=30) as own:
                    barrier.wait()
                    return own.request(method, url, headers={"If-Match": tag},
                                       json={"amount": n + 1} if method == "PATCH" else None)

            with ThreadPoolExecutor(editors) as pool:
                answers = list(pool.map(edit, range(editors)))
            statuses = sorted(a.status_code for a in answers)
            # A row deleted by the winner is not there for the others at all: 404, as without
            # a condition.
            losing = {412, 404} if method == "DELETE" else {412}
            assert statuses[0] == 200 and set(statuses[1:]) <= losing, [a.text for a in answers]
            winner = next(a for a in answers if a.status_code == 200)
            if method == "DELETE":
                assert http.get(url).status_code == 404
                return
            assert http.get(url).json()["data"]["amount"] == winner.json()["data"]["amount"]
            tag = winner.headers["etag"]


def test_openapi_documents_conditional_requests(client: TestClient) -> None:
    item = client.get("/openapi.json").json()["paths"][URL + "/{id}"]
    assert "if-none-match" in {p["name"] for p in item["get"]["parameters"]}
    assert "304" in item["get"]["responses"]
    for method in ("patch", "delete"):
        assert "if-match" in {p["name"] for p in item[method]["parameters"]}
        assert "412" in item[method]["responses"]


@pytest.mark.parametrize(("fresh", "status"), [pytest.param(True, 200, id="current"),
                                               pytest.param(False, 412, id="stale")])
def test_if_match_on_a_delete_that_cascades(sqlite_db: str, client_for: Any, fresh: bool,
                                            status: int) -> None:
    # Such a delete reads the row locked through the ORM: the same tag as every other answer.
    client = client_for(make_router(sqlite_db, Basket, BasketPublic, prefix="/v1/shop/basket"))
    SQLModel.metadata.create_all(engines.get_engine(sqlite_db),
                                 tables=[Entry.__table__])  # type: ignore[attr-defined]
    created = client.post("/v1/shop/basket", json={"label": "b"})
    url = f"/v1/shop/basket/{created.json()['data']['id']}"
    tag = created.headers["etag"]
    if not fresh:
        client.patch(url, json={"label": "c"})
    assert client.delete(url, headers={"If-Match": tag}).status_code == status
    assert client.get(url).status_code == (404 if status == 200 else 200)


class OrderHeading(SQLModel):
    """Shows the name under another name, and no timestamp that would change with it."""

    id: int
    heading: str = Field(validation_alias="name")


@pytest.mark.parametrize("public", [OrderHeading, Order], ids=["by-another-name", "table-model"])
def test_a_tag_follows_what_an_answer_shows_by_another_name(
        sqlite_db: str, client_for: Any, public: Any) -> None:
    # Digesting the columns of the schema's field names missed the name shown as heading: a
    # stale 304, and an If-Match edit made over another client's (a lost update).
    client = client_for(make_router(sqlite_db, response_schema=public))
    created = client.post(URL, json={"name": "a", "amount": 1})
    url, first = f"{URL}/{created.json()['data']['id']}", created.headers["etag"]
    assert client.get(url).headers["etag"] == first
    changed = client.patch(url, json={"name": "b"})
    assert changed.headers["etag"] != first
    assert client.get(url).headers["etag"] == changed.headers["etag"]
    assert client.get(url, headers={"If-None-Match": first}).status_code == 200
    assert client.patch(url, json={"name": "c"}, headers={"If-Match": first}).status_code == 412
    assert client.delete(url, headers={"If-Match": first}).status_code == 412
    edited = client.patch(url, json={"name": "c"}, headers={"If-Match": changed.headers["etag"]})
    assert edited.status_code == 200 and edited.json()["data"] != changed.json()["data"]
    assert client.delete(url, headers={"If-Match": edited.headers["etag"]}).status_code == 200


class EntryShown(SQLModel):
    """Shows the basket an entry is in, and no timestamp that would change with it."""

    id: int
    basket: BasketPublic | None = None


def test_a_tag_follows_a_relationship_an_answer_shows(sqlite_db: str, client_for: Any) -> None:
    entries, baskets = "/v1/shop/entry", "/v1/shop/basket"
    client = client_for(make_router(sqlite_db, Basket, BasketPublic, prefix=baskets),
                        make_router(sqlite_db, Entry, EntryShown, prefix=entries))
    first, second = (client.post(baskets, json={"label": label}).json()["data"]["id"]
                     for label in ("a", "b"))
    created = client.post(entries, json={"basket_id": first})
    url, tag = f"{entries}/{created.json()['data']['id']}", created.headers["etag"]
    # With If-Match the row is read locked first: the answer still shows the basket it moved to.
    moved = client.patch(url, json={"basket_id": second}, headers={"If-Match": tag})
    assert moved.status_code == 200 and moved.json()["data"]["basket"]["label"] == "b"
    assert moved.headers["etag"] != tag
    assert client.get(url, headers={"If-None-Match": tag}).status_code == 200
    assert client.patch(url, json={"basket_id": first}, headers={"If-Match": tag}).status_code == 412
