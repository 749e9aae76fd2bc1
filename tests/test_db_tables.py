"""Creating a model's table when another worker creates it at the same moment."""

from __future__ import annotations

import logging
from pathlib import Path
from typing import Any

import pytest
from sqlalchemy import (
    BigInteger,
    Column,
    DateTime,
    Float,
    Integer,
    MetaData,
    Numeric,
    String,
    Table,
    create_engine,
    event,
    inspect,
)
from sqlalchemy.exc import OperationalError

from quillmere_core.db import engines
from quillmere_core.db.tables import ensure_table, ensure_tables
from quillmere_core.type.var import UTCDateTime


def test_table_created_by_another_worker_meanwhile_is_accepted(tmp_path: Path) -> None:
    url = f"sqlite:///{tmp_path / 'race.db'}"
    engine = create_engine(url)
    other = create_engine(url)
    table = Table("item", MetaData(), Column("id", Integer, primary_key=True))
    raced = []

    @event.listens_for(engine, "before_cursor_execute")
    def other_worker_wins(conn: Any, cursor: Any, statement: str, *args: Any) -> None:
        # Between our existence check and our CREATE, the other worker creates the table.
        if statement.lstrip().upper().startswith("CREATE TABLE") and not raced:
            raced.append(True)
            table.metadata.create_all(other, tables=[table])

    ensure_table(engine, table)
    assert raced and inspect(engine).has_table("item")
    engine.dispose()
    other.dispose()


def test_a_lasting_failure_still_surfaces(tmp_path: Path) -> None:
    engine = create_engine(f"sqlite:///{tmp_path / 'ro.db'}")
    table = Table("item", MetaData(), Column("id", Integer, primary_key=True))

    @event.listens_for(engine, "before_cursor_execute", retval=True)
    def refuse(conn: Any, cursor: Any, statement: str, parameters: Any, *args: Any) -> Any:
        if statement.lstrip().upper().startswith("CREATE TABLE"):
            return "CREATE TABLE broken (", parameters
        return statement, parameters

    with pytest.raises(OperationalError, match="syntax error|incomplete input"):
        ensure_table(engine, table)
    engine.dispose()


def test_a_table_held_otherwise_than_its_model_is_named_at_start(
        database_url: str, caplog: pytest.LogCaptureFixture) -> None:
    # A release changed the model; its table, never altered, is the old one. Nothing said
    # so: every request on it answered 500 (a column missing), or every create a 422 (a NOT
    # NULL column the model no longer fills).
    engines.configure("drift", database_url)
    engine = engines.get_engine("drift")

    def table(*columns: Column[Any]) -> Table:
        return Table("drift_item", MetaData(), Column("id", Integer, primary_key=True),
                     Column("name", String(40), nullable=False), *columns)

    old = table(Column("legacy", String(10), nullable=False), Column("spare", String(10)),
                Column("kept", Integer, nullable=False, server_default="0"))
    new = table(Column("note", String(10)), Column("qty", Integer))
    fresh = Table("drift_fresh", MetaData(), Column("id", Integer, primary_key=True))
    old.metadata.create_all(engine)
    try:
        missing = ("table drift_item has no column note, qty that its model declares: every "
                   "request that reads or writes the table fails until a migration adds them "
                   "(tables are created when missing, never altered)")
        unfilled = ("table drift_item has the NOT NULL column legacy without a default, which "
                    "its model does not declare: every create fails until a migration gives it "
                    "a default or drops it")
        for tables, expected in [
            ([new], [missing, unfilled]),
            ([old, fresh], []),  # as its model declares it, and one made now
        ]:
            caplog.clear()
            with caplog.at_level(logging.WARNING, logger="quillmere_core"):
                ensure_tables(engine, tables)
            assert [r.getMessage() for r in caplog.records] == expected
    finally:
        old.metadata.drop_all(engine)
        fresh.metadata.drop_all(engine)
        engines.configure("drift", "sqlite://")


