"""The five operations end to end through HTTP, on SQLite and on PostgreSQL."""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

import pytest
from cascade_models import (
    Basket,
    BasketPublic,
    BasketWithEntries,
    Entry,
    EntryPublic,
    Tally,
    TallyPublic,
)
from conftest import app_for, make_router
from fastapi import FastAPI
from fastapi.testclient import TestClient
from models import (
    Label,
    LabelCreate,
    LabelPublic,
    Line,
    LinePublic,
    Order,
    OrderPublic,
    OrderUpdate,
)
from sqlalchemy import event, text
from sqlmodel import Field, Session, SQLModel, select

from quillmere_core.db import engines
from quillmere_core.type.var import SQLModelResponse

LAST_PAGE = (2**31 - 1) // 100 + 1  # with the maximum size, the largest offset PostgreSQL takes


def _create(client: TestClient, **body: Any) -> dict[str, Any]:
    response = client.post("/v1/shop/order", json=body)
    assert response.status_code == 201, response.text
    data: dict[str, Any] = response.json()["data"]
    return data


def _query(client: TestClient, **params: Any) -> dict[str, Any]:
    response = client.get("/v1/shop/order", params=params)
    assert response.status_code == 200, response.text
    data: dict[str, Any] = response.json()["data"]
    return data


def _names(client: TestClient, **params: Any) -> list[str]:
    return [item["name"] for item in _query(client, size=100, **params)["items"]]


def test_a_deleted_rows_id_is_never_given_again(client: TestClient) -> None:
    # SQLite numbered a row max(id) + 1: the newest row deleted, the next create took its id,
    # and a client still holding the old Location read (and could change) the new row.
    first, newest = _create(client, name="a", amount=1), _create(client, name="b", amount=2)
    assert client.delete(f"/v1/shop/order/{newest['id']}").status_code == 200
    again = _create(client, name="c", amount=3)
    assert again["id"] > newest["id"] > first["id"]
    assert client.get(f"/v1/shop/order/{newest['id']}").status_code == 404


@pytest.mark.parametrize(("root_path", "sent", "located"), [
    pytest.param("", "", "", id="no-root-path"),
    # The server's --root-path: the path it passes on holds the prefix.
    pytest.param("/api", "/api", "/api", id="server-root-path"),
    # FastAPI(root_path=...) behind a proxy that strips the prefix: the path lacks it, and the
    # Location did too, naming a path the client cannot reach.
    pytest.param("/api", "", "/api", id="stripped-by-a-proxy"),
])
@pytest.mark.parametrize("schema", [OrderPublic, Order], ids=["one-statement", "orm"])
def test_location_is_the_path_the_client_reaches(sqlite_db: str, root_path: str, sent: str,
                                                 located: str, schema: Any) -> None:
    app = FastAPI()
    app.include_router(make_router(sqlite_db, response_schema=schema))
    with TestClient(app, root_path=root_path) as client:
        created = client.post(f"{sent}/v1/shop/order", json={"name": "n", "amount": 1})
        assert created.status_code == 201, created.text
        assert created.headers["location"] == \
            f"{located}/v1/shop/order/{created.json()['data']['id']}"


def test_lifecycle(client: TestClient) -> None:
    created = client.post("/v1/shop/order", json={"name": "first", "amount": 5, "note": "n"})
    assert created.status_code == 201
    body = created.json()
    assert body["code"] == 201 and body["message"] == "create ok"
    row = body["data"]
    assert row["name"] == "first" and row["amount"] == 5 and isinstance(row["id"], int)
    assert created.headers["location"] == f"/v1/shop/order/{row['id']}"
    assert row["created_at"] == row["updated_at"] or row["created_at"] <= row["updated_at"]

    read = client.get(created.headers["location"])
    assert read.json() == {"code": 200, "message": "read ok", "data": row}

    page = client.get("/v1/shop/order").json()
    assert page["message"] == "query ok"
    assert page["data"] == {"items": [row], "page": 1, "size": 20, "total": 1,
                            "next_cursor": None}

    # Partial: only the fields sent change; the timestamps are the package's.
    updated = client.patch(f"/v1/shop/order/{row['id']}", json={"amount": 9})
    assert updated.status_code == 200 and updated.json()["message"] == "update ok"
    after = updated.json()["data"]
    assert after == {**row, "amount": 9, "updated_at": after["updated_at"]}
    assert after["updated_at"] > row["updated_at"]
    assert client.get(f"/v1/shop/order/{row['id']}").json()["data"] == after

    deleted = client.delete(f"/v1/shop/order/{row['id']}")
    assert deleted.json() == {"code": 200, "message": "delete ok", "data": after}
    assert client.get(f"/v1/shop/order/{row['id']}").status_code == 404
    assert _query(client)["total"] == 0


