"""One engine per named database configuration, made on first use."""

from __future__ import annotations

import os
import threading
from typing import Any

from sqlalchemy import Engine, event
from sqlalchemy.engine import make_url
from sqlalchemy.pool import StaticPool
from sqlmodel import create_engine

DEFAULT_NAME = "default"
_DEFAULT_URL = "sqlite:///./quillmere.db"

_urls: dict[str, str] = {}
_engines: dict[str, Engine] = {}
# Requests run on a thread pool: two first requests must not make two engines for one name.
_lock = threading.Lock()


def _env_key(name: str) -> str:
    if name == DEFAULT_NAME:
        return "QUILLMERE_DATABASE_URL"
    return f"QUILLMERE_DATABASE_URL_{name.upper()}"


def configure(name: str, url: str) -> None:
    """Set the URL of the named configuration from code; an engine already made is replaced."""
    with _lock:
        _urls[name] = url
        old = _engines.pop(name, None)
    if old is not None:
        old.dispose()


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


def _sqlite_connection_setup(dbapi_connection: Any, _record: Any) -> None:
    cursor = dbapi_connection.cursor()
    # SQLite ignores foreign keys unless each connection asks for them.
    cursor.execute("PRAGMA foreign_keys=ON")
    # LIKE as PostgreSQL has it: case-sensitive (icontains lowers both sides itself).
    cursor.execute("PRAGMA case_sensitive_like=ON")
    cursor.close()


def _make_engine(url: str) -> Engine:
    parsed = make_url(url)
    kwargs: dict[str, Any] = {}
    if parsed.drivername == "postgresql":
        # The package depends on psycopg 3, not on SQLAlchemy's default driver (psycopg2).
        parsed = parsed.set(drivername="postgresql+psycopg")
    if parsed.get_backend_name() == "sqlite":
        # Requests run on a thread pool: a connection may be used by another thread.
        kwargs["connect_args"] = {"check_same_thread": False}
        if parsed.database in (None, "", ":memory:"):
            # Each new connection to ":memory:" would be a new, empty database: keep one.
            kwargs["poolclass"] = StaticPool
    else:
        # As many connections as the server's request thread pool has threads (40), so that a
        # request never waits for a connection while a thread is free.
        kwargs["pool_size"] = 10
        kwargs["max_overflow"] = 30
    engine = create_engine(parsed, **kwargs)
    if parsed.get_backend_name() == "sqlite":
        event.listen(engine, "connect", _sqlite_connection_setup)
    return engine


def get_engine(name: str | None = None) -> Engine:
    """The engine of a named configuration (``None`` is ``default``), made once."""
    key = name or DEFAULT_NAME
    engine = _engines.get(key)
    if engine is None:
        with _lock:
            engine = _engines.get(key)
            if engine is None:
                engine = _make_engine(database_url(key))
                _engines[key] = engine
    return engine


def dispose_all() -> None:
    """Close every engine's pooled connections and forget the engines (not the URLs)."""
    with _lock:
        engines = list(_engines.values())
        _engines.clear()
    for engine in engines:
        engine.dispose()
