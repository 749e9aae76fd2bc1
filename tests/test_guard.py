"""Who gets in: requests against a real application whose routes are guarded by build_guard."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from auth_support import (
    OTHER_SECRET,
    SECRET,
    clear_auth_env,
    none_token,
    raw_token,
    use_policy_database,
)
from fastapi import Depends, FastAPI, HTTPException, Request
from fastapi.responses import JSONResponse
from fastapi.testclient import TestClient
from sqlalchemy import func, select

from quillmere_core.auth import access, policy, settings
from quillmere_core.auth.guard import build_guard
from quillmere_core.auth.principal import Principal, get_principal
from quillmere_core.auth.requirement import Requirement
from quillmere_core.auth.settings import AuthConfigurationError
from quillmere_core.auth.tokens import issue_token
from quillmere_core.db import engines


@pytest.fixture(params=["sqlite", "postgresql"])
def database_url(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    if request.param == "postgresql":
        return os.environ.get("AUTH_PG_URL") or pytest.skip("no server")
    return f"sqlite:///{tmp_path / 'auth.db'}"


@pytest.fixture
def database(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A fresh policy database as ``default``, with the test key configured."""
    clear_auth_env(monkeypatch)
    use_policy_database(database_url)
    settings.configure(secret_key=SECRET)
    yield database_url
    policy.reset()
    settings.reset()


def _envelope_errors(app: FastAPI) -> None:
    @app.exception_handler(HTTPException)
    async def envelope(request: Request, exc: HTTPException) -> JSONResponse:
        return JSONResponse({"code": exc.status_code, "message": exc.detail, "data": None},
                            status_code=exc.status_code, headers=exc.headers)


def make_app() -> FastAPI:
    """Orders readable and creatable under the router's values, an audit route with its own
    object, action and role, and a public route."""
    app = FastAPI()
    _envelope_errors(app)

    def guarded(req: Requirement) -> list[Any]:
        return [Depends(build_guard(req))]

    router = {"obj": "shop.order", "role": None, "default_role": "shop", "db_config_name": None}

    @app.get("/orders", dependencies=guarded(Requirement(act="read", **router)))
    def read_orders() -> dict[str, Any]:
        return {"code": 200, "message": "ok", "data": []}

    @app.post("/orders", dependencies=guarded(Requirement(act="create", **router)))
    def create_order() -> dict[str, Any]:
        return {"code": 200, "message": "ok", "data": None}

    audit = Requirement(obj="shop.audit", act="inspect", role="auditor", default_role="shop",
                        db_config_name=None)

    @app.get("/orders/audit", dependencies=guarded(audit))
    def audit_orders() -> dict[str, Any]:
        return {"code": 200, "message": "ok", "data": []}

    @app.get("/health")
    def health() -> dict[str, Any]:
        return {"code": 200, "message": "ok", "data": None}

    return app


@pytest.fixture
def client(database: str) -> Iterator[TestClient]:
    with TestClient(make_app()) as c:
        yield c


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def _grant_ops_wildcard() -> None:
    access.grant_permission("ops", "shop.*", "*")
    access.grant_role("alice", "ops")


Setup = Callable[[], object] | None

# (method, path, headers made at request time, set-up before the request, expected status)
CASES = [
    pytest.param("GET", "/orders", dict, None, 401, id="no-token"),
    pytest.param("GET", "/orders", lambda: {"Authorization": "Basic YWxpY2U6cHc="}, None, 401,
                 id="other-scheme"),
    pytest.param("GET", "/orders", lambda: bearer("not.a.jwt"), None, 401, id="malformed"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(key=OTHER_SECRET)), None, 401,
                 id="wrong-signature"),
    pytest.param("GET", "/orders", lambda: bearer(none_token()), None, 401, id="alg-none"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(exp=int(time.time()) - 5)), None,
                 401, id="expired"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(nbf=int(time.time()) + 60)), None,
                 401, id="not-yet-valid"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(exp=None)), None, 401,
                 id="no-exp-claim"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(sub=None)), None, 401,
                 id="no-sub-claim"),
    pytest.param("GET", "/orders", lambda: bearer(raw_token(roles="shop")), None, 401,
                 id="roles-not-a-list"),
    pytest.param("GET", "/orders", lambda: bearer(issue_token("alice")), None, 403,
                 id="valid-without-permission"),
    pytest.param("GET", "/orders", lambda: bearer(issue_token("alice")),
                 lambda: access.grant_role("alice", "shop"), 200, id="default-role"),
    pytest.param("POST", "/orders", lambda: bearer(issue_token("alice")),
                 lambda: access.grant_role("alice", "shop"), 200, id="default-role-create"),
    pytest.param("GET", "/orders", lambda: bearer(issue_token("alice", roles=["shop"])), None,
                 200, id="role-only-in-token"),
    pytest.param("GET", "/orders", lambda: bearer(issue_token("alice", roles=["guest"])), None,
                 403, id="other-role-in-token"),
    pytest.param("POST", "/orders", lambda: bearer(issue_token("alice")), _grant_ops_wildcard,
                 200, id="wildcard-policy"),
    pytest.param("POST", "/orders", lambda: bearer(issue_token("alice")),
                 lambda: access.grant_permission("alice", "shop.order", "read"), 403,
                 id="permission-for-another-action"),
    pytest.param("GET", "/orders", lambda: bearer(issue_token("alice")),
                 lambda: access.grant_permission("alice", "shop.order", "read"), 200,
                 id="subject-own-policy"),
    # The audit route requires its own object, action and role, not the router's.
    pytest.param("GET", "/orders/audit", lambda: bearer(issue_token("alice")),
                 lambda: access.grant_permission("alice", "shop.order", "read"), 403,
                 id="route-override-router-permission-not-enough"),
    pytest.param("GET", "/orders/audit", lambda: bearer(issue_token("alice", roles=["shop"])),
                 None, 403, id="route-override-permission-without-role"),
    pytest.param("GET", "/orders/audit",
                 lambda: bearer(issue_token("alice", roles=["shop", "auditor"])), None, 200,
                 id="route-override-permission-and-token-role"),
    pytest.param("GET", "/orders/audit", lambda: bearer(issue_token("alice", roles=["shop"])),
                 lambda: access.grant_role("alice", "auditor"), 200,
                 id="route-override-role-granted"),
    pytest.param("GET", "/orders/audit", lambda: bearer(issue_token("alice", roles=["auditor"])),
                 None, 403, id="route-override-role-without-permission"),
    pytest.param("GET", "/health", dict, None, 200, id="public-route"),
    pytest.param("GET", "/health", lambda: bearer("not.a.jwt"), None, 200,
                 id="public-route-ignores-bad-token"),
]


