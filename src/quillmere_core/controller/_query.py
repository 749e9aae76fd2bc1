"""Filters and sorting of the query route, from query parameters to SQL expressions.

Only the model's own columns can be named, and every value is converted to the column's type and
sent as a bound parameter: no client text reaches SQL as text.
"""

from __future__ import annotations

import copy
import functools
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from datetime import UTC, datetime, time
from decimal import Decimal
from enum import Enum
from types import UnionType
from typing import Annotated, Any, Union, get_args, get_origin

from fastapi.exceptions import RequestValidationError
from pydantic import (
    AfterValidator,
    AwareDatetime,
    Field,
    PydanticSchemaGenerationError,
    TypeAdapter,
    ValidationError,
)
from pydantic_core import PydanticCustomError
from sqlalchemy import (
    JSON,
    BigInteger,
    ColumnElement,
    Float,
    Integer,
    SmallInteger,
    String,
    Time,
    TypeDecorator,
    cast,
    literal,
    not_,
    or_,
)
from sqlalchemy import Enum as SAEnum
from sqlalchemy import inspect as sa_inspect
from sqlalchemy.orm import InstrumentedAttribute
from sqlmodel import SQLModel

#: Query parameters of the query route that are not filters.
RESERVED = frozenset({"page", "size", "sort", "count", "cursor", "fields"})
#: The integers both SQLite and PostgreSQL can compare with.
Int64 = Annotated[int, Field(ge=-(2**63), le=2**63 - 1)]
_BITS = ((SmallInteger, 16), (BigInteger, 64), (Integer, 32))

_TEXT_OPERATORS = frozenset({"contains", "icontains", "startswith"})
_ORDER_OPERATORS = frozenset({"lt", "le", "gt", "ge"})
OPERATORS = ("eq", "ne", "lt", "le", "gt", "ge", "in", "contains", "icontains", "startswith",
             "isnull")
_BOOL = TypeAdapter(bool)
#: The most filters one query may carry. SQLite refuses an expression about a thousand terms deep
#: (an internal error, not the client's); far below that, one limit holds on every database.
MAX_FILTERS = 100
#: The most values one ``in`` filter takes: each is a parameter of the statement, and 65,000 of
#: them (64 KB of commas) took PostgreSQL 0.8 s per request, for every client to wait behind.
MAX_IN_VALUES = 1000
#: The most values the in filters of one query take together: each is a parameter of one
#: statement, and SQLite binds at most 32,766 of them (by default), PostgreSQL 65,535.
MAX_ALL_IN_VALUES = 30_000
#: The longest pattern a text filter makes, in bytes: SQLite refuses longer ones ("LIKE or
#: GLOB pattern too complex"), so they are refused alike on every database.
MAX_PATTERN_BYTES = 50_000


@dataclass(frozen=True, slots=True)
class SortTerm:
    """One field of a sort, ascending or descending."""

    name: str
    descending: bool


@dataclass(frozen=True, slots=True)
class _Column:
    attribute: InstrumentedAttribute[Any]
    adapter: TypeAdapter[Any]
    is_text: bool
    ordered: bool = True
    json: bool = False
    nullable: bool = True
    # A 4-byte float on PostgreSQL, which compares with a parameter (an 8-byte float) only
    # after widening itself: 0.1 stored is no 0.1 sent.
    single: bool = False

    def operators(self) -> tuple[str, ...]:
        if self.json:
            return ("isnull",)
        return tuple(op for op in OPERATORS if (self.is_text or op not in _TEXT_OPERATORS)
                     and (self.ordered or op not in _ORDER_OPERATORS))


def _single_float(stored: Any) -> bool:
    # REAL, or a Float of at most 24 binary digits, which PostgreSQL stores as REAL.
    return isinstance(stored, Float) and (
        stored.__visit_name__ in ("REAL", "real")
        or (stored.precision is not None and stored.precision <= 24))


def stored_type(column: Any) -> Any:
    """The type the database stores ``column`` as (a decorated type's own)."""
    column_type = column.type
    return column_type.impl_instance if isinstance(column_type, TypeDecorator) else column_type


