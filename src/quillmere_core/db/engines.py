"""One engine per named database configuration, made on first use."""

from __future__ import annotations

import atexit
import dataclasses
import errno
import fcntl
import logging
import os
import re
import select
import sqlite3
import threading
import time
import urllib.parse
import weakref
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Protocol

from sqlalchemy import Column, Connection, Engine, event
from sqlalchemy.dialects.sqlite.base import SQLiteCompiler
from sqlalchemy.engine import URL, make_url
from sqlalchemy.exc import ArgumentError, DisconnectionError
from sqlalchemy.pool import StaticPool
from sqlmodel import create_engine

from ..settings import Settings, get_settings
from .faults import DatabaseBusy, DatabaseUnavailable, read_only_connection

DEFAULT_NAME = "default"
_DEFAULT_URL = "sqlite:///./quillmere.db"
# The execution option that marks transactions which only read: on SQLite they begin deferred
# and run beside the writer; every other transaction takes the write lock at BEGIN.
_READ_ONLY = "quillmere_read_only"

_urls: dict[str, str] = {}
_engines: dict[str, Engine] = {}
# The URL each engine was made from: the environment, read at each lookup, may have changed.
_made_from: dict[str, str] = {}
# Requests run on a thread pool: two first requests must not make two engines for one name.
_lock = threading.Lock()


# How often a writer looks whether another process has finished writing.
_POLL_SECONDS = 0.0005
# The checkpointer moves the WAL into the database at most this often while writes come in.
# The writes of the interval are copied at once, and writers answer more slowly meanwhile: at
# 2,000 creates a second the p99 of a create was 1.6-2.1 ms at 0.25 s, 1.1 at 0.1 (0.5 without
# checkpoints), with throughput unchanged.
_CHECKPOINT_SECONDS = 0.1
# WAL pages at which a commit checkpoints by itself (SQLite's own way, 1,000 by default): left
# for a checkpointer that cannot keep up, such as one kept out by long reads.
_BACKSTOP_PAGES = 10_000
# The size a WAL file is cut back to when it starts again: above the 40-60 MB it keeps under
# steady writes, so only a WAL that grew past them is cut.
_WAL_KEPT_BYTES = 64 * 1024 * 1024

logger = logging.getLogger(__name__)


class _Checkpointer:
    """Checkpoints an SQLite file's WAL on a thread of its own, a moment after writes.

    Left to SQLite, the commit that fills the WAL to its limit copies the WAL into the
    database and syncs both, while every other writer waits for the lock it holds: one write in
    some hundreds took tens of milliseconds, and the writers queued behind it as long. A
    passive checkpoint on another connection waits for no one and keeps no writer waiting.
    """

    def __init__(self, database: str, timeout: float) -> None:
        self._database, self._timeout = database, timeout
        self._stopped = False
        self.forked()
        _threads_of_the_parent.add(self)

    def forked(self) -> None:
        """Starts afresh: in a forked process the thread of its parent is not there."""
        self._due = threading.Event()
        self._ending = threading.Event()  # the running thread's own: set, it ends
        self._thread: threading.Thread | None = None
        self._start = threading.Lock()

    def wrote(self) -> None:
        if self._thread is None:
            with self._start:
                if self._thread is None and not self._stopped:
                    self._ending = threading.Event()
                    self._thread = threading.Thread(target=self._run,
                                                    args=(self._due, self._ending), daemon=True,
                                                    name="quillmere-sqlite-checkpoint")
                    self._thread.start()
        self._due.set()

    def stop(self) -> None:
        self._stopped = True
        self._due.set()

    def close(self, timeout: float) -> None:
        """Ends the thread, its connection closed, waiting at most ``timeout`` seconds; the
        next write starts another."""
        with self._start:
            thread, due = self._thread, self._due
            self._thread, self._due = None, threading.Event()
            if thread is None:
                return
            self._ending.set()
        due.set()
        thread.join(timeout)

    def _run(self, due: threading.Event, ending: threading.Event) -> None:
        connection: sqlite3.Connection | None = None
        opened: tuple[int, int] | None = None
        try:
            while True:
                due.wait()
                if self._stopped or ending.is_set():
                    return
                due.clear()
                try:
                    if connection is not None and _identity(self._database) != opened:
                        # A file removed or replaced under the server: its connection goes
                        # (and, replaced, the one now there is checkpointed).
                        connection.close()
                        connection = None
                    if connection is None:
                        # Never makes the file: one removed is not made again, empty.
                        connection = sqlite3.connect(_existing_only(self._database),
                                                     timeout=self._timeout,
                                                     isolation_level=None, uri=True)
                        opened = _identity(self._database)
                    connection.execute("PRAGMA wal_checkpoint(PASSIVE)").fetchall()
                except (sqlite3.Error, OSError) as exc:
                    # The next write's commit checkpoints if this one cannot (a file gone,
                    # a disk full): nothing is lost, writes only wait as they did before.
                    logger.debug("WAL checkpoint of %s failed: %s", self._database, exc)
                ending.wait(_CHECKPOINT_SECONDS)
        finally:
            if connection is not None:
                connection.close()


