"""Core statements of the hot routes, compiled once and run on the driver's own connection.

A request through SQLAlchemy's ``Connection`` pays for its execution machinery (a BEGIN the
engine's begin hook issues, contexts, a result object, a ROLLBACK) several times over what the
statement costs SQLite. The statements of read, query, create and update are fixed per route up
to their bound values, so they are compiled once here and run on the pooled driver connection
directly. One statement needs no transaction around it: SQLite runs it atomically, on a snapshot
of its own. Values pass only as bound parameters, converted by the columns' own type processors
(both ways), so rows and tags are what the Core statement would give. Driver errors become
SQLAlchemy's exceptions, so that the routes answer them as they do any other statement's.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from typing import Any

from sqlalchemy import Engine
from sqlalchemy.exc import DBAPIError, StatementError
from sqlalchemy.sql.expression import ClauseElement

from ..db.faults import read_only_connection

Processor = Callable[[Any], Any] | None

#: Begins, on a PostgreSQL connection in autocommit mode, a transaction whose statements all
#: read one snapshot (a page and its count). It only reads, so it never fails to serialise.
PG_SNAPSHOT = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
_IDLE = 0  # psycopg.pq.TransactionStatus.IDLE (an IntEnum; psycopg is an optional dependency)


def in_pg_transaction(driver: Any) -> bool:
    """Whether psycopg's connection ``driver`` has a transaction open (``PG_SNAPSHOT``'s)."""
    return bool(driver.info.transaction_status != _IDLE)


def usable(engine: Engine) -> bool:
    """Whether statements of ``engine`` may run on its driver connection directly."""
    dialect = engine.dialect
    return (dialect.name, dialect.driver) in (("sqlite", "pysqlite"), ("postgresql", "psycopg"))


class RawStatement:
    """One compiled statement and the conversions of its parameters and result columns."""

    def __init__(self, statement: ClauseElement, engine: Engine, columns: Sequence[Any],
                 column_keys: Sequence[str] | None = None) -> None:
        dialect = engine.dialect
        self._dialect = dialect
        compiled: Any = statement.compile(dialect=dialect, column_keys=list(column_keys)
                                          if column_keys is not None else None)
        self.sql = str(compiled)
        # pysqlite takes a list ("?"), psycopg a mapping ("%(name)s").
        self._positional = compiled.positiontup is not None
        self._names = tuple(compiled.positiontup if compiled.positiontup is not None
                            else compiled.binds)
        self._bind = tuple(compiled.binds[name].type.dialect_impl(dialect).bind_processor(dialect)
                           for name in self._names)
        # Columns whose default (or onupdate) SQLAlchemy computes in Python before the write.
        prefetch = [*getattr(compiled, "insert_prefetch", ()),
                    *getattr(compiled, "update_prefetch", ())]
        self._defaults: list[tuple[str, Any]] = []
        for column in prefetch:
            default = column.onupdate if column in compiled.update_prefetch else column.default
            if default is None or not (default.is_callable or default.is_scalar):
                raise ValueError(f"column {column.key}: a default this statement cannot compute")
            self._defaults.append((column.key, default))
        self.keys = tuple(column.key for column in columns)
        self._types = tuple(column.type.dialect_impl(dialect) for column in columns)
        # A column's conversion may depend on the type the driver reports for it (psycopg's
        # numbers: float8 or numeric), so it is chosen from the result's description, as
        # SQLAlchemy does; kept with the type codes it was chosen for (one tuple, so that a
        # request never pairs one description's codes with another's conversions).
        self._result: tuple[tuple[Any, ...], tuple[Processor, ...]] | None = None

    def _parameters(self, values: Mapping[str, Any]) -> list[Any] | dict[str, Any]:
        if self._defaults:
            values = dict(values)
            for key, default in self._defaults:
                values[key] = default.arg(None) if default.is_callable else default.arg
        try:
            converted = [value if process is None else process(value)
                         for value, process in zip((values[name] for name in self._names),
                                                   self._bind, strict=True)]
        except ValueError as exc:
            # A column type refusing a value, as SQLAlchemy reports it on its own statements.
            raise StatementError(str(exc), self.sql, None, exc) from exc
        return converted if self._positional else dict(zip(self._names, converted, strict=True))

    def _processors(self, description: Sequence[Any]) -> tuple[Processor, ...]:
        type_codes = tuple(column[1] for column in description)
        kept = self._result
        if kept is None or kept[0] != type_codes:
            dialect = self._dialect
            kept = self._result = (type_codes, tuple(
                impl.result_processor(dialect, code)
                for impl, code in zip(self._types, type_codes, strict=True)))
        return kept[1]

    def rows(self, connection: Any, values: Mapping[str, Any]) -> list[dict[str, Any]]:
        """The result rows (as mappings of the columns' keys) of the statement with ``values``."""
        parameters = self._parameters(values)
        try:
            cursor = connection.cursor()
            try:
                cursor.execute(self.sql, parameters)
                fetched = cursor.fetchall()
                description = cursor.description
            finally:
                cursor.close()
        except self._dialect.loaded_dbapi.Error as exc:
            raise _failure(connection, self._dialect, exc, self.sql, parameters) from exc
        if not fetched:
            return []
        keys, processors = self.keys, self._processors(description)
        return [{key: value if process is None else process(value)
                 for key, value, process in zip(keys, row, processors, strict=True)}
                for row in fetched]

    def scalar(self, connection: Any, values: Mapping[str, Any]) -> Any:
        """The first column of the first row."""
        return next(iter(self.rows(connection, values)[0].values()))


def _failure(connection: Any, dialect: Any, exc: Exception, sql: str, parameters: Any
             ) -> StatementError:
    """SQLAlchemy's exception for a driver's ``exc``; a lost connection leaves the pool, as
    does one that cannot write any more. The values are not shown (a log would hold them)."""
    disconnected = read_only_connection(exc) \
        or dialect.is_disconnect(exc, connection.dbapi_connection, None)
    if disconnected:
        # As SQLAlchemy does for a statement of its own: the pool's other connections, opened
        # before, are replaced too (for a lost server, a read-only file, the same holds).
        pool = getattr(connection, "_pool", None)
        invalidate_all = getattr(pool, "_invalidate", None)
        if invalidate_all is not None:
            invalidate_all(connection, exc)
        else:
            connection.invalidate(exc)
    return DBAPIError.instance(sql, parameters, exc, dialect.loaded_dbapi.Error, dialect=dialect,
                               hide_parameters=True, connection_invalidated=disconnected)


@contextmanager
def connection(engine: Engine, *, write: bool = False, snapshot: bool = False,
               transaction: bool = False) -> Iterator[Any]:
    """A pooled driver connection of ``engine``; a write is committed before it goes back.

    ``snapshot``: its statements read one snapshot (a transaction that only reads, rolled
    back at the end), as a page and its count must. ``transaction``: its statements are one
    write transaction, committed only when the block ends without an exception.

    On an SQLite file the driver runs in autocommit mode (the engine's connect hook), so each
    statement is its own transaction and the commit finds nothing to do; an in-memory database
    keeps the driver's own transactions, which the commit ends. On PostgreSQL the connection
    is switched to autocommit while it is lent (no round trip outside a transaction): one
    statement needs no BEGIN and COMMIT around it. At READ COMMITTED every statement reads a
    snapshot of its own, even inside a transaction, so ``snapshot`` begins one at REPEATABLE
    READ there.
    """
    dialect = engine.dialect
    postgres = dialect.name == "postgresql"
    try:
        raw = engine.raw_connection()
    except dialect.loaded_dbapi.Error as exc:  # the pool hands the driver's own error on
        raise DBAPIError.instance("connect", None, exc, dialect.loaded_dbapi.Error,
                                  dialect=dialect) from exc
    driver: Any = raw.driver_connection
    try:
        try:
            if postgres:
                driver.autocommit = not transaction
                if snapshot and not transaction:
                    driver.execute(PG_SNAPSHOT)
            elif transaction and driver.isolation_level is None and not driver.in_transaction:
                # A file's driver runs in autocommit mode; an in-memory database's begins its
                # own transaction at the first write, on the one connection its requests share.
                driver.execute("BEGIN IMMEDIATE")
            elif snapshot and not driver.in_transaction:
                driver.execute("BEGIN")
        except dialect.loaded_dbapi.Error as exc:
            raise _failure(raw, dialect, exc, "BEGIN", None) from exc
        yield raw
        if write:
            try:
                raw.commit()
            except dialect.loaded_dbapi.Error as exc:
                raise _failure(raw, dialect, exc, "COMMIT", None) from exc
    finally:
        # A transaction left open by an exception is the pool's to roll back.
        if postgres and not transaction and raw.dbapi_connection is not None:
            try:
                if snapshot and in_pg_transaction(driver):
                    driver.execute("ROLLBACK")
                driver.autocommit = False  # as the pool lends it to others
            except dialect.loaded_dbapi.Error as exc:
                raw.invalidate(exc)
        raw.close()  # back to the pool, which rolls back whatever was left open


class StatementCache:
    """Compiled statements of one route by the part of the request that shapes their SQL.

    ``key`` never holds a client's value, only the shape chosen from it (which columns, which
    sort); the values themselves are bound. Bounded by the shapes one table can have.
    """

    def __init__(self, build: Callable[[Any], RawStatement], limit: int = 256) -> None:
        self._build = build
        self._limit = limit
        self._statements: dict[Any, RawStatement | None] = {}

    def __call__(self, key: Any) -> RawStatement | None:
        """The statement of ``key``; ``None`` when it cannot run here (the caller uses Core)."""
        try:
            return self._statements[key]
        except KeyError:
            pass
        try:
            statement: RawStatement | None = self._build(key)
        except ValueError:
            statement = None
        if len(self._statements) >= self._limit:
            self._statements.clear()
        self._statements[key] = statement
        return statement
