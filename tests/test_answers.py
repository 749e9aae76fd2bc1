"""The routes' answer types serialise and document as the generic envelope models would."""

from __future__ import annotations

from datetime import UTC, datetime
from typing import Any

import pytest
from conftest import make_router
from fastapi import FastAPI
from models import Order, OrderPublic
from pydantic import BaseModel, TypeAdapter
from sqlmodel import SQLModel

from quillmere_core.controller._answers import Answers
from quillmere_core.envelope import Envelope, Page

URL = "/v1/shop/order"


class Tag(BaseModel):
    label: str


class Tagged(BaseModel):
    id: int
    tag: Tag | None = None
    seen: datetime


class Outer:
    class Nested(BaseModel):  # a qualified name: Outer.Nested
        id: int
        parent: Outer.Nested | None = None  # recursive: its own schema holds definitions


Outer.Nested.model_rebuild()


def _generic(row: type[BaseModel]) -> dict[str, Any]:
    return {"one": Envelope[row], "page": Envelope[Page[row]],  # type: ignore[valid-type]
            "list": Envelope[list[row]]}  # type: ignore[valid-type]


def _rows(row: type[BaseModel]) -> list[Any]:
    if row is Tagged:
        return [Tagged(id=1, tag=Tag(label="a"), seen=datetime(2026, 1, 2, tzinfo=UTC)),
                Tagged(id=2, seen=datetime(2026, 1, 3, tzinfo=UTC))]
    if row is Outer.Nested:
        return [Outer.Nested(id=2, parent=Outer.Nested(id=1)), Outer.Nested(id=3)]
    return [OrderPublic(id=1, name="a", amount=2, note=None, paid=False,
                        created_at=datetime(2026, 1, 2, tzinfo=UTC),
                        updated_at=datetime(2026, 1, 2, tzinfo=UTC))]


ROWS = [pytest.param(Tagged, id="nested-model"), pytest.param(Outer.Nested, id="recursive"),
        pytest.param(OrderPublic, id="response-schema")]


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("mode", ["validation", "serialization"])
def test_each_answer_documents_as_its_generic_model(row: type[BaseModel], mode: str) -> None:
    answers = Answers(row)
    for kind, model in _generic(row).items():
        answer = getattr(answers, kind)
        assert TypeAdapter(answer.annotation).json_schema(mode=mode) == \
            model.model_json_schema(mode=mode), kind


@pytest.mark.parametrize("row", ROWS)
@pytest.mark.parametrize("include", [
    pytest.param(None, id="whole"),
    pytest.param({"code": True, "message": True, "data": {"id"}}, id="selected"),
])
def test_each_answer_serialises_as_its_generic_model(row: type[BaseModel],
                                                     include: dict[str, Any] | None) -> None:
    answers, generic, rows = Answers(row), _generic(row), _rows(row)
    page = {"items": rows, "page": None, "size": 2, "total": 7, "next_cursor": "c"}
    shown = include and include["data"]
    cases = [
        ("one", rows[0], rows[0], include),
        ("list", rows, rows, include and {**include, "data": {"__all__": shown}}),
        ("page", page, Page[row].model_construct(**page),  # type: ignore[valid-type]
         include and {**include, "data": {"items": {"__all__": shown}, "next_cursor": True}}),
    ]
    for kind, data, model_data, selected in cases:
        model = generic[kind]
        expected = model.__pydantic_serializer__.to_json(
            model.model_construct(code=201, message="made", data=model_data), include=selected)
        envelope = {"code": 201, "message": "made", "data": data}
        assert getattr(answers, kind).serializer.to_json(envelope, include=selected) == \
            expected, kind


def test_routers_of_one_response_schema_and_the_applications_own_envelope_share_components(
        db_name: str) -> None:
    app = FastAPI()
    app.include_router(make_router(db_name))
    app.include_router(make_router(db_name, Order, OrderPublic, prefix="/v1/again/order"))

    @app.get("/mine", response_model=Envelope[OrderPublic])
    def mine() -> Any:  # the application documents the same envelope itself
        return None

    @app.get("/mine/page", response_model=Page[OrderPublic])
    def my_page() -> Any:
        return None

    schemas = app.openapi()["components"]["schemas"]
    envelopes = sorted(name for name in schemas if name.startswith(("Envelope", "Page")))
    # The query route writes its page out: the page is the application's alone.
    assert envelopes == ["Envelope_OrderPublic_", "Envelope_list_OrderPublic__",
                         "Page_OrderPublic_"]
    assert schemas["Envelope_OrderPublic_"]["title"] == "Envelope[OrderPublic]"


def test_a_response_schema_completed_after_registration_answers(
        db_name: str, client_for: Any) -> None:
    class LatePublic(SQLModel):
        """A response schema completed only after its routes are registered."""

        id: int
        name: LateName  # type: ignore[name-defined]  # noqa: F821  (given to the rebuild)
        amount: int

    assert not LatePublic.__pydantic_complete__
    router = make_router(db_name, Order, LatePublic)
    LatePublic.model_rebuild(_types_namespace={"LateName": str})
    client = client_for(router)
    created = client.post(URL, json={"name": "espresso", "amount": 3})
    assert created.status_code == 201, created.text
    row = created.json()["data"]
    assert row == {"id": row["id"], "name": "espresso", "amount": 3}
    assert client.get(f"{URL}/{row['id']}").json()["data"] == row
    assert client.get(URL).json()["data"]["items"] == [row]
