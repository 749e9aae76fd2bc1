"""Bulk create: a list of create bodies written all-or-nothing in one transaction."""

from __future__ import annotations

from collections.abc import Callable
from typing import Annotated, Any

from fastapi import Response
from pydantic import BaseModel, Field, ValidationError
from sqlalchemy import insert as sql_insert

from .._quoting import safe_errors
from ..envelope import ApiError
from ._body import BodyParser, RawBody
from ._db_errors import NOT_STORED
from ._endpoints import (
    Endpoints,
    Renderer,
    _documented,
    _param,
    _with_signature,
    by_aliases,
)


def _at_row(index: int, error: ApiError) -> ApiError:
    """The database's verdict on one row, located at that row."""
    return ApiError(error.status, error.message,
                    [{"type": "row_refused", "loc": ["body", index], "msg": error.message}])


def bulk_create(endpoints: Endpoints, schema: type[BaseModel], message: str | None, *,
                limit: int) -> Callable[..., Response]:
    """``POST {prefix}/bulk``: every row written, in order, or none."""
    render = Renderer(endpoints.answers.list, message)
    model = endpoints.model
    parse = BodyParser(schema, endpoints.int_ranges, endpoints.not_from_clients)
    # Written by Core INSERTs where the endpoints have one (else by the ORM, below).
    insert: Any = endpoints._insert
    values_of, publics_of = endpoints.insert_values(), endpoints._publics_of
    validate_row = model.__pydantic_validator__.validate_python
    aliased = by_aliases(model)
    zoned = endpoints.zoned

    # The rows answered in the order sent, whatever order the database inserts them in.
    insert_many: Any = None if insert is None else sql_insert(
        model.__table__).returning(*endpoints._columns or (),  # type: ignore[attr-defined]
                                   sort_by_parameter_order=True)

    # Each function below answers with the rows' public form, made before the commit: rows
    # that the response schema refuses are not written either.
    def _insert_one_by_one(values: list[dict[str, Any]]) -> list[Any]:
        created: list[Any] = []
        with endpoints._writing_core() as connection:
            for index, row in enumerate(values):
                try:
                    with endpoints._refusals(connection):
                        written = connection.execute(insert, row).mappings().one_or_none()
                    if written is None:  # a trigger skipped it: nothing of the bulk is kept
                        raise ApiError(409, NOT_STORED)
                    created.append(written)
                except ApiError as exc:
                    raise _at_row(index, exc) from None
            publics = publics_of.many(created)
            with endpoints._refusals(connection):
                connection.commit()
        return publics

    def _insert_all(rows: list[Any]) -> list[Any]:
        # INSERT ... RETURNING in one transaction: the values as stored, without the ORM's
        # flush and a SELECT per row. Rows that give the same columns go in batches of many
        # rows a statement; should the database refuse one, the transaction is rolled back and
        # the rows are written again one by one, so that the refusal names its row.
        values = [values_of(row) for row in rows]
        if len(values) < 2 or len({tuple(row) for row in values}) > 1:
            return _insert_one_by_one(values)
        with endpoints._writing_core() as connection:
            try:
                with endpoints._refusals(connection):
                    created = list(connection.execute(insert_many, values).mappings())
                if len(created) != len(values):
                    # Rows skipped without an error: written again one by one, which names
                    # the first of them.
                    raise ApiError(409, NOT_STORED)
                publics = publics_of.many(created)
                with endpoints._refusals(connection):
                    connection.commit()
            except ApiError:
                pass
            else:
                return publics
        return _insert_one_by_one(values)

    def bulk(raw: RawBody) -> Response:
        body = parse.many(raw, limit)
        rows: list[Any] = []
        errors: list[dict[str, Any]] = []
        for index, item in enumerate(body):
            given = item.model_dump(exclude=endpoints.not_from_clients)
            if zoned and (wrong := endpoints.zone_errors(given, index)):
                errors += wrong
                continue
            try:
                if insert is None:
                    rows.append(model.model_validate(aliased(given)))
                else:
                    # The table model's validation and defaults without the ORM's events, as
                    # a create does: a Core INSERT writes the values.
                    row = model.__new__(model)
                    validate_row(given, self_instance=row, by_name=True)
                    rows.append(row)
            except ValidationError as exc:
                errors += [{**error, "loc": ["body", index, *error["loc"]]}
                           for error in exc.errors(include_url=False)]
        if errors:
            raise ApiError(422, "invalid input", safe_errors(errors))
        if insert is not None:
            return render(201, _insert_all(rows))
        with endpoints._writing() as session:
            for index, row in enumerate(rows):
                # One row at a time, so that a refusal names its row; the first one rolls back
                # every row before it.
                try:
                    with endpoints._refusals(session):
                        session.add(row)
                        session.flush()
                except ApiError as exc:
                    raise _at_row(index, exc) from None
            with endpoints._refusals(session):
                for row in rows:
                    session.refresh(row)  # the values as stored, as a create answers
            publics = [endpoints._public(row) for row in rows]
            with endpoints._refusals(session):
                session.commit()
        return render(201, publics)

    endpoint = _with_signature(bulk, _param("raw", endpoints._body))
    return _documented(endpoint, Annotated[list[schema], Field(  # type: ignore[valid-type]
        max_length=limit, description=f"At most {limit} rows, written all or none")])
