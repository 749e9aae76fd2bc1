"""Database URLs as users and hosts write them."""

from __future__ import annotations

import itertools
import sqlite3
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import TABLES
from sqlalchemy import make_url, text
from sqlmodel import SQLModel

from quillmere_core.auth import access, policy
from quillmere_core.auth.policy import is_allowed
from quillmere_core.db import engines

_names = itertools.count()
ORDERS = "/v1/shop/order"


@pytest.fixture
def configure() -> Iterator[Callable[[str], str]]:
    """Names a database configuration of its own for a URL; each is put back to an in-memory
    SQLite database afterwards, which disposes of its engine's pool."""
    names: list[str] = []

    def make(url: str) -> str:
        names.append(name := f"engine{next(_names)}")
        engines.configure(name, url)
        return name

    yield make
    for name in names:
        engines.configure(name, "sqlite://")


@pytest.mark.parametrize("scheme", ["postgres", "postgresql", "postgresql+psycopg"])
def test_postgres_url_schemes_connect_with_psycopg(
        postgres_url: str, configure: Callable[[str], str], scheme: str) -> None:
    name = configure(postgres_url.replace("postgresql+psycopg://", f"{scheme}://", 1))
    engine = engines.get_engine(name)
    assert engine.dialect.name == "postgresql" and engine.dialect.driver == "psycopg"
    with engine.connect() as conn:
        assert conn.scalar(text("select 1")) == 1


def test_missing_driver_says_what_to_install(monkeypatch: pytest.MonkeyPatch,
                                             configure: Callable[[str], str]) -> None:
    monkeypatch.setitem(sys.modules, "psycopg", None)  # as if never installed
    name = configure("postgresql://shop@127.0.0.1:1/shop")
    with pytest.raises(ModuleNotFoundError, match=r"needs the driver module 'psycopg', "
                       r"which is not installed \(pip install 'psycopg\[binary\]>=3.1'"):
        engines.get_engine(name)


@pytest.mark.parametrize(("query", "prepared"), [
    pytest.param("", False, id="default"),
    pytest.param("?prepare_threshold=2", True, id="the-url-asks"),
])
def test_statements_are_prepared_on_the_server_only_when_the_url_asks(
        postgres_url: str, client_for: Callable[..., TestClient],
        configure: Callable[[str], str], query: str, prepared: bool) -> None:
    # Behind a pooler that hands each transaction another server connection, a statement
    # prepared on one ran other clients' parameters: reads that deleted rows.
    name = configure(postgres_url + query)
    try:
        client = client_for(make_router(name))
        assert client.post(ORDERS, json={"name": "first"}).status_code == 201
        for _ in range(8):  # one after another, on one pooled connection
            assert client.get(f"{ORDERS}/1").status_code == 200
        with engines.get_engine(name).connect() as conn:
            held = conn.scalars(text("SELECT name FROM pg_prepared_statements")).all()
        assert bool(held) is prepared, held
    finally:
        SQLModel.metadata.drop_all(engines.get_engine(name), tables=TABLES)


def test_a_prepare_threshold_that_is_no_number_is_refused(
        configure: Callable[[str], str]) -> None:
    name = configure("postgresql://shop@127.0.0.1:1/shop?prepare_threshold=soon")
    with pytest.raises(ValueError, match="prepare_threshold in the database URL must be a "
                                         "whole number or none"):
        engines.get_engine(name)


@pytest.mark.parametrize(("url", "shown"), [
    pytest.param("postgresql://shop:s3cr3t@db:5432/shop", "postgresql://shop:***@db:5432/shop",
                 id="in-the-user-part"),
    pytest.param("postgresql://shop@db/shop?sslmode=require&password=s3cr3t&sslpassword=k3y",
                 "postgresql://shop@db/shop?password=***&sslmode=require&sslpassword=***",
                 id="in-the-query"),
])
def test_descriptions_mask_every_password(configure: Callable[[str], str], url: str,
                                          shown: str) -> None:
    assert engines.describe(configure(url)) == shown


