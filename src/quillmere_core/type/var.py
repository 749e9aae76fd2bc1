"""Base classes of table models and their input and output schemas."""

from __future__ import annotations

from sqlmodel import SQLModel


class SQLModelDB(SQLModel):
    """Base of table models."""


class SQLModelCreate(SQLModel):
    """Base of create schemas."""


class SQLModelUpdate(SQLModel):
    """Base of update schemas."""


class SQLModelResponse(SQLModel):
    """Base of response schemas."""
