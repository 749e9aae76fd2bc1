"""Rows answered as instances of the response schema, made as the schema's own validation makes
them, whatever the schema adds: validators, constructors, post-init hooks, private attributes."""

from __future__ import annotations

from collections.abc import Callable
from datetime import UTC, datetime
from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import Order, OrderBase
from pydantic import (
    BaseModel,
    ConfigDict,
    PrivateAttr,
    ValidationError,
    computed_field,
    field_serializer,
    field_validator,
    model_validator,
)

from quillmere_core.controller._publics import Publics
from quillmere_core.type.var import SQLModelResponse


class Plain(SQLModelResponse, OrderBase):
    pass


class FieldRules(SQLModelResponse, OrderBase):
    @field_validator("name")
    @classmethod
    def _shout(cls, value: str) -> str:
        return value.upper()

    @field_serializer("note")
    def _marked(self, value: str | None) -> str:
        return f"{self.name}:{value}"

    @computed_field  # type: ignore[prop-decorator]
    @property
    def doubled(self) -> int:
        return self.amount * 2


class ModelRule(SQLModelResponse, OrderBase):
    @model_validator(mode="after")
    def _noted(self) -> ModelRule:
        self.note = f"after {self.name}"
        return self


class OwnInit(SQLModelResponse, OrderBase):
    def __init__(self, **data: Any) -> None:
        super().__init__(**data)
        self.note = "from __init__"


class PostInit(SQLModelResponse, OrderBase):
    def model_post_init(self, context: Any) -> None:
        self.note = "from model_post_init"


class Private(SQLModelResponse, OrderBase):
    _seen: int = PrivateAttr(default=7)


class Extra(SQLModelResponse, OrderBase):
    model_config = ConfigDict(extra="allow")  # type: ignore[assignment]


class PydanticOnly(BaseModel):
    id: int
    name: str
    amount: int


SCHEMAS = [Plain, FieldRules, ModelRule, OwnInit, PostInit, Private, Extra, PydanticOnly]
NOW = datetime(2026, 1, 2, 3, 4, 5, 678000, tzinfo=UTC)


def _rows() -> list[dict[str, Any]]:
    return [{"id": i, "name": f"n{i}", "amount": i, "note": None if i % 2 else "x", "paid": False,
             "created_at": NOW, "updated_at": NOW, "spare": "kept by extra=allow"}
            for i in range(1, 4)]


def _state(public: BaseModel) -> tuple[Any, ...]:
    return (type(public), public.__dict__, public.model_fields_set, public.__pydantic_extra__,
            public.__pydantic_private__, public.model_dump_json())


@pytest.mark.parametrize("schema", SCHEMAS, ids=lambda s: s.__name__)
def test_rows_become_what_the_schemas_own_validation_makes(schema: type[BaseModel]) -> None:
    rows, publics = _rows(), Publics(schema)
    # pydantic-core's validation into the schema (which, unlike SQLModel's model_validate, runs
    # a schema's own __init__).
    validate = schema.__pydantic_validator__.validate_python
    expected = [_state(validate(row)) for row in rows]
    assert [_state(p) for p in publics.many(rows)] == expected
    assert [_state(publics.one(row)) for row in rows] == expected
    # An instance made either way behaves as one: copied, changed, compared.
    made = publics.one(rows[0])
    assert made == validate(rows[0])
    assert made.model_copy(update={"amount": 9}).amount == 9


def test_only_plain_sqlmodel_schemas_skip_their_constructor() -> None:
    # The shortcut is taken where it is safe and worth it, and nowhere else.
    assert [s.__name__ for s in SCHEMAS if Publics(s).direct] == ["Plain", "FieldRules", "Extra"]


@pytest.mark.parametrize("schema", [Plain, ModelRule], ids=lambda s: s.__name__)
def test_a_row_the_schema_refuses_is_refused(schema: type[BaseModel]) -> None:
    rows = _rows()
    rows[1]["amount"] = -1
    publics = Publics(schema)
    with pytest.raises(ValidationError) as many:
        publics.many(rows)
    with pytest.raises(ValidationError) as one:
        publics.one(rows[1])
    assert [e["loc"] for e in many.value.errors()] == [(1, "amount")]
    assert [e["loc"] for e in one.value.errors()] == [("amount",)]


def test_objects_are_read_by_attribute() -> None:
    order = Order(id=5, name="by attribute", amount=2, created_at=NOW, updated_at=NOW)
    publics = Publics(FieldRules)
    assert publics.one(order, from_attributes=True).name == "BY ATTRIBUTE"
    assert [p.id for p in publics.many([order, order], from_attributes=True)] == [5, 5]


@pytest.mark.parametrize("schema", [FieldRules, ModelRule, OwnInit], ids=lambda s: s.__name__)
def test_routes_answer_with_the_response_schemas_rules(
        db_name: str, schema: type[BaseModel], client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(db_name, Order, schema))
    created = client.post("/v1/shop/order", json={"name": "ruled", "amount": 3, "note": "n"})
    assert created.status_code == 201, created.text
    row = created.json()["data"]
    expected = schema.__pydantic_validator__.validate_python(
        {"id": row["id"], "name": "ruled", "amount": 3, "note": "n", "paid": False,
         "created_at": NOW, "updated_at": NOW}).model_dump(
        mode="json", exclude={"created_at", "updated_at"})
    assert {k: v for k, v in row.items() if k not in ("created_at", "updated_at")} == expected
    read = client.get(f"/v1/shop/order/{row['id']}").json()["data"]
    page = client.get("/v1/shop/order").json()["data"]["items"]
    assert read == row and page == [row]
    updated = client.patch(f"/v1/shop/order/{row['id']}", json={"amount": 3}).json()["data"]
    assert {k: v for k, v in updated.items() if k != "updated_at"} == \
        {k: v for k, v in row.items() if k != "updated_at"}
