"""One engine per named database configuration, made on first use."""

from __future__ import annotations

import os

from sqlalchemy import Engine
from sqlmodel import create_engine

DEFAULT_NAME = "default"
_DEFAULT_URL = "sqlite:///./quillmere.db"

_urls: dict[str, str] = {}
_engines: dict[str, Engine] = {}


def _env_key(name: str) -> str:
    if name == DEFAULT_NAME:
        return "QUILLMERE_DATABASE_URL"
    return f"QUILLMERE_DATABASE_URL_{name.upper()}"


def configure(name: str, url: str) -> None:
    """Set the URL of the named configuration from code; an engine already made is replaced."""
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


def get_engine(name: str | None = None) -> Engine:
    """The engine of a named configuration (``None`` is ``default``), made once."""
    key = name or DEFAULT_NAME
    engine = _engines.get(key)
    if engine is None:
        url = database_url(key)
        kwargs: dict[str, object] = {}
        if url.startswith("sqlite"):
            # Requests run on a thread pool: a connection may be used by another thread.
            kwargs["connect_args"] = {"check_same_thread": False}
        engine = create_engine(url, **kwargs)
        _engines[key] = engine
    return engine