@pytest.mark.parametrize(("url", "secret"), [
    pytest.param("postgresql+psycopg://shop:p@ss:word@127.0.0.1:5432/shop", "ss:word",
                 id="at-and-colon"),
    # Readable as the password "se" at the host "cretXYZ@127.0.0.1", which messages showed.
    pytest.param("postgresql+psycopg://shop:se@cretXYZ@127.0.0.1:5432/shop", "cretXYZ",
                 id="at-only"),
])
def test_a_url_that_cannot_be_read_is_refused_without_quoting_it(
        configure: Callable[[str], str], url: str, secret: str) -> None:
    name = configure(url)
    for use in (engines.describe, engines.get_engine):
        with pytest.raises(ValueError, match="percent-encoded") as raised:
            use(name)
        assert secret not in str(raised.value) and raised.value.__cause__ is None


def test_a_name_pointed_at_another_database_has_that_databases_policy(
        configure: Callable[[str], str], tmp_path: Path) -> None:
    # As a test suite does, one database per test: the policy stayed the first database's, so
    # grants went to its file and questions were answered from its rules.
    name = configure(f"sqlite:///{tmp_path / 'first.db'}")
    access.grant_subject_permission("alice", "shop.order", "read", db_config_name=name)
    assert is_allowed("alice", (), "shop.order", "read", db_config_name=name)
    engines.configure(name, f"sqlite:///{tmp_path / 'second.db'}")
    assert not is_allowed("alice", (), "shop.order", "read", db_config_name=name)
    access.grant_subject_permission("bob", "shop.order", "read", db_config_name=name)
    engines.configure(name, "sqlite://")  # both files closed
    for file, subjects in [("first.db", ["subject:alice"]), ("second.db", ["subject:bob"])]:
        with sqlite3.connect(tmp_path / file) as db:
            assert [row[0] for row in db.execute(
                f"SELECT v0 FROM {policy._rule_table.name} WHERE ptype = 'p'")] == subjects