def int_range(column: Any, dialect: str) -> tuple[int, int]:
    """The integers ``column`` can hold: PostgreSQL refuses to compare others with it."""
    bits = 64
    if dialect != "sqlite":  # SQLite integers are 64-bit whatever the declared type
        stored = stored_type(column)
        bits = next((n for kind, n in _BITS if isinstance(stored, kind)), 64)
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def int_ranges(model: Any, dialect: str) -> dict[str, tuple[int, int]]:
    """The integers each integer column of ``model`` can hold, by attribute (a body's field
    names; a column may be named otherwise in the database)."""
    return {prop.key: int_range(prop.columns[0], dialect)
            for prop in sa_inspect(model).column_attrs
            if isinstance(stored_type(prop.columns[0]), Integer)}


def _convertible_to_utc(value: datetime) -> datetime:
    # Timestamps are bound in UTC: 9999-12-31T23:59:59-14:00 is valid but has no UTC form.
    if value.tzinfo is not None:
        try:
            value.astimezone(UTC)
        except OverflowError:
            raise ValueError("datetime is out of range once converted to UTC") from None
    return value


def refuses_naive(column: Any) -> bool:
    """Whether ``column``'s type refuses a datetime without a zone when it binds one.

    SQLModel's own timestamp type does; a filter or cursor value would otherwise fail only
    once the statement binds it. Probed with a naive datetime: a type that needs the dialect
    to decide cannot answer the probe and is taken to accept it, as this package's does.
    """
    bind = getattr(column.type, "process_bind_param", None)
    if bind is None:
        return False
    try:
        bind(datetime(2000, 1, 1), None)
    except ValueError:
        return True
    except Exception:  # noqa: BLE001  (no dialect to work with: not a refusal)
        return False
    return False


def drops_zone(column: Any) -> bool:
    """Whether ``column`` is a time of day without a zone, which both databases store with a
    given offset dropped, not converted: 10:00+02:00 would be kept, and found, as 10:00."""
    return isinstance(column.type, Time) and not column.type.timezone


def _no_zone(value: time) -> time:
    if value.tzinfo is not None:
        raise PydanticCustomError("timezone_naive", "Input should not have timezone info")
    return value


# PostgreSQL's numeric type takes at most this many digits before the point and after it: it
# refuses to compare a value with more ("value overflows numeric format"). Refused alike on
# SQLite, which compares such a value as the nearest float (1e-400 as 0).
_NUMERIC_BEFORE_POINT, _NUMERIC_AFTER_POINT = 131072, 16383


def _numeric_in_range(value: Decimal) -> Decimal:
    exponent = value.as_tuple().exponent
    if isinstance(exponent, int) and (value.adjusted() >= _NUMERIC_BEFORE_POINT
                                      or -exponent > _NUMERIC_AFTER_POINT):
        raise PydanticCustomError(
            "decimal_out_of_range",
            "Decimal input should have at most {before} digits before the point and {after} "
            "after it", {"before": _NUMERIC_BEFORE_POINT, "after": _NUMERIC_AFTER_POINT})
    return value


def _adapter(python_type: type, column: Any, dialect: str) -> TypeAdapter[Any]:
    if python_type is int:
        return _int_adapter(*int_range(column, dialect))
    if python_type is Decimal:
        return _numeric_adapter()
    if python_type is datetime and refuses_naive(column):
        return _aware_adapter()
    if python_type is time and drops_zone(column):
        return _naive_time_adapter()
    return _type_adapter(python_type)


# Validators are shared by the columns of every table that have the same type (and range): each
# costs pydantic a schema build, and an application may register hundreds of tables.
@functools.cache
def _int_adapter(low: int, high: int) -> TypeAdapter[Any]:
    return TypeAdapter(Annotated[int, Field(ge=low, le=high)])


@functools.cache
def _type_adapter(python_type: type) -> TypeAdapter[Any]:
    if python_type is datetime:
        return TypeAdapter(Annotated[datetime, AfterValidator(_convertible_to_utc)])
    if python_type is float:
        # NaN compares above every number on PostgreSQL and with none on SQLite: the same
        # filter would answer by the database. Bodies refuse it (and infinities) too.
        return TypeAdapter(Annotated[float, Field(allow_inf_nan=False)])
    return TypeAdapter(python_type)


