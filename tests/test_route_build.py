"""How the routes are built: deferred until needed, one per operation, documented unchanged."""

from __future__ import annotations

import copy
import enum
import functools
import inspect
from collections.abc import Callable, Iterator
from typing import Annotated, Any, get_type_hints

import pytest
from conftest import OPERATIONS, app_for, components_in_use, config, make_router
from fastapi import APIRouter, Depends, FastAPI, Request
from fastapi._compat.v2 import get_flat_models_from_fields
from fastapi.openapi.utils import get_fields_from_routes
from fastapi.routing import APIRoute
from fastapi.testclient import TestClient
from models import Label, LabelCreate, LabelPublic, Order, OrderPublic
from pydantic import computed_field
from sqlmodel import Field, SQLModel

from quillmere_core._route import (
    _PLAIN,
    IN_ONE_STEP,
    DeferredRoute,
    OneStepRoute,
    keep_signature,
)
from quillmere_core.auth import settings
from quillmere_core.auth.bearer import get_principal
from quillmere_core.auth.guard import build_guard
from quillmere_core.auth.requirement import Requirement
from quillmere_core.controller import _endpoints, generic_controller
from quillmere_core.controller._body import body_reader
from quillmere_core.envelope import Envelope, ErrorEnvelope, Page
from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse

#: What an application reads of a route to include it, set before the route is built.
CHEAP = (*_PLAIN, "path", "endpoint", "status_code", "tags", "dependencies", "responses",
         "description", "name", "methods", "path_format", "param_convertors", "stream_item_type")

GUARDED = {op: config(op, auth=True) for op in OPERATIONS}


@pytest.fixture(autouse=True)
def token_key() -> Iterator[None]:
    # Guarded routes need a token key to register.
    settings.configure(secret_key="route-build-secret-0123456789-abcdefghijkl")
    yield
    settings.reset()


@pytest.mark.parametrize("configs", [None, GUARDED], ids=["public", "guarded"])
def test_a_deferred_route_holds_what_building_it_gives(sqlite_db: str,
                                                       configs: dict[str, Any] | None) -> None:
    router = make_router(sqlite_db, configs=configs)
    assert router.routes and all(isinstance(r, DeferredRoute) and r.deferred
                                 for r in router.routes)
    for route in router.routes:
        before = {name: copy.copy(getattr(route, name)) for name in CHEAP}
        roots = route.dependency_roots()  # type: ignore[attr-defined]
        assert route.deferred  # type: ignore[attr-defined]
        route.dependant  # noqa: B018  (builds the route)
        assert not route.deferred  # type: ignore[attr-defined]
        assert {name: getattr(route, name) for name in CHEAP} == before, route.name
        # The dependencies a starting application looks through, as the built route has them.
        built = route.dependant.dependencies  # type: ignore[attr-defined]
        assert [(d.call, d.path) for d in roots] == [(d.call, d.path) for d in built]


def test_an_application_builds_its_own_view_and_leaves_the_router_s_routes(
        sqlite_db: str) -> None:
    router = make_router(sqlite_db)
    with TestClient(app_for(router)) as client:  # with its lifespan
        assert client.get("/openapi.json").status_code == 200
        created = client.post("/v1/shop/order", json={"name": "ada", "amount": 2})
        assert created.status_code == 201, created.text
        assert client.get(created.headers["Location"]).json()["data"]["name"] == "ada"
    assert all(route.deferred for route in router.routes)  # type: ignore[attr-defined]


def test_the_router_serves_as_an_application_of_its_own(sqlite_db: str) -> None:
    # Mounted without include_router, its routes are built at their first request.
    router = make_router(sqlite_db)
    app = FastAPI()
    app.router.routes.extend(router.routes)
    router.start()
    with TestClient(app) as client:
        created = client.post("/v1/shop/order", json={"name": "ada", "amount": 2})
        assert created.status_code == 201, created.text
        assert client.post("/v1/shop/order", json={"amount": "x"}).status_code == 422
        assert client.get("/v1/shop/order").json()["data"]["total"] == 1
    assert not any(route.deferred for route in router.routes)  # type: ignore[attr-defined]


def test_one_route_per_operation(sqlite_db: str) -> None:
    router = make_router(sqlite_db)
    keys = [(method, route.path) for route in router.routes if isinstance(route, APIRoute)
            for method in route.methods]
    assert len(keys) == len(set(keys)) == len(OPERATIONS) + 1  # the bulk create besides


def _error_refs(document: dict[str, Any]) -> set[str]:
    return {answer["content"]["application/json"]["schema"]["$ref"]
            for operations in document["paths"].values() for operation in operations.values()
            for status, answer in operation["responses"].items()
            if status.startswith("4") and status != "422" or status == "422" and
            "ErrorEnvelope" in str(answer)}


@pytest.mark.parametrize("off", [(), ("create",), ("create", "read", "update")],
                         ids=["all-on", "first-off", "most-off"])
