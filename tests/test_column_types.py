"""Columns beyond text and integers on both databases: numbers, timestamps of the model's own,
and the values that no column stores alike everywhere (NaN, NUL, a value past an index's limit).

Each request must get the same class of answer on SQLite and PostgreSQL, never a 5xx.
"""

from __future__ import annotations

import base64
import json
import random
import string
from collections.abc import Callable, Iterator
from datetime import datetime, time
from decimal import Decimal
from enum import StrEnum
from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from pydantic import ConfigDict
from sqlalchemy import (
    JSON,
    REAL,
    BigInteger,
    Column,
    Computed,
    DateTime,
    Integer,
    MetaData,
    Numeric,
    Table,
    select,
    text,
)
from sqlmodel import Field, SQLModel

from quillmere_core.controller._raw import RawStatement, connection
from quillmere_core.db import engines
from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate

URL = "/v1/shop/reading"


class ReadingBase(SQLModel):
    # Unique: PostgreSQL keeps it in a btree index, whose rows have a size limit.
    label: str = Field(unique=True)
    ratio: float = 0.5
    price: Decimal = Field(default=Decimal("1.50"), max_digits=10, decimal_places=2)
    # SQLModel's own timestamp type, which refuses to bind a datetime without a zone.
    taken: datetime | None = None
    # A time of day without a zone: both databases drop an offset given with it.
    due: time | None = None


class Reading(SQLModelDB, ReadingBase, table=True):
    __tablename__ = "reading"


class ReadingCreate(SQLModelCreate, ReadingBase):
    pass


class ReadingUpdate(SQLModelUpdate, ReadingBase):
    pass


class ReadingPublic(SQLModelResponse, ReadingBase):
    pass


class LaxReadingCreate(SQLModelCreate):
    model_config = ConfigDict(allow_inf_nan=True)

    label: str
    ratio: float = 0.5


def _client(db_name: str, client_for: Callable[..., TestClient], create: Any) -> TestClient:
    return client_for(make_router(db_name, Reading, ReadingPublic, prefix=URL,
                                  create_schema=create, update_schema=ReadingUpdate))


@pytest.fixture
def readings(db_name: str, client_for: Callable[..., TestClient]) -> Iterator[TestClient]:
    yield _client(db_name, client_for, ReadingCreate)
    SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Reading.__table__])


class Grade(StrEnum):
    SMALL = "s"
    LARGE = "l"


class FlagBase(SQLModel):
    label: str
    active: bool = False
    grade: Grade = Grade.SMALL
    attrs: dict[str, Any] = Field(default_factory=dict, sa_column=Column(JSON))
    # A column whose name in the database is not its attribute's (a reserved word).
    from_: str = Field(default="", sa_column_kwargs={"name": "from"})
    tally_: int = Field(default=0, sa_column_kwargs={"name": "tally"})
    extra: dict[str, Any] | None = Field(default=None, sa_column=Column(JSON))


class Flag(SQLModelDB, FlagBase, table=True):
    __tablename__ = "flag"


class FlagPublic(SQLModelResponse, FlagBase):
    pass


FLAGS = "/v1/shop/flag"


@pytest.fixture
def flags(db_name: str, client_for: Callable[..., TestClient]) -> Iterator[TestClient]:
    client = client_for(make_router(db_name, Flag, FlagPublic, prefix=FLAGS))
    for i, (active, grade) in enumerate([(True, "l"), (False, "s"), (True, "s"), (False, "l"),
                                        (True, "l")]):
        client.post(FLAGS, json={"label": f"f{i}", "active": active, "grade": grade,
                                 "attrs": {"n": i}, "from_": f"src{i % 2}"})
    yield client
    SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Flag.__table__])


def _data(response: Any, status: int) -> Any:
    assert response.status_code == status, response.text
    return response.json()["data"]


def _labels(client: TestClient) -> list[str]:
    return [row["label"] for row in _data(client.get(URL), 200)["items"]]


