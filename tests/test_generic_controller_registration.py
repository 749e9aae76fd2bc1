"""What GenericController decides at registration: routes, OpenAPI, schemas, database, tables."""

from __future__ import annotations

import logging
import uuid
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from conftest import OPERATIONS, app_for, components_in_use, config, make_router
from fastapi import APIRouter, FastAPI
from fastapi.routing import APIRoute
from fastapi.testclient import TestClient
from models import Line, LinePublic, Order, OrderCreate, OrderPublic, OrderUpdate
from sqlalchemy import event, inspect
from sqlmodel import Field, SQLModel

from quillmere_core import AuthController
from quillmere_core._route import repeated_routes
from quillmere_core.auth import settings
from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.db import engines


class Coloured(OrderPublic):
    colour: str


class Nameless(SQLModel):
    amount: int


ROUTES = {"create": ("POST", "/v1/shop/order"), "query": ("GET", "/v1/shop/order"),
          "read": ("GET", "/v1/shop/order/{id}"), "update": ("PATCH", "/v1/shop/order/{id}"),
          "delete": ("DELETE", "/v1/shop/order/{id}")}
#: The create operation's second route.
BULK = ("POST", "/v1/shop/order/bulk")


def _routes(router: Any) -> set[tuple[str, str]]:
    return {(method, route.path) for route in router.routes if isinstance(route, APIRoute)
            for method in route.methods}


def _operations(client: TestClient) -> set[tuple[str, str]]:
    paths = client.get("/openapi.json").json()["paths"]
    return {(method.upper(), path) for path, ops in paths.items() for method in ops}


@pytest.mark.parametrize("off", OPERATIONS)
def test_switched_off_operation_is_absent(sqlite_db: str, off: str,
                                          client_for: Callable[..., TestClient]) -> None:
    router = make_router(sqlite_db, configs={off: config(off, enabled=False, message=None)})
    client = client_for(router)
    expected = {route for op, route in ROUTES.items() if op != off}
    expected |= {BULK} if off != "create" else set()
    assert _routes(router) == expected
    assert _operations(client) == expected
    method, path = ROUTES[off]
    assert client.request(method, path.replace("{id}", "1"), json={}).status_code in (404, 405)


@pytest.mark.parametrize("enabled", [pytest.param(None, id="None"), pytest.param(0, id="zero")])
def test_only_the_false_object_switches_off(sqlite_db: str, enabled: Any) -> None:
    router = make_router(sqlite_db, configs={"read": config("read", enabled=enabled)})
    assert ROUTES["read"] in _routes(router)


def test_openapi_shows_the_envelope_with_the_schema_inside(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db))
    document = client.get("/openapi.json").json()
    schemas = document["components"]["schemas"]
    one = schemas["Envelope_OrderPublic_"]
    assert one["required"] == ["code", "message", "data"]
    assert one["properties"]["data"] == {"$ref": "#/components/schemas/OrderPublic"}

    paths = document["paths"]
    for op, (method, path) in ROUTES.items():
        operation = paths[path][method.lower()]
        assert operation["summary"] == f"{op} summary"
        assert operation["tags"] == ["shop.table"]
        status = "201" if op == "create" else "200"
        answer = operation["responses"][status]["content"]["application/json"]["schema"]
        if op in ("read", "query"):
            # Rows of selected fields too: the envelope written out (test_fields.py).
            assert answer["required"] == ["code", "message", "data"]
        else:
            assert answer["$ref"].startswith("#/components/schemas/Envelope_")
        assert operation["responses"]["422"]["content"]["application/json"]["schema"] == {
            "$ref": "#/components/schemas/ErrorEnvelope"}
    size = next(p for p in paths["/v1/shop/order"]["get"]["parameters"] if p["name"] == "size")
    assert size["schema"]["maximum"] == 100 and size["schema"]["default"] == 20


@pytest.mark.parametrize("auth", [pytest.param(None, id="guarded"),
                                  pytest.param(False, id="public")])
def test_the_document_names_every_answer_and_only_components_in_use(
        sqlite_db: str, client_for: Callable[..., TestClient], auth: Any) -> None:
    configs = {op: config(op, auth=auth) for op in OPERATIONS}
    settings.configure(secret_key="registration-test-secret-0123456789-abcdefgh")
    try:
        document = client_for(make_router(sqlite_db, configs=configs)).get("/openapi.json").json()
    finally:
        settings.reset()
    assert sorted(document["components"]["schemas"].keys() - components_in_use(document)) == []
    error = {"$ref": "#/components/schemas/ErrorEnvelope"}
    for path, operations in document["paths"].items():
        for method, operation in operations.items():
            responses = operation["responses"]
            # Every route may find the database unable to serve; the answer says when to retry.
            unavailable = responses["503"]
            assert unavailable["content"]["application/json"]["schema"] == error, (method, path)
            assert "Retry-After" in unavailable["headers"]
            statuses = list(responses)
            assert statuses == sorted(statuses), (method, path)
            assert ({"401", "403"} <= responses.keys()) == (auth is None)


