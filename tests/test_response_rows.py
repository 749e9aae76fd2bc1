"""Rows answered as instances of the response schema, made as the schema's own validation makes
them, whatever the schema adds: validators, constructors, post-init hooks, private attributes."""

from __future__ import annotations

import logging
from collections.abc import Callable
from datetime import UTC, datetime
from typing import Any

import pytest
from conftest import app_for, make_router
from fastapi.testclient import TestClient
from models import Order, OrderBase
from pydantic import (
    BaseModel,
    ConfigDict,
    PrivateAttr,
    computed_field,
    field_serializer,
    field_validator,
    model_validator,
)
from sqlmodel import Field

from quillmere_core import envelope
from quillmere_core.controller._publics import Publics, RowRefused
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


class Forbid(SQLModelResponse, OrderBase):
    model_config = ConfigDict(extra="forbid")  # type: ignore[assignment]


class PydanticOnly(BaseModel):
    id: int
    name: str
    amount: int


SCHEMAS = [Plain, FieldRules, ModelRule, OwnInit, PostInit, Private, Extra, Forbid,
           PydanticOnly]
NOW = datetime(2026, 1, 2, 3, 4, 5, 678000, tzinfo=UTC)


def _rows() -> list[dict[str, Any]]:
    # "spare" stands for a column the schema leaves out.
    return [{"id": i, "name": f"n{i}", "amount": i, "note": None if i % 2 else "x", "paid": False,
             "created_at": NOW, "updated_at": NOW, "spare": "a column the schema hides"}
            for i in range(1, 4)]


def _own_fields(row: dict[str, Any], schema: type[BaseModel]) -> dict[str, Any]:
    return {key: value for key, value in row.items() if key in schema.model_fields}


def _state(public: BaseModel) -> tuple[Any, ...]:
    return (type(public), public.__dict__, public.model_fields_set, public.__pydantic_extra__,
            public.__pydantic_private__, public.model_dump_json())


@pytest.mark.parametrize("schema", SCHEMAS, ids=lambda s: s.__name__)
def test_rows_become_what_the_schemas_own_validation_makes(schema: type[BaseModel]) -> None:
    rows, publics = _rows(), Publics(schema)
    # pydantic-core's validation into the schema (which, unlike SQLModel's model_validate, runs
    # a schema's own __init__) of the row's columns that the schema declares: one that keeps
    # undeclared input (extra="allow") must not answer the others.
    validate = schema.__pydantic_validator__.validate_python
    expected = [_state(validate(_own_fields(row, schema))) for row in rows]
    assert [_state(p) for p in publics.many(rows)] == expected
    assert [_state(publics.one(row)) for row in rows] == expected
    # An instance made either way behaves as one: copied, changed, compared.
    made = publics.one(rows[0])
    assert made == validate(_own_fields(rows[0], schema))
    assert "spare" not in made.model_dump()
    assert made.model_copy(update={"amount": 9}).amount == 9


def test_only_plain_sqlmodel_schemas_skip_their_constructor() -> None:
    # The shortcut is taken where it is safe and worth it, and nowhere else.
    assert [s.__name__ for s in SCHEMAS if Publics(s).direct] == ["Plain", "FieldRules", "Extra",
                                                                   "Forbid"]


@pytest.mark.parametrize("schema", [Plain, ModelRule], ids=lambda s: s.__name__)
def test_a_row_the_schema_refuses_is_refused(schema: type[BaseModel]) -> None:
    rows = _rows()
    rows[1]["amount"] = -1
    publics = Publics(schema)
    with pytest.raises(RowRefused) as many:
        publics.many(rows)
    with pytest.raises(RowRefused) as one:
        publics.one(rows[1])
    assert [e["loc"] for e in many.value.errors] == [(1, "amount")]
    assert [e["loc"] for e in one.value.errors] == [("amount",)]
    # Named by its errors, not by its values: a 500's log line would hold them.
    for refusal in (many.value, one.value):
        assert "amount: Input should be greater than or equal to 0" in str(refusal)
        assert "-1" not in str(refusal) and refusal.__cause__ is None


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


