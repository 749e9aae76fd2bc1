"""Creation of a model's table (and the tables it refers to) when its routes are registered."""

from __future__ import annotations

import logging
from collections.abc import Iterable, Iterator
from contextlib import contextmanager
from datetime import UTC, datetime
from decimal import Decimal, InvalidOperation
from typing import Any

from sqlalchemy import (
    DateTime,
    Dialect,
    Engine,
    Float,
    Integer,
    MetaData,
    Numeric,
    Table,
    TypeDecorator,
    inspect,
)
from sqlalchemy.dialects import sqlite
from sqlalchemy.exc import DBAPIError
from sqlalchemy.sql import sqltypes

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


_ONE = Decimal(1)


class _SqliteNumeric(Numeric[Decimal]):
    """A decimal on SQLite, answered as the float SQLite holds for it.

    SQLite keeps a NUMERIC as a float; SQLAlchemy reads it back rounded to the column's scale,
    or to ten places without one. The answer then differs from the stored value: a filter by
    the answered value finds nothing, and a cursor walk sorted by the column meets the row it
    continues from again, for ever. The value is read back exactly: written out to the scale
    when that is the same float, in full when the column holds more places than its scale
    (which SQLite does not enforce).
    """

    cache_ok = True

    def result_processor(self, dialect: Dialect, coltype: Any) -> Any:
        if not self.asdecimal:
            return super().result_processor(dialect, coltype)  # type: ignore[no-untyped-call]
        step = Decimal(1).scaleb(-self.scale) if self.scale is not None else None

        def process(value: Any) -> Decimal | None:
            if value is None:
                return None
            # repr is the shortest text that gives the same float back.
            exact = Decimal(repr(value)) if isinstance(value, float) else Decimal(value)
            exponent = exact.as_tuple().exponent
            try:
                if step is not None:
                    scaled = exact.quantize(step)
                    return scaled if float(scaled) == float(exact) else exact
                # 1.2345678901234567e+19 is written out whole, as PostgreSQL writes it.
                if isinstance(exponent, int) and exponent > 0:
                    return exact.quantize(_ONE)
            except InvalidOperation:  # not finite, or more digits than the context holds
                pass
            return exact

        return process


class _SqliteNaiveDateTime(sqlite.DATETIME):
    """A timestamp without a zone on SQLite, a value with an offset stored converted to UTC.

    SQLite's form writes a datetime out without its offset: 23:30-05:00 was stored, and found,
    as 23:30, five hours from the instant sent. PostgreSQL converts it (to the session's zone,
    UTC unless set otherwise).
    """

    cache_ok = True

    def bind_processor(self, dialect: Dialect) -> Any:
        written = super().bind_processor(dialect)

        def process(value: Any) -> Any:
            if isinstance(value, datetime) and value.tzinfo is not None:
                value = value.astimezone(UTC).replace(tzinfo=None)
            return written(value) if written is not None else value

        return process


def sqlite_forms(table: Table) -> None:
    """Give the columns of ``table`` that SQLite would keep otherwise than the model means
    (a plain decimal, a timestamp without a zone) a form of their own on SQLite.

    Only the SQLite variant changes (the column keeps its type everywhere else, its DDL
    included), and only for columns of SQLAlchemy's own types: a type of the application's
    own, or one with variants already, is left as it is.
    """
    for column in table.columns:
        kind: Any = column.type
        if kind._variant_mapping:
            continue
        if type(kind) in (Numeric, sqltypes.NUMERIC, sqltypes.DECIMAL) and kind.asdecimal:
            column.type = kind.with_variant(
                _SqliteNumeric(precision=kind.precision, scale=kind.scale,
                               decimal_return_scale=kind.decimal_return_scale), "sqlite")
        elif type(kind) in (DateTime, sqltypes.DATETIME) and not kind.timezone:
            column.type = kind.with_variant(
                _SqliteNaiveDateTime(), "sqlite")  # type: ignore[no-untyped-call]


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
                    and (precision is None or precision > _DOUBLE_DIGITS):
                # Without digits (SQLModel's plain Decimal) it declares any number of them.
                declared = "NUMERIC" if precision is None else \
                    f"NUMERIC({precision}, {column.type.scale})"
                _log.warning(
                    "column %s.%s: SQLite stores %s as a float of about 15 "
                    "significant digits: longer values are stored and answered rounded",
                    table.fullname, column.name, declared)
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