def test_update_can_clear_a_nullable_field_and_ignores_managed_ones(client: TestClient) -> None:
    row = _create(client, name="a", note="to clear")
    response = client.patch(f"/v1/shop/order/{row['id']}",
                            json={"note": None, "id": 999, "created_at": "2000-01-01T00:00:00Z"})
    assert response.status_code == 200
    data = response.json()["data"]
    assert data["note"] is None and data["id"] == row["id"]
    assert data["created_at"] == row["created_at"]


def test_create_ignores_client_chosen_id_and_timestamps(client: TestClient) -> None:
    row = _create(client, name="a", id=4242, created_at="2000-01-01T00:00:00Z")
    assert row["id"] != 4242 and not row["created_at"].startswith("2000")


@pytest.mark.parametrize("method, body", [
    pytest.param("GET", None, id="read"),
    pytest.param("PATCH", {"amount": 1}, id="update"),
    pytest.param("DELETE", None, id="delete"),
])
def test_missing_row_is_404(client: TestClient, method: str, body: Any) -> None:
    response = client.request(method, "/v1/shop/order/12345", json=body)
    assert response.status_code == 404
    assert response.json() == {"code": 404, "message": "Order not found", "data": None}


@pytest.mark.parametrize("method, path, body, loc", [
    pytest.param("POST", "", {"amount": 1}, ["body", "name"], id="create-missing-field"),
    pytest.param("POST", "", {"name": "x", "amount": -1}, ["body", "amount"],
                 id="create-constraint"),
    pytest.param("POST", "", {"name": "x" * 41}, ["body", "name"], id="create-too-long"),
    pytest.param("PATCH", "/1", {"amount": "many"}, ["body", "amount"], id="update-type"),
    pytest.param("GET", "/abc", None, ["path", "id"], id="id-not-int"),
    pytest.param("GET", f"/{2**64}", None, ["path", "id"], id="id-out-of-range"),
])
def test_invalid_input_is_422(client: TestClient, method: str, path: str, body: Any,
                              loc: list[str]) -> None:
    _create(client, name="existing")
    response = client.request(method, f"/v1/shop/order{path}", json=body)
    assert response.status_code == 422
    envelope = response.json()
    assert envelope["code"] == 422 and envelope["message"] == "invalid input"
    assert loc in [error["loc"] for error in envelope["data"]]


@pytest.mark.parametrize("method, path, body, loc", [
    pytest.param("POST", "", {"name": "big", "amount": 2**64}, ["body", "amount"], id="create"),
    pytest.param("PATCH", "/{id}", {"amount": 2**64}, ["body", "amount"], id="update"),
    # Beyond PostgreSQL's 32-bit INTEGER, within SQLite's 64 bits.
    pytest.param("POST", "", {"name": "big", "amount": 2**31}, ["body", "amount"],
                 id="create-past-32-bits"),
    pytest.param("POST", "/bulk", [{"name": "a"}, {"name": "b", "amount": 2**64}],
                 ["body", 1, "amount"], id="bulk"),
])
def test_value_too_large_for_its_column_is_422_naming_it(
        client: TestClient, database_url: str, method: str, path: str, body: Any,
        loc: list[Any]) -> None:
    # The database would refuse it without saying which value; the column's range names it.
    row = _create(client, name="existing", amount=1)
    response = client.request(method, "/v1/shop/order" + path.format(id=row["id"]), json=body)
    if body == {"name": "big", "amount": 2**31} and database_url.startswith("sqlite"):
        assert response.status_code == 201  # SQLite's integers are 64-bit
        return
    assert response.status_code == 422, response.text
    [error] = response.json()["data"]
    assert error["loc"] == loc and error["type"] == "less_than_equal"
    assert _query(client)["items"] == [row]


