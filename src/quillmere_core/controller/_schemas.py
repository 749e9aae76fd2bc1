"""The create, update and response schemas of a model, derived when the caller gives none."""

from __future__ import annotations

from collections.abc import Callable
from copy import copy
from typing import Any

from pydantic import BaseModel, ConfigDict, create_model
from pydantic.fields import FieldInfo
from sqlalchemy import inspect as sa_inspect
from sqlmodel import SQLModel

from ..type.var import MANAGED_FIELDS, SQLModelCreate, SQLModelResponse, SQLModelUpdate


def check_model(model: Any) -> type[SQLModel]:
    """``model`` itself when it is an SQLModel table model with the integer primary key ``id``."""
    table = getattr(model, "__table__", None)
    if not (isinstance(model, type) and issubclass(model, SQLModel) and table is not None):
        raise TypeError(f"model_class must be an SQLModel table model (table=True), got {model!r}")
    keys = [column.name for column in table.primary_key.columns]
    if keys != ["id"]:
        raise TypeError(
            f"model_class {model.__name__} must have the single primary key 'id' "
            f"(subclass quillmere_core.type.var.SQLModelDB), it has {keys}"
        )
    try:
        python_type: Any = table.c.id.type.python_type
    except NotImplementedError:
        python_type = None
    if python_type is not int:
        # The routes take the id from the path as an integer: another key (a UUID, a text
        # code) could be created but never read, changed or deleted by it.
        # SQLModel's text type names no Python type of its own (object): name the column's.
        shown = python_type.__qualname__ if isinstance(python_type, type) and \
            python_type is not object else type(table.c.id.type).__name__
        raise TypeError(
            f"model_class {model.__name__} must have an integer primary key 'id' "
            f"(subclass quillmere_core.type.var.SQLModelDB), its 'id' is {shown}"
        )
    return model


# The bases of derived input schemas: a key they do not know is refused, and OpenAPI says so.
class _StrictCreate(SQLModelCreate):
    model_config = ConfigDict(extra="forbid")  # type: ignore[assignment]  # SQLModel types it as its own TypedDict


class _StrictUpdate(SQLModelUpdate):
    model_config = ConfigDict(extra="forbid")  # type: ignore[assignment]  # SQLModel types it as its own TypedDict


def not_from_clients(model: type[SQLModel]) -> frozenset[str]:
    """The fields of ``model`` that no client writes: the package's own columns and those the
    database computes (``Computed``), which refuses a value for them."""
    # By attribute: a column may have a name of its own in the database.
    return MANAGED_FIELDS | {prop.key for prop in sa_inspect(model).column_attrs
                             if prop.columns[0].computed is not None}


def _own_fields(model: type[SQLModel]) -> dict[str, Any]:
    # Copies, so that deriving a schema never changes the model's own field definitions.
    skipped = not_from_clients(model)
    return {name: (field.annotation, copy(field)) for name, field in model.model_fields.items()
            if name not in skipped}


def _derive(model: type[SQLModel], suffix: str, base: type[SQLModel],
            fields: dict[str, Any] | None = None) -> type[BaseModel]:
    derived: type[BaseModel] = create_model(
        f"{model.__name__}{suffix}", __base__=base, __module__=model.__module__,
        **(fields if fields is not None else _own_fields(model)),
    )
    return derived


def _without_default(extra: Any) -> Callable[[dict[str, Any]], None]:
    def json_schema_extra(schema: dict[str, Any]) -> None:
        if isinstance(extra, dict):
            schema.update(extra)
        elif callable(extra):
            extra(schema)
        schema.pop("default", None)  # "null" is no value the client may send

    return json_schema_extra


def _update_fields(model: type[SQLModel], fields: dict[str, FieldInfo]) -> dict[str, Any]:
    """``fields`` as an update takes them: each optional, and null only where the column allows.

    A required field would become ``X | None`` in ``SQLModelUpdate``; for a NOT NULL column it
    instead keeps its type and gets a default that is never written (updates apply only the
    fields sent), so that an explicit null fails validation like any other wrong value.
    """
    columns = model.__table__.columns  # type: ignore[attr-defined]
    derived: dict[str, Any] = {}
    for name, field in fields.items():
        column = columns.get(name)
        if field.is_required() and column is not None and not column.nullable:
            field = FieldInfo.merge_field_infos(
                field, default=None, json_schema_extra=_without_default(field.json_schema_extra))
        else:
            field = copy(field)
        derived[name] = (field.annotation, field)
    return derived


def create_schema_for(model: type[SQLModel], given: Any) -> type[BaseModel]:
    """The create schema: ``given``, else the model's fields without ``id`` and timestamps.

    A given schema must carry every field the model requires, or each create would fail.
    """
    if given is None:
        return _derive(model, "Create", _StrictCreate)
    schema = _check_schema("create_schema", given)
    skipped = not_from_clients(model)
    missing = [name for name, field in model.model_fields.items()
               if field.is_required() and name not in skipped
               and name not in schema.model_fields]
    if missing:
        raise TypeError(f"create_schema {schema.__name__} lacks the fields {missing} that "
                        f"{model.__name__} requires")
    return schema


def update_schema_for(model: type[SQLModel], given: Any,
                      create_schema: Any = None) -> type[BaseModel]:
    """The update schema: ``given``, else the fields of the given ``create_schema`` (or, without
    one, the model's), each optional.

    What a caller's create schema leaves out, a client cannot write by an update either.
    """
    if given is not None:
        return _check_schema("update_schema", given)
    if create_schema is None:
        skipped = not_from_clients(model)
        fields = {name: field for name, field in model.model_fields.items()
                  if name not in skipped}
    else:
        # Its managed fields too, if it carries them: the update then drops them, as a create does.
        fields = dict(_check_schema("create_schema", create_schema).model_fields)
    return _derive(model, "Update", _StrictUpdate, _update_fields(model, fields))


def response_schema_for(model: type[SQLModel], given: Any) -> type[BaseModel]:
    """The response schema: ``given``, else the model's fields with ``id`` and timestamps."""
    if given is not None:
        schema = _check_schema("response_schema", given)
        missing = [name for name, field in schema.model_fields.items()
                   if field.is_required() and not _answerable(model, name, field)]
        if missing:
            raise TypeError(f"response_schema {schema.__name__} requires the fields {missing} "
                            f"that model_class {model.__name__} does not have: every answer "
                            f"would fail")
        return schema
    if MANAGED_FIELDS <= model.model_fields.keys():
        return _derive(model, "Public", SQLModelResponse)
    # A model with only an ``id`` of the managed columns: every field as it is.
    fields: dict[str, Any] = {name: (field.annotation, copy(field))
                              for name, field in model.model_fields.items()}
    derived: type[BaseModel] = create_model(
        f"{model.__name__}Public", __base__=SQLModel, __module__=model.__module__, **fields)
    return derived


def _answerable(model: type[SQLModel], name: str, field: FieldInfo) -> bool:
    """Whether a row of ``model`` can give the field: a column, a relationship or a property
    of it, by name or by alias (an alias of several choices is taken to be able to)."""
    keys = [name, field.alias, field.validation_alias]
    if any(key is not None and not isinstance(key, str) for key in keys):
        return True
    return any(isinstance(key, str) and (key in model.model_fields or hasattr(model, key))
               for key in keys)


def _check_schema(keyword: str, schema: Any) -> type[BaseModel]:
    if not (isinstance(schema, type) and issubclass(schema, BaseModel)):
        raise TypeError(f"{keyword} must be a Pydantic model class, got {schema!r}")
    return schema