class _Forkable(Protocol):
    def forked(self) -> None: ...


# Every checkpointer and statement watch of this process (each runs a thread), for a child
# process forked from it to start its own.
_threads_of_the_parent: weakref.WeakSet[_Forkable] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for owner in list(_threads_of_the_parent):
        owner.forked()


os.register_at_fork(after_in_child=_after_fork_in_child)


@dataclass(slots=True)
class _SqliteFile:
    """What an engine on an SQLite file needs beside the engine itself.

    Writers wait for their turn here rather than in SQLite's busy handler, which polls with
    sleeps growing to 100 ms and serves waiters in no order: under load the lock stood free
    while waiters slept, so writes were slow and their latency erratic.
    """

    # One writer at a time per process, queued in Python.
    write_lock: threading.Lock
    lock_timeout: float
    # One writer at a time across processes (workers): an flock on a file beside the
    # database, taken by this process's one writer. Opened at the first write, so that an
    # engine made at registration leaves no file behind; None where it cannot be made.
    database: str
    # None for a URI, which the checkpointer's own connection would not read alike.
    checkpointer: _Checkpointer | None = None
    lock_fd: int | None = None
    opened: bool = False
    # The process that opened it: a forked child must not close its parent's connections.
    pid: int = dataclasses.field(default_factory=os.getpid)
    # For a path (not a URI): the file's device and inode as this process's connections
    # opened it (see check_file).
    watched: bool = False
    identity: tuple[int, int] | None = None

    def opened_file(self) -> None:
        """After a connection opened the file: the first one records which file it is, and a
        later one that opened another (the file replaced meanwhile) is refused."""
        if self.watched and self.identity is None:
            try:
                self.identity = _identity(self.database)
            except OSError:
                return  # nothing to compare: SQLite's own open and writes decide
        self.check_file()

    def check_file(self) -> None:
        """Before a write (under ``write_lock``): whether the file at the path is still the
        one this process's connections write.

        Removed under a running server, the file lived on for its open connections: they
        answered writes that were gone once the server stopped. Replaced (a copy moved into
        its place), it lived on as well, and connections opened later wrote the new one beside
        them. Writes are now refused as the database's absence (503): until the file is back,
        or, replaced, until the server is started again on the file now there.
        """
        # A stat (about 1.5 us) at every write: a look every few milliseconds instead let a
        # client's next writes through, answered and lost.
        if not self.watched or self.identity is None:
            return
        try:
            found = _identity(self.database)
        except OSError:
            return  # nothing to compare: SQLite's own open and writes decide
        if found != self.identity:
            raise DatabaseUnavailable(self._not_the_file())

    def _not_the_file(self) -> str:
        if os.path.exists(self.database):
            return (f"the database file {self.database} was replaced under the server: start "
                    "it again to serve the file now there")
        return f"the database file {self.database} is gone"

    def lock_file(self, engine: Engine) -> int | None:
        if not self.opened:  # under write_lock: one opener
            try:
                self.lock_fd = _open_lock_file(engine, self.database)
            except OSError as exc:
                if exc.errno in _PASSING_ERRORS:
                    return None  # this write goes without; the next one tries again
                # SQLite's own locking still keeps writes apart, but its waits (polls of
                # up to a few hundred milliseconds) made p99 four times longer under load.
                logger.warning("cannot open %s-writer.lock (%s): writers of the server's "
                               "processes wait by SQLite's own locking, slower under load",
                               self.database, exc.strerror or exc)
            self.opened = True
        return self.lock_fd


