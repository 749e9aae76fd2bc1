"""Package settings, read from the environment (prefix ``QUILLMERE_``)."""

from __future__ import annotations

import difflib
import logging
import os
from typing import Any, Literal, Self

from pydantic import Field, ValidationError, model_validator
from pydantic_settings import BaseSettings, SettingsConfigDict


class SettingsError(ValueError):
    """Settings that cannot be used, each named by its environment variable."""


def read_settings[S: BaseSettings](cls: type[S], **values: Any) -> S:
    """``cls(**values)``, its errors naming the variables (pydantic's name the fields only,
    and quote the values given, which may be secrets)."""
    try:
        return cls(**values)
    except ValidationError as exc:
        errors = exc.errors(include_url=False, include_input=False, include_context=False)
        raise SettingsError("; ".join(_described(error) for error in errors)) from None


def _described(error: Any) -> str:
    # A check of several settings names them itself.
    message = str(error["msg"]).removeprefix("Value error, ")
    return f"QUILLMERE_{str(error['loc'][0]).upper()}: {message}" if error["loc"] else message


class Settings(BaseSettings):
    """Settings that shape the generated routes and the database engines.

    Route settings are read when a controller registers its routes, database settings when an
    engine is made (at the first use of a database configuration).
    """

    model_config = SettingsConfigDict(env_prefix="QUILLMERE_", extra="ignore")

    #: Rows per page of a query when the client sends no ``size``.
    page_size: int = Field(default=20, ge=1)
    #: The largest ``size`` a client may ask for; a larger one is refused with 422.
    max_page_size: int = Field(default=100, ge=1)
    #: The largest request body the create and update routes read; a larger one is refused
    #: with 413, unread.
    max_body_bytes: int = Field(default=1024 * 1024, ge=1)
    #: The most rows one bulk create may carry; a longer list is refused with 422.
    max_bulk: int = Field(default=1000, ge=1)

    #: Connections an engine may hold: as many as the server's request thread pool has threads
    #: (40 for FastAPI's sync endpoints), so that a request never waits for one while a thread
    #: is free.
    db_pool_size: int = Field(default=40, ge=1)
    #: Seconds a request waits for a free pooled connection before it is answered with 503.
    db_pool_timeout: float = Field(default=5.0, gt=0)
    #: Seconds a new PostgreSQL connection may take before the request is answered with 503
    #: (libpq counts whole seconds, at least 2), and that an open one may go unanswered by
    #: the server's host (unacknowledged data, unanswered keepalives) before it is ended.
    db_connect_timeout: int = Field(default=5, ge=1)
    #: Seconds a write waits for SQLite's write lock (held by a writer of this or another
    #: process) before it is answered with 503.
    sqlite_busy_timeout: float = Field(default=5.0, gt=0)
    #: Seconds one SQLite statement may run, its rows fetched, before it is stopped and its
    #: request answered with 503 "the query took too long" (PostgreSQL's ``statement_timeout``
    #: for SQLite, which has none); unset, a statement runs to its end.
    sqlite_statement_timeout: float | None = Field(default=None, gt=0)
    #: SQLite's ``synchronous`` in WAL mode: ``NORMAL`` keeps every answered write through a
    #: crash or kill of the server; ``FULL`` also through a power cut, at an fsync per write.
    sqlite_synchronous: Literal["NORMAL", "FULL"] = "NORMAL"
    #: The ``Retry-After`` (seconds) of a 503 answered while the database cannot serve.
    retry_after_seconds: int = Field(default=1, ge=1)
    #: An application whose database cannot be reached at its start starts all the same (the
    #: failure logged as an error), its routes answering 503 until the database answers;
    #: otherwise its start fails, naming the database.
    start_without_database: bool = False
    #: At application start, once the routers' start steps are done, build the application's
    #: state for their routes (else built by the first requests; the collector paused meanwhile)
    #: and move the objects made so far out of the collector's reach (``gc.freeze``): its full
    #: passes then skip them instead of stalling requests for tens of milliseconds.
    gc_freeze: bool = True

    @model_validator(mode="after")
    def _default_within_maximum(self) -> Self:
        if self.page_size > self.max_page_size:
            raise ValueError(
                f"QUILLMERE_PAGE_SIZE ({self.page_size}) exceeds "
                f"QUILLMERE_MAX_PAGE_SIZE ({self.max_page_size})"
            )
        return self


_PREFIX = "quillmere_"
_log = logging.getLogger("quillmere_core")
_warned: set[str] = set()


def _warn_of_misspelt(names: set[str]) -> None:
    """Name each ``QUILLMERE_`` variable that is no setting but nearly one: ignored, it would
    leave its setting at the default (a misspelt database URL, the default SQLite file)."""
    from .auth.settings import AuthSettings  # which reads these settings too

    known = {f"{_PREFIX}{field}" for model in (Settings, AuthSettings)
             for field in model.model_fields} | {f"{_PREFIX}database_url", f"{_PREFIX}demo_data"}
    for name in sorted(names - known - _warned):
        if name.startswith(f"{_PREFIX}database_url_"):  # a named database configuration
            continue
        close = difflib.get_close_matches(name, known, n=1, cutoff=0.85)
        if close:
            _warned.add(name)
            _log.warning("the environment variable %s is no setting and is ignored: did you "
                         "mean %s?", name.upper(), close[0].upper())


_cached: tuple[frozenset[tuple[str, str]], Settings] | None = None


def get_settings() -> Settings:
    """The settings as the environment gives them now.

    Reading them costs pydantic-settings a pass over every field and source; they are read
    again only when a ``QUILLMERE_`` variable changed (names are matched without case).
    """
    global _cached
    key = frozenset((name.lower(), value) for name, value in os.environ.items()
                    if name.lower().startswith(_PREFIX))
    cached = _cached
    if cached is not None and cached[0] == key:
        return cached[1].model_copy()
    settings = read_settings(Settings)
    _warn_of_misspelt({name for name, _ in key})
    _cached = (key, settings)
    return settings.model_copy()
