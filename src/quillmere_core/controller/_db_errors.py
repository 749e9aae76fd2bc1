"""What a failed write tells the client: the database's own verdict, mapped to an HTTP status."""

from __future__ import annotations

from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from ..db.faults import rolled_back_for_concurrent
from ..envelope import ApiError

#: A write the database took without an error and without writing (a trigger that skips the
#: row: SQLite's RAISE(IGNORE), a PostgreSQL BEFORE trigger that returns NULL).
NOT_STORED = "the database did not store the row"

# SQLSTATE classes of PostgreSQL and message heads of SQLite, by what they mean for the client.
_PG_STATES = {
    "23505": (409, "unique constraint violated"),
    "23503": (409, "foreign key constraint violated"),
    "23502": (422, "a required value is missing"),
    "23514": (422, "check constraint violated"),
}
_SQLITE_HEADS = {
    "UNIQUE constraint failed": (409, "unique constraint violated"),
    "FOREIGN KEY constraint failed": (409, "foreign key constraint violated"),
    "NOT NULL constraint failed": (422, "a required value is missing"),
    "CHECK constraint failed": (422, "check constraint violated"),
}


def api_error(exc: IntegrityError | DataError | OperationalError | OverflowError | ValueError
              ) -> ApiError:
    """The envelope error for a write the database refused.

    The database's message is not passed on: it may quote values of other rows.
    """
    # PostgreSQL reports an out-of-range value as a DataError; SQLite's driver cannot even bind
    # an integer beyond 64 bits and raises OverflowError; a column type refuses a value it
    # cannot store with a ValueError (SQLModel's timestamps one without a zone).
    if isinstance(exc, (DataError, OverflowError, ValueError)):
        return ApiError(422, "a value does not fit its column")
    if isinstance(exc, OperationalError):
        if rolled_back_for_concurrent(exc.orig):
            return ApiError(409, "conflict with a concurrent write")
        return ApiError(422, "a value is too large for the database")
    orig = exc.orig
    state = getattr(orig, "sqlstate", None)
    if isinstance(state, str) and state in _PG_STATES:
        return ApiError(*_PG_STATES[state])
    text = str(orig)
    for head, verdict in _SQLITE_HEADS.items():
        if text.startswith(head):
            return ApiError(*verdict)
    return ApiError(409, "constraint violated")
