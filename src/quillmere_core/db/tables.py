"""Creation of a model's table (and the tables it refers to) when its routes are registered."""

from __future__ import annotations

from sqlalchemy import Engine, Table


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
    table.metadata.create_all(engine, tables=_with_referenced(table), checkfirst=True)