def test_a_database_is_described_as_its_engine_was_made(
        configure: Callable[[str], str], monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    # The engine is made once; a message naming the environment's later URL named a database
    # the routes were not using.
    name = f"engine{next(_names)}"
    monkeypatch.setenv(f"QUILLMERE_DATABASE_URL_{name.upper()}", f"sqlite:///{tmp_path}/a.db")
    engines.get_engine(name)
    monkeypatch.setenv(f"QUILLMERE_DATABASE_URL_{name.upper()}", f"sqlite:///{tmp_path}/b.db")
    try:
        assert engines.describe(name) == f"sqlite:///{tmp_path}/a.db"
    finally:
        engines.configure(name, "sqlite://")


@pytest.fixture
def database_made(postgres_url: str) -> Iterator[Callable[..., str]]:
    """A database of its own on the test server, made by ``CREATE DATABASE`` with the given
    clause and then the given ``ALTER DATABASE ... SET`` settings; dropped afterwards."""
    import psycopg
    server = make_url(postgres_url)
    admin = server.set(drivername="postgresql").render_as_string(hide_password=False)
    made: list[str] = []

    def make(clause: str = "", **settings: str) -> str:
        made.append(name := f"session{next(_names)}")
        with psycopg.connect(admin, autocommit=True) as conn:
            conn.execute(f"CREATE DATABASE {name} {clause}")
            for setting, value in settings.items():
                conn.execute(f"ALTER DATABASE {name} SET {setting} = '{value}'")
        return server.set(database=name).render_as_string(hide_password=False)

    yield make
    with psycopg.connect(admin, autocommit=True) as conn:
        for name in made:
            conn.execute(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@pytest.mark.parametrize(("clause", "settings", "value"), [
    # The driver spoke LATIN1 with a database that sets it: text outside it answered 500.
    pytest.param("", {"client_encoding": "LATIN1"}, "中文", id="latin1-sessions"),
    # psycopg reads timestamps with a zone only in ISO: every route answered 500.
    pytest.param("", {"DateStyle": "SQL, DMY"}, "café", id="datestyle-sql"),
    pytest.param("", {"DateStyle": "German"}, "café", id="datestyle-german"),
    pytest.param("TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'", {}, "café",
                 id="latin1-database"),
])
def test_routes_serve_whatever_the_database_sets_for_sessions(
        database_made: Callable[..., str], client_for: Callable[..., TestClient],
        configure: Callable[[str], str], clause: str, settings: dict[str, str],
        value: str) -> None:
    name = configure(database_made(clause, **settings))
    client = client_for(make_router(name))
    created = client.post(ORDERS, json={"name": value})
    assert created.status_code == 201, created.text
    row = created.json()["data"]
    read = client.get(f"{ORDERS}/{row['id']}").json()["data"]
    assert read == row and read["name"] == value
    page = client.get(ORDERS, params={"name__contains": value[:2]}).json()["data"]
    assert [found["id"] for found in page["items"]] == [row["id"]]
    updated = client.patch(f"{ORDERS}/{row['id']}", json={"amount": 4})
    assert updated.status_code == 200 and updated.json()["data"]["amount"] == 4
    assert client.delete(f"{ORDERS}/{row['id']}").status_code == 200
    if "DateStyle" in settings:
        with engines.get_engine(name).connect() as conn:
            # Only the output is ISO: the database's day-month order is kept.
            assert conn.scalar(text("SHOW DateStyle")) == "ISO, DMY"


@pytest.mark.parametrize(("method", "path", "payload"), [
    pytest.param("post", ORDERS, {"name": "中文"}, id="create"),
    pytest.param("patch", f"{ORDERS}/1", {"note": "€ 5"}, id="update"),
    pytest.param("get", f"{ORDERS}?name__contains=中", None, id="filter"),
    pytest.param("get", f"{ORDERS}?note__in=a,€", None, id="in-filter"),
])
def test_text_a_latin1_database_cannot_hold_is_refused_with_422(
        database_made: Callable[..., str], client_for: Callable[..., TestClient],
        configure: Callable[[str], str], method: str, path: str, payload: Any) -> None:
    name = configure(database_made("TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' "
                                   "LC_CTYPE 'C'"))
    client = client_for(make_router(name))
    assert client.post(ORDERS, json={"name": "plain"}).status_code == 201
    kwargs = {"json": payload} if payload is not None else {}
    answer = getattr(client, method)(path, **kwargs)
    assert (answer.status_code, answer.json()["message"]) == \
        (422, "a value does not fit its column"), answer.text
    assert client.get(f"{ORDERS}/1").json()["data"]["name"] == "plain"


def test_rule_changes_of_two_processes_wait_for_each_other_at_a_stricter_isolation_level(
        database_made: Callable[..., str], configure: Callable[[str], str]) -> None:
    # Each change bumps the policy's version row, whose lock serialises changes at READ
    # COMMITTED. A database defaulting to SERIALIZABLE (or REPEATABLE READ) rolled back the
    # change that waited: workers starting together failed their start, and the server with it.
    import psycopg
    url = database_made(default_transaction_isolation="serializable")
    name = configure(url)
    assert access.grant_role("alice", "shop", db_config_name=name)
    plain = make_url(url).set(drivername="postgresql").render_as_string(hide_password=False)
    with psycopg.connect(plain) as other, psycopg.connect(plain, autocommit=True) as watch, \
            ThreadPoolExecutor(1) as pool:
        other.execute(f"UPDATE {policy._version_table.name} SET version = version + 1")
        granted = pool.submit(access.grant_role, "bob", "shop", db_config_name=name)
        for _ in range(200):  # until the change waits for this transaction's lock
            if watch.execute("SELECT count(*) FROM pg_stat_activity WHERE "
                             "wait_event_type = 'Lock'").fetchone()[0]:  # type: ignore[index]
                break
            time.sleep(0.05)
        else:
            pytest.fail("the change never waited for the other transaction")
        other.commit()
        assert granted.result(30) is True
    assert access.grant_role("bob", "shop", db_config_name=name) is False  # made, once