_sqlite_files: weakref.WeakKeyDictionary[Engine, _SqliteFile] = weakref.WeakKeyDictionary()


def _identity(path: str) -> tuple[int, int] | None:
    """The device and inode of the file at ``path``; ``None`` if there is none (``OSError``
    where the path cannot be looked at, a folder's mode changed say)."""
    try:
        status = os.stat(path)
    except (FileNotFoundError, NotADirectoryError):
        return None
    return status.st_dev, status.st_ino


def _existing_only(path: str) -> str:
    """An SQLite URI for the file at ``path`` that opens it only if it exists."""
    return f"file:{urllib.parse.quote(os.path.abspath(path))}?mode=rw"


def _watch_file(engine: Engine, side: _SqliteFile) -> None:
    """Once this process opened the file, its connections never make one at the path again:
    where the file was removed, the next connection made an empty database there, whose
    requests failed with 500 (no tables); they now fail as the database's absence (503)."""
    side.watched = True

    @event.listens_for(engine, "do_connect")
    def _open_existing(_dialect: Any, _record: Any, cargs: list[Any],
                       cparams: dict[str, Any]) -> None:
        if side.identity is not None:
            cargs[0] = _existing_only(side.database)
            cparams["uri"] = True

    @event.listens_for(engine, "connect")
    def _record_file(_dbapi_connection: Any, _record: Any) -> None:
        side.opened_file()


def _env_key(name: str) -> str:
    if name == DEFAULT_NAME:
        return "QUILLMERE_DATABASE_URL"
    return f"QUILLMERE_DATABASE_URL_{name.upper()}"


#: Called with a configuration's name when ``configure`` points it at a database anew.
_reconfigured: list[Callable[[str], None]] = []


def on_reconfigure(callback: Callable[[str], None]) -> None:
    """Have ``callback(name)`` called whenever ``configure`` sets the URL of ``name``, so that
    what was made for the old database (the policy store, say) is not used with the new one."""
    _reconfigured.append(callback)


def configure(name: str, url: str) -> None:
    """Set the URL of the named configuration from code; an engine already made is replaced,
    and so is what was made on it (the policy store of the name)."""
    with _lock:
        _urls[name] = url
        old = _engines.pop(name, None)
        _made_from.pop(name, None)
    if old is not None:
        old.dispose()
    for callback in _reconfigured:
        callback(name)


def database_url(name: str | None = None) -> str:
    """The URL of a named configuration: code first, then the environment, else an error."""
    name = name or DEFAULT_NAME
    if name in _urls:
        return _urls[name]
    url = os.environ.get(_env_key(name))
    if url:
        return url
    if name == DEFAULT_NAME:
        return _DEFAULT_URL
    raise LookupError(
        f"no database configuration named {name!r}: set {_env_key(name)} or call "
        f"quillmere_core.db.engines.configure({name!r}, url)"
    )


#: The values of libpq's parameters that hold a secret, given in the URL's query.
_SECRET_VALUE = re.compile(r"([?&](?:password|sslpassword)=)[^&]*")


def parse(url: str) -> URL:
    """``url`` read as SQLAlchemy reads it; a ``ValueError`` that does not quote it (it may
    hold a password) when it cannot be read."""
    try:
        parsed = make_url(url)
        # A password's own @ would end it early: the rest, read as the host, would be shown.
        if parsed.host is not None and "@" in parsed.host:
            raise ValueError
        return parsed
    except (ArgumentError, ValueError):
        raise ValueError(
            "the database URL cannot be read: give it as driver://user:password@host:port/"
            "database, with a password that holds @, :, /, %, # or ? percent-encoded "
            "(urllib.parse.quote(password, safe=''))") from None


