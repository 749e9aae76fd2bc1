"""Core statements of the hot routes, compiled once and run on the driver's own connection (SQLite).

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
from sqlalchemy.exc import DBAPIError
from sqlalchemy.sql.expression import ClauseElement

Processor = Callable[[Any], Any] | None


def usable(engine: Engine) -> bool:
    """Whether statements of ``engine`` may run on its driver connection directly."""
    return engine.dialect.name == "sqlite" and engine.dialect.driver == "pysqlite"


class RawStatement:
    """One compiled statement and the conversions of its parameters and result columns."""

    def __init__(self, statement: ClauseElement, engine: Engine, columns: Sequence[Any],
                 column_keys: Sequence[str] | None = None) -> None:
        dialect = engine.dialect
        self._dialect = dialect
        compiled = statement.compile(dialect=dialect, column_keys=list(column_keys)
                                     if column_keys is not None else None)
        if compiled.positiontup is None:  # pysqlite is positional ("?"); nothing else is run so
            raise ValueError("a positional paramstyle is needed")
        self.sql = str(compiled)
        self._names = tuple(compiled.positiontup)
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
        self._result: tuple[Processor, ...] = tuple(
            column.type.dialect_impl(dialect).result_processor(dialect, None)
            for column in columns)

    def _parameters(self, values: Mapping[str, Any]) -> list[Any]:
        if self._defaults:
            values = dict(values)
            for key, default in self._defaults:
                values[key] = default.arg(None) if default.is_callable else default.arg
        return [value if process is None else process(value)
                for value, process in zip((values[name] for name in self._names), self._bind,
                                          strict=True)]

    def _row(self, row: Sequence[Any]) -> dict[str, Any]:
        return {key: value if process is None else process(value)
                for key, value, process in zip(self.keys, row, self._result, strict=True)}

    def rows(self, connection: Any, values: Mapping[str, Any]) -> list[dict[str, Any]]:
        """The result rows (as mappings of the columns' keys) of the statement with ``values``."""
        parameters = self._parameters(values)
        try:
            cursor = connection.cursor()
            try:
                cursor.execute(self.sql, parameters)
                fetched = cursor.fetchall()
            finally:
                cursor.close()
        except self._dialect.loaded_dbapi.Error as exc:
            raise DBAPIError.instance(self.sql, parameters, exc, self._dialect.loaded_dbapi.Error,
                                      dialect=self._dialect) from exc
        return [self._row(row) for row in fetched]

    def scalar(self, connection: Any, values: Mapping[str, Any]) -> Any:
        """The first column of the first row."""
        return next(iter(self.rows(connection, values)[0].values()))


@contextmanager
def connection(engine: Engine, *, write: bool = False, snapshot: bool = False) -> Iterator[Any]:
    """A pooled driver connection of ``engine``; a write is committed before it goes back.

    ``snapshot``: its statements read one snapshot (a deferred transaction, rolled back by
    the pool), as a page and its count must.

    On a file the driver runs in autocommit mode (the engine's connect hook), so each statement
    is its own transaction and the commit finds nothing to do; an in-memory database keeps the
    driver's own transactions, which the commit ends.
    """
    raw = engine.raw_connection()
    try:
        if snapshot and not raw.in_transaction:
            try:
                raw.execute("BEGIN")
            except engine.dialect.loaded_dbapi.Error as exc:
                raise DBAPIError.instance("BEGIN", None, exc, engine.dialect.loaded_dbapi.Error,
                                          dialect=engine.dialect) from exc
        yield raw
        if write:
            try:
                raw.commit()
            except engine.dialect.loaded_dbapi.Error as exc:
                raise DBAPIError.instance("COMMIT", None, exc, engine.dialect.loaded_dbapi.Error,
                                          dialect=engine.dialect) from exc
    finally:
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