@functools.cache
def _numeric_adapter() -> TypeAdapter[Any]:
    return TypeAdapter(Annotated[Decimal, AfterValidator(_numeric_in_range)])


@functools.cache
def _aware_adapter() -> TypeAdapter[Any]:
    return TypeAdapter(Annotated[AwareDatetime, AfterValidator(_convertible_to_utc)])


@functools.cache
def _naive_time_adapter() -> TypeAdapter[Any]:
    return TypeAdapter(Annotated[time, AfterValidator(_no_zone)])


@functools.cache
def _json_schema(adapter: TypeAdapter[Any]) -> dict[str, Any]:
    return adapter.json_schema()


def _declared_type(annotation: Any) -> type | None:
    """The class a field is declared with, ``None`` stripped (``str | None`` is ``str``)."""
    args = [a for a in get_args(annotation) if a is not type(None)]
    if get_origin(annotation) in (Union, UnionType) and len(args) == 1:
        annotation = args[0]
    if get_origin(annotation) is Annotated:
        annotation = get_args(annotation)[0]
    return annotation if isinstance(annotation, type) else None


def _python_type(column: Any, annotation: Any) -> type:
    python_type = _declared_type(annotation)
    if python_type is None or python_type is object:
        try:
            python_type = column.type.python_type
        except NotImplementedError:
            python_type = None
    if python_type is None or python_type is object:
        return str
    try:
        _type_adapter(python_type)
    except PydanticSchemaGenerationError:  # a type pydantic cannot validate: compared as text
        return str
    return python_type


def _error(key: str, value: str, kind: str, msg: str) -> dict[str, Any]:
    return {"type": kind, "loc": ["query", key], "msg": msg, "input": value}


