"""Keyset pages of the query route: walks by cursor against walks by page, and refused cursors."""

from __future__ import annotations

import base64
import json
from collections.abc import Callable
from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import Order, OrderPublic
from sqlalchemy import select, text
from sqlmodel import SQLModel

from quillmere_core.controller import _endpoints
from quillmere_core.controller._cursor import Keyset
from quillmere_core.controller._query import QueryPlan
from quillmere_core.db import engines

URL = "/v1/shop/order"


def _add(client: TestClient, name: str, amount: int, note: str | None = None) -> dict[str, Any]:
    response = client.post(URL, json={"name": name, "amount": amount, "note": note})
    assert response.status_code == 201, response.text
    data: dict[str, Any] = response.json()["data"]
    return data


def _seed(client: TestClient) -> None:
    # Ties in amount and NULLs in note, so the order depends on the tiebreaker and on where the
    # database sorts NULL.
    for i in range(23):
        _add(client, f"n{i:02d}", i % 4, None if i % 3 == 0 else f"note{i % 5}")


def _walk_by_page(client: TestClient, sort: str | None, size: int) -> list[int]:
    ids: list[int] = []
    page = 1
    while True:
        params: dict[str, Any] = {"page": page, "size": size, "count": "false"}
        if sort is not None:
            params["sort"] = sort
        items = client.get(URL, params=params).json()["data"]["items"]
        if not items:
            return ids
        ids += [item["id"] for item in items]
        page += 1


def _walk_by_cursor(client: TestClient, sort: str | None, size: int,
                    between: Any = None) -> list[int]:
    ids: list[int] = []
    params: dict[str, Any] = {"size": size, "count": "false"}
    if sort is not None:
        params["sort"] = sort
    while True:
        response = client.get(URL, params=params)
        assert response.status_code == 200, response.text
        data = response.json()["data"]
        ids += [item["id"] for item in data["items"]]
        assert len(data["items"]) == size or data["next_cursor"] is None
        if data["next_cursor"] is None:
            return ids
        if between is not None:
            between()
        params = {"size": size, "cursor": data["next_cursor"], "count": "false"}


@pytest.mark.parametrize("sort", [
    pytest.param(None, id="default"),
    pytest.param("amount", id="ties"),
    pytest.param("-amount,name", id="descending"),
    pytest.param("note", id="nulls-ascending"),
    pytest.param("-note,-amount", id="nulls-descending"),
    pytest.param("-id", id="id-descending"),
])
@pytest.mark.parametrize("size", [1, 5, 23])
def test_cursor_walk_meets_every_row_once_in_page_order(client: TestClient, sort: str | None,
                                                       size: int) -> None:
    _seed(client)
    by_page = _walk_by_page(client, sort, size)
    assert len(by_page) == len(set(by_page)) == 23
    assert _walk_by_cursor(client, sort, size) == by_page


@pytest.mark.parametrize("letters", ["x" * 3_100, "€" * 1_100, "文" * 12_000])
def test_every_cursor_handed_out_is_taken_back(client: TestClient, letters: str) -> None:
    # A cursor holds the last row's sort values whole: one sorted by a long text was longer
    # than the route took back (4,096 characters), and the walk could not go on.
    names = [_add(client, f"n{i}", 0, f"{i}{letters}")["id"] for i in range(3)]
    assert _walk_by_cursor(client, "note", 1) == names


def test_rows_inserted_during_a_walk_neither_shift_nor_repeat_it(client: TestClient) -> None:
    _seed(client)
    before = _walk_by_page(client, "amount", 4)
    added = iter(range(100))

    def insert() -> None:
        # Rows landing before, among and after the pages already seen.
        i = next(added)
        _add(client, f"m{i:02d}", i % 5)

    walked = _walk_by_cursor(client, "amount", 4, between=insert)
    assert len(walked) == len(set(walked))
    assert [i for i in walked if i in set(before)] == before


def test_last_page_has_no_cursor_and_pages_carry_one(client: TestClient) -> None:
    _seed(client)
    full = client.get(URL, params={"size": 23}).json()["data"]
    assert full["next_cursor"] is None and len(full["items"]) == 23
    first = client.get(URL, params={"size": 10}).json()["data"]
    assert first["next_cursor"] is not None and first["page"] == 1
    second = client.get(URL, params={"size": 10, "cursor": first["next_cursor"]}).json()["data"]
    assert second["page"] is None and second["total"] == 23
    assert second["items"][0]["name"] == "n10"
    assert client.get(URL, params={"name": "none"}).json()["data"]["next_cursor"] is None