@pytest.mark.parametrize(("method", "path", "headers", "setup", "expected"), CASES)
def test_who_gets_in(client: TestClient, method: str, path: str,
                     headers: Callable[[], dict[str, str]], setup: Setup, expected: int) -> None:
    if setup is not None:
        setup()
    response = client.request(method, path, headers=headers())
    assert response.status_code == expected, response.text
    body = response.json()
    assert body["code"] == expected
    if expected >= 400:
        assert body["data"] is None and isinstance(body["message"], str) and body["message"]
    if expected == 401:
        assert response.headers["WWW-Authenticate"].startswith("Bearer")
    else:
        assert "WWW-Authenticate" not in response.headers


def _default_grants() -> list[tuple[Any, ...]]:
    with engines.get_engine().connect() as conn:
        table = policy._rule_table
        rows = conn.execute(select(table.c.v0, table.c.v1, table.c.v2, func.count())
                            .where(table.c.ptype == "p")
                            .group_by(table.c.v0, table.c.v1, table.c.v2)).all()
    return sorted(tuple(row) for row in rows)


DEFAULT_GRANTS = [("shop", "shop.audit", "inspect", 1), ("shop", "shop.order", "create", 1),
                  ("shop", "shop.order", "read", 1)]


def test_registration_grants_the_default_role_once(database: str) -> None:
    for _ in range(3):  # the application starting three times
        make_app()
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
    sys.stdin.readline()  # start together
    test_guard.make_app()
    """
)


def _child_env() -> dict[str, str]:
    return {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}


def test_workers_starting_together_grant_the_default_role_once(database: str) -> None:
    # Four workers of one application on a database that has no policy tables yet.
    script = STARTER.format(tests=str(Path(__file__).parent), url=database, secret=SECRET)
    workers = [subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                env=_child_env(), text=True) for _ in range(4)]
    for worker in workers:
        assert worker.stdin is not None
        worker.stdin.write("go\n")
        worker.stdin.close()
    for worker in workers:
        worker.wait(timeout=60)
    assert [worker.returncode for worker in workers] == [0, 0, 0, 0]
    assert _default_grants() == DEFAULT_GRANTS


def test_grant_and_revoke_take_effect_at_once_here(client: TestClient) -> None:
    token = bearer(issue_token("bob"))
    assert client.get("/orders", headers=token).status_code == 403
    assert access.grant_role("bob", "shop") is True
    assert client.get("/orders", headers=token).status_code == 200
    assert access.revoke_role("bob", "shop") is True
    assert client.get("/orders", headers=token).status_code == 403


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
    with pytest.raises(ValueError, match=f"{missing} is not set"):
        build_guard(requirement)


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

    with TestClient(app) as c:
        # Without the override nobody gets in, whatever the header says.
        assert c.get("/orders", headers=bearer(raw_token())).status_code == 401
        app.dependency_overrides[get_principal] = from_session
        assert c.get("/orders").status_code == 200
        assert c.get("/orders/audit").status_code == 403


def test_openapi_declares_bearer_security_on_protected_operations_only(client: TestClient) -> None:
    doc = client.get("/openapi.json").json()
    schemes = doc["components"]["securitySchemes"]
    assert schemes == {"BearerToken": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT",
                                       "description": schemes["BearerToken"]["description"]}}
    for path, method in [("/orders", "get"), ("/orders", "post"), ("/orders/audit", "get")]:
        assert doc["paths"][path][method]["security"] == [{"BearerToken": []}]
    assert "security" not in doc["paths"]["/health"]["get"]


def test_no_secret_or_token_in_logs_or_output(client: TestClient, caplog: pytest.LogCaptureFixture,
                                             capsys: pytest.CaptureFixture[str]) -> None:
    caplog.set_level("DEBUG")
    tokens = [issue_token("alice", roles=["shop"]), raw_token(key=OTHER_SECRET),
              raw_token(exp=int(time.time()) - 5), none_token(), "not.a.jwt"]
    for token in tokens:
        response = client.get("/orders", headers=bearer(token))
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
        print(client.get("/orders", headers=headers).status_code, flush=True)
        for line in sys.stdin:  # each line: the status to wait for
            expected = int(line)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                status = client.get("/orders", headers=headers).status_code
                if status == expected:
                    break
                time.sleep(0.01)
            print(status, flush=True)
    """
)


def test_grant_and_revoke_reach_another_process_within_a_second(database: str) -> None:
    make_app()  # tables and default grants exist before the other process starts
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
