"""The statements each route compiles once and keeps, by the shape of the request.

Each test changes one part of a cache's key between two requests and checks the second answer:
a statement kept under too narrow a key would answer the second request with the first one's
columns or order.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from sqlmodel import Field, SQLModel

from quillmere_core.db import engines
from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate

ORDERS = "/v1/shop/order"


class GaugeBase(SQLModel):
    name: str = Field(max_length=40)
    # Left out of the INSERT when not given, for the database's default to fill in.
    level: int | None = Field(default=None, sa_column_kwargs={"server_default": "7"})


class Gauge(SQLModelDB, GaugeBase, table=True):
    __tablename__ = "gauge_cache_test"


class GaugeCreate(SQLModelCreate, GaugeBase):
    pass


class GaugeUpdate(SQLModelUpdate, GaugeBase):
    pass


class GaugePublic(SQLModelResponse, GaugeBase):
    pass


def _ok(response: Any, status: int = 200) -> Any:
    assert response.status_code == status, response.text
    return response.json()["data"]


@pytest.fixture
def gauges(db_name: str, client_for: Callable[..., TestClient]) -> Iterator[TestClient]:
    client = client_for(make_router(db_name, Gauge, GaugePublic, prefix="/v1/shop/gauge",
                                    create_schema=GaugeCreate, update_schema=GaugeUpdate))
    yield client
    SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Gauge.__table__])


def test_insert_by_the_columns_given(gauges: TestClient) -> None:
    # With the level, without it (the database's default), with it again.
    levels = [_ok(gauges.post("/v1/shop/gauge", json=body), 201)["level"]
              for body in ({"name": "a", "level": 3}, {"name": "b"}, {"name": "c", "level": 4})]
    assert levels == [3, 7, 4]
    stored = {row["name"]: row["level"] for row in _ok(gauges.get("/v1/shop/gauge"))["items"]}
    assert stored == {"a": 3, "b": 7, "c": 4}


def test_update_by_the_columns_changed(client: TestClient) -> None:
    row = _ok(client.post(ORDERS, json={"name": "first", "amount": 1, "note": "n"}), 201)
    path = f"{ORDERS}/{row['id']}"
    after_amount = _ok(client.patch(path, json={"amount": 5}))
    after_note = _ok(client.patch(path, json={"note": "changed"}))
    after_both = _ok(client.patch(path, json={"amount": 6, "name": "renamed"}))
    assert (after_amount["amount"], after_amount["note"]) == (5, "n")
    assert (after_note["amount"], after_note["note"]) == (5, "changed")
    assert (after_both["amount"], after_both["name"], after_both["note"]) == (6, "renamed",
                                                                               "changed")
    assert _ok(client.get(path)) == after_both
    # The row's key is bound too: another row is changed by the same statement shape.
    other = _ok(client.post(ORDERS, json={"name": "second"}), 201)
    assert _ok(client.patch(f"{ORDERS}/{other['id']}", json={"amount": 9}))["name"] == "second"
    assert _ok(client.get(path))["amount"] == 6


def test_read_binds_the_row_key(client: TestClient) -> None:
    rows = [_ok(client.post(ORDERS, json={"name": name}), 201) for name in ("a", "b")]
    assert [_ok(client.get(f"{ORDERS}/{row['id']}"))["name"] for row in rows] == ["a", "b"]


def test_pages_by_sort_filters_and_bounds(client: TestClient) -> None:
    for name, amount in (("a", 3), ("b", 1), ("c", 2)):
        _ok(client.post(ORDERS, json={"name": name, "amount": amount}), 201)

    def names(**params: Any) -> tuple[list[str], Any]:
        page = _ok(client.get(ORDERS, params=params))
        return [item["name"] for item in page["items"]], page["total"]

    assert names(sort="amount") == (["b", "c", "a"], 3)
    assert names(sort="-amount") == (["a", "c", "b"], 3)
    assert names() == (["a", "b", "c"], 3)
    # A filter after the same sort without one: the filter is applied, and counted.
    assert names(sort="amount", amount__ge="2") == (["c", "a"], 2)
    assert names(sort="amount") == (["b", "c", "a"], 3)
    # Size and page are bound values of one statement.
    assert names(sort="amount", size=2, page=1) == (["b", "c"], 3)
    assert names(sort="amount", size=1, page=3) == (["a"], 3)
    assert names(sort="amount", size=2, count=False) == (["b", "c"], None)