class QueryPlan:
    """Turns the query parameters of one model's query route into WHERE and ORDER BY terms."""

    def __init__(self, model: type[SQLModel], dialect: str,
                 visible: frozenset[str] | None = None) -> None:
        """``visible``: the column names clients may filter and sort on (``None``: all)."""
        self._columns: dict[str, _Column] = {}
        # By attribute, which a column named otherwise in the database (``from``) goes by.
        for prop in sa_inspect(model).column_attrs:
            key, column = prop.key, prop.columns[0]
            attribute = getattr(model, key, None)
            if not isinstance(attribute, InstrumentedAttribute):
                continue
            if visible is not None and key not in visible and key != "id":
                continue
            field = model.model_fields.get(key)
            python_type = _python_type(column, field.annotation if field else None)
            stored = stored_type(column)
            enumerated = issubclass(python_type, Enum) or isinstance(stored, SAEnum)
            self._columns[key] = _Column(
                attribute, _adapter(python_type, column, dialect),
                # An enumeration stores its members' names, not the values clients see, and
                # PostgreSQL's own enum type takes no LIKE: matched as text it would mislead.
                is_text=issubclass(python_type, str) and not enumerated,
                # SQLite orders an enumeration's stored names alphabetically, PostgreSQL its own
                # type by the members' order: lt/gt would answer by the database.
                ordered=not enumerated,
                # JSON has no order on PostgreSQL (and only its text's on SQLite), and a value
                # in a query string is no document to compare it with.
                json=isinstance(stored, JSON),
                nullable=bool(column.nullable),
                single=dialect == "postgresql" and _single_float(stored))
        self._id = self._columns["id"].attribute
        self.field_names = tuple(self._columns)

    def documented_filters(self) -> list[tuple[str, dict[str, Any], tuple[str, ...]]]:
        """(field, JSON schema of its values, operators it takes) of each filterable field."""
        return [(name, copy.deepcopy(_json_schema(column.adapter)), column.operators())
                for name, column in self._columns.items() if name not in RESERVED]

    def filters(self, items: Iterable[tuple[str, str]]) -> list[ColumnElement[bool]]:
        """One condition per ``field=value`` or ``field__op=value`` item; all must hold."""
        conditions: list[ColumnElement[bool]] = []
        errors: list[dict[str, Any]] = []
        in_values = 0
        for key, value in items:
            if key in RESERVED:
                continue
            if key in self._columns:
                name, op = key, "eq"
            else:
                name, _, op = key.rpartition("__")
                name, op = (name, op) if name else (key, "eq")
            column = self._columns.get(name)
            if column is None:
                errors.append(_error(key, value, "unknown_filter_field",
                                     f"unknown filter field {name!r}; fields: "
                                     f"{', '.join(self.field_names)}"))
                continue
            if op not in OPERATORS:
                errors.append(_error(key, value, "unknown_filter_operator",
                                     f"unknown filter operator {op!r}; operators: "
                                     f"{', '.join(OPERATORS)}"))
                continue
            if "\x00" in value:
                # PostgreSQL cannot take one in a text parameter; refused alike on every database.
                errors.append(_error(key, value, "invalid_filter_value",
                                     "a filter value must not contain NUL characters"))
                continue
            if column.json and op != "isnull":
                errors.append(_error(key, value, "filter_operator_not_applicable",
                                     f"a JSON field is filtered with isnull only, not {op!r}"))
                continue
            if op in _TEXT_OPERATORS and not column.is_text:
                errors.append(_error(key, value, "filter_operator_not_applicable",
                                     f"operator {op!r} applies to text fields only"))
                continue
            if op in _ORDER_OPERATORS and not column.ordered:
                errors.append(_error(key, value, "filter_operator_not_applicable",
                                     f"operator {op!r} does not apply to an enumeration, which "
                                     "databases order differently"))
                continue
            if op == "in" and value.count(",") >= MAX_IN_VALUES:
                errors.append(_error(key, value, "too_many_values",
                                     f"an in filter takes at most {MAX_IN_VALUES} values"))
                continue
            if op == "in":
                in_values += value.count(",") + 1
            if op in _TEXT_OPERATORS and _pattern_bytes(value) > MAX_PATTERN_BYTES:
                errors.append(_error(key, value, "invalid_filter_value",
                                     f"a {op} value makes a pattern of at most "
                                     f"{MAX_PATTERN_BYTES} bytes, each %, _ and / counting "
                                     "twice"))
                continue
            try:
                conditions.append(_condition(column, op, value))
            except ValidationError as exc:
                msg = exc.errors(include_url=False)[0]["msg"]
                errors.append(_error(key, value, "invalid_filter_value", msg))
        if len(conditions) > MAX_FILTERS:
            errors.append({"type": "too_many_filters", "loc": ["query"],
                           "msg": f"at most {MAX_FILTERS} filters", "input": len(conditions)})
        if in_values > MAX_ALL_IN_VALUES:
            errors.append({"type": "too_many_values", "loc": ["query"],
                           "msg": f"the in filters of a query take at most {MAX_ALL_IN_VALUES} "
                                  "values together", "input": in_values})
        if errors:
            raise RequestValidationError(errors)
        return conditions

    def attribute(self, name: str) -> InstrumentedAttribute[Any]:
        """The model attribute of the visible column ``name``."""
        return self._columns[name].attribute

    def bound(self, name: str, value: Any) -> Any:
        """``value`` as a parameter to compare with the visible column ``name``."""
        column = self._columns[name]
        return bound(column.attribute, value, column.single)

    def adapter(self, name: str) -> TypeAdapter[Any]:
        """What converts a client's value to the type of the visible column ``name``."""
        return self._columns[name].adapter

    def nullable(self, name: str) -> bool:
        """Whether the visible column ``name`` can hold NULL."""
        return self._columns[name].nullable

    def sort_terms(self, sort: str | None) -> list[SortTerm]:
        """The fields of ``sort=-created_at,name``, always ending with the primary key."""
        terms: list[SortTerm] = []
        errors: list[dict[str, Any]] = []
        parts = [part.strip() for part in (sort or "").split(",")]
        parts = [part for part in parts if part]
        if len(parts) > len(self.field_names):
            # Each field at most once: a longer list can only repeat one, and databases refuse
            # an ORDER BY of a few thousand terms.
            raise RequestValidationError([_error(
                "sort", sort or "", "too_many_sort_fields",
                f"at most {len(self.field_names)} sort fields, one per field")])
        seen: set[str] = set()
        for part in parts:
            descending = part.startswith("-")
            name = part.lstrip("+-")
            if name not in self._columns:
                errors.append(_error("sort", sort or "", "unknown_sort_field",
                                     f"unknown sort field {name!r}; fields: "
                                     f"{', '.join(self.field_names)}"))
                continue
            if name in seen:
                errors.append(_error("sort", sort or "", "repeated_sort_field",
                                     f"sort field {name!r} is given more than once"))
                continue
            if self._columns[name].json:
                errors.append(_error("sort", sort or "", "unsortable_field",
                                     f"sort field {name!r} holds JSON, which has no order"))
                continue
            seen.add(name)
            terms.append(SortTerm(name, descending))
        if errors:
            raise RequestValidationError(errors)
        if "id" not in seen:
            # Rows equal in every sort field still come in one fixed order, so pages are stable.
            terms.append(SortTerm("id", False))
        return terms

    def order_by(self, sort: str | None | list[SortTerm]) -> list[ColumnElement[Any]]:
        """ORDER BY terms for ``sort=-created_at,name``, always ending with the primary key."""
        terms = sort if isinstance(sort, list) else self.sort_terms(sort)
        return [self._columns[t.name].attribute.desc() if t.descending
                else self._columns[t.name].attribute.asc() for t in terms]


