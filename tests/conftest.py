"""Shared fixtures: databases (an SQLite file per test, one throw-away PostgreSQL server) and the
native module with recording collaborators."""

from __future__ import annotations

import importlib
import itertools
import os
from collections.abc import Callable, Iterator
from types import ModuleType
from typing import Any

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from models import TABLES, Order, OrderPublic
from pg_server import find_bindir, postgres_server
from sqlmodel import SQLModel
from tc_support import expected as tc_expected
from tc_support.recorders import Collaborators, installed

from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.controller.generic_controller import GenericController
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.db import engines

IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
# The test process starts applications over and over: freezing what each start made would keep
# every earlier test's objects for good. The servers the tests start inherit this; the start's
# freezing has tests of its own.
os.environ.setdefault("QUILLMERE_GC_FREEZE", "false")
OPERATIONS = ("create", "update", "read", "delete", "query")
_names = itertools.count()


def postgres_bindir() -> str:
    """PostgreSQL's binaries; without them a visible skip, and a failure in CI."""
    bindir = find_bindir()
    if bindir is None:
        message = "PostgreSQL is not installed (Debian package postgresql): its tests cannot run"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    return bindir


@pytest.fixture(scope="session")
def postgres_url() -> Iterator[str]:
    with postgres_server(postgres_bindir()) as url:
        yield url


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request: pytest.FixtureRequest, tmp_path: Any) -> str:
    if request.param == "sqlite":
        return f"sqlite:///{tmp_path}/test.db"
    url: str = request.getfixturevalue("postgres_url")
    return url


@pytest.fixture
def db_name(database_url: str) -> Iterator[str]:
    """A database configuration of its own for one test; its tables are dropped afterwards."""
    name = f"t{next(_names)}"
    engines.configure(name, database_url)
    yield name
    engine = engines.get_engine(name)
    SQLModel.metadata.drop_all(engine, tables=TABLES)
    engines.configure(name, database_url)  # disposes the engine's pool


def config(op: str, **overrides: Any) -> RouterConfig:
    """A merged configuration as the native factory hands it over, unguarded by default."""
    values: dict[str, Any] = {"enabled": True, "message": f"{op} ok", "summary": f"{op} summary",
                              "auth": False, "auth_role": None, "auth_obj": None, "auth_act": op}
    values.update(overrides)
    return RouterConfig(**values)


def make_router(db_name: str | None, model: Any = Order, response_schema: Any = OrderPublic,
                *, prefix: str = "/v1/shop/order", configs: dict[str, RouterConfig] | None = None,
                **schemas: Any) -> AuthRouter:
    router = AuthRouter(prefix=prefix, tags=["shop.table"], db_config_name=db_name,
                        default_role="shop", auth_role=None, auth_obj="shop.order", auth_act=None)
    chosen = {op: config(op) for op in OPERATIONS}
    chosen.update(configs or {})
    GenericController(auth_router=router, model_class=model,
                      create_schema=schemas.get("create_schema"),
                      update_schema=schemas.get("update_schema"),
                      response_schema=response_schema,
                      **{f"{op}_router": chosen[op] for op in OPERATIONS})
    return router


def _referred(node: Any) -> Iterator[str]:
    if isinstance(node, dict):
        ref = node.get("$ref")
        if isinstance(ref, str) and ref.startswith("#/components/schemas/"):
            yield ref.rsplit("/", 1)[1]
        for value in node.values():
            yield from _referred(value)
    elif isinstance(node, list):
        for value in node:
            yield from _referred(value)


def components_in_use(document: dict[str, Any]) -> set[str]:
    """The schema components that an OpenAPI document's operations refer to, directly or
    through other components."""
    schemas = document.get("components", {}).get("schemas", {})
    reached: set[str] = set()
    todo = list(_referred(document["paths"]))
    while todo:
        name = todo.pop()
        if name not in reached:
            reached.add(name)
            todo.extend(_referred(schemas[name]))
    return reached


def app_for(*routers: AuthRouter, prefix: str = "") -> FastAPI:
    app = FastAPI()
    for router in routers:
        app.include_router(router, prefix=prefix)
    return app


@pytest.fixture
def client_for() -> Iterator[Callable[..., TestClient]]:
    clients: list[TestClient] = []

    def make(*routers: AuthRouter, prefix: str = "") -> TestClient:
        client = TestClient(app_for(*routers, prefix=prefix))
        clients.append(client)
        return client

    yield make
    for client in clients:
        client.close()


@pytest.fixture
def client(db_name: str, client_for: Callable[..., TestClient]) -> TestClient:
    """A client of an application that mounts the order routes, every operation unguarded."""
    return client_for(make_router(db_name))


@pytest.fixture
def sqlite_db(tmp_path: Any) -> Iterator[str]:
    """A configuration name on an SQLite file of its own, for tests that need no second database."""
    name = f"s{next(_names)}"
    engines.configure(name, f"sqlite:///{tmp_path}/test.db")
    yield name
    engines.configure(name, f"sqlite:///{tmp_path}/test.db")


# The native module, and its collaborators replaced by recorders for one test.
@pytest.fixture(scope="session")
def tc() -> ModuleType:
    return importlib.import_module(tc_expected.MODULE_NAME)


@pytest.fixture
def collab(tc: ModuleType) -> Iterator[Collaborators]:
    with installed(tc) as c:
        yield c