def describe(name: str | None = None) -> str:
    """The URL of a named configuration with its passwords masked, to show to people: that of
    its engine once made (the environment may name another database by then, which the engine,
    made once, does not follow)."""
    key = name or DEFAULT_NAME
    shown = parse(_made_from.get(key) or database_url(key)).render_as_string(hide_password=True)
    return _SECRET_VALUE.sub(r"\1***", shown)


def sqlite_file(name: str | None = None) -> str | None:
    """The file of a named configuration on an SQLite file, else ``None``."""
    parsed = parse(database_url(name))
    if parsed.get_backend_name() != "sqlite" or parsed.database in (None, "", ":memory:"):
        return None
    database = str(parsed.database)
    if database.startswith("file:"):
        if "mode=memory" in database:
            return None
        database = database[len("file:"):].split("?", 1)[0]
    return database


def _sqlite_connection_setup(settings: Settings, *, file: bool,
                             checkpointed: bool = False) -> Callable[[Any, Any], None]:
    def setup(dbapi_connection: Any, _record: Any) -> None:
        if file:
            # SQLAlchemy, not the driver, begins transactions (see _sqlite_begin): the driver
            # would begin only at the first write, after the reads of the same transaction.
            dbapi_connection.isolation_level = None
        cursor = dbapi_connection.cursor()
        cursor.execute(f"PRAGMA busy_timeout={int(settings.sqlite_busy_timeout * 1000)}")
        # SQLite ignores foreign keys unless each connection asks for them.
        cursor.execute("PRAGMA foreign_keys=ON")
        # LIKE as PostgreSQL has it: case-sensitive (icontains lowers both sides itself).
        cursor.execute("PRAGMA case_sensitive_like=ON")
        if file:
            # Readers and the writer do not block each other; the mode stays with the file.
            if cursor.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                cursor.execute("PRAGMA journal_mode=WAL")
            # NORMAL: a commit is in the WAL file (the operating system's cache) before the
            # answer leaves, so it survives the server's crash or kill; only a power cut can
            # lose the last commits. FULL adds an fsync per commit for that case.
            cursor.execute(f"PRAGMA synchronous={settings.sqlite_synchronous}")
            if checkpointed:
                # The checkpointer does this work; a commit does it only if it falls behind.
                cursor.execute(f"PRAGMA wal_autocheckpoint={_BACKSTOP_PAGES}")
            # A WAL grown past its usual size (a long read kept checkpoints from its end) is
            # cut back when it starts again from its beginning, not kept until the last
            # connection closes.
            cursor.execute(f"PRAGMA journal_size_limit={_WAL_KEPT_BYTES}")
        cursor.close()

    return setup


class _StatementWatch:
    """Stops an engine's SQLite statements that run past their time, from a thread of its own.

    ``sqlite3_interrupt`` may be called from any thread, and needs neither the GIL nor work of
    the statement's own: a progress handler, SQLite's other way, calls into Python (and so
    waits for the GIL) every few opcodes, which made a slow statement under load slower still.
    A connection's deadline runs from its latest statement's start until the next statement
    or until it goes back to the pool; an interrupt that finds no statement running is lost.
    """

    def __init__(self, seconds: float) -> None:
        self._seconds = seconds
        self._stopped = False
        self.forked()
        _threads_of_the_parent.add(self)

    def forked(self) -> None:
        """Starts afresh: in a forked process the thread of its parent is not there."""
        self._changed = threading.Condition(threading.Lock())
        # id of each connection with a statement under watch: its deadline, the connection.
        self._due: dict[int, tuple[float, Any]] = {}
        self._thread: threading.Thread | None = None

    def started(self, dbapi_connection: Any) -> None:
        with self._changed:
            first = not self._due
            self._due[id(dbapi_connection)] = (time.monotonic() + self._seconds,
                                                dbapi_connection)
            if self._thread is None and not self._stopped:
                self._thread = threading.Thread(target=self._run, daemon=True,
                                                name="quillmere-sqlite-watch")
                self._thread.start()
            elif first:
                # The thread waits without a time of its own; a deadline later than those it
                # sleeps for needs no waking.
                self._changed.notify()

    def ended(self, dbapi_connection: Any) -> None:
        with self._changed:
            self._due.pop(id(dbapi_connection), None)

    def stop(self) -> None:
        with self._changed:
            self._stopped = True
            self._changed.notify()

    def _run(self) -> None:
        changed = self._changed
        with changed:
            while not self._stopped:
                now = time.monotonic()
                for key, (deadline, connection) in list(self._due.items()):
                    if deadline <= now:
                        del self._due[key]
                        try:
                            # Under the lock: the connection's next statement, which would
                            # take an interrupt meant for this one, waits to be watched.
                            connection.interrupt()
                        except sqlite3.Error:  # closed meanwhile: nothing runs on it
                            pass
                changed.wait(min(deadline for deadline, _ in self._due.values()) - now
                             if self._due else None)


