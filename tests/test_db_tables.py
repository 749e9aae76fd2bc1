"""Creating a model's table when another worker creates it at the same moment."""

from __future__ import annotations

import logging
from pathlib import Path
from typing import Any

import pytest
from sqlalchemy import Column, Integer, MetaData, String, Table, create_engine, event, inspect
from sqlalchemy.exc import OperationalError

from quillmere_core.db import engines
from quillmere_core.db.tables import ensure_table, ensure_tables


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
