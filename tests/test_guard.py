"""Who gets in: requests against a real application made by AuthController.create."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Annotated, Any

import anyio
import pytest
from auth_support import (
    OTHER_SECRET,
    SECRET,
    clear_auth_env,
    none_token,
    raw_token,
    use_policy_database,
)
from fastapi import APIRouter, Depends, FastAPI, Header, HTTPException
from fastapi.testclient import TestClient
from models import TABLES, Label, LabelPublic, Line, LinePublic, Order, OrderPublic
from sqlalchemy import event, func, inspect, select
from sqlmodel import Session, SQLModel

from quillmere_core.auth import access, policy, settings
from quillmere_core.auth.auth_router import AuthRouter
from quillmere_core.auth.principal import Principal, get_principal
from quillmere_core.auth.requirement import Requirement
from quillmere_core.auth.settings import AuthConfigurationError
from quillmere_core.auth.tokens import issue_token
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.db import engines

ORDERS = "/v1/shop/order"
ORDER = f"{ORDERS}/1"


def _drop_order_tables() -> None:
    SQLModel.metadata.drop_all(engines.get_engine(), tables=TABLES)


@pytest.fixture
def database(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """``default`` on a database with neither policy nor order tables, and the test key."""
    clear_auth_env(monkeypatch)
    use_policy_database(database_url)
    _drop_order_tables()
    settings.configure(secret_key=SECRET)
    yield database_url
    _drop_order_tables()  # the PostgreSQL server is shared with other tests
    use_policy_database(database_url)
    policy.reset()
    settings.reset()


def make_app() -> FastAPI:
    """The order table as a user mounts it: create, read and update under the router's values,
    delete with an object, action and role of its own, query public."""
    app = FastAPI()
    app.include_router(AuthController.create(
        model_class=Order, response_schema=OrderPublic, schema_name="shop", table_name="order",
        delete_router=RouterConfig(auth_obj="shop.archive", auth_act="purge", auth_role="auditor"),
        query_router=RouterConfig(auth=False),
    ))
    return app


@pytest.fixture
def client(database: str) -> Iterator[TestClient]:
    app = make_app()
    with TestClient(app) as c:  # the start creates the table
        with Session(engines.get_engine()) as session:
            session.add(Order(name="first"))
            session.commit()
        yield c


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def _grant_ops_wildcard() -> None:
    access.grant_permission("ops", "shop.*", "*")
    access.grant_role("alice", "ops")


Setup = Callable[[], object] | None

# (method, path, headers made at request time, set-up before the request, expected status)
CASES = [
    pytest.param("GET", ORDER, dict, None, 401, id="no-token"),
    pytest.param("GET", ORDER, lambda: {"Authorization": "Basic YWxpY2U6cHc="}, None, 401,
                 id="other-scheme"),
    pytest.param("GET", ORDER, lambda: bearer("not.a.jwt"), None, 401, id="malformed"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(key=OTHER_SECRET)), None, 401,
                 id="wrong-signature"),
    pytest.param("GET", ORDER, lambda: bearer(none_token()), None, 401, id="alg-none"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(exp=int(time.time()) - 5)), None,
                 401, id="expired"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(nbf=int(time.time()) + 60)), None,
                 401, id="not-yet-valid"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(exp=None)), None, 401,
                 id="no-exp-claim"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(sub=None)), None, 401,
                 id="no-sub-claim"),
    pytest.param("GET", ORDER, lambda: bearer(raw_token(roles="shop")), None, 401,
                 id="roles-not-a-list"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("alice")), None, 403,
                 id="valid-without-permission"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("alice")),
                 lambda: access.grant_role("alice", "shop"), 200, id="default-role"),
    pytest.param("POST", ORDERS, lambda: bearer(issue_token("alice")),
                 lambda: access.grant_role("alice", "shop"), 201, id="default-role-create"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("alice", roles=["shop"])), None,
                 200, id="role-only-in-token"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("alice", roles=["guest"])), None,
                 403, id="other-role-in-token"),
    pytest.param("POST", ORDERS, lambda: bearer(issue_token("alice")), _grant_ops_wildcard,
                 201, id="wildcard-policy"),
    pytest.param("POST", ORDERS, lambda: bearer(issue_token("alice")),
                 lambda: access.grant_subject_permission("alice", "shop.order", "read"), 403,
                 id="permission-for-another-action"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("alice")),
                 lambda: access.grant_subject_permission("alice", "shop.order", "read"), 200,
                 id="subject-own-policy"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("bob", roles=["alice"])),
                 lambda: access.grant_subject_permission("alice", "shop.order", "read"), 403,
                 id="role-named-like-a-subject"),
    # A signed token naming a role as its subject gets none of that role's rights.
    pytest.param("GET", ORDER, lambda: bearer(issue_token("shop")), None, 403,
                 id="subject-named-like-the-default-role"),
    pytest.param("POST", ORDERS, lambda: bearer(issue_token("shop")), None, 403,
                 id="subject-named-like-the-default-role-create"),
    pytest.param("DELETE", ORDER, lambda: bearer(issue_token("auditor", roles=["shop"])),
                 None, 403, id="subject-named-like-the-required-role"),
    pytest.param("GET", ORDER, lambda: bearer(issue_token("ops")), _grant_ops_wildcard, 403,
                 id="subject-named-like-a-granted-role"),
    # The delete route requires its own object, action and role, not the router's.
    pytest.param("DELETE", ORDER, lambda: bearer(issue_token("alice")),
                 lambda: access.grant_subject_permission("alice", "shop.order", "read"), 403,
                 id="route-override-router-permission-not-enough"),
    pytest.param("DELETE", ORDER, lambda: bearer(issue_token("alice", roles=["shop"])),
                 None, 403, id="route-override-permission-without-role"),
    pytest.param("DELETE", ORDER,
                 lambda: bearer(issue_token("alice", roles=["shop", "auditor"])), None, 200,
                 id="route-override-permission-and-token-role"),
    pytest.param("DELETE", ORDER, lambda: bearer(issue_token("alice", roles=["shop"])),
                 lambda: access.grant_role("alice", "auditor"), 200,
                 id="route-override-role-granted"),
    pytest.param("DELETE", ORDER, lambda: bearer(issue_token("alice", roles=["auditor"])),
                 None, 403, id="route-override-role-without-permission"),
    pytest.param("GET", ORDERS, dict, None, 200, id="public-route"),
    pytest.param("GET", ORDERS, lambda: bearer("not.a.jwt"), None, 200,
                 id="public-route-ignores-bad-token"),
]


@pytest.mark.parametrize(("method", "path", "headers", "setup", "expected"), CASES)
def test_who_gets_in(client: TestClient, method: str, path: str,
                     headers: Callable[[], dict[str, str]], setup: Setup, expected: int) -> None:
    if setup is not None:
        setup()
    body = {"name": "second"} if method == "POST" else None
    response = client.request(method, path, headers=headers(), json=body)
    assert response.status_code == expected, response.text
    envelope = response.json()
    assert envelope["code"] == expected
    if expected >= 400:
        assert envelope["data"] is None
        assert isinstance(envelope["message"], str) and envelope["message"]
    if expected == 401:
        assert response.headers["WWW-Authenticate"].startswith("Bearer")
    else:
        assert "WWW-Authenticate" not in response.headers


@pytest.mark.parametrize(("method", "path"), [("POST", ORDERS), ("PATCH", ORDER)])
def test_a_client_gone_before_its_body_arrived_is_no_internal_error(
        client: TestClient, caplog: pytest.LogCaptureFixture, method: str, path: str) -> None:
    # What a load generator leaves when it stops: a permitted request whose headers and part of
    # whose body arrived before the connection closed.
    messages: list[dict[str, Any]] = [
        {"type": "http.request", "body": b'{"name": "sec', "more_body": True},
        {"type": "http.disconnect"}]
    sent: list[dict[str, Any]] = []

    async def receive() -> dict[str, Any]:
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message: dict[str, Any]) -> None:
        sent.append(message)

    token = issue_token("alice", roles=["shop"])
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
             "method": method, "scheme": "http", "path": path, "raw_path": path.encode(),
             "root_path": "", "query_string": b"", "client": ("127.0.0.1", 50000),
             "server": ("testserver", 80),
             "headers": [(b"host", b"testserver"), (b"content-type", b"application/json"),
                         (b"content-length", b"64"),
                         (b"authorization", f"Bearer {token}".encode())]}
    with caplog.at_level(logging.INFO):
        anyio.run(client.app, scope, receive, send)
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    assert sent[0]["status"] == 400
    assert json.loads(sent[1]["body"]) == {
        "code": 400, "message": "request body incomplete: the client disconnected", "data": None}
    with Session(engines.get_engine()) as session:  # nothing half written
        assert [order.name for order in session.exec(select(Order)).scalars()] == ["first"]


def _default_grants() -> list[tuple[Any, ...]]:
    with engines.get_engine().connect() as conn:
        table = policy._rule_table
        rows = conn.execute(select(table.c.v0, table.c.v1, table.c.v2, func.count())
                            .where(table.c.ptype == "p")
                            .group_by(table.c.v0, table.c.v1, table.c.v2)).all()
    return sorted(tuple(row) for row in rows)


# Every protected route's object and action for the router's default role; none for the
# public query route.
DEFAULT_GRANTS = [("role:shop", "shop.archive", "purge", 1),
                  ("role:shop", "shop.order", "create", 1), ("role:shop", "shop.order", "read", 1),
                  ("role:shop", "shop.order", "update", 1)]


def test_registration_grants_the_default_role_once(database: str) -> None:
    for _ in range(3):  # the application starting three times
        with TestClient(make_app()):
            pass
        policy.reset()
    assert _default_grants() == DEFAULT_GRANTS


STARTER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})
    from quillmere_core.auth import settings
    from quillmere_core.db import engines
    import test_guard

    engines.configure("default", {url!r})
    settings.configure(secret_key={secret!r})
    from fastapi.testclient import TestClient
    app = test_guard.{maker}()
    sys.stdin.readline()  # start together
    with TestClient(app):
        pass
    """
)


