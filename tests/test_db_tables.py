"""Creating a model's table when another worker creates it at the same moment."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from sqlalchemy import Column, Integer, MetaData, Table, create_engine, event, inspect
from sqlalchemy.exc import OperationalError

from quillmere_core.db.tables import ensure_table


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