def test_number_columns_answer_on_every_route(readings: TestClient) -> None:
    # PostgreSQL's driver reports float8 and numeric apart, and each needs its own conversion.
    row = _data(readings.post(URL, json={"label": "a", "ratio": 0.25, "price": "2.75"}), 201)
    assert (row["ratio"], Decimal(row["price"])) == (0.25, Decimal("2.75"))
    [bulk] = _data(readings.post(f"{URL}/bulk", json=[{"label": "b", "ratio": 1.5}]), 201)
    assert bulk["ratio"] == 1.5
    assert _data(readings.get(f"{URL}/{row['id']}"), 200) == row
    changed = _data(readings.patch(f"{URL}/{row['id']}", json={"ratio": 0.75, "price": "3"}),
                    200)
    assert (changed["ratio"], Decimal(changed["price"])) == (0.75, Decimal(3))
    page = _data(readings.get(URL, params={"sort": "ratio"}), 200)
    assert [(item["label"], item["ratio"]) for item in page["items"]] == [("a", 0.75),
                                                                          ("b", 1.5)]
    filtered = _data(readings.get(URL, params={"ratio__gt": "1", "price__ge": "1.5"}), 200)
    assert [item["label"] for item in filtered["items"]] == ["b"]
    assert _data(readings.delete(f"{URL}/{row['id']}"), 200)["ratio"] == 0.75


def test_result_conversions_follow_the_type_the_driver_reports(postgres_url: str) -> None:
    # A statement compiled once keeps its conversions for the column types it met; a column
    # whose type changed under it (float8, then numeric) must be converted for the new one.
    engines.configure("retyped", postgres_url)
    engine = engines.get_engine("retyped")
    table = Table("retyped", MetaData(), Column("ratio", Numeric(asdecimal=False)))
    table.drop(engine, checkfirst=True)
    with engine.begin() as conn:
        conn.execute(text("CREATE TABLE retyped (ratio float8)"))
        conn.execute(text("INSERT INTO retyped VALUES (0.5)"))
    statement = RawStatement(select(table.c.ratio), engine, [table.c.ratio])
    try:
        with connection(engine) as driver:
            [first] = statement.rows(driver, {})
        with engine.begin() as conn:
            conn.execute(text("ALTER TABLE retyped ALTER COLUMN ratio TYPE numeric"))
        with connection(engine) as driver:
            [second] = statement.rows(driver, {})
        assert first == second == {"ratio": 0.5}
        assert type(second["ratio"]) is float  # psycopg gives numeric as Decimal
    finally:
        table.drop(engine)


def _forge_cursor(content: Any) -> str:
    return base64.urlsafe_b64encode(json.dumps(content).encode()).decode().rstrip("=")


@pytest.mark.parametrize(("method", "path", "body", "loc"), [
    # Named, as a filter's is: the database refusing it at the write could not say which.
    pytest.param("POST", "", {"label": "n", "taken": "2020-01-01T00:00:00"}, ["body", "taken"],
                 id="create"),
    pytest.param("POST", "/bulk", [{"label": "n"}, {"label": "m", "taken": "2020-01-01T00:00"}],
                 ["body", 1, "taken"], id="bulk"),
    pytest.param("PATCH", "/{id}", {"taken": "2020-01-01T00:00:00"}, ["body", "taken"],
                 id="update"),
    pytest.param("GET", "?taken__gt=2020-01-01", None, ["query", "taken__gt"], id="filter"),
    pytest.param("GET", "?cursor=" + _forge_cursor({"t": "reading", "s": "taken,id",
                                                    "k": ["2020-01-01T00:00:00", 1]}),
                 None, ["query", "cursor"], id="cursor"),
])
def test_a_datetime_without_a_zone_for_a_column_that_needs_one_is_422(
        readings: TestClient, method: str, path: str, body: Any, loc: list[Any]) -> None:
    taken = "2020-01-01T00:00:00Z"
    row = _data(readings.post(URL, json={"label": "kept", "taken": taken}), 201)
    response = readings.request(method, URL + path.format(id=row["id"]), json=body)
    assert response.status_code == 422, response.text
    assert loc in [error["loc"] for error in response.json()["data"]]
    assert _data(readings.get(URL), 200)["items"] == [row]
    # With its zone the same value is taken.
    found = _data(readings.get(URL, params={"taken__ge": taken}), 200)["items"]
    assert found == [row] and row["taken"] == taken


