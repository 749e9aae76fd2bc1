"""Creation of a model's table (and the tables it refers to) when its routes are registered."""

from __future__ import annotations

from collections.abc import Iterable

from sqlalchemy import Engine, MetaData, Table
from sqlalchemy.exc import DBAPIError

from .faults import cannot_connect

# Workers of one application start together: another may create a table between our check and
# our CREATE. A retry finds it there and skips it; a lasting failure still surfaces.
_ATTEMPTS = 3


def _with_referenced(table: Table) -> list[Table]:
    """``table`` and, transitively, every table its foreign keys point to."""
    seen: dict[str, Table] = {}
    pending = [table]
    while pending:
        current = pending.pop()
        if current.fullname in seen:
            continue
        seen[current.fullname] = current
        pending.extend(fk.column.table for fk in current.foreign_keys
                       if isinstance(fk.column.table, Table))
    return list(seen.values())


def ensure_table(engine: Engine, table: Table) -> None:
    """Create ``table`` and the tables it refers to where they do not exist yet.

    Existing tables are left as they are: this never alters or drops anything.
    """
    ensure_tables(engine, [table])


def ensure_tables(engine: Engine, tables: Iterable[Table]) -> None:
    """Create each of ``tables`` and the tables they refer to where they do not exist yet, one
    pass per metadata: the tables of many routers on one connection, not one after another.

    Existing tables are left as they are: this never alters or drops anything.
    """
    by_metadata: dict[int, tuple[MetaData, dict[Table, None]]] = {}
    for table in tables:
        entry = by_metadata.setdefault(id(table.metadata), (table.metadata, {}))
        entry[1].update(dict.fromkeys(_with_referenced(table)))
    for metadata, wanted in by_metadata.values():
        for attempt in range(_ATTEMPTS):
            try:
                metadata.create_all(engine, tables=list(wanted), checkfirst=True)
                break
            except DBAPIError as exc:
                # A server that cannot be reached is no race another worker won: trying again
                # would only wait for the connection timeout again.
                if attempt == _ATTEMPTS - 1 or cannot_connect(exc):
                    raise