def test_error_answers_refer_to_the_error_envelope_component(
        sqlite_db: str, off: tuple[str, ...], client_for: Callable[..., TestClient]) -> None:
    # Whichever route comes first, one of each router brings the component in.
    configs = {**GUARDED, **{op: config(op, enabled=False) for op in off}}
    routers = [make_router(sqlite_db, configs=configs),
               make_router(sqlite_db, Order, OrderPublic, prefix="/v2/shop/order",
                           configs=configs)]
    document = client_for(*routers).get("/openapi.json").json()
    assert _error_refs(document) == {"#/components/schemas/ErrorEnvelope"}
    assert document["components"]["schemas"]["ErrorEnvelope"]["required"] == ["code", "message"]


def test_the_query_filters_stay_documented_and_work(sqlite_db: str,
                                                    client_for: Callable[..., TestClient]) -> None:
    client = client_for(make_router(sqlite_db))
    query = client.get("/openapi.json").json()["paths"]["/v1/shop/order"]["get"]
    names = [param["name"] for param in query["parameters"]]
    assert names[:6] == ["page", "size", "sort", "count", "cursor", "fields"]
    filters = {param["name"]: param for param in query["parameters"][6:]}
    assert {"id", "name", "amount", "note", "paid"} <= filters.keys()
    assert filters["amount"]["in"] == "query" and filters["amount"]["required"] is False
    assert filters["amount"]["schema"]["type"] == "integer"
    assert filters["created_at"]["schema"]["title"] == "Created At"
    assert "`amount__op=value`" in filters["amount"]["description"]
    for body in ({"name": "ada", "amount": 2}, {"name": "bob", "amount": 5}):
        assert client.post("/v1/shop/order", json=body).status_code == 201
    found = client.get("/v1/shop/order", params={"amount__gt": 3}).json()["data"]["items"]
    assert [row["name"] for row in found] == ["bob"]
    assert client.get("/v1/shop/order", params={"amount": "x"}).status_code == 422


class Size(enum.Enum):
    small = "small"
    large = "large"


class CupBase(SQLModel):
    size: Size = Size.small
    label: str | None = Field(default=None, max_length=20)


class Cup(SQLModelDB, CupBase, table=True):
    pass


class CupCreate(SQLModelCreate, CupBase):
    pass


class CupPublic(SQLModelResponse, CupBase):
    @computed_field  # type: ignore[prop-decorator]
    @property
    def shout(self) -> str:
        return (self.label or "").upper()


class CupBoth(SQLModelCreate, CupBase):
    """Both the create and the response schema: documented as ``-Input`` and ``-Output``."""

    @computed_field  # type: ignore[prop-decorator]
    @property
    def shout(self) -> str:
        return (self.label or "").upper()


class _GenericModel:
    """An answer type given as its generic model, which FastAPI's walk looks into."""

    def __init__(self, model: Any) -> None:
        self.annotation = model
        self.serializer = model.__pydantic_serializer__


class _GenericAnswers:
    def __init__(self, row: Any) -> None:
        self.one = _GenericModel(Envelope[row])
        self.page = _GenericModel(Envelope[Page[row]])
        self.list = _GenericModel(Envelope[list[row]])
        self.page_written_out = self.page


@pytest.mark.parametrize(("model", "response_schema", "schemas"), [
    (Order, OrderPublic, {}),
    (Label, LabelPublic, {"create_schema": LabelCreate}),
    (Cup, CupPublic, {"create_schema": CupCreate}),
    (Cup, CupBoth, {"create_schema": CupBoth}),
], ids=["defaults-and-bounds", "own-response-schema", "enum-and-computed", "input-and-output"])
@pytest.mark.parametrize("configs", [None, GUARDED], ids=["public", "guarded"])
def test_the_document_is_the_one_the_models_themselves_give(
        monkeypatch: pytest.MonkeyPatch, model: Any, response_schema: Any,
        schemas: dict[str, Any], configs: dict[str, Any] | None) -> None:
    # The routes' bodies and answers hide their models from FastAPI's walk over the document's
    # models, and their answers are no model classes; the document must not change for it.
    def document() -> dict[str, Any]:
        router = make_router(None, model, response_schema, prefix="/v1/shop/t", configs=configs,
                             **schemas)
        app = app_for(router)
        fields = get_fields_from_routes(app.routes)
        return {"found": get_flat_models_from_fields(fields, known_models=set()),
                "document": app.openapi()}

    ours = document()
    for module in (generic_controller, _endpoints):
        monkeypatch.setattr(module, "unwalked", lambda annotation: annotation)
    monkeypatch.setattr(_endpoints, "Answers", _GenericAnswers)
    plain = document()
    # The generic page and its envelope are components too, which nothing refers to (the query
    # route writes its page out); the document is otherwise the same.
    schemas = plain["document"]["components"]["schemas"]
    unused = sorted(schemas.keys() - components_in_use(plain["document"]))
    assert [name.split("_", 1)[0] for name in unused] == ["Envelope", "Page"]
    for name in unused:
        del schemas[name]
    assert ours["document"] == plain["document"]
    assert response_schema in plain["found"]
    # The error envelope's component comes in through the one route that keeps its model.
    assert ours["found"] <= {ErrorEnvelope}