@pytest.mark.parametrize(("method", "path", "body", "loc"), [
    pytest.param("POST", "", {"label": "n", "due": "10:00:00+02:00"}, ["body", "due"],
                 id="create"),
    pytest.param("POST", "/bulk", [{"label": "n"}, {"label": "m", "due": "10:00Z"}],
                 ["body", 1, "due"], id="bulk"),
    pytest.param("PATCH", "/{id}", {"due": "10:00:00-05:00"}, ["body", "due"], id="update"),
    pytest.param("GET", "?due__lt=10:00:00%2B02:00", None, ["query", "due__lt"], id="filter"),
])
def test_a_time_with_a_zone_for_a_column_without_one_is_422(
        readings: TestClient, method: str, path: str, body: Any, loc: list[Any]) -> None:
    # The offset was dropped, not converted: 10:00+02:00 was kept, answered and found as 10:00.
    row = _data(readings.post(URL, json={"label": "kept", "due": "10:00:00"}), 201)
    response = readings.request(method, URL + path.format(id=row["id"]), json=body)
    assert response.status_code == 422, response.text
    errors = response.json()["data"]
    assert loc in [error["loc"] for error in errors]
    assert [error["msg"] for error in errors if error["loc"] == loc] == [
        "Input should not have timezone info"]
    assert _data(readings.get(URL), 200)["items"] == [row]
    # Without one the same time is taken, and found.
    found = _data(readings.get(URL, params={"due__ge": "10:00"}), 200)["items"]
    assert found == [row] and row["due"] == "10:00:00"


NUL = "a\u0000b"


@pytest.mark.parametrize(("method", "path", "body", "loc", "kind"), [
    pytest.param("POST", "", b'{"label": "x", "ratio": NaN}', ["body", "ratio"],
                 "finite_number", id="nan"),
    pytest.param("POST", "", b'{"label": "x", "ratio": Infinity}', ["body", "ratio"],
                 "finite_number", id="infinity"),
    pytest.param("POST", "", b'{"label": "x", "ratio": -1e999}', ["body", "ratio"],
                 "finite_number", id="overflowing-literal"),
    pytest.param("PATCH", "/{id}", b'{"ratio": "inf"}', ["body", "ratio"], "finite_number",
                 id="update-inf-text"),
    pytest.param("POST", "/bulk", b'[{"label": "x"}, {"label": "y", "ratio": NaN}]',
                 ["body", 1, "ratio"], "finite_number", id="bulk-nan"),
    pytest.param("POST", "", json.dumps({"label": NUL}).encode(), ["body", "label"],
                 "string_nul", id="nul"),
    pytest.param("PATCH", "/{id}", json.dumps({"label": NUL}).encode(), ["body", "label"],
                 "string_nul", id="update-nul"),
    pytest.param("POST", "/bulk", json.dumps([{"label": "x"}, {"label": NUL}]).encode(),
                 ["body", 1, "label"], "string_nul", id="bulk-nul"),
])
def test_values_no_column_stores_alike_are_refused(readings: TestClient, method: str,
                                                   path: str, body: bytes, loc: list[Any],
                                                   kind: str) -> None:
    # SQLite would store them (NaN as NULL, infinity answered as null); PostgreSQL refuses a
    # NUL in text. Refused on both, naming the field, nothing written.
    row = _data(readings.post(URL, json={"label": "kept"}), 201)
    response = readings.request(method, URL + path.format(id=row["id"]), content=body,
                                headers={"Content-Type": "application/json"})
    errors = _data(response, 422)
    assert {"loc": loc, "type": kind} in [{"loc": e["loc"], "type": e["type"]} for e in errors]
    assert _data(readings.get(URL), 200)["items"] == [row]


@pytest.mark.parametrize(("query", "message"), [
    # NaN compares above every number on PostgreSQL and with none on SQLite.
    pytest.param({"ratio__lt": "nan"}, "Input should be a finite number", id="float-nan"),
    pytest.param({"ratio": "inf"}, "Input should be a finite number", id="float-infinity"),
    pytest.param({"ratio__in": "0.5,-Infinity"}, "Input should be a finite number",
                 id="float-in-list"),
    # PostgreSQL answered these with a 500 (its numeric type has no room for them); SQLite
    # compared them as the nearest float.
    pytest.param({"price__gt": "1e131072"}, "Decimal input should have at most", id="too-large"),
    pytest.param({"price": "1e-16384"}, "Decimal input should have at most", id="too-precise"),
    pytest.param({"price__in": "1,1e999999999"}, "Decimal input should have at most",
                 id="decimal-in-list"),
    pytest.param({"cursor": _forge_cursor({"t": "reading", "s": "price,id", "k": ["1e999999", 1]})},
                 "not a cursor of this query", id="decimal-cursor"),
    pytest.param({"cursor": _forge_cursor({"t": "reading", "s": "ratio,id",
                                           "k": [float("nan"), 1]})},
                 "not a cursor of this query", id="nan-cursor"),
])
def test_numbers_no_database_compares_alike_are_refused_in_queries(
        readings: TestClient, query: dict[str, str], message: str) -> None:
    _data(readings.post(URL, json={"label": "kept"}), 201)
    errors = _data(readings.get(URL, params=query), 422)
    assert [error["msg"][:len(message)] for error in errors] == [message]
    # The largest and the most precise values both databases compare are taken.
    assert len(_data(readings.get(URL, params={"price__lt": "9e131071",
                                               "price__gt": "1e-16383"}), 200)["items"]) == 1


