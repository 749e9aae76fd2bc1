"""The five endpoint functions of one table, built for its model, schemas and engine.

They are plain ``def`` functions with sync sessions: FastAPI runs them on its thread pool, so the
event loop never waits for the database. Each opens its own session and answers with a finished
``Response`` (the envelope serialised by pydantic-core), which spares FastAPI a second validation
of the result.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from datetime import datetime, time
from time import monotonic
from typing import Annotated, Any

import anyio.from_thread
from fastapi import Body, Depends, Path, Request, Response
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ValidationError
from sqlalchemy import Connection, Engine, bindparam, func
from sqlalchemy import delete as sql_delete
from sqlalchemy import insert as sql_insert
from sqlalchemy import inspect as sa_inspect
from sqlalchemy import select as sql_select
from sqlalchemy import update as sql_update
from sqlalchemy.exc import DataError, IntegrityError, OperationalError, StatementError
from sqlmodel import Session, SQLModel, select

from .._quoting import safe_errors
from .._route import READS_OWN_BODY
from ..db.engines import reader, writing
from ..db.faults import exceeds_limit, rolled_back_for_concurrent
from ..envelope import ARRIVED, ApiError
from ..type.var import MANAGED_FIELDS
from . import _raw
from ._answers import Answer, Answers
from ._body import BodyParser, RawBody, body_reader
from ._cursor import MAX_CURSOR, Keyset
from ._db_errors import NOT_STORED, api_error
from ._etag import Tags
from ._fields import FieldSelection
from ._params import OWN_OPTIONS, Option, Options
from ._publics import Publics, RowRefused, may_refuse, revealed_fields, validation_keys
from ._query import Int64, QueryPlan, drops_zone, int_range, int_ranges, refuses_naive
from ._raw import RawStatement, StatementCache
from ._schemas import not_from_clients
from ._unwalked import unwalked

MAX_OFFSET = 2**31 - 1
#: The bound parameter of the row's key in the compiled UPDATE: no column's SET parameter.
_ROW_KEY = "quillmere_row_key"
IdPath = Annotated[Int64, Path(description="The row's primary key")]
IF_MATCH = Option("if-match", "header", str, None,
                  "ETags of the row as last seen (or *): 412 unless the row still has one")
IF_NONE_MATCH = Option("if-none-match", "header", str, None,
                       "ETags of the answer as last seen (or *): 304 without a body while it "
                       "has one")


class Renderer:
    """Serialises ``{"code", "message", "data"}`` for one route's answer type and message."""

    def __init__(self, answer: Answer, message: str | None) -> None:
        # Its serializer is built at the first answer: a response schema may be completed
        # (``model_rebuild``) after its routes are registered.
        self._answer = answer
        self.message = message if message is not None else ""

    def __call__(self, status: int, data: Any, headers: dict[str, str] | None = None,
                 include: dict[str, Any] | None = None) -> Response:
        # By alias, as the document names the fields (and FastAPI answers them).
        body = self._answer.serializer.to_json(
            {"code": status, "message": self.message, "data": data}, include=include,
            by_alias=True)
        return Response(body, status_code=status, media_type="application/json", headers=headers)


def _with_signature(endpoint: Callable[..., Response],
                    *params: inspect.Parameter) -> Callable[..., Response]:
    # The schemas are known only now, so the signature FastAPI reads is built, not written.
    endpoint.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
        list(params), return_annotation=Response)
    return endpoint


def _param(name: str, annotation: Any, default: Any = inspect.Parameter.empty) -> inspect.Parameter:
    return inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, annotation=annotation,
                             default=default)


def _reading(endpoint: Callable[..., Response], options: Options) -> Callable[..., Response]:
    """``endpoint``, marked as reading ``options`` from the request itself."""
    setattr(endpoint, OWN_OPTIONS, options)
    return endpoint


def documented_parameters(endpoint: Callable[..., Any]) -> list[dict[str, Any]]:
    """The OpenAPI parameters of the options ``endpoint`` reads from the request itself."""
    options: Options | None = getattr(endpoint, OWN_OPTIONS, None)
    return options.documented() if options is not None else []


