"""Which database failures mean "cannot serve now" (answered 503) rather than a fault (500)."""

from __future__ import annotations

import sqlite3

from sqlalchemy.exc import DBAPIError
from sqlalchemy.exc import TimeoutError as PoolTimeoutError

# SQLite's primary result codes for a lock that another connection holds.
_SQLITE_BUSY, _SQLITE_LOCKED = 5, 6
# ... and for storage that cannot be written now: a file or folder made read-only, an I/O
# error, a full disk, a file that cannot be opened. The storage's fault, not the request's.
_SQLITE_READONLY, _SQLITE_IOERR, _SQLITE_FULL, _SQLITE_CANTOPEN = 8, 10, 13, 14
_SQLITE_UNAVAILABLE = frozenset({_SQLITE_BUSY, _SQLITE_LOCKED, _SQLITE_READONLY, _SQLITE_IOERR,
                                 _SQLITE_FULL, _SQLITE_CANTOPEN})


class DatabaseBusy(Exception):
    """This process's writers to one SQLite file queued longer than the busy timeout."""


class DatabaseUnavailable(Exception):
    """The database could not answer another request of this process a moment ago."""


# PostgreSQL's "read_only_sql_transaction": a server that takes no writes now (a primary
# demoted to a standby in a failover, or a database set read-only for maintenance).
_PG_READ_ONLY = "25006"


def _psycopg_unavailable(orig: BaseException) -> bool:
    try:
        import psycopg
    except ImportError:  # the driver is optional; without it no PostgreSQL error can occur
        return False
    # psycopg's OperationalError: the server refused or dropped the connection, is shutting
    # down or starting up, or cancelled the statement; none of it is the request's fault. But
    # a statement beyond one of the server's limits (a value too large for its index, say)
    # fails again however long the client waits.
    return isinstance(orig, psycopg.OperationalError) and not exceeds_limit(orig)


# PostgreSQL's "deadlock_detected" and "serialization_failure": the transaction was rolled back
# for a concurrent one (two writes waiting on each other's rows or unique keys).
_PG_CONCURRENT = frozenset({"40P01", "40001"})


def rolled_back_for_concurrent(orig: BaseException | None) -> bool:
    """Whether the driver's ``orig`` says PostgreSQL rolled the transaction back because of a
    concurrent one: a conflict between two requests, not a database that cannot serve."""
    return getattr(orig, "sqlstate", None) in _PG_CONCURRENT


def exceeds_limit(orig: BaseException | None) -> bool:
    """Whether the driver's ``orig`` says a statement exceeded a limit of PostgreSQL's
    (SQLSTATE class 54, "program limit exceeded"), as a value too large for an index does."""
    state = getattr(orig, "sqlstate", None)
    return isinstance(state, str) and state.startswith("54")


def cannot_connect(exc: DBAPIError) -> bool:
    """Whether ``exc`` says the server could not be reached or the connection broke: a
    connection invalidated, or the driver's failure without an SQLSTATE (a deadlock or a
    serialisation failure, which the server reports with one, is not)."""
    if exc.connection_invalidated:
        return True
    orig = exc.orig
    return orig is not None and _psycopg_unavailable(orig) and \
        getattr(orig, "sqlstate", None) is None


# What PostgreSQL answers a connection for a user, password or database it does not know: a
# mistake in the URL, not an outage. libpq passes it on as text only, without its SQLSTATE.
_REFUSED_BY_NAME = ("password authentication failed", "does not exist", "no pg_hba.conf entry")


def refuses_by_name(exc: BaseException) -> bool:
    """Whether ``exc`` is PostgreSQL refusing a connection for the user, password or database
    its URL names (as its messages say in English), which waiting does not mend."""
    orig = getattr(exc, "orig", None)
    if orig is None or not _psycopg_unavailable(orig) or getattr(orig, "sqlstate", None):
        return False
    text = str(orig)
    return "FATAL:" in text and any(words in text for words in _REFUSED_BY_NAME)


#: SQLSTATE of a statement the server cancelled: its statement_timeout, as a rule.
_PG_QUERY_CANCELED = "57014"


#: SQLite's result code of an interrupted statement: the package's bound
#: (``QUILLMERE_SQLITE_STATEMENT_TIMEOUT``), which is all that interrupts one.
_SQLITE_INTERRUPT = 9


def _sqlite_code(orig: BaseException | None) -> int | None:
    """SQLite's primary result code in the driver's ``orig``; ``None`` for another driver's."""
    if isinstance(orig, sqlite3.OperationalError):
        return getattr(orig, "sqlite_errorcode", 0) & 0xFF
    return None


def timed_out(exc: BaseException) -> bool:
    """Whether ``exc`` says the statement was stopped for its time (PostgreSQL's
    ``statement_timeout``, the SQLite statement bound): the same request would take as long
    again, so it is no outage to wait out."""
    if not isinstance(exc, DBAPIError):
        return False
    code = _sqlite_code(exc.orig)
    if code is not None:
        return code == _SQLITE_INTERRUPT
    return getattr(exc.orig, "sqlstate", None) == _PG_QUERY_CANCELED


# PostgreSQL's "untranslatable_character" and "character_not_in_repertoire": text the
# database's encoding cannot hold (a LATIN1 database, say), in a value the request sent.
_PG_UNREPRESENTABLE = frozenset({"22P05", "22021"})


def unrepresentable(exc: BaseException) -> bool:
    """Whether ``exc`` says the database's encoding cannot hold text the statement carries:
    the request's own value, which no row can hold either."""
    return isinstance(exc, DBAPIError) and \
        getattr(exc.orig, "sqlstate", None) in _PG_UNREPRESENTABLE


def is_unavailable(exc: BaseException) -> bool:
    """Whether ``exc`` says the database cannot serve for now (unreachable, locked, no free
    connection), so that the client should try again later."""
    if isinstance(exc, (DatabaseBusy, DatabaseUnavailable, PoolTimeoutError)):
        return True
    if not isinstance(exc, DBAPIError):
        return False
    if exc.connection_invalidated:
        return True
    orig = exc.orig
    code = _sqlite_code(orig)
    if code is not None:
        return code in _SQLITE_UNAVAILABLE
    if getattr(orig, "sqlstate", None) == _PG_READ_ONLY:
        return True
    return orig is not None and _psycopg_unavailable(orig)


def read_only_connection(orig: BaseException | None) -> bool:
    """Whether the driver's ``orig`` says a connection cannot write, and must be replaced once
    the database can: an SQLite connection opened while its file could not be written stays so
    after it can; a PostgreSQL session keeps the read-only default it started with (a database
    set ``default_transaction_read_only``, a primary demoted to a standby) after a reset."""
    code = _sqlite_code(orig)
    if code is not None:
        return code == _SQLITE_READONLY
    return getattr(orig, "sqlstate", None) == _PG_READ_ONLY