def _child_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}


def _start_workers(database: str, maker: str) -> None:
    """Four workers of the application ``test_guard.<maker>()`` makes, started together."""
    script = STARTER.format(tests=str(Path(__file__).parent), url=database, secret=SECRET,
                            maker=maker)
    workers = [subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                env=_child_env(), text=True) for _ in range(4)]
    for worker in workers:
        assert worker.stdin is not None
        worker.stdin.write("go\n")
        worker.stdin.close()
    for worker in workers:
        worker.wait(timeout=60)
    assert [worker.returncode for worker in workers] == [0, 0, 0, 0]


def test_workers_starting_together_grant_the_default_role_once(database: str) -> None:
    # Four workers of one application on a database that has no policy tables yet. (The
    # order table is made beforehand: creating it is not what this test is about.)
    SQLModel.metadata.create_all(engines.get_engine(), tables=TABLES)
    _start_workers(database, "make_app")
    assert _default_grants() == DEFAULT_GRANTS


def make_three_table_app() -> FastAPI:
    return _guarded_app([engines.DEFAULT_NAME] * len(GUARDED_TABLES))[0]


def test_workers_starting_together_make_every_table_and_grant_once(database: str) -> None:
    # Three routers, whose tables and default grants each worker makes in one go, on a database
    # with neither their tables nor the policy's: the workers race for all of them at once.
    _start_workers(database, "make_three_table_app")
    made = set(inspect(engines.get_engine()).get_table_names())
    assert {table for _model, _public, table in GUARDED_TABLES} <= made
    assert _default_grants() == sorted(
        ("role:shop", f"shop.{table}", act, 1) for _model, _public, table in GUARDED_TABLES
        for act in ("create", "delete", "query", "read", "update"))