NESTED_NAN = b'{"n": [1, {"deep": NaN}]}'


@pytest.mark.parametrize(("method", "path", "body", "loc"), [
    pytest.param("POST", "", b'{"label": "x", "attrs": ' + NESTED_NAN + b"}", ["body", "attrs"],
                 id="create"),
    pytest.param("POST", "", b'{"label": "x", "extra": {"big": 1e999}}', ["body", "extra"],
                 id="create-overflowing-literal"),
    pytest.param("PATCH", "/{id}", b'{"attrs": {"a": -Infinity}}', ["body", "attrs"],
                 id="update"),
    pytest.param("POST", "/bulk", b'[{"label": "x"}, {"label": "y", "attrs": ' + NESTED_NAN
                 + b"}]", ["body", 1, "attrs"], id="bulk"),
])
def test_a_json_value_holding_nan_is_refused_alike_on_every_database(
        flags: TestClient, method: str, path: str, body: bytes, loc: list[Any]) -> None:
    # SQLite stored the document with a NaN no JSON reader takes (and answered it as null);
    # PostgreSQL refused it.
    before = _data(flags.get(FLAGS, params={"sort": "label"}), 200)["items"]
    response = flags.request(method, FLAGS + path.format(id=before[0]["id"]), content=body,
                             headers={"Content-Type": "application/json"})
    errors = _data(response, 422)
    assert {"loc": loc, "type": "finite_number"} in [
        {"loc": e["loc"], "type": e["type"]} for e in errors]
    assert _data(flags.get(FLAGS, params={"sort": "label"}), 200)["items"] == before


@pytest.mark.parametrize("ratio", [0, 2.0, 2.5])
def test_a_writes_tag_is_the_one_a_read_gives_for_a_whole_float(readings: TestClient,
                                                                  ratio: float) -> None:
    # SQLite's RETURNING gave a REAL column's whole number as an integer, its SELECT the float:
    # the tags that create and update answered matched no read.
    created = readings.post(URL, json={"label": "tagged", "ratio": ratio})
    ident = _data(created, 201)["id"]
    tag = created.headers["etag"]
    assert readings.get(f"{URL}/{ident}", headers={"If-None-Match": tag}).status_code == 304
    updated = readings.patch(f"{URL}/{ident}", json={"label": "again"}, headers={"If-Match": tag})
    _data(updated, 200)
    assert readings.get(f"{URL}/{ident}").headers["etag"] == updated.headers["etag"]


def test_an_escaped_backslash_before_u0000_is_no_nul(readings: TestClient) -> None:
    written = _data(readings.post(URL, content=b'{"label": "\\\\u0000"}',
                                  headers={"Content-Type": "application/json"}), 201)
    assert written["label"] == "\\u0000"


def test_a_schema_that_allows_infinity_keeps_it(sqlite_db: str,
                                                client_for: Callable[..., TestClient]) -> None:
    lax = _client(sqlite_db, client_for, LaxReadingCreate)
    row = _data(lax.post(URL, content=b'{"label": "x", "ratio": Infinity}',
                         headers={"Content-Type": "application/json"}), 201)
    assert row["label"] == "x"


def test_a_value_past_the_databases_limit_is_422_not_unavailable(readings: TestClient,
                                                                 database_url: str) -> None:
    # PostgreSQL refuses an index row over about 2.7 kB (SQLSTATE 54000); waiting never helps,
    # so it must not answer 503 with Retry-After. SQLite has no such limit.
    rng = random.Random(7)
    long = "".join(rng.choice(string.ascii_letters) for _ in range(3000))  # not compressible
    kept = _data(readings.post(URL, json={"label": "kept"}), 201)
    for method, path, body in [("POST", "", {"label": long + "1"}),
                               ("POST", "/bulk", [{"label": long + "2"}]),
                               ("PATCH", f"/{kept['id']}", {"label": long + "3"})]:
        response = readings.request(method, URL + path, json=body)
        if database_url.startswith("sqlite"):
            assert response.status_code in (200, 201), response.text
            continue
        assert response.status_code == 422, response.text
        assert response.json()["message"] == "a value is too large for the database"
        assert "retry-after" not in response.headers
    if not database_url.startswith("sqlite"):
        assert _labels(readings) == ["kept"]



