"""Base classes of table models and their input and output schemas.

They follow the Base / Table / Create / Update / Public shape of FastAPI's SQL tutorial::

    class OrderBase(SQLModel):
        name: str = Field(unique=True)
        amount: int

    class Order(SQLModelDB, OrderBase, table=True): ...
    class OrderCreate(SQLModelCreate, OrderBase): ...
    class OrderUpdate(SQLModelUpdate, OrderBase): ...     # every field becomes optional
    class OrderPublic(SQLModelResponse, OrderBase): ...   # adds id, created_at, updated_at
"""

from __future__ import annotations

from datetime import UTC, datetime
from typing import Any, Optional

from sqlalchemy import DateTime, Dialect, TypeDecorator
from sqlmodel import Field, SQLModel

# The columns the package maintains; input schemas never carry them.
MANAGED_FIELDS: frozenset[str] = frozenset({"id", "created_at", "updated_at"})


def utc_now() -> datetime:
    """The current time, timezone-aware in UTC."""
    return datetime.now(UTC)


class UTCDateTime(TypeDecorator[datetime]):
    """A timestamp stored in UTC and always read back timezone-aware.

    SQLite keeps no zone, PostgreSQL does; this makes both return the same value.
    """

    impl = DateTime(timezone=True)
    cache_ok = True

    def process_bind_param(self, value: datetime | None, dialect: Dialect) -> datetime | None:
        if value is None:
            return None
        if value.tzinfo is None:
            value = value.replace(tzinfo=UTC)
        value = value.astimezone(UTC)
        # SQLite compares timestamps as text: store them all in one zone-less form.
        return value.replace(tzinfo=None) if dialect.name == "sqlite" else value

    def process_result_value(self, value: datetime | None, dialect: Dialect) -> datetime | None:
        if value is None:
            return None
        return value.replace(tzinfo=UTC) if value.tzinfo is None else value.astimezone(UTC)


class SQLModelDB(SQLModel):
    """Base of table models: an integer primary key ``id`` and timestamps the package maintains."""

    id: int | None = Field(default=None, primary_key=True)
    created_at: datetime = Field(default_factory=utc_now, sa_type=UTCDateTime, nullable=False)
    updated_at: datetime = Field(
        default_factory=utc_now,
        sa_type=UTCDateTime,
        nullable=False,
        # Any ORM update of the row refreshes it, not only the package's own routes.
        sa_column_kwargs={"onupdate": utc_now},
    )


class SQLModelCreate(SQLModel):
    """Base of create schemas: the fields a client sends to create a row."""


class SQLModelUpdate(SQLModel):
    """Base of update schemas: every field is optional, so that an update is partial.

    Fields inherited or declared as required become optional with the default ``None``; a field
    the client leaves out is not changed.
    """

    @classmethod
    def __pydantic_init_subclass__(cls, **kwargs: Any) -> None:
        super().__pydantic_init_subclass__(**kwargs)
        changed = False
        for field in cls.model_fields.values():
            if field.is_required():
                # These FieldInfo objects are the subclass's own copies: the parents keep theirs.
                field.default = None
                field.annotation = Optional[field.annotation]  # type: ignore[assignment]  # noqa: UP045
                changed = True
        if changed:
            cls.model_rebuild(force=True)


class SQLModelResponse(SQLModel):
    """Base of response schemas: what a client reads back, with the managed columns."""

    id: int
    created_at: datetime
    updated_at: datetime