def bound(attribute: InstrumentedAttribute[Any], value: Any, single: bool = False) -> Any:
    """``value`` as a parameter of ``attribute``'s type: SQLAlchemy takes a bare True or False
    for the SQL constant, which only ``=`` and ``!=`` may compare with. ``single``: cast to
    the column's 4-byte float, so that the stored value is compared as the one answered.

    The type is the table column's own: the attribute's expression keeps the type the column
    had when the mappers were configured, before its routes gave it a form of its own on
    SQLite."""
    columns = getattr(attribute.property, "columns", None)
    kind = columns[0].type if columns else attribute.type
    parameter = literal(value, kind)
    return cast(parameter, kind) if single and _fits_single(value) else parameter


# The normal 4-byte floats; PostgreSQL refuses to cast a value past them (an error, not a
# comparison). Such a value equals no stored one, and compares rightly as an 8-byte float.
_SINGLE_MIN, _SINGLE_MAX = 1.1754943508222875e-38, 3.4028234663852886e38


def _fits_single(value: Any) -> bool:
    return isinstance(value, int | float) and (
        value == 0 or _SINGLE_MIN <= abs(value) <= _SINGLE_MAX)


def _pattern_bytes(value: str) -> int:
    # As autoescape writes it: an escape before each %, _ and /, and the wildcards around.
    return len(value.encode()) + sum(value.count(c) for c in "%_/") + 2


def _condition(column: _Column, op: str, value: str) -> ColumnElement[bool]:
    attribute = column.attribute
    if op == "isnull":
        null: ColumnElement[bool] = attribute.is_(None)
        if column.json:
            # A None is stored as JSON's own null (SQLAlchemy's default), not as SQL's NULL;
            # both are answered as null.
            null = or_(null, cast(attribute, String) == "null")
        return null if _BOOL.validate_python(value) else not_(null)
    if op == "in":
        # Each value once: a repeated one only lengthens the statement.
        values = dict.fromkeys(column.adapter.validate_python(v) for v in value.split(","))
        if column.single:
            return attribute.in_([bound(attribute, v, True) for v in values])
        return attribute.in_(list(values))
    if op in _TEXT_OPERATORS:
        # autoescape: % and _ in the value are matched literally, not as wildcards.
        method: Callable[..., ColumnElement[bool]] = getattr(attribute, op)
        return method(value, autoescape=True)
    converted = bound(attribute, column.adapter.validate_python(value), column.single)
    comparisons: dict[str, Callable[[Any], ColumnElement[bool]]] = {
        "eq": attribute.__eq__, "ne": attribute.__ne__, "lt": attribute.__lt__,
        "le": attribute.__le__, "gt": attribute.__gt__, "ge": attribute.__ge__,
    }
    return comparisons[op](converted)
