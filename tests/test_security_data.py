"""Attacks through the data a permitted client sends: bodies, filters and sort orders.

A client allowed to use the routes must still not set the columns the package maintains, read
columns the response schema keeps back, reach SQL with its text, or make a route fail with 500.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from security_support import (
    HIDING,
    VAULTS,
    Vault,
    VaultImport,
    bearer,
    client_of,
    open_database,
    vault_router,
)
from fastapi.exceptions import RequestValidationError
from sqlalchemy import text
from sqlmodel import Session, SQLModel, select

from quillmere_core.controller._query import MAX_ALL_IN_VALUES, QueryPlan
from quillmere_core.db import engines

STAMP = "2000-01-01T00:00:00Z"


@pytest.fixture
def secured(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A database of its own (SQLite, then PostgreSQL) with no tables, no policy, the test key."""
    yield from open_database(database_url, monkeypatch)


def test_clients_never_set_the_managed_columns(secured: str) -> None:
    # Even a create schema that carries id and timestamps (say, one shared with an import job)
    # does not hand them to clients: a chosen id would also collide with the ids to come.
    client = client_of(vault_router(secured, create_schema=VaultImport))
    created = client.post(VAULTS, headers=bearer(), json={
        "label": "a", "id": 777, "created_at": STAMP, "updated_at": STAMP})
    assert created.status_code == 201, created.text
    data = created.json()["data"]
    assert data["id"] != 777 and created.headers["location"] == f"{VAULTS}/{data['id']}"
    assert not data["created_at"].startswith("2000") and not data["updated_at"].startswith("2000")
    second = client.post(VAULTS, headers=bearer(), json={"label": "b"})
    assert second.status_code == 201 and second.json()["data"]["id"] == data["id"] + 1

    changed = client.patch(f"{VAULTS}/{data['id']}", headers=bearer(),
                           json={"id": 5, "created_at": STAMP, "amount": 2})
    assert changed.status_code == 200
    assert changed.json()["data"]["id"] == data["id"]
    assert not changed.json()["data"]["created_at"].startswith("2000")


def _seed(db_name: str) -> None:
    with Session(engines.get_engine(db_name)) as session:
        session.add(Vault(label="box", secret="hunter2"))
        session.commit()


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("secret=hunter2", id="equal"),
        pytest.param("secret__startswith=h", id="prefix-oracle"),
        pytest.param("secret__isnull=false", id="isnull"),
        pytest.param("sort=secret", id="sort-order-oracle"),
        pytest.param("sort=label,-secret", id="sort-second"),
    ],
)
@pytest.mark.parametrize("public", HIDING)
def test_columns_the_response_schema_hides_cannot_be_filtered_or_sorted(
        secured: str, query: str, public: Any) -> None:
    # Otherwise a reader learns a hidden value one character at a time from the counts (or
    # reads it whole from the key of a cursor sorted by it).
    client = client_of(vault_router(secured, response_schema=public))
    _seed(secured)
    response = client.get(f"{VAULTS}?{query}", headers=bearer())
    assert response.status_code == 422, response.text
    assert "secret" not in str(response.json()["data"][0]["msg"]).replace("'secret'", "")


@pytest.mark.parametrize("public", HIDING)
def test_tags_do_not_depend_on_hidden_columns(secured: str, public: Any) -> None:
    # The tag is an unkeyed digest: were a hidden value in it, a reader (of a public read,
    # say) could hash guesses of that value offline until one gave the tag.
    client = client_of(vault_router(secured, response_schema=public))
    _seed(secured)
    [row] = client.get(VAULTS, headers=bearer()).json()["data"]["items"]
    path = f"{VAULTS}/{row['id']}"
    before = client.get(path, headers=bearer()).headers["etag"]
    with engines.get_engine(secured).begin() as connection:
        # The hidden column alone (updated_at kept), as another program would change it.
        connection.execute(text("UPDATE sec_vault SET secret = 'other'"))
    read = client.get(path, headers=bearer())
    assert read.json()["data"] == row and read.headers["etag"] == before
    changed = client.patch(path, headers=bearer(), json={"amount": row["amount"] + 1})
    assert changed.headers["etag"] != before