@pytest.fixture
def keyed(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """The test key, and no policy store kept from another test."""
    clear_auth_env(monkeypatch)
    settings.configure(secret_key=SECRET)
    yield
    policy.reset()
    settings.reset()


GUARDED_TABLES = [(Order, OrderPublic, "order"), (Line, LinePublic, "line"),
                  (Label, LabelPublic, "label")]


def _guarded_app(names: list[str], *, nested: bool = False) -> tuple[FastAPI, list[AuthRouter]]:
    """An application with one guarded router per table of ``GUARDED_TABLES``, the n-th on the
    database named ``names[n]``; ``nested``: included through a router of the application's."""
    routers = [AuthController.create(model_class=model, response_schema=public,
                                     schema_name="shop", table_name=table, db_config_name=name)
               for (model, public, table), name in zip(GUARDED_TABLES, names)]
    app = FastAPI()
    outer = APIRouter() if nested else app
    for router in routers:
        outer.include_router(router)
    if nested:
        app.include_router(outer)
    return app, routers


@pytest.mark.parametrize("nested", [False, True], ids=["included", "nested"])
def test_the_routers_of_an_application_start_in_as_few_transactions_as_one(
        keyed: None, tmp_path: Path, nested: bool) -> None:
    commits = {}
    for count in (1, 3):
        name = f"together{count}"
        engines.configure(name, f"sqlite:///{tmp_path}/{name}.db")
        engine = engines.get_engine(name)
        commits[count] = 0

        @event.listens_for(engine, "commit")
        def counted(conn: Any, count: int = count) -> None:
            commits[count] += 1

        app, routers = _guarded_app([name] * count, nested=nested)
        with TestClient(app):
            pass
        assert all(router.start_up.done for router in routers)
        tables = {table for _model, _public, table in GUARDED_TABLES[:count]}
        assert tables <= set(inspect(engine).get_table_names())
        with engine.connect() as conn:
            rule = policy._rule_table.c
            granted = set(conn.execute(select(rule.v1).where(rule.ptype == "p")).scalars())
        assert granted == {f"shop.{table}" for table in tables}
        engines.configure(name, "sqlite://")
    # Three routers' tables and default grants are written as one router's are, not three
    # routers' worth of transactions one after another.
    assert commits[3] == commits[1]


def test_a_router_that_cannot_start_is_named_while_those_before_it_start(
        keyed: None, tmp_path: Path) -> None:
    engines.configure("starts", f"sqlite:///{tmp_path}/starts.db")
    engines.configure("fails", f"sqlite:///{tmp_path}/missing/fails.db")  # cannot be opened
    try:
        app, (first, second, third) = _guarded_app(["starts", "starts", "fails"])
        with pytest.raises(RuntimeError, match=r"the routes under /v1/shop/label cannot start: "
                           r"database sqlite:///.*fails\.db: OperationalError"), TestClient(app):
            pass
        assert first.start_up.done and second.start_up.done and not third.start_up.done
        assert {"order", "line"} <= set(inspect(engines.get_engine("starts")).get_table_names())
    finally:
        engines.configure("starts", "sqlite://")
        engines.configure("fails", "sqlite://")


def test_grant_and_revoke_take_effect_at_once_here(client: TestClient) -> None:
    token = bearer(issue_token("bob"))
    assert client.get(ORDER, headers=token).status_code == 403
    assert access.grant_role("bob", "shop") is True
    assert client.get(ORDER, headers=token).status_code == 200
    assert client.patch(ORDER, headers=token, json={"amount": 3}).status_code == 200
    assert access.revoke_role("bob", "shop") is True
    assert client.get(ORDER, headers=token).status_code == 403


@pytest.mark.parametrize(
    ("requirement", "missing"),
    [
        pytest.param(Requirement(None, "read", None, "shop", None), "auth_obj", id="no-object"),
        pytest.param(Requirement("shop.order", None, None, "shop", None), "auth_act",
                     id="no-action"),
    ],
)
def test_route_without_object_or_action_is_refused(database: str, requirement: Requirement,
                                                   missing: str) -> None:
    router = AuthRouter(prefix="/v1/shop/order", db_config_name=requirement.db_config_name)
    with pytest.raises(ValueError, match=f"{missing} is not set"):
        router.authorisation(requirement)


@pytest.mark.parametrize(
    ("configured", "message"),
    [
        pytest.param({}, "no key for HS256 bearer tokens: set QUILLMERE_SECRET_KEY", id="no-key"),
        pytest.param({"secret_key": "short"}, "QUILLMERE_SECRET_KEY is too weak for HS256",
                     id="short-key"),
        pytest.param({"jwt_algorithm": "RS256"}, "no public key for RS256", id="no-public-key"),
        pytest.param({"jwt_algorithm": "ES256", "jwt_public_key": "not a pem"},
                     "QUILLMERE_JWT_PUBLIC_KEY is not a usable ES256 key", id="bad-public-key"),
    ],
)
def test_missing_or_unusable_key_fails_at_registration(
        database: str, configured: dict[str, str], message: str) -> None:
    settings.reset()
    settings.configure(**configured)
    with pytest.raises(AuthConfigurationError, match=message) as caught:
        make_app()
    assert "short" not in str(caught.value)


def test_application_can_replace_the_authenticator(database: str) -> None:
    # An application with its own sessions needs no token key at all.
    settings.reset()
    settings.configure(jwt_enabled=False)
    app = make_app()

    async def from_session() -> Principal:
        return Principal("svc", ["shop"])  # type: ignore[arg-type]  # a list is tolerated

    async def from_api_key(x_api_key: Annotated[str | None, Header()] = None) -> Principal | None:
        return Principal("svc", ("shop",)) if x_api_key == "k-1" else None

    with TestClient(app) as c:
        # Without the override nobody gets in, whatever the header says.
        assert c.get(ORDER, headers=bearer(raw_token())).status_code == 401
        app.dependency_overrides[get_principal] = from_session
        assert c.get(ORDER).status_code == 404  # admitted; the table is empty
        assert c.delete(ORDER).status_code == 403
        # Overrides apply from the next request on, whenever they are set or removed, and an
        # override's own parameters are read from the request.
        app.dependency_overrides[get_principal] = from_api_key
        assert c.get(ORDER, headers={"X-API-Key": "k-1"}).status_code == 404
        assert c.get(ORDER, headers={"X-API-Key": "k-2"}).status_code == 401
        del app.dependency_overrides[get_principal]
        assert c.get(ORDER, headers={"X-API-Key": "k-1"}).status_code == 401
        app.dependency_overrides[get_principal] = from_session
        assert c.get(ORDER).status_code == 404


@pytest.mark.parametrize("declared_on", ["application", "inclusion"])
def test_application_dependencies_run_before_the_guard(database: str, declared_on: str) -> None:
    seen: list[str | None] = []

    async def gate(x_gate: Annotated[str | None, Header()] = None) -> None:
        seen.append(x_gate)
        if x_gate == "closed":
            raise HTTPException(418, "closed")

    router = AuthController.create(model_class=Order, response_schema=OrderPublic,
                                   schema_name="shop", table_name="order")
    app = FastAPI(dependencies=[Depends(gate)] if declared_on == "application" else None)
    app.include_router(router, dependencies=[Depends(gate)] if declared_on == "inclusion" else None)
    _grant_ops_wildcard()
    with TestClient(app) as c:
        # The gate answers before the guard would have refused the missing token...
        assert c.get(ORDER, headers={"X-Gate": "closed"}).status_code == 418
        # ...and the guard still runs after a gate that lets the request through.
        assert c.get(ORDER, headers={"X-Gate": "open"}).status_code == 401
        assert c.get(ORDER, headers={"X-Gate": "open", **bearer(issue_token("alice"))}
                     ).status_code == 404
    assert seen == ["closed", "open", "open"]


def test_openapi_declares_bearer_security_on_protected_operations_only(client: TestClient) -> None:
    doc = client.get("/openapi.json").json()
    schemes = doc["components"]["securitySchemes"]
    assert schemes == {"BearerToken": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT",
                                       "description": schemes["BearerToken"]["description"]}}
    item = f"{ORDERS}/{{id}}"
    expected = {("post", ORDERS): ("shop.order", "create", None),
                ("get", item): ("shop.order", "read", None),
                ("patch", item): ("shop.order", "update", None),
                ("delete", item): ("shop.archive", "purge", "auditor")}
    for (method, path), (obj, act, role) in expected.items():
        operation = doc["paths"][path][method]
        assert operation["security"] == [{"BearerToken": []}]
        # The document leaves out what is None, as everywhere in FastAPI's OpenAPI output.
        permission = {"role": role, "object": obj, "action": act}
        assert operation["x-permission"] == {k: v for k, v in permission.items() if v is not None}
    public = doc["paths"][ORDERS]["get"]
    assert "security" not in public and "x-permission" not in public