def _walk(client: TestClient, sort: str) -> tuple[list[str], list[str]]:
    """The labels of every row in ``sort`` order, by pages and by cursors."""
    by_page = [row["label"] for row in _data(client.get(FLAGS, params={"sort": sort}),
                                              200)["items"]]
    by_cursor: list[str] = []
    params: dict[str, Any] = {"sort": sort, "size": 1}
    while True:
        page = _data(client.get(FLAGS, params=params), 200)
        by_cursor += [row["label"] for row in page["items"]]
        if page["next_cursor"] is None:
            return by_page, by_cursor
        params = {"sort": sort, "size": 1, "cursor": page["next_cursor"]}


@pytest.mark.parametrize("sort", ["active", "-active", "active,-label", "from_"])
def test_keyset_pages_meet_the_rows_of_the_page_walk(flags: TestClient, sort: str) -> None:
    # SQLAlchemy takes a bare True or False as the SQL constant, which '>' refuses to compare.
    by_page, by_cursor = _walk(flags, sort)
    assert len(by_page) == 5 and by_cursor == by_page


@pytest.mark.parametrize(("query", "labels"), [
    pytest.param({"active__gt": "false"}, ["f0", "f2", "f4"], id="bool-compared"),
    pytest.param({"active": "true", "grade": "l"}, ["f0", "f4"], id="enum-by-value"),
    pytest.param({"grade__in": "s,l", "active__le": "false"}, ["f1", "f3"], id="enum-in"),
    pytest.param({"from_": "src1"}, ["f1", "f3"], id="column-named-otherwise"),
    pytest.param({"attrs__isnull": "false", "from___startswith": "src0"}, ["f0", "f2", "f4"],
                 id="json-isnull"),
])
def test_filters_on_columns_of_every_kind(flags: TestClient, query: dict[str, str],
                                          labels: list[str]) -> None:
    found = _data(flags.get(FLAGS, params={**query, "sort": "label"}), 200)["items"]
    assert [row["label"] for row in found] == labels


@pytest.mark.parametrize(("query", "kind"), [
    # The enum stores its members' names (SMALL), not the values clients see (s), and
    # PostgreSQL's own enum type takes no LIKE.
    pytest.param({"grade__contains": "s"}, "filter_operator_not_applicable", id="enum-like"),
    pytest.param({"grade__startswith": "l"}, "filter_operator_not_applicable", id="enum-prefix"),
    # SQLite compares the stored names (LARGE < SMALL), PostgreSQL the members' order.
    pytest.param({"grade__gt": "s"}, "filter_operator_not_applicable", id="enum-compared"),
    pytest.param({"grade__le": "l"}, "filter_operator_not_applicable", id="enum-compared-le"),
    # A value in a query string is no document to compare with; PostgreSQL's json has no order.
    pytest.param({"attrs": '{"n": 1}'}, "filter_operator_not_applicable", id="json-equal"),
    pytest.param({"attrs__ne": "{}"}, "filter_operator_not_applicable", id="json-compared"),
    pytest.param({"sort": "attrs"}, "unsortable_field", id="json-sort"),
    pytest.param({"sort": "label,-attrs"}, "unsortable_field", id="json-sort-second"),
])
def test_what_a_column_cannot_do_is_refused_alike_on_every_database(
        flags: TestClient, query: dict[str, str], kind: str) -> None:
    errors = _data(flags.get(FLAGS, params=query), 422)
    assert [error["type"] for error in errors] == [kind]


@pytest.mark.parametrize(("method", "path", "body", "loc"), [
    pytest.param("POST", "", {"label": "big", "tally_": 2**64}, ["body", "tally_"], id="create"),
    pytest.param("PATCH", "/{id}", {"tally_": 2**64}, ["body", "tally_"], id="update"),
])
def test_a_value_past_a_column_named_otherwise_is_422_naming_it(
        flags: TestClient, method: str, path: str, body: Any, loc: list[str]) -> None:
    [row] = _data(flags.get(FLAGS, params={"label": "f0"}), 200)["items"]
    response = flags.request(method, FLAGS + path.format(id=row["id"]), json=body)
    [error] = _data(response, 422)
    assert (error["loc"], error["type"]) == (loc, "less_than_equal")


