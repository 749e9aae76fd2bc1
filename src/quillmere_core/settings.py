"""Package settings, read from the environment (prefix ``QUILLMERE_``)."""

from __future__ import annotations

import os
from typing import Literal, Self

from pydantic import Field, model_validator
from pydantic_settings import BaseSettings, SettingsConfigDict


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
    #: SQLite's ``synchronous`` in WAL mode: ``NORMAL`` keeps every answered write through a
    #: crash or kill of the server; ``FULL`` also through a power cut, at an fsync per write.
    sqlite_synchronous: Literal["NORMAL", "FULL"] = "NORMAL"
    #: The ``Retry-After`` (seconds) of a 503 answered while the database cannot serve.
    retry_after_seconds: int = Field(default=1, ge=1)
    #: At application start, once the routers' start steps are done, build the application's
    #: state for their routes (else built by the first requests) and move the objects made so
    #: far out of the collector's reach (``gc.freeze``): its full passes then skip them instead
    #: of stalling requests for tens of milliseconds.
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
    settings = Settings()
    _cached = (key, settings)
    return settings.model_copy()
