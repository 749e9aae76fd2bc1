"""Rows turned into instances of a response schema, as the schema's own validation makes them.

pydantic-core makes each instance of an SQLModel schema through SQLModel's ``__new__`` and
``__init__``, in Python, which validate the fields again from inside: on a page of 20 rows
about eight times what the fields' validation costs. For an SQLModel schema that is no table and
adds nothing of its own to making an instance (no ``__init__`` or ``__new__`` but SQLModel's, no
``model_post_init``, no private attributes, no model validators), its fields are validated by
pydantic-core alone and the instance is set up as SQLModel's constructor sets one up: the same
fields, ``model_fields_set`` and extras, field validators included. Any other schema (a plain
pydantic model among them, which pydantic-core makes fast itself) is validated the usual way.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any, Optional, get_args, get_origin

from pydantic import BaseModel, Secret, SecretBytes, SecretStr, TypeAdapter, ValidationError
from pydantic_core import SchemaValidator
from sqlmodel import SQLModel

_new = object.__new__
_set = object.__setattr__


def _fields_validators(schema: type[BaseModel]) -> tuple[SchemaValidator, SchemaValidator] | None:
    """Validators of one and of a list of ``schema``'s fields, if its instances need no more."""
    # SQLModel's constructor, for a schema that is no table, only sets the attributes that
    # Publics sets, then validates the fields into the instance.
    if not issubclass(schema, SQLModel) or getattr(schema, "__table__", None) is not None \
            or schema.__init__ is not SQLModel.__init__ or schema.__new__ is not SQLModel.__new__ \
            or schema.__pydantic_post_init__ is not None or schema.__pydantic_root_model__:
        return None
    try:
        core: Any = schema.__pydantic_core_schema__
        # A model validator wraps the model's schema; nested models come as definitions.
        if core.get("type") != "model" or core.get("cls") is not schema \
                or core.get("post_init") or core.get("schema", {}).get("type") != "model-fields":
            return None
        fields, config = core["schema"], core.get("config")
        return (SchemaValidator(fields, config),
                SchemaValidator({"type": "list", "items_schema": fields}, config))
    except Exception:  # noqa: BLE001  (a schema these cannot be built for: the usual way)
        return None


def validation_keys(schema: type[BaseModel]) -> dict[str, Any]:
    """The fields of ``schema`` validated by a key other than their name, with that key (an
    alias, or an ``AliasChoices``/``AliasPath``)."""
    keys = {}
    for name, field in schema.model_fields.items():
        key = field.validation_alias if field.validation_alias is not None else field.alias
        if key is not None and key != name:
            keys[name] = key
    return keys


def answered_fields(schema: type[BaseModel]) -> frozenset[str]:
    """The fields of ``schema`` that its answers include (``Field(exclude=True)`` ones are not)."""
    return frozenset(name for name, field in schema.model_fields.items() if not field.exclude)


def revealed_fields(schema: type[BaseModel]) -> frozenset[str]:
    """The answered fields whose values an answer shows as stored: a secret type's are masked.

    Only these may be filtered, sorted or tagged on: each of those answers something about the
    value (a count, an order, a cursor's key, a digest), which would reveal a hidden one.
    """
    fields = schema.model_fields
    return frozenset(name for name in answered_fields(schema)
                     if not _is_secret(fields[name].annotation))


def _is_secret(annotation: Any) -> bool:
    for part in (annotation, get_origin(annotation)):
        if isinstance(part, type) and issubclass(part, (SecretStr, SecretBytes, Secret)):
            return True
    return any(_is_secret(arg) for arg in get_args(annotation))


class RowRefused(Exception):
    """A stored row that the response schema refuses; the message names its errors, not the
    row's values (pydantic's own error quotes them, and the 500's log line would hold them)."""

    def __init__(self, schema: type[BaseModel], exc: ValidationError) -> None:
        errors = exc.errors(include_url=False, include_input=False, include_context=False)
        self.errors = errors
        shown = "; ".join(f"{'.'.join(map(str, error['loc'])) or '(row)'}: {error['msg']}"
                          for error in errors[:10])
        super().__init__(f"{schema.__name__} refuses a stored row ({exc.error_count()} "
                         f"errors): {shown}")