@pytest.mark.parametrize("method", ["GET", "PATCH", "DELETE"])
def test_id_beyond_the_column_is_404(client: TestClient, method: str) -> None:
    # PostgreSQL's INTEGER column cannot even be compared with 2**40.
    response = client.request(method, f"/v1/shop/order/{2**40}", json={})
    assert response.status_code == 404


def test_malformed_json_is_422(client: TestClient) -> None:
    response = client.post("/v1/shop/order", content=b"{not json",
                           headers={"content-type": "application/json"})
    assert response.status_code == 422 and response.json()["code"] == 422


def test_unique_violation_is_409_and_writes_nothing(client: TestClient) -> None:
    first = _create(client, name="same", amount=1)
    response = client.post("/v1/shop/order", json={"name": "same", "amount": 2})
    assert response.status_code == 409
    assert response.json() == {"code": 409, "message": "unique constraint violated", "data": None}
    assert _query(client)["items"] == [first]

    other = _create(client, name="other")
    clash = client.patch(f"/v1/shop/order/{other['id']}", json={"name": "same", "amount": 7})
    assert clash.status_code == 409
    assert client.get(f"/v1/shop/order/{other['id']}").json()["data"] == other


@pytest.mark.parametrize("update_schema", [None, OrderUpdate], ids=["derived", "given"])
def test_null_for_a_not_null_column_is_a_validation_error(
        db_name: str, client_for: Callable[..., TestClient], update_schema: Any) -> None:
    client = client_for(make_router(db_name, update_schema=update_schema))
    row = _create(client, name="a")
    # The column is NOT NULL: the derived update schema lets the field be left out, not be null;
    # the given one (every field "X | None") lets null through, the route does not.
    response = client.patch(f"/v1/shop/order/{row['id']}", json={"name": None})
    assert response.status_code == 422
    body = response.json()
    assert body["message"] == "invalid input"
    assert [error["loc"] for error in body["data"]] == [["body", "name"]]
    assert client.get(f"/v1/shop/order/{row['id']}").json()["data"]["name"] == "a"


def test_foreign_key_violations_are_409(db_name: str,
                                         client_for: Callable[..., TestClient]) -> None:
    orders = make_router(db_name)
    lines = make_router(db_name, Line, LinePublic, prefix="/v1/shop/line")
    client = client_for(orders, lines)
    order = _create(client, name="parent")

    dangling = client.post("/v1/shop/line", json={"order_id": order["id"] + 100})
    assert dangling.status_code == 409
    assert dangling.json()["message"] == "foreign key constraint violated"
    assert client.get("/v1/shop/line").json()["data"]["total"] == 0

    line = client.post("/v1/shop/line", json={"order_id": order["id"], "qty": 2})
    assert line.status_code == 201
    referenced = client.delete(f"/v1/shop/order/{order['id']}")
    assert referenced.status_code == 409
    assert client.get(f"/v1/shop/order/{order['id']}").status_code == 200


def test_delete_follows_the_models_cascade(sqlite_db: str,
                                           client_for: Callable[..., TestClient]) -> None:
    # The model says that deleting a basket deletes its entries: the route does so, and a
    # second delete of the same basket finds nothing.
    client = client_for(make_router(sqlite_db, Basket, BasketPublic, prefix="/v1/shop/basket"))
    engine = engines.get_engine(sqlite_db)
    SQLModel.metadata.create_all(engine, tables=[Entry.__table__])  # type: ignore[attr-defined]
    basket = client.post("/v1/shop/basket", json={"label": "b"}).json()["data"]
    with Session(engine) as session:
        session.add_all([Entry(basket_id=basket["id"]), Entry(basket_id=basket["id"])])
        session.commit()

    deleted = client.delete(f"/v1/shop/basket/{basket['id']}")
    assert deleted.status_code == 200, deleted.text
    assert deleted.json()["data"]["label"] == "b"
    with Session(engine) as session:
        assert session.exec(select(Entry)).all() == []
    assert client.delete(f"/v1/shop/basket/{basket['id']}").status_code == 404