def _documented(endpoint: Callable[..., Response], schema: Any) -> Callable[..., Response]:
    """``endpoint``, its signature also declaring the body it reads itself, for OpenAPI only.

    The endpoint takes its body from a dependency that runs after the guard; the declared
    ``body`` shows the request body and its schema as usual, and the route class builds the
    request handler without it (``_route.OwnBodyRoute``), so FastAPI never reads it first.
    """
    signature = inspect.signature(endpoint)
    endpoint.__signature__ = signature.replace(  # type: ignore[attr-defined]
        parameters=[*signature.parameters.values(),
                    _param("body", Annotated[unwalked(schema), Body()])])
    setattr(endpoint, READS_OWN_BODY, True)
    return endpoint


def by_aliases(model: type[SQLModel]) -> Callable[[dict[str, Any]], dict[str, Any]]:
    """What renames a body's values, by field name, to the keys ``model_validate`` of the table
    model takes: the aliases its fields validate by (SQLModel's takes no ``by_name``)."""
    renamed = {name: key for name, key in validation_keys(model).items() if isinstance(key, str)}
    if not renamed:
        return lambda given: given
    return lambda given: {renamed.get(name, name): value for name, value in given.items()}


#: A request that waited this long for a thread is served only if its client is still there.
QUEUED_TOO_LONG = 1.0


def refuse_if_abandoned(request: Request) -> None:
    """Called on the request's thread: end a request whose client left while it waited for
    one. Clients that gave up on a slow query and asked again left a queue of requests that
    each ran to its end, every worker's threads busy for minutes after the last had gone."""
    arrived = request.scope.get(ARRIVED)
    if arrived is None or monotonic() - arrived < QUEUED_TOO_LONG:
        return
    try:
        gone = anyio.from_thread.run(request.is_disconnected)
    except RuntimeError:  # not a thread the event loop handed the request to
        return
    if gone:
        raise ApiError(400, "the client disconnected before its request was served")


def client_path(request: Request) -> str:
    """The path as the client sent it. Behind a proxy that strips the prefix an application
    declares with ``FastAPI(root_path=...)``, the request's own path lacks it, and a Location
    made from it would name a path the client cannot reach."""
    path: str = request.scope["path"]
    root: str = request.scope.get("root_path", "")
    if not root or path == root or path.startswith(root + "/"):
        return path
    return root + path


