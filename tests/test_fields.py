"""Field selection on the read and query routes."""

from __future__ import annotations

from typing import Any

import pytest
from conftest import make_router
from fastapi.testclient import TestClient
from models import Order
from sqlmodel import SQLModel

URL = "/v1/shop/order"


class OrderNamesOnly(SQLModel):
    id: int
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