class Publics:
    """Validates rows (mappings, or objects with ``from_attributes``) into ``schema``.

    The validators are built at the first rows, not with the route: registration stays cheap.
    """

    def __init__(self, schema: type[BaseModel]) -> None:
        self.schema = schema
        self._state: tuple[SchemaValidator, SchemaValidator] | TypeAdapter[list[Any]] | None = None
        # Rows come keyed by field name; a schema with aliases would look for those instead.
        # None leaves the schema's own configuration be.
        self._by_name = True if validation_keys(schema) else None
        # Rows carry every column of the table, those the schema leaves out too: a schema that
        # keeps undeclared input (extra="allow") would answer them, one that forbids it would
        # refuse every row. Such a schema is given only its own fields.
        self._fields = (frozenset(schema.model_fields)
                        if schema.model_config.get("extra") in ("allow", "forbid") else None)
        # A computed field runs when the answer is written out, after a write's commit: one
        # that fails is made to fail here, where the write's answer is made (before it).
        self._computed = bool(schema.__pydantic_decorators__.computed_fields)

    def _validators(self) -> tuple[SchemaValidator, SchemaValidator] | TypeAdapter[list[Any]]:
        # Two threads building at once build the same; either result will do.
        if self._state is None:
            self._state = _fields_validators(self.schema) or TypeAdapter(
                list[self.schema])  # type: ignore[name-defined]
        return self._state

    @property
    def direct(self) -> bool:
        """Whether instances are made without the schema's own constructor."""
        return isinstance(self._validators(), tuple)

    def _own_fields(self, row: Any) -> Any:
        # Objects are read by attribute, which reads only the schema's fields anyway.
        if not isinstance(row, Mapping):
            return row
        fields = self._fields
        return {key: value for key, value in row.items() if key in fields}  # type: ignore[operator]

    def many(self, rows: Sequence[Any], *, from_attributes: bool = False) -> list[Any]:
        validators = self._state or self._validators()
        if self._fields is not None:
            rows = [self._own_fields(row) for row in rows]
        try:
            if not isinstance(validators, tuple):
                publics: list[Any] = validators.validate_python(
                    rows, from_attributes=from_attributes, by_name=self._by_name)
            else:
                checked = validators[1].validate_python(rows, from_attributes=from_attributes,
                                                        by_name=self._by_name)
        except ValidationError as exc:
            raise RowRefused(self.schema, exc) from None
        if isinstance(validators, tuple):
            make = self._make
            publics = [make(*fields) for fields in checked]
        if self._computed:
            for public in publics:
                self.written_out(public)
        return publics

    def one(self, row: Any, *, from_attributes: bool = False) -> Any:
        validators = self._state or self._validators()
        if self._fields is not None:
            row = self._own_fields(row)
        try:
            if not isinstance(validators, tuple):
                public = self.schema.__pydantic_validator__.validate_python(
                    row, from_attributes=from_attributes, by_name=self._by_name)
            else:
                checked = validators[0].validate_python(row, from_attributes=from_attributes,
                                                        by_name=self._by_name)
                public = self._make(*checked)
        except ValidationError as exc:
            raise RowRefused(self.schema, exc) from None
        if self._computed:
            self.written_out(public)
        return public

    def written_out(self, public: Any) -> None:
        """Write ``public`` out as its answer would be, its computed fields run: an error
        they raise is raised now."""
        self.schema.__pydantic_serializer__.to_python(public, by_alias=True)

    def _make(self, values: dict[str, Any], extra: dict[str, Any] | None,
              fields_set: set[str]) -> Any:
        public = _new(self.schema)
        _set(public, "__dict__", values)
        _set(public, "__pydantic_extra__", extra)
        _set(public, "__pydantic_fields_set__", fields_set)
        _set(public, "__pydantic_private__", None)
        return public


_DECORATORS = ("validators", "field_validators", "root_validators", "model_validators",
               "computed_fields")


def may_refuse(schema: type[BaseModel], model: type[SQLModel]) -> bool:
    """Whether validating a row of ``model``'s table into ``schema`` may fail although the row
    meets the model: ``schema`` adds a required field, types one otherwise (but for leaving out
    a None that its column never holds), or adds constraints, validators or strictness."""
    if schema is model:
        return False
    table: Any = getattr(model, "__table__", None)
    fields = model.model_fields
    for name, field in schema.model_fields.items():
        own = fields.get(name)
        if own is None:
            if field.is_required():
                return True
            continue
        if any(constraint not in own.metadata for constraint in field.metadata):
            return True
        if field.annotation != own.annotation:
            column = table.columns.get(name) if table is not None else None
            optional: Any = Optional[field.annotation]  # noqa: UP045  (of any annotation)
            if column is None or column.nullable or own.annotation != optional:
                return True
    if schema.model_config.get("strict"):
        return True

    def functions(cls: type[BaseModel], kind: str) -> set[Any]:
        found = getattr(cls.__pydantic_decorators__, kind).values()
        return {getattr(decorator.func, "__func__", decorator.func) for decorator in found}

    return any(functions(schema, kind) - functions(model, kind) for kind in _DECORATORS)