@pytest.mark.parametrize("extra", ["allow", "forbid"])
def test_a_schema_taking_or_refusing_undeclared_input_answers_only_its_fields(
        db_name: str, extra: str, client_for: Callable[..., TestClient]) -> None:
    # Every route's rows carry all the table's columns: one that kept them answered the note it
    # hides, one that refused them answered 500 (after writing the row).
    class NoNote(SQLModelResponse):
        model_config = ConfigDict(extra=extra)  # type: ignore[assignment,typeddict-item]
        name: str
        amount: int
        paid: bool

    shown = {"id", "name", "amount", "paid", "created_at", "updated_at"}
    client = client_for(make_router(db_name, Order, NoNote))
    url = "/v1/shop/order"
    created = client.post(url, json={"name": "kept", "amount": 1, "note": "secret"})
    assert created.status_code == 201, created.text
    ident = created.json()["data"]["id"]
    answers = {
        "create": created,
        "bulk": client.post(f"{url}/bulk", json=[{"name": "two", "note": "secret"}]),
        "read": client.get(f"{url}/{ident}"),
        "query": client.get(url),
        "cursor": client.get(url, params={"cursor": client.get(url, params={"size": 1}).json()[
            "data"]["next_cursor"]}),
        "update": client.patch(f"{url}/{ident}", json={"amount": 2}),
        "delete": client.delete(f"{url}/{ident}"),
    }
    for operation, answer in answers.items():
        assert answer.status_code in (200, 201), (operation, answer.text)
        data = answer.json()["data"]
        rows = data if isinstance(data, list) else data.get("items", [data])
        assert rows and all(row.keys() == shown for row in rows), (operation, data)
        assert "secret" not in answer.text


class AtMostTen(SQLModelResponse, OrderBase):
    amount: int = Field(default=0, le=10)  # a bound the model does not have


class NoteRequired(SQLModelResponse, OrderBase):
    note: str  # the model's column holds None


class NamedShort(SQLModelResponse, OrderBase):
    @field_validator("name")
    @classmethod
    def _short(cls, value: str) -> str:
        if len(value) > 5:
            raise ValueError("too long to show")
        return value


class InverseShown(SQLModelResponse, OrderBase):
    @computed_field  # type: ignore[prop-decorator]
    @property
    def inverse(self) -> int:
        return 100 // (self.amount - 13)  # fails for 13 when the answer is written out


# Each row the model takes and the schema refuses; the body of an update that makes one.
STRICTER = [
    pytest.param(AtMostTen, {"name": "tea", "amount": 50}, {"amount": 60}, id="constraint"),
    pytest.param(NoteRequired, {"name": "tea"}, {"note": None}, id="required-not-null"),
    pytest.param(NamedShort, {"name": "teapots"}, {"name": "kettles"}, id="validator"),
    pytest.param(InverseShown, {"name": "tea", "amount": 13}, {"amount": 13},
                 id="computed-field"),
]


@pytest.mark.parametrize(("schema", "refused", "update"), STRICTER)
def test_a_write_answered_500_for_its_answer_is_not_made(
        db_name: str, schema: type[BaseModel], caplog: pytest.LogCaptureFixture,
        refused: dict[str, Any], update: dict[str, Any], monkeypatch: pytest.MonkeyPatch) -> None:
    # The row is written, then turned into its answer: a retried 500 made a second row, or a
    # 409, and an update answered 500 had changed the row all the same.
    # Every 500 logged, not one a second per route: the table's cases follow each other.
    monkeypatch.setattr(envelope, "_failure_lines", envelope._ThrottleByKey(0.0))
    url = "/v1/shop/order"
    with TestClient(app_for(make_router(db_name, Order, schema)),
                    raise_server_exceptions=False) as client:
        kept = {"name": "ok", "amount": 1, "note": "n"}
        first = client.post(url, json=kept)
        assert first.status_code == 201, first.text
        ident = first.json()["data"]["id"]
        caplog.clear()
        for method, path, body in [("POST", url, refused),
                                   ("POST", f"{url}/bulk", [{**kept, "name": "ok2"}, refused]),
                                   ("PATCH", f"{url}/{ident}", update)]:
            answer = client.request(method, path, json=body)
            assert answer.status_code == 500, (method, path, answer.text)
        # Logged by the errors, without the row's values (pydantic's error quotes them).
        logged = [logging.Formatter().format(record) for record in caplog.records]
        assert len(logged) == 3 and not any("input_value" in text for text in logged)
        rows = client.get(url).json()["data"]["items"]
    assert [(row["name"], row["amount"], row["note"]) for row in rows] == [("ok", 1, "n")]
