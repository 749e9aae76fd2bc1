"""Creation of a model's table (and the tables it refers to) when its routes are registered."""

from __future__ import annotations

import logging
from collections.abc import Iterable, Iterator
from contextlib import contextmanager

from sqlalchemy import (
    DateTime,
    Engine,
    Float,
    Integer,
    MetaData,
    Numeric,
    Table,
    TypeDecorator,
    inspect,
)
from sqlalchemy.exc import DBAPIError

from .faults import cannot_connect

_log = logging.getLogger("quillmere_core")

# Workers of one application start together: another may create a table between our check and
# our CREATE. A retry finds it there and skips it; a lasting failure still surfaces.
_ATTEMPTS = 3
#: The significant decimal digits a double (SQLite's REAL) always keeps.
_DOUBLE_DIGITS = 15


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
                existing = _existing(engine, wanted)
                with _ids_never_reused(engine, [table for table in wanted
                                                if table not in existing]):
                    metadata.create_all(engine, tables=list(wanted), checkfirst=True)
                break
            except DBAPIError as exc:
                # A server that cannot be reached is no race another worker won: trying again
                # would only wait for the connection timeout again.
                if attempt == _ATTEMPTS - 1 or cannot_connect(exc):
                    raise
        if engine.dialect.name == "sqlite":
            _warn_of_sqlite_types(engine, wanted)
        if existing:
            try:
                _warn_of_drift(engine, existing)
            except Exception:  # noqa: BLE001  (a look that fails must not stop the start)
                _log.debug("the columns of %s could not be read", engine.url, exc_info=True)


@contextmanager
def _ids_never_reused(engine: Engine, tables: list[Table]) -> Iterator[None]:
    """Create SQLite's integer keys with AUTOINCREMENT while in the block, where the model left
    it unsaid.

    Without it SQLite numbers a row max(id) + 1, so deleting the newest row gives its id to the
    next create, and a client still holding the old Location reads, and may change, another
    row. PostgreSQL's sequences never give an id twice; this makes SQLite's tables alike. The
    tables' own options are restored after: only the CREATE sees the flag.
    """
    marked = [] if engine.dialect.name != "sqlite" else [
        table for table in tables
        # (the view's ``in`` answers for the dialect's defaults too; its items do not)
        if "sqlite_autoincrement" not in dict(table.dialect_kwargs)
        and _numbered_key(engine, table)]
    for table in marked:
        table.dialect_options["sqlite"]["autoincrement"] = True
    try:
        yield
    finally:
        for table in marked:
            del table.dialect_options["sqlite"]["autoincrement"]


def _numbered_key(engine: Engine, table: Table) -> bool:
    # AUTOINCREMENT is SQLite's only for a lone INTEGER PRIMARY KEY (the row number itself).
    columns = list(table.primary_key.columns)
    if len(columns) != 1:
        return False
    column = columns[0]
    return isinstance(column.type, Integer) and column.autoincrement in ("auto", True) \
        and not column.foreign_keys and column.type.compile(dialect=engine.dialect) == "INTEGER"


def _warn_of_sqlite_types(engine: Engine, tables: Iterable[Table]) -> None:
    """Name the columns whose declared type SQLite keeps otherwise than the model means it.

    Each starts without an error and then goes wrong with every request: a BIGINT primary key
    is no alias of SQLite's row number, so no create is given an id; a decimal of more digits
    than a double holds is stored rounded; and a timestamp with a zone is stored without it,
    its offset dropped rather than converted.
    """
    dialect = engine.dialect
    for table in tables:
        for column in table.primary_key.columns:
            if not (isinstance(column.type, Integer) and column.autoincrement in ("auto", True)):
                continue
            declared = column.type.compile(dialect=dialect)
            if declared != "INTEGER":
                _log.warning(
                    "table %s: SQLite numbers only an INTEGER PRIMARY KEY by itself, and %s is "
                    "%s: every create fails for want of an id (declare it "
                    "BigInteger().with_variant(Integer, 'sqlite'))", table.fullname,
                    column.name, declared)
        for column in table.columns:
            precision = getattr(column.type, "precision", None)
            if isinstance(column.type, Numeric) and not isinstance(column.type, Float) \
                    and precision is not None and precision > _DOUBLE_DIGITS:
                _log.warning(
                    "column %s.%s: SQLite stores NUMERIC(%s, %s) as a float of about 15 "
                    "significant digits: longer values are stored and answered rounded",
                    table.fullname, column.name, precision, column.type.scale)
            if isinstance(column.type, DateTime) and not isinstance(column.type, TypeDecorator) \
                    and column.type.timezone:
                _log.warning(
                    "column %s.%s: SQLite keeps no time zone, and DateTime(timezone=True) "
                    "drops a value's offset instead of converting it: 10:00+02:00 is stored "
                    "and answered as 10:00 (declare it sa_type=UTCDateTime, from "
                    "quillmere_core.type.var, which stores UTC)", table.fullname, column.name)


def _by_schema(tables: Iterable[Table]) -> dict[str | None, list[Table]]:
    grouped: dict[str | None, list[Table]] = {}
    for table in tables:
        grouped.setdefault(table.schema, []).append(table)
    return grouped


def _existing(engine: Engine, tables: Iterable[Table]) -> list[Table]:
    """Those of ``tables`` that the database has already (one query per schema)."""
    inspector = inspect(engine)
    found: list[Table] = []
    for schema, members in _by_schema(tables).items():
        names = set(inspector.get_table_names(schema=schema))
        found += [table for table in members if table.name in names]
    return found


def _warn_of_drift(engine: Engine, tables: list[Table]) -> None:
    """Name each table that the database holds otherwise than its model declares it.

    Tables are never altered, so a model changed by a release (a column added or taken out)
    meets its old table: every request that reads the column answered 500 and nothing at
    start said why. A warning, not a refusal: the application's other tables still serve.
    """
    inspector = inspect(engine)
    for schema, members in _by_schema(tables).items():
        stored = inspector.get_multi_columns(schema=schema,
                                             filter_names=[table.name for table in members])
        for table in members:
            columns = stored.get((schema, table.name))
            if columns is None:
                continue
            held = {column["name"]: column for column in columns}
            missing = [column.name for column in table.columns if column.name not in held]
            unfilled = [name for name, column in held.items()
                        if name not in table.columns and not column["nullable"]
                        and column.get("default") is None and not column.get("autoincrement")]
            if missing:
                _log.warning(
                    "table %s has no column %s that its model declares: every request that "
                    "reads or writes the table fails until a migration adds %s (tables are "
                    "created when missing, never altered)", table.fullname,
                    ", ".join(missing), _them(missing))
            if unfilled:
                _log.warning(
                    "table %s has the NOT NULL column %s without a default, which its model "
                    "does not declare: every create fails until a migration gives %s a default "
                    "or drops %s", table.fullname, ", ".join(unfilled), _them(unfilled),
                    _them(unfilled))


def _them(names: list[str]) -> str:
    return "it" if len(names) == 1 else "them"
