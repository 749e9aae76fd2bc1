"""The create, update and response schemas of a model, derived when the caller gives none."""

from __future__ import annotations

from copy import copy
from typing import Any

from pydantic import BaseModel, create_model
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
    return model


def _own_fields(model: type[SQLModel]) -> dict[str, Any]:
    # Copies, so that deriving a schema never changes the model's own field definitions.
    return {name: (field.annotation, copy(field)) for name, field in model.model_fields.items()
            if name not in MANAGED_FIELDS}


def _derive(model: type[SQLModel], suffix: str, base: type[SQLModel]) -> type[BaseModel]:
    derived: type[BaseModel] = create_model(
        f"{model.__name__}{suffix}", __base__=base, __module__=model.__module__,
        **_own_fields(model),
    )
    return derived


def create_schema_for(model: type[SQLModel], given: Any) -> type[BaseModel]:
    """The create schema: ``given``, else the model's fields without ``id`` and timestamps.

    A given schema must carry every field the model requires, or each create would fail.
    """
    if given is None:
        return _derive(model, "Create", SQLModelCreate)
    schema = _check_schema("create_schema", given)
    missing = [name for name, field in model.model_fields.items()
               if field.is_required() and name not in MANAGED_FIELDS
               and name not in schema.model_fields]
    if missing:
        raise TypeError(f"create_schema {schema.__name__} lacks the fields {missing} that "
                        f"{model.__name__} requires")
    return schema


def update_schema_for(model: type[SQLModel], given: Any) -> type[BaseModel]:
    """The update schema: ``given``, else the model's fields, each optional."""
    if given is None:
        return _derive(model, "Update", SQLModelUpdate)
    return _check_schema("update_schema", given)


def response_schema_for(model: type[SQLModel], given: Any) -> type[BaseModel]:
    """The response schema: ``given``, else the model's fields with ``id`` and timestamps."""
    if given is not None:
        return _check_schema("response_schema", given)
    if MANAGED_FIELDS <= model.model_fields.keys():
        return _derive(model, "Public", SQLModelResponse)
    # A model with only an ``id`` of the managed columns: every field as it is.
    fields: dict[str, Any] = {name: (field.annotation, copy(field))
                              for name, field in model.model_fields.items()}
    derived: type[BaseModel] = create_model(
        f"{model.__name__}Public", __base__=SQLModel, __module__=model.__module__, **fields)
    return derived


def _check_schema(keyword: str, schema: Any) -> type[BaseModel]:
    if not (isinstance(schema, type) and issubclass(schema, BaseModel)):
        raise TypeError(f"{keyword} must be a Pydantic model class, got {schema!r}")
    return schema