def test_query_route_documents_each_filter_as_a_parameter(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db))
    query = client.get("/openapi.json").json()["paths"]["/v1/shop/order"]["get"]
    parameters = {p["name"]: p for p in query["parameters"]}
    assert set(parameters) == {"page", "size", "sort", "count", "cursor", "fields", "name",
                               "amount", "note", "paid", "id", "created_at", "updated_at"}
    assert all(parameters[name]["in"] == "query" and not parameters[name]["required"]
               for name in parameters)
    assert parameters["amount"]["schema"]["type"] == "integer"
    assert parameters["paid"]["schema"]["type"] == "boolean"
    assert parameters["created_at"]["schema"]["format"] == "date-time"
    assert "icontains" in parameters["name"]["description"]
    assert "amount__op" in parameters["amount"]["description"]
    assert "icontains" not in parameters["amount"]["description"]
    page = parameters["page"]
    assert str(page["schema"]["maximum"]) in page["description"]
    # What an API explorer sends from those parameters is filtered as written by hand.
    client.post("/v1/shop/order", json={"name": "a", "amount": 3})
    client.post("/v1/shop/order", json={"name": "b", "amount": 4})
    found = client.get("/v1/shop/order", params={"amount": 4, "name": "b"}).json()["data"]
    assert [item["name"] for item in found["items"]] == ["b"]
    refused = client.get("/v1/shop/order", params={"amount": "x"})
    assert refused.status_code == 422
    assert refused.json()["data"][0]["type"] == "invalid_filter_value"


def test_schemas_are_derived_when_not_given(sqlite_db: str,
                                            client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db))
    schemas = client.get("/openapi.json").json()["components"]["schemas"]
    create = schemas["OrderCreate"]
    assert set(create["properties"]) == {"name", "amount", "note", "paid"}
    assert create["required"] == ["name"]
    update = schemas["OrderUpdate"]
    assert set(update["properties"]) == {"name", "amount", "note", "paid"}
    assert "required" not in update


def test_given_schemas_are_used(sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    class Narrow(SQLModel):
        name: str

    client = client_for(make_router(sqlite_db, create_schema=Narrow, update_schema=OrderUpdate))
    # A field the create schema does not have is refused, though the model has it.
    refused = client.post("/v1/shop/order", json={"name": "n", "amount": 5})
    assert refused.status_code == 422
    assert [error["loc"] for error in refused.json()["data"]] == [["body", "amount"]]
    created = client.post("/v1/shop/order", json={"name": "n"})
    assert created.status_code == 201 and created.json()["data"]["amount"] == 0
    schemas = client.get("/openapi.json").json()["components"]["schemas"]
    assert "Narrow" in schemas and "OrderUpdate" in schemas


def test_response_schema_without_id(sqlite_db: str,
                                    client_for: Callable[..., TestClient]) -> None:
    class Slim(SQLModel):
        name: str

    client = client_for(make_router(sqlite_db, response_schema=Slim))
    created = client.post("/v1/shop/order", json={"name": "n"})
    assert created.json()["data"] == {"name": "n"}
    assert client.get(created.headers["location"]).json()["data"] == {"name": "n"}


def test_table_model_as_response_schema(sqlite_db: str,
                                        client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db, response_schema=Order))
    row = client.post("/v1/shop/order", json={"name": "n"}).json()["data"]
    assert row["name"] == "n" and isinstance(row["id"], int)
    assert client.get("/v1/shop/order").json()["data"]["items"] == [row]


def test_unknown_database_name_fails_at_registration() -> None:
    with pytest.raises(LookupError, match="QUILLMERE_DATABASE_URL_NOWHERE") as caught:
        make_router("nowhere")
    assert "'nowhere'" in str(caught.value)


def test_database_name_from_the_environment(tmp_path: Any, monkeypatch: pytest.MonkeyPatch,
                                            client_for: Callable[..., TestClient]) -> None:
    monkeypatch.setenv("QUILLMERE_DATABASE_URL_ENVDB", f"sqlite:///{tmp_path}/env.db")
    client = client_for(make_router("envdb"))
    assert client.post("/v1/shop/order", json={"name": "a"}).status_code == 201
    assert (tmp_path / "env.db").exists()
    engines.configure("envdb", f"sqlite:///{tmp_path}/env.db")  # release the file


