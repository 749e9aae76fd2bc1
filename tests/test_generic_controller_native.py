"""The routes as users get them: through AuthController.create, mounted on an application."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from fastapi.testclient import TestClient
from models import Order, OrderPublic

from quillmere_core.auth import guard, settings
from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.auth.requirement import Requirement
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController


@pytest.fixture
def open_guard(monkeypatch: pytest.MonkeyPatch) -> list[Requirement]:
    seen: list[Requirement] = []

    def build_guard(requirement: Requirement, store: object) -> Callable[[], None]:
        seen.append(requirement)
        return lambda: None

    monkeypatch.setattr(guard, "build_guard", build_guard)
    monkeypatch.setattr(AuthRouter, "authorisation", lambda self, requirement: None)
    return seen


def _create(db_name: str, **kwargs: Any) -> Any:
    return AuthController.create(model_class=Order, response_schema=OrderPublic,
                                 schema_name="shop", table_name="order",
                                 db_config_name=db_name, **kwargs)


def test_defaults_end_to_end(db_name: str, open_guard: list[Requirement],
                             client_for: Callable[..., TestClient]) -> None:
    client = client_for(_create(db_name))
    created = client.post("/v1/shop/order", json={"name": "espresso", "amount": 3})
    assert created.status_code == 201 and created.json()["message"] == "创建成功"
    location = created.headers["location"]
    assert client.get(location).json()["message"] == "获取成功"
    assert client.patch(location, json={"amount": 4}).json()["data"]["amount"] == 4
    page = client.get("/v1/shop/order").json()
    assert page["message"] == "查询成功" and page["data"]["total"] == 1
    assert client.delete(location).json()["message"] == "删除成功"
    assert client.get(location).status_code == 404

    assert sorted((r.obj, r.act, r.role, r.default_role) for r in open_guard) == [
        ("shop.order", act, None, "shop") for act in sorted(
            ["create", "update", "read", "delete", "query", "create"])]  # create: also bulk
    operation = client.get("/openapi.json").json()["paths"]["/v1/shop/order/{id}"]["get"]
    assert operation["summary"] == "read - 读取 " and operation["tags"] == ["shop.table"]
    assert operation["x-permission"] == {"object": "shop.order", "action": "read"}


def test_route_configurations(db_name: str, client_for: Callable[..., TestClient]) -> None:
    # The real guard, which needs a token key at registration.
    settings.configure(secret_key="native-test-secret-0123456789-abcdefghijkl")
    try:
        router = _create(db_name, read_router=RouterConfig(auth=False, message="here"),
                         delete_router=RouterConfig(enabled=False))
    finally:
        settings.reset()
    client = client_for(router)
    assert client.get("/v1/shop/order/1").json() == {
        "code": 404, "message": "Order not found", "data": None}
    assert client.get("/v1/shop/order").json() == {
        "code": 401, "message": "authentication required", "data": None}
    paths = client.get("/openapi.json").json()["paths"]
    assert "delete" not in paths["/v1/shop/order/{id}"]


def test_empty_table_name_is_refused() -> None:
    with pytest.raises(ValueError, match=r"invalid route prefix '/v1/shop/'"):
        AuthController.create(model_class=Order, response_schema=OrderPublic,
                              schema_name="shop", table_name="")


def test_unknown_database_name_is_refused_by_create() -> None:
    with pytest.raises(LookupError, match="'elsewhere'"):
        AuthController.create(model_class=Order, response_schema=OrderPublic,
                              schema_name="shop", table_name="order", db_config_name="elsewhere")
