"""Entity tags of rows, and the ``If-Match`` / ``If-None-Match`` comparisons of HTTP.

A row's tag is a digest of the values, as the database holds them, of every column the answer
can show. A timestamp alone would not do: two updates within one tick of the clock (or a clock
set back) would leave it unchanged while the row changed; the values themselves always differ.
Columns the response schema hides stay out: the digest is not keyed, so anyone who can read a
tag could otherwise try guesses of a hidden value against it, offline, until one matched.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterable
from typing import Any

from sqlalchemy import Float
from sqlalchemy import inspect as sa_inspect

from ..envelope import ApiError
from ._query import stored_type


def _parse(header: str) -> list[str]:
    return [part.strip() for part in header.split(",") if part.strip()]


class Tags:
    """The tags of one table's rows."""

    def __init__(self, model: Any, visible: frozenset[str], dialect: str) -> None:
        """``visible``: the attributes of ``model``'s columns that the answers show;
        ``dialect``: the name of the database's dialect."""
        # By attribute: a column may have a name of its own in the database (``from_`` for
        # ``from``), and the answers and the Core statements' rows go by the attribute.
        shown = [prop for prop in sa_inspect(model).column_attrs if prop.key in visible]
        self.columns = tuple(prop.columns[0] for prop in shown)
        self._keys = tuple(prop.key for prop in shown)
        # SQLite's RETURNING gives a REAL column's whole number as an integer (0 for 0.0),
        # where a SELECT gives the float: the tag a write answers would match no read.
        floats = (index for index, column in enumerate(self.columns)
                  if isinstance(stored_type(column), Float))
        self._floats = frozenset(floats if dialect == "sqlite" else ())

    def _digest(self, values: Iterable[Any], selected: set[str] | None = None) -> str:
        if self._floats:
            floats = self._floats
            values = [float(value) if type(value) is int and index in floats else value
                      for index, value in enumerate(values)]
        text = repr(tuple(values))
        if selected is not None:
            # Another representation of the same row: a tag of its own.
            text += repr(sorted(selected))
        return '"' + hashlib.blake2b(text.encode(), digest_size=16).hexdigest() + '"'

    def of(self, row: Any, selected: set[str] | None = None) -> str:
        """The tag of an ORM row, or of the answer showing only the ``selected`` fields."""
        return self._digest((getattr(row, key) for key in self._keys), selected)

    def of_mapping(self, row: Any, selected: set[str] | None = None) -> str:
        """The tag of a row read as a mapping of column keys (the Core statements' rows)."""
        return self._digest((row[key] for key in self._keys), selected)

    def of_answer(self, public: Any, selected: set[str] | None = None) -> str:
        """The tag of an answer as the response schema renders it (hidden fields left out,
        secrets masked): for a schema that shows more than columns of its fields' names."""
        return self._digest((public.__pydantic_serializer__.to_json(public, by_alias=True),),
                            selected)

    def of_columns(self, row: Any) -> str:
        """The tag of a row read as the table's columns (``select(*tags.columns)``)."""
        mapping = row._mapping
        return self._digest(mapping[column] for column in self.columns)

    @staticmethod
    def check_match(header: str | None, current: str) -> None:
        """``If-Match``: 412 unless ``current`` is one of the tags (strong comparison) or ``*``."""
        if header is None:
            return
        tags = _parse(header)
        if "*" not in tags and current not in tags:
            raise ApiError(412, "precondition failed")

    @staticmethod
    def none_match(header: str | None, current: str) -> bool:
        """``If-None-Match``: whether ``current`` is one of the tags (weak comparison) or ``*``."""
        if header is None:
            return False
        tags = [tag.removeprefix("W/") for tag in _parse(header)]
        return "*" in tags or current in tags