class Endpoints:
    """Builds the endpoints of ``model`` over ``engine``."""

    def __init__(self, *, model: type[SQLModel], engine: Engine,
                 response_schema: type[BaseModel], max_body_bytes: int) -> None:
        self.model = model
        # The columns never written from a body (model_dump takes a set, not a frozenset).
        self.not_from_clients: set[str] = set(not_from_clients(model))
        self._body = Annotated[RawBody, Depends(body_reader(max_body_bytes))]
        table = model.__table__  # type: ignore[attr-defined]
        self._not_null = frozenset(c.key for c in table.columns if not c.nullable)
        self.engine = engine
        self._reader = reader(engine)
        self._postgres = engine.dialect.name == "postgresql"
        # A write of one statement is atomic by itself: on PostgreSQL it needs no BEGIN and
        # COMMIT round trips around it. SQLite's writes keep their transaction, which takes
        # the write lock at its start.
        self._single = (engine.execution_options(isolation_level="AUTOCOMMIT")
                        if engine.dialect.name == "postgresql" else engine)
        self.response_schema = response_schema
        self.answers = Answers(response_schema)
        self.not_found = f"{model.__name__} not found"
        # Only what the response schema shows can be filtered or sorted on: a filter on a column
        # kept from clients (left out, excluded or masked) would reveal its values through the
        # counts, one guess at a time.
        visible = revealed_fields(response_schema) | {"id"}
        self.plan = QueryPlan(model, engine.dialect.name, visible=visible)
        self.selection = FieldSelection(response_schema)
        self.tags = Tags(model, visible, engine.dialect.name)
        self.keyset = Keyset(self.plan, model.__table__.name,  # type: ignore[attr-defined]
                             engine.dialect.name)
        self._publics_of = Publics(response_schema)
        # A write's answer is made inside its transaction where the response schema may refuse
        # a row the table holds; otherwise one statement commits itself (on PostgreSQL without
        # BEGIN and COMMIT round trips) and the answer is made after the write lock.
        self._answer_first = may_refuse(response_schema, model)
        # A table model as response schema needs SQLModel's own validation; any other schema is
        # validated by pydantic-core directly, which is several times faster per row.
        self._direct = getattr(response_schema, "__table__", None) is None
        self._id_range = int_range(model.__table__.c.id, engine.dialect.name)  # type: ignore[attr-defined]
        self.int_ranges = int_ranges(model, engine.dialect.name)
        # Reads skip the ORM (identity map, loading, a session's round trips) when the response
        # schema shows only columns: one Core statement per route, rows validated as they come.
        self._columns = self._plain_columns(model, response_schema) if self._direct else None
        # A schema that shows more than columns under their own names (a property, a
        # relationship, a column by another name) is tagged by its answer: a digest of the
        # columns it names would miss a change it shows.
        self._tag_by_answer = self._columns is None
        self._read_by_id = None if self._columns is None else (
            sql_select(*self._columns).where(table.c.id == bindparam("id")))
        self._insert = None if self._columns is None else (
            sql_insert(table).returning(*self._columns))
        # On SQLite the hot statements run on the driver connection, compiled once (_raw).
        self._raw = self._columns is not None and _raw.usable(engine)
        # Compiled at the first request that needs them: registration stays cheap.
        self._raw_read: StatementCache | None = None
        if self._raw and self._read_by_id is not None:
            by_id = self._read_by_id
            self._raw_read = StatementCache(lambda _: RawStatement(
                by_id, engine, self._columns or ()))
        # Columns whose type refuses a datetime without a zone when the write binds it, and
        # times of day that would lose a zone given them.
        columns = [(prop.key, prop.columns[0]) for prop in sa_inspect(model).column_attrs
                   if prop.key not in MANAGED_FIELDS]
        self._needs_zone = tuple(key for key, column in columns if refuses_naive(column))
        self._drops_zone = tuple(key for key, column in columns if drops_zone(column))
        self.zoned = self._needs_zone + self._drops_zone
        # A None the ORM would leave out, for the column's default (or the key) to fill in.
        self._none_omitted = frozenset(
            prop.key for prop in sa_inspect(model).column_attrs
            if prop.columns[0].primary_key or prop.columns[0].default is not None
            or prop.columns[0].server_default is not None)

    @staticmethod
    def _plain_columns(model: type[SQLModel], response_schema: type[BaseModel]) -> list[Any] | None:
        """The model's columns, each labelled by its attribute, if they are all the response
        schema shows; None when it shows more (a relationship, say), which the ORM loads."""
        attributes = {prop.key: prop for prop in sa_inspect(model).column_attrs}
        if not set(response_schema.model_fields) <= attributes.keys():
            return None
        return [prop.columns[0].label(key) for key, prop in attributes.items()]

    def zone_errors(self, values: Mapping[str, Any], *loc: Any) -> list[dict[str, Any]]:
        """Errors naming the datetimes without a zone in ``values`` for columns that need one
        (the write would be refused unnamed: "a value does not fit its column"), and the times
        of day with one for columns without (it would be dropped, the time kept as given)."""
        return [{"type": "timezone_aware", "loc": ["body", *loc, name],
                 "msg": "Input should have timezone info", "input": value.isoformat()}
                for name in self._needs_zone
                if isinstance(value := values.get(name), datetime) and value.tzinfo is None] + [
                {"type": "timezone_naive", "loc": ["body", *loc, name],
                 "msg": "Input should not have timezone info", "input": value.isoformat()}
                for name in self._drops_zone
                if isinstance(value := values.get(name), time) and value.tzinfo is not None]

    @contextmanager
    def _session(self) -> Iterator[Session]:
        """A session for one transaction that only reads, from one snapshot: the ORM's loads
        of relationships are statements of their own, which on PostgreSQL each read another
        (a child moved meanwhile was shown under two parents, or missing from its own)."""
        with Session(self._reader) as session, self._one_snapshot(session.connection(), True):
            yield session

    @contextmanager
    def _one_snapshot(self, connection: Connection, wanted: bool) -> Iterator[None]:
        """Around statements of the reader's ``connection`` that must read one snapshot when
        ``wanted`` (a page and its count, a row and its relationships). SQLite's reader already
        reads one per transaction;
        PostgreSQL's commits each statement by itself, and at READ COMMITTED even a
        transaction's statements read snapshots of their own: a total counted after a
        concurrent write contradicted the page it came with."""
        if not (wanted and self._postgres):
            yield
            return
        connection.exec_driver_sql(_raw.PG_SNAPSHOT)
        try:
            yield
        finally:
            if not connection.invalidated and \
                    _raw.in_pg_transaction(connection.connection.driver_connection):
                connection.exec_driver_sql("ROLLBACK")

    @contextmanager
    def _writing(self) -> Iterator[Session]:
        """A session for one write transaction, which takes its turn to write at its start."""
        # Rows stay readable after commit, so a response never costs another SELECT.
        with writing(self.engine), Session(self.engine, expire_on_commit=False) as session:
            yield session

    def _in_range(self, id: int) -> bool:
        # An id the column cannot hold names no row (and PostgreSQL would refuse to compare it).
        low, high = self._id_range
        return low <= id <= high

    def _unwritten(self, id: int, on: Session | None = None) -> ApiError:
        """The answer to a write by ``id`` that returned no row: 404 where there is no such
        row; else the database kept it as it was without an error (a trigger that skips the
        row), which is no 404 (ids are never given again, so the row was there all along).

        Asked on the write's own session where it has one: a second connection while it holds
        the first could wait for the pool (or a pooler's server connection) for ever."""
        table = self.model.__table__  # type: ignore[attr-defined]
        exists = sql_select(table.c.id).where(table.c.id == id)
        if on is not None:
            there = on.execute(exists).first()
        else:
            with self._reader.connect() as connection:
                there = connection.execute(exists).first()
        return ApiError(404, self.not_found) if there is None else ApiError(409, NOT_STORED)

    def _get(self, session: Session, id: int) -> Any:
        """The row with primary key ``id``, else a 404."""
        row = session.get(self.model, id) if self._in_range(id) else None
        if row is None:
            raise ApiError(404, self.not_found)
        return row

    def tag(self, row: Any, public: Any = None, selected: set[str] | None = None) -> str:
        """The tag of an ORM ``row`` (whose answer is ``public``, if made already)."""
        if not self._tag_by_answer:
            return self.tags.of(row, selected)
        return self.tags.of_answer(public if public is not None else self._public(row), selected)

    def _check_current(self, session: Session, id: int, if_match: str) -> None:
        """``If-Match`` against the row as it is now, locked until the write's commit.

        The lock (on SQLite, the write transaction's own) makes the check and the write one
        step: of two editors sending the same tag, the second finds the first's change.
        """
        if self._tag_by_answer:
            row = session.get(self.model, id, with_for_update=True, populate_existing=True)
            if row is None:
                raise ApiError(404, self.not_found)
            self.tags.check_match(if_match, self.tag(row))
            # What the answer loaded (a relationship) is read again after the write.
            session.expire(row)
            return
        table = self.model.__table__  # type: ignore[attr-defined]
        current = session.execute(select(*self.tags.columns).where(table.c.id == id)
                                  .with_for_update()).one_or_none()
        if current is None:
            raise ApiError(404, self.not_found)
        self.tags.check_match(if_match, self.tags.of_columns(current))

    def _public(self, row: Any) -> BaseModel:
        if self._direct:
            public: BaseModel = self._publics_of.one(row, from_attributes=True)
            return public
        try:
            return self.response_schema.model_validate(row, from_attributes=True)
        except ValidationError as exc:
            raise RowRefused(self.response_schema, exc) from None

    def _publics(self, rows: Sequence[Any]) -> list[Any]:
        if self._direct:
            return self._publics_of.many(rows, from_attributes=True)
        return [self._public(row) for row in rows]

    @contextmanager
    def _refusals(self, session: Session | Connection) -> Iterator[None]:
        """Around writes and their commit: what the database refuses answers 409 or 422."""
        # The database decides about conflicts, atomically with the write itself.
        try:
            yield
        except (IntegrityError, DataError, OverflowError) as exc:
            session.rollback()
            raise api_error(exc) from None
        except OperationalError as exc:
            # A statement beyond one of the server's limits: the request's values, not a
            # database that cannot serve. Nor is a deadlock with a concurrent write (rows or
            # unique keys taken in opposite orders), answered as the conflict it is.
            if not (exceeds_limit(exc.orig) or rolled_back_for_concurrent(exc.orig)):
                raise
            session.rollback()
            raise api_error(exc) from None
        except StatementError as exc:
            # A value the driver or the column's type cannot bind, such as a datetime whose UTC
            # form lies beyond year 9999: the client's value, not the server's fault.
            if not isinstance(exc.orig, (OverflowError, ValueError)):
                raise
            session.rollback()
            raise api_error(exc.orig) from None

    def _write_one(self, raw: RawStatement | None, raw_values: dict[str, Any], core: Any,
                   core_values: dict[str, Any] | None = None) -> tuple[Any, Any]:
        """The row one writing statement returns (``None`` if none) and its public form,
        committed: the compiled ``raw`` on the driver connection where there is one, else the
        Core statement ``core``.

        The public form is made before the commit where the response schema may refuse a row
        that the table holds: a write answered 500 is then not made either.
        """
        validate, first = self._publics_of.one, self._answer_first
        row: Any = None
        public: Any = None
        with writing(self.engine):
            if raw is not None:
                with _raw.connection(self._single, write=True, transaction=first) as driver, \
                        self._refusals(driver):
                    row = next(iter(raw.rows(driver, raw_values)), None)
                    if first and row is not None:
                        public = validate(row)
            else:
                with (self.engine if first else self._single).connect() as connection, \
                        self._refusals(connection):
                    row = connection.execute(core, core_values).mappings().one_or_none()
                    if first and row is not None:
                        public = validate(row)
                    connection.commit()
        if row is not None and not first:
            # After the write lock: every worker's writers queue for it.
            public = validate(row)
        return row, public

    def insert_values(self) -> Callable[[Any], dict[str, Any]]:
        """The values of a validated table row that its Core INSERT (``_insert``) writes."""
        keys = [(prop.key, prop.columns[0].key) for prop in sa_inspect(self.model).column_attrs]
        omitted = self._none_omitted

        def values_of(row: Any) -> dict[str, Any]:
            validated = row.__dict__
            # By the columns given: a None left to the column's default changes the INSERT.
            return {column: value for key, column in keys
                    if (value := validated.get(key)) is not None or key not in omitted}

        return values_of

    @contextmanager
    def _writing_core(self) -> Iterator[Connection]:
        """A Core connection for one write transaction of several statements, in its turn."""
        with writing(self.engine), self.engine.connect() as connection:
            yield connection

    def create(self, schema: type[BaseModel], message: str | None) -> Callable[..., Response]:
        render = Renderer(self.answers.one, message)
        model = self.model
        parse = BodyParser(schema, self.int_ranges, self.not_from_clients)
        insert = self._insert
        values_of = self.insert_values()
        # By the columns given: a None left to the column's default changes the INSERT.
        inserts = None
        if self._raw and insert is not None:
            inserting = insert
            inserts = StatementCache(lambda given: RawStatement(
                inserting, self.engine, self._columns or (), column_keys=given))

        validate_row = model.__pydantic_validator__.validate_python
        aliased = by_aliases(model)
        zoned = self.zoned

        def create(request: Request, raw: RawBody) -> Response:
            refuse_if_abandoned(request)
            body = parse(raw)
            # The package's own columns are never the client's, whatever the schema carries.
            given = body.model_dump(exclude=self.not_from_clients)
            if zoned and (wrong := self.zone_errors(given)):
                raise ApiError(422, "invalid input", safe_errors(wrong))
            try:
                if insert is None:
                    row = model.model_validate(aliased(given))
                else:
                    # The table model's own validation and defaults, as model_validate runs
                    # them, without the ORM's attribute events: a Core INSERT writes the values.
                    # By name: the body was dumped by field name, whatever the aliases.
                    row = model.__new__(model)
                    validate_row(given, self_instance=row, by_name=True)
            except ValidationError as exc:
                raise ApiError(422, "invalid input",
                               safe_errors(exc.errors(include_url=False))) from None
            if insert is not None:
                values = values_of(row)
                statement = inserts(tuple(values)) if inserts is not None else None
                # INSERT ... RETURNING answers its one row.
                created, public = self._write_one(statement, values, insert, values)
                if created is None:  # nothing written: a trigger skipped the row
                    raise ApiError(409, NOT_STORED)
                # From the row, not the response schema, which need not show the id.
                location = f"{client_path(request)}/{created['id']}"
                return render(201, public,
                              {"Location": location, "ETag": self.tags.of_mapping(created)})
            with self._writing() as session, self._refusals(session):
                session.add(row)
                session.flush()
                # The values as stored (a column may round or convert them): the answer and its
                # tag are what a later read gives.
                session.refresh(row)
                # Before the commit: a row the response schema refuses is not written either.
                public = self._public(row)
                session.commit()
                # From the row, not the response schema, which need not show the id.
                location = f"{client_path(request)}/{row.id}"  # type: ignore[attr-defined]
            return render(201, public, {"Location": location, "ETag": self.tag(row, public)})

        return _documented(_with_signature(create, _param("request", Request),
                                           _param("raw", self._body)), schema)

    def read(self, message: str | None) -> Callable[..., Response]:
        render = Renderer(self.answers.one, message)

        statement, raw = self._read_by_id, self._raw_read
        validate = self._publics_of.one
        selection, tags = self.selection, self.tags
        options = Options(self._fields_option(), IF_NONE_MATCH)

        def read(request: Request, id: int) -> Response:
            refuse_if_abandoned(request)
            given = options(request)
            if_none_match = given["if_none_match"]
            selected = selection.parse(given["fields"])
            if statement is None:
                with self._session() as session:
                    row = self._get(session, id)
                    public = self._public(row)
                    tag = self.tag(row, public, selected)
                    if tags.none_match(if_none_match, tag):
                        return Response(status_code=304, headers={"ETag": tag})
                    return render(200, public, {"ETag": tag}, include=selection.one(selected))
            found: Any = None
            if self._in_range(id):
                if raw is not None and (by_id := raw(None)) is not None:
                    with _raw.connection(self._reader) as driver:
                        found = next(iter(by_id.rows(driver, {"id": id})), None)
                else:
                    with self._reader.connect() as core:
                        # By name, not attribute: a column may be called "count" or "index".
                        found = core.execute(statement, {"id": id}).mappings().first()
            if found is None:
                raise ApiError(404, self.not_found)
            tag = tags.of_mapping(found, selected)
            if tags.none_match(if_none_match, tag):
                return Response(status_code=304, headers={"ETag": tag})
            return render(200, validate(found), {"ETag": tag}, include=selection.one(selected))

        return _reading(_with_signature(read, _param("request", Request), _param("id", IdPath)),
                        options)

    def update(self, schema: type[BaseModel], message: str | None) -> Callable[..., Response]:
        render = Renderer(self.answers.one, message)
        model = self.model
        parse = BodyParser(schema, self.int_ranges, self.not_from_clients)
        columns, table = self._columns, model.__table__  # type: ignore[attr-defined]
        column_keys = {prop.key: prop.columns[0].key for prop in sa_inspect(model).column_attrs}
        # By the columns changed; the row's key under a name no column's SET parameter takes.
        updates = StatementCache(lambda changed: RawStatement(
            sql_update(table).where(table.c.id == bindparam(_ROW_KEY)).returning(*columns),
            self.engine, columns, column_keys=changed)) \
            if self._raw and columns is not None else None

        tags = self.tags
        options = Options(IF_MATCH)

        def update(request: Request, id: int, raw: RawBody) -> Response:
            refuse_if_abandoned(request)
            if_match = options(request)["if_match"]
            body = parse(raw)
            # Only the fields the client sent; the package's own columns are never the client's.
            changes = {name: value for name, value in body.model_dump(exclude_unset=True).items()
                       if name not in self.not_from_clients and name in self.model.model_fields}
            # A given update schema may allow null where the column does not: refused as the
            # validation error it is, before the database is asked.
            nulls = [{"type": "null_not_allowed", "loc": ["body", name],
                      "msg": "Field cannot be null", "input": None}
                     for name, value in changes.items() if value is None and name in self._not_null]
            if self.zoned:
                nulls += self.zone_errors(changes)
            if nulls:
                raise ApiError(422, "invalid input", safe_errors(nulls))
            if not changes:
                with self._session() as session:
                    row = self._get(session, id)
                    public = self._public(row)
                    tag = self.tag(row, public)
                    tags.check_match(if_match, tag)
                    return render(200, public, {"ETag": tag})
            if not self._in_range(id):
                raise ApiError(404, self.not_found)
            # One statement, and the database's verdict: a row deleted by another request
            # first is not there to update (404), and is never written back.
            if columns is not None and if_match is None:
                values = {column_keys.get(name, name): value for name, value in changes.items()}
                raw_update = updates(tuple(values)) if updates is not None else None
                core = None if raw_update is not None else (
                    sql_update(table).where(table.c.id == id).values(values).returning(*columns))
                found, public = self._write_one(raw_update, {**values, _ROW_KEY: id}, core)
                if found is None:
                    raise self._unwritten(id)
                return render(200, public, {"ETag": tags.of_mapping(found)})
            statement = (sql_update(model).where(model.id == id)  # type: ignore[attr-defined]
                         .values(changes).returning(model))
            # One transaction, also without If-Match (whose check shares it): the answer,
            # which the response schema may refuse, is made before the commit. On its own the
            # UPDATE committed itself on PostgreSQL, and a refused answer's 500 left it written.
            with self._writing() as session, self._refusals(session):
                if if_match is not None:
                    self._check_current(session, id, if_match)
                row = session.exec(statement).scalars().one_or_none()
                if row is None:
                    raise self._unwritten(id, session)
                public = self._public(row)  # before the commit, as a create's
                session.commit()
                return render(200, public, {"ETag": self.tag(row, public)})

        return _reading(_documented(_with_signature(
            update, _param("request", Request), _param("id", IdPath), _param("raw", self._body)),
            schema), options)

    def delete(self, message: str | None) -> Callable[..., Response]:
        render = Renderer(self.answers.one, message)
        model = self.model

        # A model whose relationships cascade deletes needs the ORM to delete the row, which
        # deletes its dependents too; its row is locked as it is read, so of concurrent
        # deletes only the first finds it.
        cascades = any(rel.cascade.delete
                       for rel in sa_inspect(model).relationships)

        tags = self.tags
        options = Options(IF_MATCH)

        def delete(request: Request, id: int) -> Response:
            refuse_if_abandoned(request)
            if_match = options(request)["if_match"]
            if not self._in_range(id):
                raise ApiError(404, self.not_found)
            with self._writing() as session, self._refusals(session):
                if cascades:
                    row = session.get(model, id, with_for_update=True)
                    if row is not None:
                        tags.check_match(if_match, self.tag(row))
                        session.delete(row)
                        session.flush()
                else:
                    if if_match is not None:
                        self._check_current(session, id, if_match)
                    # Of concurrent deletes of one row, the one whose DELETE removed it answers
                    # with it; the others find nothing to delete.
                    statement = sql_delete(model).where(model.id == id).returning(model)  # type: ignore[attr-defined]
                    row = session.exec(statement).scalars().one_or_none()
                if row is None:
                    raise self._unwritten(id, session)
                public = self._public(row)
                session.commit()
            return render(200, public)

        return _reading(_with_signature(delete, _param("request", Request), _param("id", IdPath)),
                        options)

    def _fields_option(self) -> Option:
        return Option("fields", "query", str, None,
                      "Comma-separated fields to answer with (id always); fields: "
                      f"{', '.join(self.selection.names)}")

    def query(self, message: str | None, *, page_size: int,
              max_page_size: int) -> Callable[..., Response]:
        render = Renderer(self.answers.page, message)
        plan = self.plan
        model = self.model
        columns, table = self._columns, model.__table__  # type: ignore[attr-defined]

        keyset, selection = self.keyset, self.selection
        # Pages without filters or cursor, by their sort; limit and offset are bound.
        pages = StatementCache(lambda terms: RawStatement(
            sql_select(*columns).order_by(*plan.order_by(list(terms)))
            .limit(bindparam("quillmere_limit")).offset(bindparam("quillmere_offset")),
            self.engine, columns)) if self._raw and columns is not None else None
        counted_all = func.count().label("count")
        counter = StatementCache(lambda _: RawStatement(
            sql_select(counted_all).select_from(table), self.engine, [counted_all])) \
            if pages is not None else None
        # The largest page number keeps the row offset within what PostgreSQL binds OFFSET as
        # (a 32-bit INTEGER), whatever the size.
        max_page = MAX_OFFSET // max_page_size + 1
        fields = ", ".join(plan.field_names)
        options = Options(
            Option("page", "query", int, 1, (
                f"Page number, from 1 to {max_page}: the row offset (page - 1) * size must stay "
                f"within {MAX_OFFSET}, what PostgreSQL takes, at the largest size "
                f"({max_page_size})"), ge=1, le=max_page),
            Option("size", "query", int, page_size, "Rows per page", ge=1, le=max_page_size),
            Option("sort", "query", str, None,
                   f"Comma-separated fields, '-' for descending; fields: {fields}"),
            Option("count", "query", bool, True,
                   "Count the matching rows (switch off for large tables)"),
            Option("cursor", "query", str, None,
                   "The next_cursor of the previous page, instead of page: keyset pages, as fast "
                   "deep in the table as at its start", max_length=MAX_CURSOR),
            self._fields_option(),
        )

        def query(request: Request) -> Response:
            refuse_if_abandoned(request)
            given = options(request)
            page, size, sort, count, cursor = (given["page"], given["size"], given["sort"],
                                               given["count"], given["cursor"])
            selected = selection.parse(given["fields"])
            conditions = plan.filters(request.query_params.multi_items())
            offset = None
            if cursor is None:
                terms = plan.sort_terms(sort)
                offset = (page - 1) * size
            else:
                if "page" in request.query_params:
                    raise RequestValidationError([{
                        "type": "cursor_with_page", "loc": ["query", "page"],
                        "msg": "give either page or cursor", "input": request.query_params["page"]}])
                terms, key = keyset.decode(cursor, sort)
                conditions = [*conditions, keyset.after(terms, key)]
            counted = conditions if cursor is None else conditions[:-1]
            # One row more than the page tells whether another page follows.
            if columns is None:
                statement = (select(model).where(*conditions).order_by(*plan.order_by(terms))
                             .offset(offset)
                             .limit(size + 1))
                with self._session() as session:
                    rows: Sequence[Any] = session.exec(statement).all()
                    total = _total_of_last_page(rows, offset, size) if count else None
                    if count and total is None:
                        total = session.exec(
                            select(func.count()).select_from(model).where(*counted)).one()
                    items = self._publics(rows[:size])
            elif pages is not None and counter is not None and not conditions and \
                    offset is not None and (page_sql := pages(tuple(terms))) is not None \
                    and (counting := counter(None)) is not None:
                with _raw.connection(self._reader, snapshot=count) as driver:
                    rows = page_sql.rows(driver, {"quillmere_limit": size + 1,
                                                   "quillmere_offset": offset})
                    total = _total_of_last_page(rows, offset, size) if count else None
                    if count and total is None:
                        total = counting.scalar(driver, {})
                items = self._publics_of.many(rows[:size])
            else:
                core = (sql_select(*columns).where(*conditions).order_by(*plan.order_by(terms))
                        .offset(offset).limit(size + 1))
                with self._reader.connect() as connection, \
                        self._one_snapshot(connection, count):
                    rows = connection.execute(core).mappings().all()
                    total = _total_of_last_page(rows, offset, size) if count else None
                    if count and total is None:
                        total = connection.execute(sql_select(func.count()).select_from(
                            table).where(*counted)).scalar_one()
                items = self._publics_of.many(rows[:size])
            next_cursor = keyset.encode(terms, rows[size - 1]) if len(rows) > size else None
            return render(200, {
                "items": items, "page": page if cursor is None else None, "size": size,
                "total": total, "next_cursor": next_cursor}, include=selection.page(selected))

        return _reading(_with_signature(query, _param("request", Request)), options)