@pytest.mark.parametrize("params, expected", [
    pytest.param({}, {"page": 1, "size": 20, "n": 20, "total": 25}, id="defaults"),
    pytest.param({"page": 2}, {"page": 2, "size": 20, "n": 5, "total": 25}, id="last-page"),
    pytest.param({"page": 9}, {"page": 9, "size": 20, "n": 0, "total": 25}, id="past-the-end"),
    pytest.param({"page": LAST_PAGE, "size": 100}, {"page": LAST_PAGE, "size": 100, "n": 0,
                                                    "total": 25}, id="last-page-allowed"),
    pytest.param({"size": 100}, {"page": 1, "size": 100, "n": 25, "total": 25}, id="maximum"),
    pytest.param({"size": 1, "count": "false"}, {"page": 1, "size": 1, "n": 1, "total": None},
                 id="count-off"),
])
def test_pagination(client: TestClient, params: dict[str, Any], expected: dict[str, Any]) -> None:
    for i in range(25):
        _create(client, name=f"o{i:02}")
    data = _query(client, **params)
    assert {"page": data["page"], "size": data["size"], "n": len(data["items"]),
            "total": data["total"]} == expected


@pytest.mark.parametrize("params", [
    pytest.param({"page": 0}, id="page-0"),
    pytest.param({"size": 0}, id="size-0"),
    pytest.param({"size": 101}, id="size-over-maximum"),
    pytest.param({"page": LAST_PAGE + 1}, id="page-too-far"),
    pytest.param({"count": "maybe"}, id="count-not-bool"),
])
def test_pagination_bounds_are_422(client: TestClient, params: dict[str, Any]) -> None:
    response = client.get("/v1/shop/order", params=params)
    assert response.status_code == 422 and response.json()["code"] == 422