def test_a_json_field_is_null_however_it_was_stored(flags: TestClient, db_name: str) -> None:
    # SQLAlchemy stores a None as JSON's null, not SQL's NULL; an answer shows both as null.
    rows = {row["label"]: row for row in _data(flags.get(FLAGS), 200)["items"]}
    for label in ("f0", "f1"):
        flags.patch(f"{FLAGS}/{rows[label]['id']}", json={"extra": {"a": 1}})
    flags.patch(f"{FLAGS}/{rows['f0']['id']}", json={"extra": None})  # set back to null
    with engines.get_engine(db_name).begin() as connection:
        connection.execute(text("UPDATE flag SET extra = NULL WHERE label = 'f2'"))
    for value, labels in (("true", ["f0", "f2", "f3", "f4"]), ("false", ["f1"])):
        found = _data(flags.get(FLAGS, params={"extra__isnull": value, "sort": "label"}), 200)
        assert [row["label"] for row in found["items"]] == labels
        assert all((row["extra"] is None) == (value == "true") for row in found["items"])


def test_the_document_offers_a_json_field_its_one_filter(flags: TestClient) -> None:
    parameters = {p["name"]: p for p in
                  flags.get("/openapi.json").json()["paths"][FLAGS]["get"]["parameters"]}
    assert "attrs" not in parameters
    assert parameters["attrs__isnull"]["schema"]["type"] == "boolean"
    assert "gt" not in parameters["grade"]["description"]  # an enumeration is not compared
    assert "gt" in parameters["active"]["description"]


def test_a_tag_follows_a_column_named_otherwise_in_the_database(flags: TestClient,
                                                                db_name: str) -> None:
    [row] = _data(flags.get(FLAGS, params={"label": "f0"}), 200)["items"]
    path = f"{FLAGS}/{row['id']}"
    before = flags.get(path).headers["etag"]
    with engines.get_engine(db_name).begin() as connection:
        # That column alone, as another program would change it (updated_at kept).
        connection.execute(text("UPDATE flag SET \"from\" = 'elsewhere' WHERE label = 'f0'"))
    read = flags.get(path, headers={"If-None-Match": before})
    assert read.status_code == 200 and read.json()["data"]["from_"] == "elsewhere"
    assert read.headers["etag"] != before
    stale = flags.patch(path, json={"label": "g"}, headers={"If-Match": before})
    assert stale.status_code == 412


class PersonBase(SQLModel):
    full_name: str = Field(alias="fullName")


class Person(SQLModelDB, PersonBase, table=True):
    __tablename__ = "person"


class PersonPublic(SQLModelResponse, PersonBase):
    pass


class PersonLoaded(PersonPublic):
    """Shows a field that is no column: its rows are loaded by the ORM, not by one statement."""

    nickname: str | None = None


@pytest.mark.parametrize("public", [PersonPublic, PersonLoaded])
def test_a_field_with_an_alias_is_created_by_the_alias_the_document_names(
        db_name: str, client_for: Callable[..., TestClient], public: Any) -> None:
    people = "/v1/shop/person"
    client = client_for(make_router(db_name, Person, public, prefix=people))
    try:
        schema = client.get("/openapi.json").json()["components"]["schemas"]["PersonCreate"]
        assert schema["required"] == ["fullName"]
        one = _data(client.post(people, json={"fullName": "Ann"}), 201)
        bulk = _data(client.post(f"{people}/bulk", json=[{"fullName": "Bo"}]), 201)
        # Answered as the document names the field.
        assert one["fullName"] == "Ann" and bulk[0]["fullName"] == "Bo"
        answer = client.get("/openapi.json").json()["components"]["schemas"][public.__name__]
        assert "fullName" in answer["properties"]
        assert _data(client.get(f"{people}/{one['id']}"), 200) == one
        assert [row["id"] for row in _data(client.get(people), 200)["items"]] == [
            one["id"], bulk[0]["id"]]
        changed = _data(client.patch(f"{people}/{one['id']}", json={"fullName": "Al"}), 200)
        assert changed["fullName"] == "Al"
        with engines.get_engine(db_name).connect() as connection:
            stored = connection.execute(text("SELECT full_name FROM person ORDER BY id")).all()
        assert [name for (name,) in stored] == ["Al", "Bo"]
    finally:
        SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Person.__table__])


