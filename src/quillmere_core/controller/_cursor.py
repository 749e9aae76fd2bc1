"""Keyset pages of the query route: the cursor a page hands out and the WHERE term it becomes.

A cursor is not signed but validated: it names the table, the sort and the last row's sort key,
and it is accepted only for that table and sort, with every key value converted to its column's
type and bound as a parameter. So a forged cursor can only name a position in the same table and
order, which a client could reach with filters on the same columns anyway, and no key has to be
shared between the server's workers.
"""

from __future__ import annotations

import base64
import binascii
import json
from collections.abc import Mapping, Sequence
from typing import Any, NoReturn

from fastapi.exceptions import RequestValidationError
from pydantic import ValidationError
from pydantic_core import to_jsonable_python
from sqlalchemy import ColumnElement, and_, false, or_, true

from ._query import QueryPlan, SortTerm

#: Longer cursors are refused before they are decoded. A cursor carries the last row's sort
#: values, as long as they are (4/3 of their UTF-8 bytes): at 4,096 characters a walk sorted by
#: a text of 3,000 letters got a next cursor it refused. This bound is near the longest URL
#: that uvicorn (httptools) and HTTP clients such as httpx take (64 KiB).
MAX_CURSOR = 60_000


def _refuse(cursor: str, msg: str) -> NoReturn:
    raise RequestValidationError([{"type": "invalid_cursor", "loc": ["query", "cursor"],
                                   "msg": msg, "input": cursor[:200]}])


def _bindable(text: str) -> bool:
    """Whether every database can take ``text`` as a parameter: no NUL (PostgreSQL refuses
    it) and no lone surrogate (no driver can encode it)."""
    if "\x00" in text:
        return False
    try:
        text.encode()
    except UnicodeEncodeError:
        return False
    return True


def sort_text(terms: Sequence[SortTerm]) -> str:
    """The sort as a client would write it, primary key included: ``-name,id``."""
    return ",".join(("-" if term.descending else "") + term.name for term in terms)


class Keyset:
    """Cursors of one table's query route."""

    def __init__(self, plan: QueryPlan, table: str, dialect: str) -> None:
        self.plan = plan
        self.table = table
        # Where NULL sorts: SQLite takes it as the smallest value, PostgreSQL as the largest.
        self._null_is_large = dialect != "sqlite"

    def encode(self, terms: Sequence[SortTerm], row: Any) -> str:
        """The cursor of the page after ``row``, the last row of a page sorted by ``terms``."""
        # An ORM row, or a Core row mapping its columns by name.
        get = row.__getitem__ if isinstance(row, Mapping) else row.__getattribute__
        key = [to_jsonable_python(get(term.name)) for term in terms]
        text = json.dumps({"t": self.table, "s": sort_text(terms), "k": key},
                          separators=(",", ":"), ensure_ascii=False)
        return base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()

    def decode(self, cursor: str, sort: str | None) -> tuple[list[SortTerm], list[Any]]:
        """The sort and the last row's key that ``cursor`` names, checked against ``sort``."""
        if len(cursor) > MAX_CURSOR:
            _refuse(cursor, f"a cursor has at most {MAX_CURSOR} characters")
        try:
            raw = base64.urlsafe_b64decode(cursor + "=" * (-len(cursor) % 4))
            content = json.loads(raw)
        except (binascii.Error, ValueError, RecursionError):  # RecursionError: "[[[[..."
            _refuse(cursor, "not a cursor of this query")
        if (not isinstance(content, dict) or content.keys() != {"t", "s", "k"}
                or content["t"] != self.table or not isinstance(content["s"], str)
                or not isinstance(content["k"], list)):
            _refuse(cursor, "not a cursor of this query")
        try:
            terms = self.plan.sort_terms(content["s"])
        except RequestValidationError:
            _refuse(cursor, "not a cursor of this query")
        if sort_text(terms) != content["s"] or len(terms) != len(content["k"]):
            _refuse(cursor, "not a cursor of this query")
        if sort is not None and sort_text(self.plan.sort_terms(sort)) != content["s"]:
            _refuse(cursor, f"the cursor belongs to the sort {content['s']!r}; give that sort "
                            "or none")
        values: list[Any] = []
        for term, value in zip(terms, content["k"], strict=True):
            if value is None:
                # No row of a NOT NULL column holds one: a forged key, which PostgreSQL would
                # have read as "from the first page" and SQLite as "after the last".
                if not self.plan.nullable(term.name):
                    _refuse(cursor, "not a cursor of this query")
                values.append(None)
                continue
            if isinstance(value, str) and not _bindable(value):
                _refuse(cursor, "not a cursor of this query")
            try:
                values.append(self.plan.adapter(term.name).validate_python(value))
            except ValidationError:
                _refuse(cursor, "not a cursor of this query")
        return terms, values

    def after(self, terms: Sequence[SortTerm], values: Sequence[Any]) -> ColumnElement[bool]:
        """Rows that come after the key ``values`` in the order ``terms``.

        (a, b) after (x, y): a after x, or a equal to x and b after y; NULLs placed where the
        database sorts them, so a walk by cursor meets the rows in the order of a walk by page.
        """
        alternatives: list[ColumnElement[bool]] = []
        equal: list[ColumnElement[bool]] = []
        # The first column's own bound, implied by the alternatives: an OR of them alone is no
        # range an index can seek to, and PostgreSQL then read the index from its start,
        # filtering away every row before the key (1.5 s a page a million rows deep).
        leading: ColumnElement[bool] | None = None
        for term, value in zip(terms, values, strict=True):
            column = self.plan.attribute(term.name)
            greater = not term.descending
            # Whether NULLs come after every value in this direction (a NOT NULL column has
            # none, and a term for them would keep the index from bounding the scan).
            nulls_after = greater == self._null_is_large and self.plan.nullable(term.name)
            if value is None:
                step: ColumnElement[bool] = false() if nulls_after else column.is_not(None)
                same = column.is_(None)
            else:
                value = self.plan.bound(term.name, value)
                step = column > value if greater else column < value
                if not equal:
                    leading = column >= value if greater else column <= value
                    if nulls_after:
                        leading = or_(leading, column.is_(None))
                if nulls_after:
                    step = or_(step, column.is_(None))
                same = column == value
            alternatives.append(and_(*equal, step) if equal else step)
            equal.append(same)
        if not alternatives:
            return true()
        after = or_(*alternatives)
        return after if leading is None else and_(leading, after)