def _total_of_last_page(rows: Sequence[Any], offset: int | None, size: int) -> int | None:
    """The count of the matching rows when a page by number shows it: the last page (no row
    past it) that holds a row, or the first; counting them again cost as much as the page
    (a filter that scans a table of millions, twice). ``None`` when it must be counted."""
    if offset is None or len(rows) > size or (not rows and offset):
        return None
    return offset + len(rows)


def filter_parameters(plan: QueryPlan) -> list[dict[str, Any]]:
    """The OpenAPI parameter of each filterable field, so that API explorers can send it.

    They are documentation only, given to the route as OpenAPI extras rather than declared to
    FastAPI (which would build a validator for each, twice): the values are read, checked and
    converted by ``plan.filters`` from the query string as a whole (repeated keys and
    ``field__op`` keys included). Each shows the field's own schema, titled as FastAPI titles
    a parameter.
    """
    parameters = []
    for name, schema, operators in plan.documented_filters():
        if operators == ("isnull",):
            # A JSON field: its one filter is a parameter of its own.
            parameters.append({
                "name": f"{name}__isnull", "in": "query", "required": False,
                "schema": {"type": "boolean", "title": f"{name.title().replace('_', ' ')} Isnull"},
                "description": f"Only rows whose `{name}` is null (true) or is not (false)."})
            continue
        description = (f"Only rows whose `{name}` equals this value. Other comparisons: "
                       f"`{name}__op=value` with op one of {', '.join(operators)} (`in` takes a "
                       "comma-separated list, `isnull` true or false).")
        parameters.append({"name": name, "in": "query", "required": False,
                           "schema": {**schema, "title": name.title().replace("_", " ")},
                           "description": description})
    return parameters
