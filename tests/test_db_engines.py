"""Database URLs as users and hosts write them."""

from __future__ import annotations

import itertools
import sqlite3
import sys
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import TABLES
from sqlalchemy import text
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