class MeasureBase(SQLModel):
    label: str
    # SQLModel's own decimal, without digits or places: NUMERIC with no scale.
    plain: Decimal | None = None
    # A scale the input schema does not know of: only the column rounds.
    scaled: Decimal | None = Field(default=None, sa_column=Column(Numeric(8, 2)))
    # A timestamp without a zone, as SQLAlchemy declares it.
    seen: datetime | None = Field(default=None, sa_type=DateTime)
    # A 4-byte float on PostgreSQL (SQLite's REAL has 8 bytes).
    single: float | None = Field(default=None, sa_type=REAL)


class Measure(SQLModelDB, MeasureBase, table=True):
    __tablename__ = "measure"


class MeasurePublic(SQLModelResponse, MeasureBase):
    pass


MEASURES = "/v1/shop/measure"


@pytest.fixture
def measures(db_name: str, client_for: Callable[..., TestClient]) -> Iterator[TestClient]:
    yield client_for(make_router(db_name, Measure, MeasurePublic, prefix=MEASURES))
    SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Measure.__table__])


@pytest.mark.parametrize(("field", "sent", "kept"), [
    ("plain", "0.123456789012", {"0.123456789012"}),  # past ten places
    ("plain", "0.5", {"0.5"}),
    ("plain", "-2.25", {"-2.25"}),
    # Past the scale: PostgreSQL rounds it; SQLite keeps it, and answers what it keeps.
    ("scaled", "1.005", {"1.01", "1.005"}),
    ("scaled", "-1.005", {"-1.01", "-1.005"}),
    ("scaled", "7", {"7.00"}),
    ("single", 0.1, {0.1, 0.10000000149011612}),
])
def test_a_decimal_is_answered_as_stored_and_found_by_its_answer(
        measures: TestClient, field: str, sent: Any, kept: set[Any]) -> None:
    # SQLite holds a float: answered rounded otherwise, the value a filter or cursor then
    # names is not the row's, and a walk sorted by it met the same row for ever.
    rows = [_data(measures.post(MEASURES, json={"label": label, field: value}), 201)
            for label, value in [("a", sent), ("b", "3.5"), ("c", "0.25")]]
    assert rows[0][field] in kept
    assert _data(measures.get(f"{MEASURES}/{rows[0]['id']}"), 200) == rows[0]
    for query in ({field: rows[0][field]}, {f"{field}__in": f"{rows[0][field]},99"}):
        found = _data(measures.get(MEASURES, params=query), 200)
        assert [item["label"] for item in found["items"]] == ["a"]
    walked: list[str] = []
    params: dict[str, Any] = {"sort": field, "size": 1}
    for _ in range(4):
        page = _data(measures.get(MEASURES, params=params), 200)
        walked += [item["label"] for item in page["items"]]
        if page["next_cursor"] is None:
            break
        params = {"cursor": page["next_cursor"], "size": 1}
    by_value = sorted(rows, key=lambda row: Decimal(row[field]))
    assert walked == [row["label"] for row in by_value]


@pytest.mark.parametrize("sent", ["2024-03-01T23:30:00-05:00", "2024-03-02T04:30:00Z",
                                  "2024-03-02T04:30:00"])
def test_a_timestamp_without_a_zone_keeps_the_instant_of_an_offset(
        measures: TestClient, sent: str) -> None:
    # SQLite wrote the value out without its offset: five hours from the instant sent, and
    # another instant than PostgreSQL stores (in its session's zone, UTC here).
    row = _data(measures.post(MEASURES, json={"label": "a", "seen": sent}), 201)
    assert row["seen"] == "2024-03-02T04:30:00"
    for value in ("2024-03-02T04:30:00", "2024-03-01T23:30:00-05:00"):
        found = _data(measures.get(MEASURES, params={"seen": value}), 200)
        assert [item["id"] for item in found["items"]] == [row["id"]]
    changed = _data(measures.patch(f"{MEASURES}/{row['id']}",
                                   json={"seen": "2024-03-02T10:00:00+02:00"}), 200)
    assert changed["seen"] == "2024-03-02T08:00:00"


class SumBase(SQLModel):
    a: int = 0
    b: int = 0
    total: int | None = Field(default=None,
                              sa_column=Column(Integer, Computed("a + b", persisted=True)))
    # Named otherwise in the database.
    twice: int | None = Field(default=None, sa_column=Column("double_a", Integer,
                                                              Computed("a * 2", persisted=True)))


class SumRow(SQLModelDB, SumBase, table=True):
    __tablename__ = "sum_row"


class SumRowCreate(SQLModelCreate, SumBase):  # declares the generated column too
    pass


class SumRowPublic(SQLModelResponse, SumBase):
    pass


SUMS = "/v1/shop/sum_row"