def _bound_statements(engine: Engine, seconds: float) -> None:
    """Stop each of the engine's statements that runs past ``seconds`` (SQLite then fails it
    with SQLITE_INTERRUPT), counted from its execution, and so with its rows' fetching."""
    watch = _StatementWatch(seconds)

    @event.listens_for(engine, "before_cursor_execute")
    def _start(_conn: Connection, cursor: Any, *_: Any) -> None:
        watch.started(cursor.connection)

    @event.listens_for(engine, "checkin")
    def _clear(dbapi_connection: Any, _record: Any) -> None:
        # The next user's first work on the connection may be its own, not a statement.
        watch.ended(dbapi_connection)

    # Its thread ends with the engine.
    weakref.finalize(engine, watch.stop)


def _sqlite_begin(conn: Connection) -> None:
    # A transaction that may write takes the write lock at its start: one that read first and
    # then wanted to write could find another writer ahead of it and fail at once (SQLite
    # cannot wait for a lock while it holds a snapshot the other writer changed).
    if conn.get_execution_options().get(_READ_ONLY):
        conn.exec_driver_sql("BEGIN")
    else:
        conn.exec_driver_sql("BEGIN IMMEDIATE")


def _polls_socket(url: URL) -> bool:
    """Whether the engine's connections are checked by a look at their socket (see
    ``_check_alive``): PostgreSQL through psycopg, whose connections expose it."""
    return url.get_backend_name() == "postgresql" and url.get_driver_name() in ("psycopg",
                                                                                "psycopg2")


# Anything the server sent, or the socket's end or error.
_UNPROMPTED = select.POLLIN | select.POLLPRI | select.POLLERR | select.POLLHUP | select.POLLNVAL


# Marks a pooled connection not handed out since it was opened.
_UNUSED = "quillmere_unused"


def _opened(_dbapi_connection: Any, record: Any) -> None:
    record.info[_UNUSED] = True


def _check_alive(dbapi_connection: Any, record: Any, _proxy: Any) -> None:
    """At checkout, whether a pooled PostgreSQL connection still has its session, without a
    round trip: ``DisconnectionError`` makes the pool replace it.

    Between requests the server sends nothing unless the session ends: when it is restarted,
    stopped or a backend is terminated, it sends its FATAL message and closes the socket. So
    an idle connection whose socket is readable (or hung up) has lost its session, and one that
    is not still has it, unless the network itself failed silently. A notice the server
    sent for another reason costs a reconnect, never a wrong answer.
    """
    if record.info.pop(_UNUSED, False):
        # Opened for this very checkout (the pool opens connections only there): its
        # handshake has just shown the session alive. Refusing it would be worse than useless:
        # the pool gives up with an error of its own (a 500, not a 503) when the connection it
        # opened in place of a refused one is refused too.
        return
    if dbapi_connection.closed or getattr(dbapi_connection, "broken", False):
        raise DisconnectionError("the connection is closed")
    poller = select.poll()  # not select.select: no limit on the descriptor's number
    poller.register(dbapi_connection.fileno(), _UNPROMPTED)
    if poller.poll(0):
        raise DisconnectionError("the server ended the session")