def test_page_size_settings(db_name: str, client_for: Callable[..., TestClient],
                            monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_PAGE_SIZE", "3")
    monkeypatch.setenv("QUILLMERE_MAX_PAGE_SIZE", "4")
    client = client_for(make_router(db_name))
    for i in range(5):
        _create(client, name=f"o{i}")
    assert len(_query(client)["items"]) == 3
    assert len(_query(client, size=4)["items"]) == 4
    assert client.get("/v1/shop/order", params={"size": 5}).status_code == 422


@pytest.fixture
def stocked(client: TestClient) -> TestClient:
    for name, amount, note, paid in [("apple", 1, None, True), ("Banana", 2, "ripe", False),
                                     ("cherry", 3, "50%_off", True), ("date", 3, None, False)]:
        _create(client, name=name, amount=amount, note=note, paid=paid)
    return client


@pytest.mark.parametrize("params, expected", [
    pytest.param({"amount": "3"}, ["cherry", "date"], id="eq"),
    pytest.param({"amount__eq": "2"}, ["Banana"], id="eq-explicit"),
    pytest.param({"amount__ne": "3"}, ["apple", "Banana"], id="ne"),
    pytest.param({"amount__lt": "2"}, ["apple"], id="lt"),
    pytest.param({"amount__le": "2"}, ["apple", "Banana"], id="le"),
    pytest.param({"amount__gt": "2"}, ["cherry", "date"], id="gt"),
    pytest.param({"amount__ge": "2"}, ["Banana", "cherry", "date"], id="ge"),
    pytest.param({"name__in": "apple,date,fig"}, ["apple", "date"], id="in"),
    pytest.param({"amount__in": "1,2"}, ["apple", "Banana"], id="in-int"),
    pytest.param({"name__contains": "an"}, ["Banana"], id="contains"),
    pytest.param({"name__contains": "AN"}, [], id="contains-is-case-sensitive"),
    pytest.param({"name__icontains": "AN"}, ["Banana"], id="icontains"),
    pytest.param({"name__startswith": "ch"}, ["cherry"], id="startswith"),
    pytest.param({"note__contains": "%_"}, ["cherry"], id="wildcards-are-literal"),
    pytest.param({"note__contains": "_"}, ["cherry"], id="underscore-is-literal"),
    pytest.param({"note__isnull": "true"}, ["apple", "date"], id="isnull-true"),
    pytest.param({"note__isnull": "false"}, ["Banana", "cherry"], id="isnull-false"),
    pytest.param({"paid": "true"}, ["apple", "cherry"], id="bool"),
    pytest.param({"paid": "false", "amount__ge": "3"}, ["date"], id="all-must-hold"),
    pytest.param({"created_at__ge": "2000-01-01T00:00:00Z"},
                 ["apple", "Banana", "cherry", "date"], id="timestamp"),
    pytest.param({"created_at__lt": "2000-01-01T00:00:00+02:00"}, [], id="timestamp-zone"),
    pytest.param({"name": "x' OR '1'='1"}, [], id="quote-is-a-value"),
])
def test_filters(stocked: TestClient, params: dict[str, str], expected: list[str]) -> None:
    assert _names(stocked, **params) == expected
    assert _query(stocked, **params)["total"] == len(expected)


@pytest.mark.parametrize("params, kind", [
    pytest.param({"colour": "red"}, "unknown_filter_field", id="unknown-field"),
    pytest.param({"colour__eq": "red"}, "unknown_filter_field", id="unknown-field-with-op"),
    pytest.param({"amount__like": "1"}, "unknown_filter_operator", id="unknown-operator"),
    pytest.param({"amount__contains": "1"}, "filter_operator_not_applicable",
                 id="text-operator-on-number"),
    pytest.param({"amount__gt": "lots"}, "invalid_filter_value", id="bad-number"),
    pytest.param({"amount": str(2**64)}, "invalid_filter_value", id="number-out-of-range"),
    pytest.param({"id__in": f"1,{2**64}"}, "invalid_filter_value", id="in-out-of-range"),
    pytest.param({"note__isnull": "perhaps"}, "invalid_filter_value", id="bad-bool"),
    pytest.param({"created_at__gt": "yesterday"}, "invalid_filter_value", id="bad-timestamp"),
    pytest.param({"name": "a\x00b"}, "invalid_filter_value", id="nul-character"),
    pytest.param({"sort": "colour"}, "unknown_sort_field", id="unknown-sort-field"),
    pytest.param({"sort": "name;DROP TABLE x"}, "unknown_sort_field", id="sort-injection"),
])
def test_bad_filters_are_422(stocked: TestClient, params: dict[str, str], kind: str) -> None:
    response = stocked.get("/v1/shop/order", params=params)
    assert response.status_code == 422
    errors = response.json()["data"]
    assert [error["type"] for error in errors] == [kind]
    assert errors[0]["loc"][0] == "query"


def test_sorting(stocked: TestClient) -> None:
    assert _names(stocked, sort="-amount,name") == ["cherry", "date", "Banana", "apple"]
    assert _names(stocked, sort="amount,-name") == ["apple", "Banana", "date", "cherry"]
    assert _names(stocked, sort="-id") == ["date", "cherry", "Banana", "apple"]


def test_sort_is_stable_across_pages(client: TestClient) -> None:
    # Many rows equal in the sort field: the primary key decides, so no row repeats or goes missing.
    ids = [_create(client, name=f"o{i:02}", amount=i % 3)["id"] for i in range(17)]
    seen: list[int] = []
    for page in range(1, 5):
        items = _query(client, sort="amount", size=5, page=page)["items"]
        seen += [item["id"] for item in items]
    expected = sorted(ids, key=lambda i: ((ids.index(i)) % 3, i))
    assert seen == expected


def test_errors_keep_the_envelope_under_an_application_prefix(
        db_name: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(db_name), prefix="/api")
    created = client.post("/api/v1/shop/order", json={"name": "a"})
    assert created.headers["location"] == f"/api/v1/shop/order/{created.json()['data']['id']}"
    assert client.get("/api/v1/shop/order/999").json()["code"] == 404
    assert client.get("/api/v1/shop/order?nope=1").json()["code"] == 422


def test_create_runs_the_table_models_own_validation_and_defaults(
        db_name: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(db_name, Label, LabelPublic, prefix="/v1/shop/label",
                                    create_schema=LabelCreate))
    created = client.post("/v1/shop/label", json={"text": "  spaced  "})
    assert created.status_code == 201, created.text
    row = created.json()["data"]
    assert (row["text"], row["slug"]) == ("spaced", "from-the-table")
    assert client.get(f"/v1/shop/label/{row['id']}").json()["data"] == row
    refused = client.post("/v1/shop/label", json={"text": "   "})
    assert refused.status_code == 422
    assert "blank text" in refused.text
    assert client.get("/v1/shop/label").json()["data"]["total"] == 1


def test_columns_named_like_row_methods_are_read_and_queried(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db, Tally, TallyPublic, prefix="/v1/shop/tally"))
    row = client.post("/v1/shop/tally", json={"count": 7, "index": 3}).json()["data"]
    assert (row["count"], row["index"]) == (7, 3)
    assert client.get(f"/v1/shop/tally/{row['id']}").json()["data"] == row
    page = client.get("/v1/shop/tally", params={"count__eq": 7, "sort": "-index"}).json()["data"]
    assert page["items"] == [row] and page["total"] == 1