@pytest.mark.parametrize("create_schema", [None, SumRowCreate])
def test_a_generated_column_is_answered_never_written(
        db_name: str, client_for: Callable[..., TestClient], create_schema: Any) -> None:
    # The database refuses any value for it: every write that carried one answered 500.
    client = client_for(make_router(db_name, SumRow, SumRowPublic, prefix=SUMS,
                                    create_schema=create_schema))
    try:
        document = client.get("/openapi.json").json()["components"]["schemas"]
        if create_schema is None:
            for schema in ("SumRowCreate", "SumRowUpdate"):
                assert {"total", "twice"}.isdisjoint(document[schema]["properties"])
        row = _data(client.post(SUMS, json={"a": 1, "b": 2, "total": 9, "twice": 9}), 201)
        [bulk] = _data(client.post(f"{SUMS}/bulk", json=[{"a": 4, "total": 9}]), 201)
        assert (row["total"], row["twice"], bulk["total"]) == (3, 2, 4)
        # What a read answered may be sent back whole.
        echoed = _data(client.patch(f"{SUMS}/{row['id']}", json={**row, "a": 10}), 200)
        assert (echoed["total"], echoed["twice"]) == (12, 20)
        assert _data(client.get(f"{SUMS}/{row['id']}"), 200) == echoed
    finally:
        SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[SumRow.__table__])


class MeterBase(SQLModel):
    weight: float = 0.0  # the table's first column: REAL
    serial: int = Field(default=0, sa_type=BigInteger)


class Meter(SQLModelDB, MeterBase, table=True):
    __tablename__ = "meter"


class MeterPublic(SQLModelResponse, MeterBase):
    pass


METERS = "/v1/shop/meter"
BEYOND_DOUBLE = 2 ** 53 + 1  # a float cannot hold it


@pytest.mark.parametrize("answered_as", [MeterPublic, Meter])
def test_writes_answer_the_integers_stored_after_a_real_first_column(
        db_name: str, client_for: Callable[..., TestClient], answered_as: Any) -> None:
    # SQLite's RETURNING gave every integer of such a table as a float: the id 1.0 (a tag
    # no read matched) and the serial rounded to the nearest float.
    client = client_for(make_router(db_name, Meter, answered_as, prefix=METERS))
    try:
        created = client.post(METERS, json={"weight": 0.5, "serial": BEYOND_DOUBLE})
        row = _data(created, 201)
        read = client.get(f"{METERS}/{row['id']}")
        assert _data(read, 200) == row and row["serial"] == BEYOND_DOUBLE
        assert read.headers["etag"] == created.headers["etag"]
        changed = client.patch(f"{METERS}/{row['id']}", json={"serial": BEYOND_DOUBLE + 2},
                               headers={"If-Match": created.headers["etag"]})
        assert _data(changed, 200)["serial"] == BEYOND_DOUBLE + 2
        assert client.get(f"{METERS}/{row['id']}",
                          headers={"If-None-Match": changed.headers["etag"]}).status_code == 304
        [bulk] = _data(client.post(f"{METERS}/bulk", json=[{"serial": BEYOND_DOUBLE}]), 201)
        assert bulk == _data(client.get(f"{METERS}/{bulk['id']}"), 200)
        deleted = _data(client.delete(f"{METERS}/{row['id']}"), 200)
        assert (type(deleted["id"]), deleted["serial"]) == (int, BEYOND_DOUBLE + 2)
    finally:
        SQLModel.metadata.drop_all(engines.get_engine(db_name), tables=[Meter.__table__])


@pytest.mark.parametrize(("query", "labels"), [
    ({"single__gt": "1e39"}, []),
    ({"single__lt": "1e39"}, ["a", "b", "c"]),
    ({"single__ge": "-3.5e38"}, ["a", "b", "c"]),
    ({"single": "1e-50"}, []),
    ({"single__gt": "1e-50"}, ["a", "b", "c"]),
    ({"single__in": "0.1,1e39"}, ["a"]),
])
def test_a_4_byte_float_is_compared_with_values_past_its_range(
        measures: TestClient, query: dict[str, str], labels: list[str]) -> None:
    # Cast to the column's type on PostgreSQL, such a value was an error there (500).
    for label, value in [("a", 0.1), ("b", 3.5), ("c", 0.25)]:
        _data(measures.post(MEASURES, json={"label": label, "single": value}), 201)
    found = _data(measures.get(MEASURES, params=query), 200)
    assert [item["label"] for item in found["items"]] == labels