def _silence_bounds(url: URL, seconds: int) -> dict[str, int]:
    """libpq's TCP settings that end an open connection whose server has gone silent (a
    network or host failure that sends no reset): without them a request on a pooled
    connection waits for the kernel's retransmissions, about a quarter of an hour.

    Data sent and not acknowledged within ``seconds`` (``tcp_user_timeout``), or an idle
    connection, one waiting for a long statement among them, that answers no keepalive probe
    sent after ``seconds`` of silence: the connection fails and the request is answered 503.
    A live server's kernel acknowledges at once, so a slow statement is never cut off. A
    setting given in the URL's query is kept."""
    bounds = {"tcp_user_timeout": seconds * 1000, "keepalives": 1, "keepalives_idle": seconds,
              "keepalives_interval": 1, "keepalives_count": seconds}
    return {key: value for key, value in bounds.items() if key not in url.query}


def _utf8(url: URL) -> dict[str, str]:
    """The session's client encoding: UTF-8, unless the URL's query names one.

    Left to the server, a session speaks the encoding its database, role or server sets: on a
    LATIN1 database the driver could not even send text outside it (a 500 where the database
    refuses it with 422), and a role set to LATIN1 made rows it had stored unreadable.
    """
    if url.get_driver_name() != "psycopg" or "client_encoding" in url.query:
        return {}
    return {"client_encoding": "UTF8"}


def _iso_dates(dbapi_connection: Any, _record: Any) -> None:
    """Sets the session's date output to ISO where the server, database or role chose another
    (``DateStyle`` ``SQL``, ``German``, ``Postgres``): psycopg reads timestamps with a zone
    only in ISO, and every route answered 500. The day-month order is kept."""
    style = dbapi_connection.info.parameter_status("DateStyle")
    if style is None or style.startswith("ISO"):
        return
    dbapi_connection.execute("SET DateStyle TO ISO")
    if not dbapi_connection.autocommit:
        dbapi_connection.commit()


def _psycopg_options(url: URL) -> tuple[URL, dict[str, Any]]:
    """psycopg's own connection options: ``prepare_threshold`` from the URL's query (a whole
    number or ``none``; libpq would refuse it there), taken out of it and typed.

    Unless the URL says otherwise, no statement is prepared on the server. Behind a pooler
    that hands each transaction another server connection (pgbouncer in transaction mode, as
    managed databases offer it), psycopg's prepared statements (``_pg3_0``, ``_pg3_1``, ...
    on every connection alike) would run one client's parameters in another's statement: reads
    that deleted rows, pages of other queries, 500s. Measured served, preparing gained nothing
    on the routes' short statements.
    """
    if url.get_driver_name() != "psycopg":
        return url, {}
    if "prepare_threshold" not in url.query:
        return url, {"prepare_threshold": None}
    value = url.query["prepare_threshold"]
    text = (value if isinstance(value, str) else value[-1]).strip().lower()
    if text in ("none", "null", "off"):
        threshold: int | None = None
    elif text.isdigit():
        threshold = int(text)
    else:
        raise ValueError("prepare_threshold in the database URL must be a whole number or none")
    return url.difference_update_query(["prepare_threshold"]), {"prepare_threshold": threshold}


class _ReturningAsStored(SQLiteCompiler):
    """SQLite's compiler, RETURNING each column as ``+column``.

    SQLite (3.40 at least) answers a RETURNING of a table whose first column is REAL with
    every integer as a float: a create answered the id 1.0 and a large integer rounded
    (9007199254740993 as ...992), and its tag matched no read. The unary plus, which leaves
    any value as it is, returns the stored values.
    """

    def _label_returning_column(self, stmt: Any, column: Any, populate_result_map: bool,
                                column_clause_args: Any = None, **kw: Any) -> str:
        text: str = super()._label_returning_column(  # type: ignore[no-untyped-call]
            stmt, column, populate_result_map, column_clause_args, **kw)
        element = getattr(column, "element", column)  # a label's column
        if not isinstance(element, Column):
            return text
        name = self.preparer.quote(element.name)
        if text == name:
            return f"+{name} AS {name}"
        return "+" + text if text.startswith(name + " AS ") else text