def test_a_response_schema_showing_a_relationship_is_loaded(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db, Basket, BasketWithEntries, prefix="/v1/shop/basket"))
    engine = engines.get_engine(sqlite_db)
    SQLModel.metadata.create_all(engine, tables=[Entry.__table__])  # type: ignore[attr-defined]
    basket = client.post("/v1/shop/basket", json={"label": "b"}).json()["data"]
    with Session(engine) as session:
        session.add(Entry(basket_id=basket["id"]))
        session.commit()
    read = client.get(f"/v1/shop/basket/{basket['id']}").json()["data"]
    assert [entry["basket_id"] for entry in read["entries"]] == [basket["id"]]
    assert client.get("/v1/shop/basket").json()["data"]["items"] == [read]


class ShortLabelWithEntries(SQLModelResponse):
    label: str = Field(max_length=5)  # a bound the model does not have
    entries: list[EntryPublic]


BASKETS = "/v1/shop/basket"


@pytest.fixture
def baskets_table(db_name: str) -> Iterator[Any]:
    """The engine of ``db_name``, with the basket and entry tables (dropped afterwards)."""
    engine = engines.get_engine(db_name)
    SQLModel.metadata.create_all(engine, tables=[Basket.__table__, Entry.__table__])  # type: ignore[attr-defined]
    yield engine
    SQLModel.metadata.drop_all(engine, tables=[Entry.__table__, Basket.__table__])  # type: ignore[attr-defined]


def test_an_update_whose_loaded_answer_is_refused_is_not_made(
        db_name: str, baskets_table: Any) -> None:
    # Without If-Match the ORM's UPDATE ran on its own, and PostgreSQL committed it before
    # the answer was made: a 500 that left the row changed (and unreadable after).
    with TestClient(app_for(make_router(db_name, Basket, ShortLabelWithEntries,
                                        prefix=BASKETS)), raise_server_exceptions=False) as client:
        basket = client.post(BASKETS, json={"label": "b"})
        assert basket.status_code == 201, basket.text
        ident = basket.json()["data"]["id"]
        assert client.patch(f"{BASKETS}/{ident}", json={"label": "too long"}).status_code == 500
        assert client.get(f"{BASKETS}/{ident}").json()["data"]["label"] == "b"


@pytest.mark.parametrize("route", ["read", "query-uncounted"])
def test_an_answer_loading_a_relationship_reads_one_snapshot(
        db_name: str, client_for: Callable[..., TestClient], baskets_table: Any,
        route: str) -> None:
    # The relationship is loaded by a statement of its own: on PostgreSQL it read another
    # snapshot than its row, and showed a state that never was (an entry deleted between).
    client = client_for(make_router(db_name, Basket, BasketWithEntries, prefix=BASKETS))
    ident = client.post(BASKETS, json={"label": "b"}).json()["data"]["id"]
    with Session(baskets_table) as session:
        session.add(Entry(basket_id=ident))
        session.commit()
    deleted: list[bool] = []

    def delete_between(connection: Any, cursor: Any, statement: str, *args: Any) -> None:
        if "FROM entry" in statement and not deleted:
            deleted.append(True)
            with baskets_table.begin() as other:
                other.execute(text("DELETE FROM entry"))

    event.listen(baskets_table, "before_cursor_execute", delete_between)
    try:
        if route == "read":
            shown = client.get(f"{BASKETS}/{ident}").json()["data"]
        else:
            [shown] = client.get(BASKETS, params={"count": "false"}).json()["data"]["items"]
    finally:
        event.remove(baskets_table, "before_cursor_execute", delete_between)
    assert deleted and [entry["basket_id"] for entry in shown["entries"]] == [ident]