def test_in_memory_sqlite_is_one_database(client_for: Callable[..., TestClient]) -> None:
    engines.configure("memory", "sqlite://")
    try:
        client = client_for(make_router("memory"))
        row = client.post("/v1/shop/order", json={"name": "a"}).json()["data"]
        assert client.get(f"/v1/shop/order/{row['id']}").status_code == 200
    finally:
        engines.configure("memory", "sqlite://")


def test_postgresql_url_uses_psycopg() -> None:
    engines.configure("pgdriver", "postgresql://u@127.0.0.1:1/db")
    try:
        assert engines.get_engine("pgdriver").url.drivername == "postgresql+psycopg"
    finally:
        engines.configure("pgdriver", "sqlite://")


def test_one_engine_per_name(sqlite_db: str) -> None:
    assert engines.get_engine(sqlite_db) is engines.get_engine(sqlite_db)


@pytest.mark.parametrize("start", ["lifespan", "first-request", "explicit"])
def test_start_creates_the_table_and_those_it_refers_to_registration_writes_nothing(
        sqlite_db: str, tmp_path: Path, start: str) -> None:
    router = make_router(sqlite_db, Line, LinePublic, prefix="/v1/shop/line")
    assert list(tmp_path.iterdir()) == []  # neither the database file nor its lock file
    app = app_for(router)
    if start == "lifespan":
        with TestClient(app):
            pass
    elif start == "first-request":
        assert TestClient(app).get("/v1/shop/line").status_code == 200
    else:
        router.start()
    assert {"order", "line"} <= set(inspect(engines.get_engine(sqlite_db)).get_table_names())
    router.start()  # once done, again is nothing
    assert router.start_up.done


@pytest.mark.parametrize("routers", [1, 3])
def test_unreachable_database_fails_start_up_naming_it(routers: int) -> None:
    engines.configure("unreachable", "postgresql://app:hunter2@127.0.0.1:1/shop")
    tries = []
    event.listen(engines.get_engine("unreachable"), "do_connect",
                 lambda *args: tries.append(1))
    try:
        # Registration needs no database.
        made = [make_router("unreachable", prefix=f"/v{n}/shop/order") for n in range(routers)]
        with pytest.raises(RuntimeError, match=r"the routes under /v0/shop/order cannot start: "
                           r"database postgresql://app:\*\*\*@127\.0\.0\.1:1/shop: "
                           r"OperationalError") as failed, TestClient(app_for(*made)):
            pass
        assert "hunter2" not in str(failed.value)
        assert not any(router.start_up.done for router in made)
        # Tried once by the routers together and once by the first alone, never again: each
        # try may wait for the connection timeout.
        assert len(tries) <= 2
    finally:
        engines.configure("unreachable", "sqlite://")


@pytest.mark.parametrize("kwargs, message", [
    pytest.param({"model": OrderCreate}, "table model", id="not-a-table"),
    pytest.param({"model": None}, "table model", id="no-model"),
    pytest.param({"create_schema": dict}, "Pydantic model", id="schema-not-a-model"),
    pytest.param({"create_schema": Nameless}, r"lacks the fields \['name'\]",
                 id="create-schema-lacks-required"),
    # Every answer would be refused (a 500 for every create, read and query).
    pytest.param({"response_schema": Coloured},
                 r"response_schema Coloured requires the fields \['colour'\] that model_class "
                 r"Order does not have", id="response-schema-needs-more"),
])
def test_programmer_errors_fail_at_registration(sqlite_db: str, kwargs: dict[str, Any],
                                                message: str) -> None:
    with pytest.raises(TypeError, match=message):
        make_router(sqlite_db, **kwargs)


class Described(OrderPublic):
    """Fields a row gives otherwise than as a column of its name, or not at all but by default."""

    label: str = Field(validation_alias="name")
    colour: str = "none"


def test_a_response_schema_a_row_can_give_registers(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db, Order, Described))
    row = client.post("/v1/shop/order", json={"name": "a"}).json()["data"]
    assert (row["label"], row["colour"]) == ("a", "none")