def _make_engine(url: str) -> Engine:
    settings = get_settings()
    parsed = parse(url)
    kwargs: dict[str, Any] = {}
    if parsed.drivername in ("postgresql", "postgres"):
        # The package depends on psycopg 3, not on SQLAlchemy's default driver (psycopg2);
        # many hosts hand out postgres:// URLs, a name SQLAlchemy does not know.
        parsed = parsed.set(drivername="postgresql+psycopg")
    sqlite = parsed.get_backend_name() == "sqlite"
    file = sqlite and parsed.database not in (None, "", ":memory:")
    if sqlite:
        # Requests run on a thread pool: a connection may be used by another thread.
        kwargs["connect_args"] = {"check_same_thread": False,
                                  "timeout": settings.sqlite_busy_timeout}
        if file:
            # SQLite connections are cheap to keep: one per request thread, kept open.
            kwargs.update(pool_size=settings.db_pool_size, max_overflow=0,
                          pool_timeout=settings.db_pool_timeout)
        else:
            # Each new connection to ":memory:" would be a new, empty database: keep one.
            kwargs["poolclass"] = StaticPool
    else:
        # One connection per request thread, all kept: under steady load none is opened or
        # closed again (several workers each keep their own, within the server's limit).
        kwargs.update(pool_size=settings.db_pool_size, max_overflow=0,
                      pool_timeout=settings.db_pool_timeout)
        if parsed.get_backend_name() == "postgresql":
            parsed, options = _psycopg_options(parsed)
            kwargs["connect_args"] = {"connect_timeout": settings.db_connect_timeout,
                                      **_silence_bounds(parsed, settings.db_connect_timeout),
                                      **_utf8(parsed), **options}
        if not _polls_socket(parsed):
            # A connection the server dropped (a restart) is found and replaced before a
            # request uses it, at the cost of a round trip per checkout.
            kwargs["pool_pre_ping"] = True
    # A failed statement's values stay out of its message, and so out of the logs: they are
    # the rows of the application's users.
    kwargs["hide_parameters"] = True
    try:
        engine = create_engine(parsed, **kwargs)
    except ModuleNotFoundError as exc:
        # Drivers other than SQLite's are optional dependencies: say which one, and how.
        hint = " (pip install 'psycopg[binary]>=3.1', the package's postgres extra)" \
            if exc.name == "psycopg" else ""
        raise ModuleNotFoundError(
            f"the database URL {parsed.drivername}://... needs the driver module {exc.name!r}, "
            f"which is not installed{hint}", name=exc.name) from exc
    if sqlite:
        engine.dialect.statement_compiler = _ReturningAsStored
    if parsed.get_backend_name() == "postgresql" and parsed.get_driver_name() == "psycopg":
        event.listen(engine, "connect", _iso_dates)
    if _polls_socket(parsed):
        event.listen(engine, "connect", _opened)
        event.listen(engine, "checkout", _check_alive)
    database = str(parsed.database)
    checkpointer = _Checkpointer(database, settings.sqlite_busy_timeout) \
        if file and not database.startswith("file:") else None
    if sqlite:
        event.listen(engine, "connect", _sqlite_connection_setup(
            settings, file=file, checkpointed=checkpointer is not None))
    event.listen(engine, "handle_error", _replace_read_only)
    if sqlite and settings.sqlite_statement_timeout is not None:
        _bound_statements(engine, settings.sqlite_statement_timeout)
    if file:
        event.listen(engine, "begin", _sqlite_begin)
        side = _sqlite_files[engine] = _SqliteFile(threading.Lock(),
                                                   settings.sqlite_busy_timeout, database,
                                                   checkpointer)
        if not database.startswith("file:"):
            _watch_file(engine, side)
    if checkpointer is not None:
        # Its thread ends with the engine.
        weakref.finalize(engine, checkpointer.stop)
    return engine


def _replace_read_only(context: Any) -> None:
    # A connection opened while the database could not be written (an SQLite file or folder
    # made read-only, a PostgreSQL database set read-only) stays read-only once it can: the
    # pool replaces it, as it does a lost one.
    if read_only_connection(context.original_exception):
        context.is_disconnect = True


