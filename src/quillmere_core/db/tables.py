"""Creation of a model's table (and the tables it refers to) when its routes are registered."""

from __future__ import annotations

from sqlalchemy import Engine, Table
from sqlalchemy.exc import DBAPIError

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
    tables = _with_referenced(table)
    for attempt in range(_ATTEMPTS):
        try:
            table.metadata.create_all(engine, tables=tables, checkfirst=True)
            return
        except DBAPIError:
            if attempt == _ATTEMPTS - 1:
                raise
