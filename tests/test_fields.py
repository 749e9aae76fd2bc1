"""Field selection on the read and query routes."""

from __future__ import annotations

from typing import Any

import jsonschema_rs
import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import Order
from sqlmodel import SQLModel

URL = "/v1/shop/order"


class OrderNamesOnly(SQLModel):
    id: int
    name: str


class OrderNameWithoutId(SQLModel):
    name: str


def _row(client: TestClient) -> dict[str, Any]:
    response = client.post(URL, json={"name": "espresso", "amount": 3, "note": "hot"})
    assert response.status_code == 201
    data: dict[str, Any] = response.json()["data"]
    return data


@pytest.mark.parametrize(("fields", "shown"), [
    pytest.param("name,amount", {"id", "name", "amount"}, id="two"),
    pytest.param(" name , id ", {"id", "name"}, id="spaces-and-id"),
    pytest.param("note", {"id", "note"}, id="null-value"),
    pytest.param("", {"id"}, id="empty"),
])
def test_read_and_query_answer_with_the_selected_fields(client: TestClient, fields: str,
                                                        shown: set[str]) -> None:
    row = _row(client)
    read = client.get(f"{URL}/{row['id']}", params={"fields": fields})
    assert read.status_code == 200
    assert read.json()["data"] == {name: row[name] for name in shown}
    page = client.get(URL, params={"fields": fields, "size": 1}).json()["data"]
    assert page["items"] == [{name: row[name] for name in shown}]
    assert (page["page"], page["size"], page["total"], page["next_cursor"]) == (1, 1, 1, None)


def test_without_fields_every_field_is_shown(client: TestClient) -> None:
    row = _row(client)
    assert client.get(f"{URL}/{row['id']}").json()["data"] == row
    assert client.get(URL).json()["data"]["items"] == [row]


@pytest.mark.parametrize("fields", [
    pytest.param("colour", id="unknown"),
    pytest.param("name,colour", id="one-unknown"),
])
@pytest.mark.parametrize("path", ["/{id}", ""])
def test_unknown_field_is_422(client: TestClient, fields: str, path: str) -> None:
    row = _row(client)
    response = client.get(URL + path.format(id=row["id"]), params={"fields": fields})
    assert response.status_code == 422
    assert response.json()["data"][0]["loc"] == ["query", "fields"]


def test_only_fields_of_the_response_schema(db_name: str, client_for: Any) -> None:
    # amount is a column, but this response schema does not show it.
    client = client_for(make_router(db_name, Order, OrderNamesOnly))
    row = _row(client)
    assert client.get(f"{URL}/{row['id']}", params={"fields": "amount"}).status_code == 422
    answer = client.get(URL, params={"fields": "name"}).json()["data"]["items"]
    assert answer == [{"id": row["id"], "name": "espresso"}]


def test_openapi_documents_fields(client: TestClient) -> None:
    paths = client.get("/openapi.json").json()["paths"]
    for operation in (paths[URL]["get"], paths[URL + "/{id}"]["get"]):
        assert "fields" in {p["name"] for p in operation["parameters"]}


def _answer_schema(document: dict[str, Any], path: str) -> dict[str, Any]:
    """What ``GET path`` documents for 200."""
    schema: dict[str, Any] = (
        document["paths"][path]["get"]["responses"]["200"]["content"]["application/json"]["schema"])
    return schema


def _documented_answer(document: dict[str, Any], path: str) -> Any:
    """A validator of what ``GET path`` documents for 200, its references resolved in ``document``."""
    return jsonschema_rs.validator_for(
        {**_answer_schema(document, path), "components": document["components"]})


@pytest.mark.parametrize("fields", [
    pytest.param(None, id="all"),
    pytest.param("", id="empty"),
    pytest.param("name", id="one"),
    pytest.param("amount,note", id="two-without-required"),
])
def test_answers_match_the_documented_schema(client: TestClient, fields: str | None) -> None:
    row = _row(client)
    document = client.get("/openapi.json").json()
    params = {} if fields is None else {"fields": fields}
    read = client.get(f"{URL}/{row['id']}", params=params).json()
    query = client.get(URL, params=params).json()
    _documented_answer(document, URL + "/{id}").validate(read)
    _documented_answer(document, URL).validate(query)
    # Without a selection every row is the whole response schema, as before.
    whole = jsonschema_rs.validator_for(
        {"$ref": "#/components/schemas/OrderPublic", "components": document["components"]})
    assert whole.is_valid(read["data"]) == (fields is None)


def _documented_rows(document: dict[str, Any], path: str) -> list[Any]:
    """The choices a read or query document gives for each row."""
    data = _answer_schema(document, path)["properties"]["data"]
    row = data if path.endswith("}") else data["properties"]["items"]["items"]
    choices: list[Any] = row["anyOf"]
    return choices


@pytest.mark.parametrize("path", [URL + "/{id}", URL])
def test_a_selected_row_documents_only_id_as_required(client: TestClient, path: str) -> None:
    document = client.get("/openapi.json").json()
    whole, selected = _documented_rows(document, path)
    assert whole == {"$ref": "#/components/schemas/OrderPublic"}
    public = document["components"]["schemas"]["OrderPublic"]
    assert selected["required"] == ["id"] and public["required"] != ["id"]
    assert selected["properties"] == public["properties"]
    assert selected["title"] == "OrderPublicFields" and "fields=" in selected["description"]
    # The schema the other routes share is left as it was.
    assert document["components"]["schemas"]["Envelope_OrderPublic_"]["properties"]["data"] == whole


def test_each_response_schema_documents_its_own_selected_rows(
        db_name: str, client_for: Any) -> None:
    client = client_for(
        make_router(db_name),
        make_router(db_name, Order, OrderNamesOnly, prefix="/v1/names/order"),
        make_router(db_name, Order, OrderNameWithoutId, prefix="/v1/unkeyed/order"))
    document = client.get("/openapi.json").json()
    for path, schema, fields, required in [
            (URL, "OrderPublic", set(Order.model_fields), ["id"]),
            ("/v1/names/order", "OrderNamesOnly", {"id", "name"}, ["id"]),
            # Without an id in the schema a selection may leave every field out.
            ("/v1/unkeyed/order", "OrderNameWithoutId", {"name"}, None)]:
        for route in (path, path + "/{id}"):
            whole, selected = _documented_rows(document, route)
            assert whole == {"$ref": f"#/components/schemas/{schema}"}
            assert set(selected["properties"]) == fields
            assert selected.get("required") == required