# Errors of the moment (out of descriptors or memory): the lock file is tried again later.
_PASSING_ERRORS = frozenset({errno.EMFILE, errno.ENFILE, errno.ENOMEM, errno.EINTR})


def _open_lock_file(engine: Engine, database: str) -> int | None:
    """The lock file's descriptor, ``None`` for a URI; ``OSError`` when it cannot be opened."""
    if database.startswith("file:"):
        return None  # a URI names the file in its own way; SQLite's own locking serves
    fd = os.open(f"{database}-writer.lock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    weakref.finalize(engine, os.close, fd)
    return fd


def _lock_file(fd: int, deadline: float) -> bool:
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(_POLL_SECONDS)


def reader(engine: Engine) -> Engine:
    """``engine`` for transactions that only read: on an SQLite file they neither take nor wait
    for the write lock; on PostgreSQL each statement commits itself. Made anew at each call:
    keep the result."""
    if engine.dialect.name == "postgresql":
        # At READ COMMITTED each statement reads its own snapshot even inside a transaction:
        # without one, a read costs no BEGIN and no ROLLBACK round trips.
        return engine.execution_options(isolation_level="AUTOCOMMIT")
    if engine not in _sqlite_files:
        return engine
    return engine.execution_options(**{_READ_ONLY: True})


@contextmanager
def writing(engine: Engine) -> Iterator[None]:
    """Around one write transaction on ``engine``: on an SQLite file, writers of every process
    go one at a time, each waiting at most the busy timeout (``DatabaseBusy`` after)."""
    side = _sqlite_files.get(engine)
    if side is None:
        yield
        return
    deadline = time.monotonic() + side.lock_timeout
    if not side.write_lock.acquire(timeout=side.lock_timeout):
        raise DatabaseBusy(f"no turn to write within {side.lock_timeout} s")
    try:
        side.check_file()
        fd = side.lock_file(engine)
        if fd is not None and not _lock_file(fd, deadline):
            raise DatabaseBusy(f"no turn to write within {side.lock_timeout} s")
        try:
            yield
        finally:
            if fd is not None:
                fcntl.flock(fd, fcntl.LOCK_UN)
    finally:
        side.write_lock.release()
    if side.checkpointer is not None:
        side.checkpointer.wrote()


def get_engine(name: str | None = None) -> Engine:
    """The engine of a named configuration (``None`` is ``default``), made once."""
    key = name or DEFAULT_NAME
    engine = _engines.get(key)
    if engine is None:
        with _lock:
            engine = _engines.get(key)
            if engine is None:
                url = database_url(key)
                engine = _make_engine(url)
                _engines[key], _made_from[key] = engine, url
    return engine


def close_connections(timeout: float = 1.0) -> None:
    """Close the pooled connections of every engine (which connects again when next used).

    At an application's end: as the last connection to an SQLite file closes, SQLite moves the
    WAL into the database and removes it, so that the file alone holds every write answered.
    An in-memory database, which lives only as long as its one connection, is left open.
    """
    _close(lambda engine: True, timeout)


def _close(chosen: Callable[[Engine], bool], timeout: float) -> None:
    with _lock:
        engines = [engine for engine in _engines.values() if chosen(engine)]
    for engine in engines:
        side = _sqlite_files.get(engine)
        if side is not None and side.checkpointer is not None:
            side.checkpointer.close(timeout)
        if not isinstance(engine.pool, StaticPool):
            engine.dispose()


def _own_sqlite_file(engine: Engine) -> bool:
    side = _sqlite_files.get(engine)
    return side is not None and side.pid == os.getpid()


def _close_at_exit() -> None:
    """Close this process's SQLite files as the interpreter exits, as ``close_connections``
    does at an application's end: a mounted sub-application's routers never see that end
    (Starlette runs no lifespan of a mounted application), nor do routes served without one,
    and their file alone would lack the writes still in its WAL."""
    _close(_own_sqlite_file, 1.0)


atexit.register(_close_at_exit)


def dispose_all() -> None:
    """Close every engine's pooled connections and forget the engines (not the URLs)."""
    with _lock:
        engines = list(_engines.values())
        _engines.clear()
        _made_from.clear()
    for engine in engines:
        engine.dispose()