@pytest.mark.parametrize("public", HIDING[:2])
def test_field_lists_show_only_what_clients_may_read(secured: str, public: Any) -> None:
    client = client_of(vault_router(secured, response_schema=public))
    refused = client.get(f"{VAULTS}?colour=red", headers=bearer()).json()["data"][0]["msg"]
    assert refused.endswith("fields: label, amount, due, id, created_at, updated_at")
    unknown = client.get(f"{VAULTS}?fields=secret", headers=bearer())
    assert unknown.status_code == 422
    assert unknown.json()["data"][0]["msg"].endswith(
        "fields: label, amount, due, id, created_at, updated_at")
    doc = client.get("/openapi.json").json()["paths"][VAULTS]["get"]
    assert "secret" not in doc["description"]
    assert "secret" not in str(doc["parameters"])


@pytest.mark.parametrize(
    "query",
    [
        pytest.param("id;drop table sec_vault=1", id="statement-in-name"),
        pytest.param("label) or (1=1=x", id="parenthesis-in-name"),
        pytest.param("label__eq)--=x", id="comment-in-operator"),
        pytest.param("__class__=x", id="dunder-attribute"),
        pytest.param("_sa_instance_state=x", id="private-attribute"),
        pytest.param("metadata=x", id="class-attribute"),
        pytest.param("label__like=%", id="operator-not-offered"),
        pytest.param("label__in__eq=x", id="stacked-operators"),
        pytest.param("sort=__table__", id="sort-dunder"),
        pytest.param("sort=label desc; drop table sec_vault", id="sort-statement"),
        pytest.param("sort=id,-", id="sort-bare-sign"),
        # Valid datetimes that leave Python's range once converted to UTC for the database.
        pytest.param("created_at__lt=9999-12-31T23:59:59-14:00", id="datetime-beyond-year-9999"),
        pytest.param("created_at__gt=0001-01-01T00:00:00%2B14:00", id="datetime-before-year-1"),
        pytest.param("updated_at__in=2026-01-01T00:00:00Z,9999-12-31T23:59:59-14:00",
                     id="datetime-in-list"),
    ],
)
def test_odd_query_parameters_are_refused(secured: str, query: str) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    response = client.get(f"{VAULTS}?{query}", headers=bearer())
    assert response.status_code == 422, response.text
    assert client.get(VAULTS, headers=bearer()).json()["data"]["total"] == 1


@pytest.mark.parametrize(("count", "status"), [pytest.param(100, 200, id="at-the-limit"),
                                               pytest.param(1000, 422, id="beyond-it")])
def test_a_flood_of_filters_is_refused_alike_on_every_database(secured: str, count: int,
                                                               status: int) -> None:
    # SQLite gives up on an expression about a thousand terms deep, with a 500.
    client = client_of(vault_router(secured))
    _seed(secured)
    response = client.get(f"{VAULTS}?" + "&".join(["id__ne=0"] * count), headers=bearer())
    assert response.status_code == status, response.text[:300]
    if status == 422:
        assert response.json()["data"][0]["msg"] == "at most 100 filters"


IN_LIMIT = "an in filter takes at most 1000 values"
PATTERN_LIMIT = ("a contains value makes a pattern of at most 50000 bytes, each %, _ and / "
                 "counting twice")


@pytest.mark.parametrize(("query", "found", "message"), [
    pytest.param("id__in=" + ",".join(map(str, range(1, 1001))), 1, None, id="in-at-the-limit"),
    pytest.param("id__in=" + ",".join(["1"] * 1000), 1, None, id="in-repeating-a-value"),
    # 65,000 values (64 KB of commas) took PostgreSQL 0.8 s each, for every client to wait.
    pytest.param("id__in=" + ",".join(map(str, range(1, 1002))), None, IN_LIMIT,
                 id="in-beyond-it"),
    pytest.param("id__in=" + "," * 65_000, None, IN_LIMIT, id="in-of-empty-values"),
    # Beyond what in filters take together (at the limit: below, too long for a URL here).
    pytest.param("&".join(["id__in=" + ",".join(["1"] * 1000)] * 30 + ["id__in=1"]),
                 None, "the in filters of a query take at most 30000 values together",
                 id="in-lists-beyond-it-together"),
    # SQLite answered a longer pattern with a 500 ("LIKE or GLOB pattern too complex").
    pytest.param("label__contains=" + "a" * 49_998, 0, None, id="pattern-at-the-limit"),
    pytest.param("label__contains=" + "a" * 49_999, None, PATTERN_LIMIT, id="pattern-beyond-it"),
    pytest.param("label__contains=" + "_" * 24_999, 0, None, id="escaped-at-the-limit"),
    pytest.param("label__contains=" + "/" * 25_000, None, PATTERN_LIMIT,
                 id="escaped-beyond-it"),
])
def test_one_filter_is_bounded_alike_on_every_database(
        secured: str, query: str, found: int | None, message: str | None) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    response = client.get(f"{VAULTS}?{query}", headers=bearer())
    if message is None:
        assert response.status_code == 200, response.text[:300]
        assert response.json()["data"]["total"] == found
    else:
        assert response.status_code == 422, response.text[:300]
        assert response.json()["data"][0]["msg"] == message