@pytest.mark.parametrize(("name", "annotation", "message"), [
    pytest.param("code", str, "single primary key 'id'", id="key-of-another-name"),
    # The routes take the id from the path as an integer: such a row could be created, then
    # never read, changed or deleted by its Location (and /1 answered 500).
    pytest.param("id", uuid.UUID, "integer primary key 'id'.*its 'id' is UUID", id="uuid-id"),
    pytest.param("id", str, "integer primary key 'id'.*its 'id' is AutoString$", id="text-id"),
])
def test_model_without_an_integer_id_primary_key_is_refused(
        sqlite_db: str, name: str, annotation: Any, message: str) -> None:
    table_name = f"keyed_{name}_{annotation.__name__}"
    keyed = type(table_name, (SQLModel,), {
        "__annotations__": {name: annotation}, name: Field(primary_key=True),
        "__tablename__": table_name}, table=True)
    try:
        with pytest.raises(TypeError, match=message):
            make_router(sqlite_db, keyed, None)
    finally:
        SQLModel.metadata.remove(keyed.__table__)  # type: ignore[attr-defined]


def test_response_schema_is_derived_when_none(sqlite_db: str,
                                              client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db, Order, None))
    row = client.post("/v1/shop/order", json={"name": "a"}).json()["data"]
    assert set(row) == {"id", "name", "amount", "note", "paid", "created_at", "updated_at"}
    assert OrderPublic.model_fields.keys() == set(row)


def _two_tables_one_path(a: Any, b: Any) -> FastAPI:
    return app_for(a, b)


def _one_router_twice(a: Any, _b: Any) -> FastAPI:
    return app_for(a, a)


def _apart_under_include_prefixes(a: Any, b: Any) -> FastAPI:
    app = FastAPI()
    app.include_router(a, prefix="/a")
    app.include_router(b, prefix="/b")
    return app


def _together_under_nested_prefixes(a: Any, b: Any) -> FastAPI:
    outer = APIRouter(prefix="/api")
    outer.include_router(a)
    app = FastAPI()
    app.include_router(outer)
    app.include_router(b, prefix="/api")
    return app


_ALL = {f"{method} {path}" for method, path in [*ROUTES.values(), BULK]}


@pytest.mark.parametrize(("layout", "repeated"), [
    pytest.param(_two_tables_one_path, _ALL, id="two-tables-one-path"),
    pytest.param(_one_router_twice, set(), id="one-router-twice"),
    pytest.param(_apart_under_include_prefixes, set(), id="apart-under-include-prefixes"),
    pytest.param(_together_under_nested_prefixes,
                 {operation.replace(" /", " /api/") for operation in _ALL},
                 id="together-under-nested-prefixes"),
])
def test_routers_declaring_the_same_operations_are_named_at_start(
        sqlite_db: str, layout: Callable[[Any, Any], FastAPI], repeated: set[str],
        caplog: pytest.LogCaptureFixture) -> None:
    # Two tables registered under one prefix: the first answers, the document shows the second.
    app = layout(make_router(sqlite_db), make_router(sqlite_db, Line, LinePublic))
    assert set(repeated_routes(app, lambda router: isinstance(router, AuthRouter))) == repeated
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="quillmere_core"), TestClient(app):
        pass
    warned = [r.getMessage() for r in caplog.records if "two routers declare" in r.getMessage()]
    if repeated:
        assert len(warned) == 1 and all(operation in warned[0] for operation in repeated)
    else:
        assert warned == []


@pytest.mark.parametrize(("names", "shared"), [
    # Derived alike: shop + a.b and shop.a + b both name the object shop.a.b.
    pytest.param([("shop", "a.b", None), ("shop.a", "b", None)], True, id="names-that-meet"),
    pytest.param([("shop", "order", "shop.orders"), ("shop", "line", "shop.orders")], False,
                 id="given-on-purpose"),
    pytest.param([("shop", "order", None), ("shop", "line", None)], False, id="apart"),
])
def test_tables_sharing_a_derived_permission_object_are_named_at_start(
        sqlite_db: str, caplog: pytest.LogCaptureFixture,
        names: list[tuple[str, str, str | None]], shared: bool) -> None:
    # The role of the first table's schema was granted the object, and with it the second
    # table's rows: nothing said so.
    app = FastAPI()
    settings.configure(secret_key="registration-test-secret-0123456789-abcdefgh")
    try:
        for (schema, table, obj), (model, public) in zip(
                names, [(Order, OrderPublic), (Line, LinePublic)], strict=True):
            app.include_router(AuthController.create(
                model_class=model, response_schema=public, schema_name=schema,
                table_name=table, auth_obj=obj, db_config_name=sqlite_db))
    finally:
        settings.reset()
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="quillmere_core"), TestClient(app):
        pass
    warned = [r.getMessage() for r in caplog.records if "permission object" in r.getMessage()]
    message = ("the routes under /v1/shop/a.b and /v1/shop.a/b are tables of their own, but "
               "share the permission object shop.a.b, named after each one's schema and table "
               "names: a grant on one opens the others; give each its own auth_obj (or names "
               "without '.')")
    assert warned == ([message] if shared else [])