BIGINT_KEY = ("table sq_item: SQLite numbers only an INTEGER PRIMARY KEY by itself, and id is "
              "BIGINT: every create fails for want of an id (declare it "
              "BigInteger().with_variant(Integer, 'sqlite'))")
ZONED = ("column sq_item.seen: SQLite keeps no time zone, and DateTime(timezone=True) drops a "
         "value's offset instead of converting it: 10:00+02:00 is stored and answered as 10:00 "
         "(declare it sa_type=UTCDateTime, from quillmere_core.type.var, which stores UTC)")
LONG_DECIMAL = ("column sq_item.balance: SQLite stores NUMERIC(20, 10) as a float of about 15 "
                "significant digits: longer values are stored and answered rounded")


def _key(column_type: Any = Integer) -> Column[Any]:
    return Column("id", column_type, primary_key=True)


@pytest.mark.parametrize(("columns", "expected"), [
    pytest.param([_key(BigInteger)], [BIGINT_KEY], id="bigint-key"),
    pytest.param([_key(BigInteger().with_variant(Integer, "sqlite"))], [],
                 id="bigint-key-integer-on-sqlite"),
    pytest.param([_key(), Column("seen", DateTime(timezone=True))], [ZONED],
                 id="zoned-timestamp"),
    pytest.param([_key(), Column("balance", Numeric(20, 10))], [LONG_DECIMAL],
                 id="long-decimal"),
    pytest.param([_key(), Column("balance", Numeric())], [LONG_DECIMAL.replace("(20, 10)", "")],
                 id="decimal-without-digits"),
    pytest.param([_key(), Column("seen", UTCDateTime), Column("naive", DateTime),
                  Column("price", Numeric(15, 2)), Column("ratio", Float(53))], [],
                 id="kept-as-meant"),
])
def test_types_sqlite_keeps_otherwise_are_named_at_start(
        tmp_path: Path, caplog: pytest.LogCaptureFixture, columns: list[Column[Any]],
        expected: list[str]) -> None:
    # Each starts without an error and then fails every create (no id is numbered) or stores
    # another time than the one sent, with nothing said at start.
    engine = create_engine(f"sqlite:///{tmp_path / 'types.db'}")
    with caplog.at_level(logging.WARNING, logger="quillmere_core"):
        ensure_table(engine, Table("sq_item", MetaData(), *columns))
    assert [r.getMessage() for r in caplog.records] == expected
    engine.dispose()


@pytest.mark.parametrize(("key", "options", "made_before", "reused"), [
    pytest.param(Integer, {}, False, False, id="integer-key"),
    pytest.param(BigInteger().with_variant(Integer, "sqlite"), {}, False, False,
                 id="integer-on-sqlite"),
    # The model's own word stands, and a table that exists is never altered.
    pytest.param(Integer, {"sqlite_autoincrement": False}, False, True, id="model-says-not"),
    pytest.param(Integer, {}, True, True, id="existing-table"),
])
def test_an_sqlite_table_made_at_start_never_gives_an_id_twice(
        tmp_path: Path, key: Any, options: dict[str, Any], made_before: bool,
        reused: bool) -> None:
    engine = create_engine(f"sqlite:///{tmp_path / 'ids.db'}")
    table = Table("item", MetaData(), Column("id", key, primary_key=True), Column("name", String),
                  **options)
    if made_before:
        table.metadata.create_all(engine)
    ensure_tables(engine, [table])
    # Only the CREATE saw the flag: the model's table is left as it was declared.
    assert dict(table.dialect_kwargs) == options
    with engine.begin() as connection:
        connection.execute(table.insert(), [{"name": "a"}, {"name": "b"}])
        connection.execute(table.delete().where(table.c.id == 2))
        given = connection.execute(table.insert().values(name="c")).inserted_primary_key[0]
    assert given == (2 if reused else 3)
    engine.dispose()