def _own_signature(call: Any) -> tuple[list[tuple[str, Any]], Any]:
    # What the function's own definition declares, its string annotations evaluated.
    function = call if inspect.isfunction(call) else type(call).__call__
    hints = get_type_hints(function, include_extras=True)
    names = function.__code__.co_varnames[:function.__code__.co_argcount]
    names = names[1:] if function is not call else names  # without self
    return [(name, hints[name]) for name in names], hints["return"]


@pytest.mark.parametrize("call", [
    build_guard(Requirement(obj="shop.order", act="read", role=None, default_role=None,
                            db_config_name=None)),
    body_reader(1024),
    get_principal,
], ids=["guard", "body-reader", "authenticator"])
def test_a_signature_evaluated_once_is_the_one_its_function_declares(call: Any) -> None:
    # FastAPI reads the signature kept on the dependency instead of evaluating the function's
    # annotations for every route: it must say what the definition says.
    kept = inspect.signature(call)
    parameters, returns = _own_signature(call)
    assert [(p.name, p.annotation) for p in kept.parameters.values()] == parameters
    assert kept.return_annotation == returns


def _closure_with_default(default: int) -> Callable[..., int]:
    def call(x: int = default) -> int:
        return x
    return call


def _wrapper_of(function: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(function)
    def call(*args: Any, **kwargs: Any) -> Any:
        return function(*args, **kwargs)
    return call


def _takes_str(y: str) -> str:
    return y


def _takes_bytes(z: bytes) -> bytes:
    return z


@pytest.mark.parametrize("make", [
    lambda i: _closure_with_default(i),
    lambda i: _wrapper_of((_takes_str, _takes_bytes)[i]),
    lambda i: functools.partial(_takes_str) if i else functools.partial(_closure_with_default(0), 5),
], ids=["own-defaults", "wrappers", "partials"])
def test_a_kept_signature_is_shared_only_where_it_is_the_same(
        make: Callable[[int], Any]) -> None:
    # Two callables of one definition (or one type) whose signatures differ keep each their own.
    first, second = keep_signature(make(0)), keep_signature(make(1))
    assert inspect.signature(first) == inspect.signature(make(0), eval_str=True)
    assert inspect.signature(second) == inspect.signature(make(1), eval_str=True)
    assert inspect.signature(first) != inspect.signature(second)


# At module level, where FastAPI resolves the string annotations of this module.
_calls: list[str] = []


def _replaced(request: Request) -> str:
    _calls.append("replaced")
    return request.headers.get("X-Name", "nobody")


async def _marked(name: Annotated[str, Depends(_replaced)]) -> str:
    _calls.append("marked")
    return name.upper()


async def _marked_in_one_step(request: Request) -> str:
    _calls.append("one step")
    return request.headers.get("X-Name", "nobody").upper()


setattr(_marked, IN_ONE_STEP, (_marked_in_one_step, _replaced))


async def _as_parameter(name: Annotated[str, Depends(_marked)]) -> str:
    return name


async def _as_dependency() -> str:
    return "done"


def test_a_one_step_dependency_runs_in_one_step_and_still_feeds_its_parameter() -> None:
    app = FastAPI()
    router = APIRouter(route_class=OneStepRoute)
    router.add_api_route("/as-parameter", _as_parameter)
    router.add_api_route("/as-dependency", _as_dependency, dependencies=[Depends(_marked)])
    app.include_router(router)
    with TestClient(app) as client:
        for path, body in [("/as-parameter", "ADA"), ("/as-dependency", "done")]:
            _calls.clear()
            assert client.get(path, headers={"X-Name": "ada"}).json() == body
            assert _calls == ["one step"], path
        # Overriding the replaced dependency brings the usual two steps back, and with them
        # the override.
        app.dependency_overrides[_replaced] = lambda: "grace"
        _calls.clear()
        assert client.get("/as-parameter", headers={"X-Name": "ada"}).json() == "GRACE"
        assert _calls == ["marked"]


def _included_dependency() -> None:
    _calls.append("included")


@pytest.mark.parametrize("overridden_first", [False, True])
def test_an_override_runs_the_application_view_of_the_route(overridden_first: bool) -> None:
    # The usual handler, built at the first request that overrides a replaced dependency,
    # is the application's view of the route: its prefix and the dependencies it was
    # included with, whether the quick handler has served before or not.
    app = FastAPI()
    router = APIRouter(route_class=OneStepRoute)
    router.add_api_route("/as-parameter", _as_parameter)
    app.include_router(router, prefix="/v1", dependencies=[Depends(_included_dependency)])
    with TestClient(app) as client:
        if not overridden_first:
            _calls.clear()
            assert client.get("/v1/as-parameter", headers={"X-Name": "ada"}).json() == "ADA"
            assert _calls == ["included", "one step"]
        app.dependency_overrides[_replaced] = lambda: "grace"
        for _ in range(2):
            _calls.clear()
            assert client.get("/v1/as-parameter", headers={"X-Name": "ada"}).json() == "GRACE"
            assert _calls == ["included", "marked"]
        del app.dependency_overrides[_replaced]
        _calls.clear()
        assert client.get("/v1/as-parameter", headers={"X-Name": "ada"}).json() == "ADA"
        assert _calls == ["included", "one step"]
