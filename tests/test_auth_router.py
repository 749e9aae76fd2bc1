"""The routing half of AuthRouter: prefixes, and the slot where the guard plugs in."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import pytest
from conftest import OPERATIONS, config, make_router
from fastapi import Header, HTTPException
from fastapi.testclient import TestClient

from quillmere_core.auth import guard, settings
from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.auth.requirement import Requirement

METHODS = {"create": ("post", "/v1/shop/order"), "query": ("get", "/v1/shop/order"),
           "read": ("get", "/v1/shop/order/{id}"), "update": ("patch", "/v1/shop/order/{id}"),
           "delete": ("delete", "/v1/shop/order/{id}")}


@pytest.mark.parametrize("prefix", [
    pytest.param("/v1/user/", id="empty-table-name"),
    pytest.param("v1/user", id="no-leading-slash"),
    pytest.param("", id="empty"),
    pytest.param(" ", id="blank"),
    pytest.param("/", id="root"),
    pytest.param("/v1//order", id="empty-segment"),
    pytest.param("/v1/{tenant}/order", id="path-parameter"),
    pytest.param("/v1/my order", id="space"),
    pytest.param("/v1/order?x=1", id="query"),
])
def test_bad_prefix_is_refused_with_its_name(prefix: str) -> None:
    with pytest.raises(ValueError, match="invalid route prefix") as caught:
        AuthRouter(prefix=prefix, tags=["t"])
    assert repr(prefix) in str(caught.value)


def test_router_keeps_its_values() -> None:
    tags = ["user.table"]
    router = AuthRouter(prefix="/v1/user/order", tags=tags, db_config_name="main",
                        default_role="user", auth_role="clerk", auth_obj="user.order",
                        auth_act="manage")
    assert router.prefix == "/v1/user/order" and router.tags is tags
    assert (router.db_config_name, router.default_role, router.auth_role, router.auth_obj,
            router.auth_act) == ("main", "user", "clerk", "user.order", "manage")


@pytest.fixture
def recorded(monkeypatch: pytest.MonkeyPatch) -> list[Requirement]:
    """Replaces the guard by one that records its requirement and admits a request that says
    ``x-let-in: yes``."""
    seen: list[Requirement] = []

    def build_guard(requirement: Requirement, store: object) -> Callable[..., None]:
        seen.append(requirement)

        def check(x_let_in: str | None = Header(default=None)) -> None:
            if x_let_in != "yes":
                raise HTTPException(403, "forbidden")

        return check

    monkeypatch.setattr(guard, "build_guard", build_guard)
    # Neither token keys nor a policy database: the registration step is left out too.
    monkeypatch.setattr(AuthRouter, "authorisation", lambda self, requirement: None)
    return seen


def _guarded(op: str, **values: Any) -> Any:
    return config(op, auth=True, **values)


def test_guarded_routes_carry_the_guard_and_their_permission(
        sqlite_db: str, recorded: list[Requirement],
        client_for: Callable[..., TestClient]) -> None:
    configs = {op: _guarded(op) for op in OPERATIONS}
    # The route's own values take precedence over the router's.
    configs["delete"] = _guarded("delete", auth_role="admin", auth_obj="shop.archive")
    client = client_for(make_router(sqlite_db, configs=configs))

    assert {r.act: (r.obj, r.role, r.default_role, r.db_config_name) for r in recorded} == {
        "create": ("shop.order", None, "shop", sqlite_db),
        "update": ("shop.order", None, "shop", sqlite_db),
        "read": ("shop.order", None, "shop", sqlite_db),
        "delete": ("shop.archive", "admin", "shop", sqlite_db),
        "query": ("shop.order", None, "shop", sqlite_db),
    }
    paths = client.get("/openapi.json").json()["paths"]
    for op, (method, path) in METHODS.items():
        operation = paths[path][method]
        role, obj = ("admin", "shop.archive") if op == "delete" else (None, "shop.order")
        # The OpenAPI document leaves out null values: no role means none is stated.
        expected = {"object": obj, "action": op} | ({"role": role} if role else {})
        assert operation["x-permission"] == expected
        assert {"401", "403"} <= operation["responses"].keys()

    refused = client.post("/v1/shop/order", json={"name": "a"})
    assert refused.status_code == 403
    assert refused.json() == {"code": 403, "message": "forbidden", "data": None}
    assert client.get("/v1/shop/order").status_code == 403
    admitted = client.post("/v1/shop/order", json={"name": "a"}, headers={"x-let-in": "yes"})
    assert admitted.status_code == 201


def test_router_action_applies_when_the_route_sets_none(
        sqlite_db: str, recorded: list[Requirement]) -> None:
    router = AuthRouter(prefix="/v1/shop/order", tags=["t"], db_config_name=sqlite_db,
                        auth_role="clerk", auth_obj="shop.order", auth_act="manage")
    router.add_guarded_route("/x", lambda: None, config=_guarded("x", auth_act=None),
                             methods=["GET"])
    assert recorded == [Requirement(obj="shop.order", act="manage", role="clerk",
                                    default_role=None, db_config_name=sqlite_db)]


def test_unguarded_route_has_no_guard(sqlite_db: str, recorded: list[Requirement],
                                      client_for: Callable[..., TestClient]) -> None:
    configs = {op: _guarded(op) for op in OPERATIONS}
    configs["read"] = config("read", auth=False)
    client = client_for(make_router(sqlite_db, configs=configs))
    # The bulk create route is guarded as create.
    assert sorted(r.act for r in recorded) == ["create", "create", "delete", "query", "update"]
    assert client.get("/v1/shop/order/1").status_code == 404  # reached the endpoint
    assert "x-permission" not in client.get("/openapi.json").json()["paths"][
        "/v1/shop/order/{id}"]["get"]


def test_real_guard_refuses_in_the_envelope(
        sqlite_db: str, client_for: Callable[..., TestClient]) -> None:
    settings.configure(secret_key="router-test-secret-0123456789-abcdefghijkl")
    try:
        client = client_for(make_router(sqlite_db, configs={"read": _guarded("read")}))
    finally:
        settings.reset()
    response = client.get("/v1/shop/order/1")
    assert response.status_code == 401
    assert response.json() == {"code": 401, "message": "authentication required", "data": None}
    assert response.headers["www-authenticate"] == "Bearer"


# A process with one table's routers, none guarded, and a way to leave garbage behind.
_GADGET_SCRIPT = """
import gc, sys, weakref
from fastapi import FastAPI
from fastapi.testclient import TestClient
from sqlmodel import Field, SQLModel
from quillmere_core.auth import auth_router
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController

class Gadget(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str

class Cycle:
    pass

def cycle():
    made = Cycle()
    made.me = made  # garbage once dropped: only the collector can free it
    return weakref.ref(made)

def gadget_app():
    app = FastAPI()
    off = {f"{op}_router": RouterConfig(auth=False)
           for op in ("create", "update", "read", "delete", "query")}
    app.include_router(AuthController.create(
        model_class=Gadget, create_schema=None, update_schema=None, response_schema=None,
        schema_name="shop", table_name="gadget", **off))
    return app
"""

_FREEZE_SCRIPT = _GADGET_SCRIPT + """
gone = cycle()  # garbage from start
gc.disable()  # nothing but the start step may collect it
app = gadget_app()
before = gc.get_freeze_count()
with TestClient(app) as client:
    assert client.get("/v1/shop/gadget/1").status_code == 404
    print(gc.get_freeze_count() - before, gone() is None)
"""


@pytest.mark.parametrize("setting, frozen", [(None, True), ("true", True), ("false", False)])
def test_start_freezes_what_start_made_after_collecting_its_garbage(
        tmp_path: Any, setting: str | None, frozen: bool) -> None:
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "QUILLMERE_GC_FREEZE"}
    env["QUILLMERE_DATABASE_URL"] = f"sqlite:///{tmp_path}/gc.db"
    if setting is not None:
        env["QUILLMERE_GC_FREEZE"] = setting
    out = subprocess.run([sys.executable, "-c", _FREEZE_SCRIPT], env=env, capture_output=True,
                         text=True, check=True, timeout=120).stdout.split()
    count, collected = int(out[0]), out[1] == "True"
    assert (count > 0) is frozen
    # Frozen or not, the garbage left from start is not kept for good.
    assert collected is frozen


_VIEW_GARBAGE_SCRIPT = _GADGET_SCRIPT + """
made = []
build = auth_router.build_application_views

def build_leaving_garbage(*args):
    build(*args)
    made.append(cycle())  # what building the views may leave
    made.append(gc.isenabled())

auth_router.build_application_views = build_leaving_garbage
if sys.argv[1] == "disabled":
    gc.disable()
enabled = gc.isenabled()
app = gadget_app()
with TestClient(app) as client:
    assert client.get("/v1/shop/gadget/1").status_code == 404
    gone, paused = made[0]() is None, not made[1]
    print(gone, paused, gc.isenabled() is enabled)
"""


@pytest.mark.parametrize("collector", ["enabled", "disabled"])
def test_views_are_built_with_the_collector_paused_and_their_garbage_collected_before_freezing(
        tmp_path: Any, collector: str) -> None:
    import os
    import subprocess
    import sys

    env = {k: v for k, v in os.environ.items() if k != "QUILLMERE_GC_FREEZE"}
    env["QUILLMERE_DATABASE_URL"] = f"sqlite:///{tmp_path}/garbage.db"
    out = subprocess.run([sys.executable, "-c", _VIEW_GARBAGE_SCRIPT, collector], env=env,
                         capture_output=True, text=True, check=True, timeout=120).stdout
    gone, paused, restored = out.split()
    # Frozen, the cycle would be kept for good.
    assert gone == "True"
    assert paused == "True"
    # The application's own choice (collector on or off) is what it has once started.
    assert restored == "True"


_VIEW_SCRIPT = """
import gc, sys
from fastapi import APIRouter, FastAPI
from fastapi.testclient import TestClient
from sqlmodel import Field, SQLModel
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController

class Gadget(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str

class Widget(SQLModel, table=True):
    id: int | None = Field(default=None, primary_key=True)
    name: str

off = {f"{op}_router": RouterConfig(auth=False)
       for op in ("create", "update", "read", "delete", "query")}
routers = [AuthController.create(
    model_class=model, create_schema=None, update_schema=None, response_schema=None,
    schema_name="shop", table_name=model.__tablename__, **off) for model in (Gadget, Widget)]
app = FastAPI()
if sys.argv[1] == "nested":  # inside an application's own router, which has a prefix
    api = APIRouter(prefix="/api")
    for router in routers:
        api.include_router(router)
    app.include_router(api)
    base = "/api/v1/shop"
else:
    for router in routers:
        app.include_router(router)
    base = "/v1/shop"
with TestClient(app) as client:
    gc.collect()
    before = {id(o) for o in gc.get_objects()}
    made = client.post(base + "/widget", json={"name": "w"})
    assert made.status_code == 201, made.text
    where = made.headers["Location"]
    assert client.get(where).status_code == 200
    assert client.get(base + "/widget").status_code == 200
    assert client.patch(where, json={"name": "v"}).status_code == 200
    assert client.delete(where).status_code == 200
    gc.collect()
    # The route state FastAPI builds: dependants, fields, route contexts.
    state = {"Dependant", "ModelField", "_EffectiveRouteContext"}
    print(sum(id(o) not in before and type(o).__name__ in state for o in gc.get_objects()),
          all(route.deferred for router in routers for route in router.routes))
"""


@pytest.mark.parametrize("layout", ["direct", "nested"])
def test_start_builds_the_application_s_view_of_the_routes_before_freezing(
        tmp_path: Any, layout: str) -> None:
    # The state an application builds for each included route (dependant, fields, handler)
    # is built at start, so the freeze keeps it out of the collector's full passes (and the
    # first request does not wait for it); built by the first requests, it would stay in the
    # collector's reach for good.
    import os
    import subprocess
    import sys

    def route_state_made_by_first_requests(freeze: str) -> int:
        env = {k: v for k, v in os.environ.items() if k != "QUILLMERE_GC_FREEZE"}
        env["QUILLMERE_DATABASE_URL"] = f"sqlite:///{tmp_path}/view-{freeze}.db"
        env["QUILLMERE_GC_FREEZE"] = freeze
        out = subprocess.run([sys.executable, "-c", _VIEW_SCRIPT, layout], env=env,
                             capture_output=True, text=True, check=True, timeout=120).stdout
        kept, deferred = out.split()
        # Only the application's view is built: the routers' own copies stay unbuilt.
        assert deferred == "True"
        return int(kept)

    assert route_state_made_by_first_requests("true") == 0
    # Without the freeze it is left to the first requests, as FastAPI does it.
    assert route_state_made_by_first_requests("false") > 0