def test_no_secret_or_token_in_logs_or_output(client: TestClient, caplog: pytest.LogCaptureFixture,
                                             capsys: pytest.CaptureFixture[str]) -> None:
    caplog.set_level("DEBUG")
    tokens = [issue_token("alice", roles=["shop"]), raw_token(key=OTHER_SECRET),
              raw_token(exp=int(time.time()) - 5), none_token(), "not.a.jwt"]
    for token in tokens:
        response = client.get(ORDER, headers=bearer(token))
        assert token not in response.text and SECRET not in response.text
    settings.configure(secret_key="too-short-" + SECRET[:5])
    with pytest.raises(AuthConfigurationError):
        make_app()
    captured = capsys.readouterr()
    logged = caplog.text + captured.out + captured.err
    assert "bearer token refused" in caplog.text  # the refusals were logged...
    for secret in [SECRET, SECRET[:5], *tokens]:  # ...without what must stay secret
        assert secret not in logged


CHILD = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, {tests!r})
    from fastapi.testclient import TestClient
    from quillmere_core.auth import settings
    from quillmere_core.auth.tokens import issue_token
    from quillmere_core.db import engines
    import test_guard

    engines.configure("default", {url!r})
    settings.configure(secret_key={secret!r})
    headers = test_guard.bearer(issue_token("carol"))
    with TestClient(test_guard.make_app()) as client:
        print(client.get(test_guard.ORDER, headers=headers).status_code, flush=True)
        for line in sys.stdin:  # each line: the status to wait for
            expected = int(line)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                status = client.get(test_guard.ORDER, headers=headers).status_code
                if status == expected:
                    break
                time.sleep(0.01)
            print(status, flush=True)
    """
)


def test_grant_and_revoke_reach_another_process_within_a_second(database: str) -> None:
    with TestClient(make_app()):  # tables and default grants exist before the other process starts
        pass
    with Session(engines.get_engine()) as session:
        session.add(Order(name="first"))
        session.commit()
    script = CHILD.format(tests=str(Path(__file__).parent), url=database, secret=SECRET)
    with subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True, env=_child_env()) as child:
        assert child.stdin is not None and child.stdout is not None
        try:
            assert child.stdout.readline().strip() == "403"
            for change, expected in [(lambda: access.grant_role("carol", "shop"), "200"),
                                     (lambda: access.revoke_role("carol", "shop"), "403")]:
                change()
                changed = time.monotonic()
                child.stdin.write(expected + "\n")
                child.stdin.flush()
                assert child.stdout.readline().strip() == expected
                # One second of refresh interval, plus generous room for a slow machine.
                assert time.monotonic() - changed < 2.0
        finally:
            child.stdin.close()
            child.wait(timeout=30)
    assert child.returncode == 0