def _forge(content: Any) -> str:
    return base64.urlsafe_b64encode(json.dumps(content).encode()).decode().rstrip("=")


@pytest.mark.parametrize("params", [
    pytest.param({"cursor": "!!!"}, id="not-base64"),
    pytest.param({"cursor": _forge([1, 2])}, id="not-an-object"),
    pytest.param({"cursor": _forge({"t": "line", "s": "id", "k": [1]})}, id="other-table"),
    pytest.param({"cursor": _forge({"t": "order", "s": "secret,id", "k": [1, 1]})},
                 id="unknown-field"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": ["x"]})}, id="wrong-type"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [2**70]})}, id="out-of-range"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [1, 2]})}, id="key-too-long"),
    pytest.param({"cursor": _forge({"t": "order", "s": "amount", "k": [1]})},
                 id="sort-not-canonical"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [1], "x": 1})}, id="extra"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [1]}), "page": "2"},
                 id="with-page"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [1]}), "sort": "name"},
                 id="other-sort"),
    pytest.param({"cursor": "a" * 5000}, id="too-long"),
    # No row holds NULL in a NOT NULL column: PostgreSQL read it as "from the first page".
    pytest.param({"cursor": _forge({"t": "order", "s": "-amount,id", "k": [None, None]})},
                 id="null-in-a-not-null-column"),
    pytest.param({"cursor": _forge({"t": "order", "s": "id", "k": [None]})}, id="null-id"),
    # Keys no driver could bind: refused like any other forgery, not failing in the database.
    pytest.param({"cursor": _forge({"t": "order", "s": "name,id", "k": ["\ud800", 1]})},
                 id="lone-surrogate"),
    pytest.param({"cursor": _forge({"t": "order", "s": "name,id", "k": ["a\u0000", 1]})},
                 id="nul"),
    pytest.param({"cursor": base64.urlsafe_b64encode(b"[" * 3000).decode()},
                 id="nested-too-deep"),
])
def test_bad_cursor_is_422(client: TestClient, params: dict[str, str]) -> None:
    _seed(client)
    response = client.get(URL, params=params)
    assert response.status_code == 422, response.text
    assert response.json()["code"] == 422


def test_cursor_with_its_own_sort_repeated_is_accepted(client: TestClient) -> None:
    _seed(client)
    first = client.get(URL, params={"size": 5, "sort": "-amount"}).json()["data"]
    again = client.get(URL, params={"size": 5, "sort": "-amount,id",
                                    "cursor": first["next_cursor"]})
    plain = client.get(URL, params={"size": 5, "cursor": first["next_cursor"]})
    assert again.status_code == plain.status_code == 200
    assert again.json()["data"]["items"] == plain.json()["data"]["items"]
    assert plain.json()["data"]["items"][0]["amount"] == 2  # the five rows of amount 3 came first


def test_cursor_keeps_filters_of_the_request(client: TestClient) -> None:
    _seed(client)
    first = client.get(URL, params={"size": 2, "amount": 1}).json()["data"]
    rest = client.get(URL, params={"size": 50, "amount": 1,
                                   "cursor": first["next_cursor"]}).json()["data"]
    names = [item["name"] for item in first["items"] + rest["items"]]
    assert names == ["n01", "n05", "n09", "n13", "n17", "n21"]
    assert rest["total"] == 6 and rest["next_cursor"] is None


def test_openapi_documents_cursor_and_next_cursor(client: TestClient) -> None:
    schema = client.get("/openapi.json").json()
    query = schema["paths"][URL]["get"]
    assert "cursor" in {p["name"] for p in query["parameters"]}
    answer = query["responses"]["200"]["content"]["application/json"]["schema"]
    page = answer["properties"]["data"]
    assert page["title"] == "Page[OrderPublic]"
    assert "next_cursor" in page["properties"] and "next_cursor" not in page["required"]