def test_the_in_values_of_a_query_at_their_limit_are_bound_on_every_database(
        secured: str) -> None:
    # Each distinct value is a parameter of the statement: PostgreSQL binds at most 65,535 (it
    # answered more as an outage, 503 with Retry-After), SQLite 32,766 by default.
    engine = engines.get_engine(secured)
    SQLModel.metadata.create_all(engine, tables=[Vault.__table__])  # type: ignore[attr-defined]
    plan = QueryPlan(Vault, engine.dialect.name)
    lists = [("id__in", ",".join(str(n) for n in range(first, first + 1000)))
             for first in range(1, MAX_ALL_IN_VALUES, 1000)]
    assert sum(value.count(",") + 1 for _, value in lists) == MAX_ALL_IN_VALUES
    with Session(engine) as session:
        assert session.exec(select(Vault).where(*plan.filters(lists))).all() == []
    with pytest.raises(RequestValidationError):
        plan.filters([*lists, ("id__in", str(MAX_ALL_IN_VALUES + 1))])


@pytest.mark.parametrize(
    ("method", "body", "status"),
    [
        pytest.param("POST", '{"label": "x", "amount": 1e400}', 422, id="create-infinite-number"),
        pytest.param("POST", '{"label": "x", "amount": NaN}', 422, id="create-nan"),
        pytest.param("PATCH", '{"amount": -Infinity}', 422, id="update-infinite-number"),
        pytest.param("POST", '{"label": "x", "amount": 1' + "0" * 40 + "}", 422,
                     id="create-huge-integer"),
        pytest.param("POST", '{"label": "x", "due": "9999-12-31T23:59:59-14:00"}', 422,
                     id="create-datetime-without-utc-form"),
        pytest.param("PATCH", '{"due": "0001-01-01T00:00:00+14:00"}', 422,
                     id="update-datetime-without-utc-form"),
        pytest.param("POST", "[" * 100_000 + "]" * 100_000, 422, id="deeply-nested"),
        pytest.param("POST", b'{"label": "\xff\xfe"}', 422, id="not-utf-8"),
        pytest.param("POST", '{"label": ' + '"x", "label": ' * 1000 + '"y"}', 201,
                     id="repeated-keys"),
    ],
)
def test_odd_bodies_are_answered_in_the_envelope(secured: str, method: str, body: str | bytes,
                                                 status: int) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    path = VAULTS if method == "POST" else f"{VAULTS}/1"
    response = client.request(method, path, content=body,
                              headers={**bearer(), "content-type": "application/json"})
    assert response.status_code == status, response.text
    assert response.json()["code"] == status


def test_database_text_and_other_rows_stay_out_of_errors(secured: str) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    conflict = client.post(VAULTS, headers=bearer(), json={"label": "box"})
    assert conflict.status_code == 409
    assert conflict.json() == {"code": 409, "message": "unique constraint violated", "data": None}
    # NUL, which PostgreSQL's text type refuses, is refused before the database sees it, on
    # every database, naming the field: the client learns no driver text.
    odd = client.post(VAULTS, headers=bearer(), json={"label": "a\x00b"})
    assert odd.status_code == 422
    assert [error["loc"] for error in odd.json()["data"]] == [["body", "label"]]
    assert "hunter2" not in odd.text and "sec_vault" not in odd.text
    with Session(engines.get_engine(secured)) as session:
        labels = set(session.exec(select(Vault.label)).all())
    assert labels == {"box"}