def test_cursor_and_etags_through_the_orm_path(db_name: str, client_for: Any) -> None:
    # A table model as response schema is read through the ORM, not a Core statement.
    client = client_for(make_router(db_name, Order, Order))
    _seed(client)
    by_page = _walk_by_page(client, "-note", 4)
    assert len(set(by_page)) == 23
    assert _walk_by_cursor(client, "-note", 4) == by_page
    names = client.get(URL, params={"fields": "name", "size": 1}).json()["data"]["items"]
    assert names == [{"id": 1, "name": "n00"}]
    created = client.post(URL, json={"name": "tagged"})
    read = client.get(created.headers["location"])
    assert read.headers["etag"] == created.headers["etag"]
    updated = client.patch(created.headers["location"], json={"amount": 2},
                           headers={"If-Match": created.headers["etag"]})
    assert updated.status_code == 200 and updated.headers["etag"] != created.headers["etag"]
    assert client.get(created.headers["location"]).headers["etag"] == updated.headers["etag"]


@pytest.mark.parametrize("sort", ["id", "-id", "name", "-name,id"])
def test_a_keyset_page_seeks_through_the_sort_columns_index(db_name: str, sort: str) -> None:
    # The next page's condition was an OR alone, with an IS NULL step for NOT NULL columns too:
    # no range an index could seek to, so PostgreSQL read the index from its start, filtering
    # away every row before the key (1.5 s a page, a million rows deep).
    engine = engines.get_engine(db_name)
    SQLModel.metadata.create_all(engine, tables=[Order.__table__])  # type: ignore[attr-defined]
    dialect = engine.dialect.name
    plan = QueryPlan(Order, dialect)
    terms = plan.sort_terms(sort)
    key = {"id": 7, "name": "n07"}
    values = [key[term.name] for term in terms]
    statement = select(Order.id).where(Keyset(plan, "order", dialect).after(terms, values)) \
        .order_by(*plan.order_by(terms)).limit(21)
    text_of = str(statement.compile(engine, compile_kwargs={"literal_binds": True}))
    with engine.connect() as connection:
        if dialect == "postgresql":
            connection.exec_driver_sql("SET enable_seqscan = off")  # a few rows: scan otherwise
            plan_text = "\n".join(str(r[0]) for r in connection.exec_driver_sql(
                "EXPLAIN " + text_of))
            seeks = "Index Cond" in plan_text
        else:
            plan_text = "\n".join(str(r[-1]) for r in connection.exec_driver_sql(
                "EXPLAIN QUERY PLAN " + text_of))
            seeks = "SEARCH" in plan_text
    assert seeks, plan_text


@pytest.mark.parametrize("query", [
    pytest.param({}, id="unfiltered"),  # the statements compiled once
    pytest.param({"amount__ge": "0"}, id="filtered"),
    pytest.param({"sort": "-amount"}, id="sorted"),
])
@pytest.mark.parametrize("by_cursor", [False, True])
# The table model as the response schema: rows are loaded by the ORM.
@pytest.mark.parametrize("answered_as", [OrderPublic, Order])
def test_a_pages_total_counts_the_rows_the_page_was_read_from(
        db_name: str, client_for: Callable[..., TestClient], monkeypatch: pytest.MonkeyPatch,
        query: dict[str, str], by_cursor: bool, answered_as: type[SQLModel]) -> None:
    # On PostgreSQL the page and its count each read a snapshot of their own: rows committed
    # between them were counted but not shown, and a page said there were fewer rows than it
    # had just skipped.
    client = client_for(make_router(db_name, Order, answered_as))
    for i in range(3):
        _add(client, f"r{i}", i)
    params: dict[str, Any] = {"size": 1, **query}
    if by_cursor:
        params = {"size": 1, "cursor": client.get(URL, params=params).json()["data"][
            "next_cursor"]}
    counted = _endpoints._total_of_last_page
    engine = engines.get_engine(db_name)

    def after_a_concurrent_write(*args: Any) -> int | None:
        with engine.begin() as connection:
            connection.execute(text(
                'INSERT INTO "order" (name, amount, paid, created_at, updated_at) '
                "VALUES ('late', 1, false, '2026-01-01 00:00:00', '2026-01-01 00:00:00')"))
        return counted(*args)

    monkeypatch.setattr(_endpoints, "_total_of_last_page", after_a_concurrent_write)
    page = client.get(URL, params=params).json()["data"]
    assert (len(page["items"]), page["total"]) == (1, 3)
    monkeypatch.undo()
    assert client.get(URL, params={"size": 1}).json()["data"]["total"] == 4
