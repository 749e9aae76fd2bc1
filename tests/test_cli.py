"""The ``quillmere`` command line: tokens, grants and route listings."""

from __future__ import annotations

import os
import sqlite3
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import jwt
import pytest

from quillmere_core import cli
from quillmere_core.auth import policy, settings
from quillmere_core.auth.policy import is_allowed
from quillmere_core.db import engines

SECRET = "cli-test-secret-0123456789-abcdefghijklmnopqrstuvwxyz"


@pytest.fixture(autouse=True)
def isolated(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """No key or database from the caller's environment; global settings restored afterwards."""
    for name in ("QUILLMERE_SECRET_KEY", "QUILLMERE_JWT_ALGORITHM", "QUILLMERE_JWT_ISSUER",
                 "QUILLMERE_JWT_AUDIENCE", "QUILLMERE_DATABASE_URL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(engines, "_urls", {})
    monkeypatch.setattr(engines, "_engines", {})
    settings.reset()
    policy.reset()
    yield
    for engine in engines._engines.values():
        engine.dispose()
    settings.reset()
    policy.reset()


def run(capsys: pytest.CaptureFixture[str], *argv: str) -> tuple[int, str, str]:
    try:
        status = cli.main(list(argv))
    except SystemExit as exit_:  # argparse refusals
        status = int(exit_.code or 0)
    out, err = capsys.readouterr()
    return status, out, err


# --- token ------------------------------------------------------------------------------------


def _key_file(tmp_path: Path, key: str, mode: int = 0o600) -> Path:
    file = tmp_path / "secret.key"
    file.write_text(key)
    file.chmod(mode)
    return file


def test_token_carries_subject_roles_and_lifetime(capsys: pytest.CaptureFixture[str],
                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    status, out, err = run(capsys, "token", "carol", "--role", "shop", "--role", "shop.manager",
                           "--expires", "120")
    assert (status, err) == (0, "")
    token = out.strip()
    assert out == token + "\n"
    claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    assert claims["sub"] == "carol"
    assert claims["roles"] == ["shop", "shop.manager"]
    assert claims["exp"] - claims["iat"] == 120
    assert abs(claims["iat"] - time.time()) < 60


def test_token_from_a_secret_file(capsys: pytest.CaptureFixture[str], tmp_path: Path) -> None:
    key = _key_file(tmp_path, SECRET + "\n")
    status, out, _ = run(capsys, "token", "dave", "--secret-file", str(key))
    assert status == 0
    assert jwt.decode(out.strip(), SECRET, algorithms=["HS256"])["sub"] == "dave"
    assert "roles" not in jwt.decode(out.strip(), SECRET, algorithms=["HS256"])


@pytest.mark.parametrize(("key", "complaint"), [
    pytest.param("short", "is too weak for HS256", id="weak"),
    # A public key given where the shared secret belongs.
    pytest.param("-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n"
                 "-----END PUBLIC KEY-----\n", "is not a usable HS256 key", id="public-key"),
])
def test_a_bad_key_from_a_secret_file_is_named_as_the_file(
        capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch, tmp_path: Path,
        key: str, complaint: str) -> None:
    # A good key in the variable as well: the file's key is the one used, and the one blamed.
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    file = _key_file(tmp_path, key)
    status, out, err = run(capsys, "token", "carol", "--secret-file", str(file))
    assert (status, out) == (1, "")
    assert f"the key in {file} {complaint}" in err
    assert "QUILLMERE_SECRET_KEY" not in err
    assert key.strip() not in err


def test_token_without_a_key_says_how_to_set_one(capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(capsys, "token", "carol")
    assert status == 1
    assert out == ""
    assert err.startswith("quillmere: error: ")
    assert "QUILLMERE_SECRET_KEY" in err
    assert "Traceback" not in err


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["token"], "the following arguments are required: SUBJECT", id="no-subject"),
        pytest.param(["token", "carol", "--expires", "0"], "not a positive number", id="zero"),
        pytest.param(["token", "carol", "--expires", "-5"], "not a positive number",
                     id="negative"),
        pytest.param(["token", "carol", "--expires", "soon"], "not a whole number",
                     id="not-a-number"),
        pytest.param(["token", ""], "subject must be a non-empty string", id="empty-subject"),
        pytest.param(["token", "carol", "--role", ""], "roles must be", id="empty-role"),
        pytest.param(["token", "carol", "--secret-file", "/nonexistent/key"], "does not exist",
                     id="missing-secret-file"),
        pytest.param([], "required: {token,grant,revoke,routes}", id="no-command"),
        pytest.param(["tokens", "carol"], "invalid choice: 'tokens'", id="unknown-command"),
    ],
)
def test_token_refuses_bad_input(capsys: pytest.CaptureFixture[str],
                                 monkeypatch: pytest.MonkeyPatch, args: list[str],
                                 message: str) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    status, out, err = run(capsys, *args)
    assert status == 2
    assert out == ""
    assert message in err


def test_token_beyond_the_longest_lifetime_names_the_option(
        capsys: pytest.CaptureFixture[str], monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    monkeypatch.setenv("QUILLMERE_JWT_MAX_LIFETIME", "600")
    status, out, err = run(capsys, "token", "carol")  # the default lifetime, 3600 s
    assert (status, out) == (2, "")
    assert "--expires 3600 exceeds QUILLMERE_JWT_MAX_LIFETIME (600 seconds)" in err
    assert run(capsys, "token", "carol", "--expires", "600")[0] == 0


def test_secret_file_readable_by_others_is_refused(capsys: pytest.CaptureFixture[str],
                                                   tmp_path: Path) -> None:
    key = _key_file(tmp_path, SECRET, 0o644)
    status, out, err = run(capsys, "token", "carol", "--secret-file", str(key))
    assert (status, out) == (2, "")
    assert f"chmod 600 {key}" in err
    assert SECRET not in err


# --- grant and revoke -------------------------------------------------------------------------


def test_grant_and_revoke_change_decisions(capsys: pytest.CaptureFixture[str],
                                           tmp_path: Path) -> None:
    url = f"sqlite:///{tmp_path / 'policy.db'}"
    db = ["--database-url", url, "--create"]
    steps = [
        (["grant", "permission", "clerk", "shop.orders", "read"],
         "granted permission 'read' on 'shop.orders' to role 'clerk'"),
        (["grant", "role", "erin", "clerk"], "granted role 'clerk' to subject 'erin'"),
        (["grant", "role", "erin", "clerk"],
         "nothing to do: role 'clerk' to subject 'erin' was already granted"),
        (["grant", "subject-permission", "clerk", "shop.orders", "delete"],
         "granted permission 'delete' on 'shop.orders' to subject 'clerk'"),
        (["grant", "inherited-role", "head-clerk", "clerk"],
         "granted role 'clerk' to role 'head-clerk'"),
    ]
    for args, message in steps:
        assert run(capsys, *args, *db) == (0, message + "\n", f"quillmere: database {url}\n")
    assert is_allowed("erin", (), "shop.orders", "read")
    assert not is_allowed("erin", (), "shop.orders", "delete")
    assert is_allowed("clerk", (), "shop.orders", "delete")  # the subject, not the role
    assert not is_allowed("clerk", (), "shop.orders", "read")
    assert not is_allowed("frank", ("clerk",), "shop.orders", "delete")
    assert is_allowed("frank", ("head-clerk",), "shop.orders", "read", "clerk")

    assert run(capsys, "revoke", "role", "erin", "clerk", *db)[1] == (
        "revoked role 'clerk' from subject 'erin'\n")
    assert not is_allowed("erin", (), "shop.orders", "read")
    assert is_allowed("frank", ("clerk",), "shop.orders", "read")  # the permission stays
    assert run(capsys, "revoke", "inherited-role", "head-clerk", "clerk", *db)[1] == (
        "revoked role 'clerk' from role 'head-clerk'\n")
    assert not is_allowed("frank", ("head-clerk",), "shop.orders", "read")
    assert run(capsys, "revoke", "subject-permission", "clerk", "shop.orders", "delete",
               *db)[1] == "revoked permission 'delete' on 'shop.orders' from subject 'clerk'\n"
    assert not is_allowed("clerk", (), "shop.orders", "delete")
    assert run(capsys, "revoke", "permission", "clerk", "shop.orders", "read", *db)[1] == (
        "revoked permission 'read' on 'shop.orders' from role 'clerk'\n")
    assert not is_allowed("frank", ("clerk",), "shop.orders", "read")
    assert run(capsys, "revoke", "role", "erin", "clerk", *db)[1] == (
        "nothing to do: role 'clerk' from subject 'erin' was not granted\n")


@pytest.mark.parametrize(
    ("args", "status", "message"),
    [
        pytest.param(["grant", "role", "erin"], 2, "required: ROLE", id="missing-role"),
        pytest.param(["grant", "permission", "clerk", "shop.orders"], 2, "required: ACTION",
                     id="missing-action"),
        pytest.param(["grant", "subject-permission", "erin"], 2, "required: OBJECT, ACTION",
                     id="missing-subject-permission-object"),
        pytest.param(["revoke", "inherited-role", "clerk"], 2, "required: INHERITED",
                     id="missing-inherited-role"),
        pytest.param(["grant", "group", "erin", "clerk"], 2, "invalid choice: 'group'",
                     id="unknown-kind"),
        pytest.param(["grant", "role", "erin", "a,b"], 2, "cannot be stored in a policy rule",
                     id="comma-in-role"),
        pytest.param(["revoke", "permission", "clerk", " shop", "read"], 2,
                     "cannot be stored in a policy rule", id="blank-around-object"),
        pytest.param(["grant", "role", "erin", "clerk", "--db-config", "audit"], 1,
                     "no database configuration named 'audit'", id="unknown-database"),
        pytest.param(["grant", "role", "erin", "clerk", "--database-url",
                      "mysql://u:pw@127.0.0.1:1/x"], 1, "needs the driver module",
                     id="driver-not-installed"),
    ],
)
def test_grant_and_revoke_refuse_bad_input(capsys: pytest.CaptureFixture[str], tmp_path: Path,
                                           monkeypatch: pytest.MonkeyPatch, args: list[str],
                                           status: int, message: str) -> None:
    monkeypatch.setenv("QUILLMERE_DATABASE_URL", f"sqlite:///{tmp_path / 'policy.db'}")
    got, out, err = run(capsys, *args)
    assert (got, out) == (status, "")
    assert message in err
    assert "Traceback" not in err


@pytest.mark.parametrize("command", ["grant", "revoke"])
def test_grant_and_revoke_make_no_new_sqlite_file_unless_asked(
        capsys: pytest.CaptureFixture[str], tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
        command: str) -> None:
    # Run from a folder other than the application's, the default URL names a new file here.
    monkeypatch.chdir(tmp_path)
    status, out, err = run(capsys, command, "role", "alice", "library")
    assert (status, out) == (1, "")
    assert err.startswith("quillmere: database sqlite:///./quillmere.db\n")
    assert f"the database file {tmp_path / 'quillmere.db'} does not exist" in err
    assert "--create" in err
    assert list(tmp_path.iterdir()) == []
    status, out, err = run(capsys, command, "role", "alice", "library", "--create")
    assert status == 0, err
    assert (tmp_path / "quillmere.db").exists()
    # Once there, the file is used without being asked again.
    assert run(capsys, command, "role", "alice", "library")[0] == 0


def test_grant_shows_the_database_with_its_password_masked(
        capsys: pytest.CaptureFixture[str]) -> None:
    status, out, err = run(capsys, "grant", "role", "alice", "library", "--database-url",
                           "postgres://admin:hunter2@127.0.0.1:1/shop")
    assert (status, out) == (1, "")
    assert err.startswith("quillmere: database postgres://admin:***@127.0.0.1:1/shop\n")
    assert "hunter2" not in err and "Traceback" not in err
    # No connection made: the server may be down, or the URL wrong (PostgreSQL's refusal of a
    # user, a password or a database reaches the driver as text only), so both are named.
    assert err.endswith("nothing was changed; check the URL's host, port, database, user and "
                        "password, or try again once it answers\n")
    # The driver's text runs over two lines ("...\n\tIs the server running..."): said in one.
    assert err.count("\n") == 2


def test_a_database_that_cannot_answer_now_says_nothing_was_changed(
        capsys: pytest.CaptureFixture[str], tmp_path: Path,
        monkeypatch: pytest.MonkeyPatch) -> None:
    # A writer holding the file's lock (the server, a migration): a state to wait out.
    monkeypatch.setenv("QUILLMERE_SQLITE_BUSY_TIMEOUT", "0.2")
    url = f"sqlite:///{tmp_path / 'policy.db'}"
    grant = ["grant", "role", "erin", "clerk", "--database-url", url]
    assert run(capsys, *grant, "--create")[0] == 0
    holder = sqlite3.connect(tmp_path / "policy.db", isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        status, out, err = run(capsys, "revoke", "role", "erin", "clerk", "--database-url", url)
    finally:
        holder.rollback()
        holder.close()
    assert (status, out) == (1, "")
    assert err.startswith(f"quillmere: database {url}\nquillmere: error: database unavailable (")
    assert err.endswith("database is locked): nothing was changed; try again once it answers\n")
    # Nothing was changed: the revoke made once the lock is gone is the one that changes it.
    assert run(capsys, "revoke", "role", "erin", "clerk", "--database-url", url)[:2] == (
        0, "revoked role 'clerk' from subject 'erin'\n")


# --- routes -----------------------------------------------------------------------------------


FRESH_APP = '''
from fastapi import FastAPI
from sqlmodel import SQLModel

from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.type.var import SQLModelDB, SQLModelResponse


class AuthorBase(SQLModel):
    name: str


class Author(SQLModelDB, AuthorBase, table=True):
    __tablename__ = "authors"


class AuthorPublic(SQLModelResponse, AuthorBase):
    pass


app = FastAPI()
app.include_router(AuthController.create(model_class=Author, response_schema=AuthorPublic,
                                         schema_name="library", table_name="authors",
                                         read_router=RouterConfig(auth=False)))
'''


@pytest.mark.parametrize("command", [
    pytest.param(["{quillmere}", "routes", "main:app"], id="routes"),
    pytest.param(["{python}", "-c", "import main"], id="import"),
])
def test_importing_an_application_touches_no_database(tmp_path: Path, command: list[str]) -> None:
    (tmp_path / "main.py").write_text(FRESH_APP)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}
    env.update(QUILLMERE_SECRET_KEY=SECRET, PYTHONDONTWRITEBYTECODE="1")
    argv = [part.format(python=sys.executable,
                        quillmere=Path(sys.executable).with_name("quillmere"))
            for part in command]
    proc = subprocess.run(argv, cwd=tmp_path, check=False, capture_output=True, text=True,
                          timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    if command[1] == "routes":
        rows = {tuple(line.split()) for line in proc.stdout.splitlines()}
        assert ("POST", "/v1/library/authors", "protected", "-", "library.authors",
                "create") in rows
        assert ("GET", "/v1/library/authors/{id}", "public", "-", "-", "-") in rows
    assert sorted(path.name for path in tmp_path.iterdir()) == ["main.py"]



def test_routes_of_the_demo_show_what_each_requires(tmp_path: Path) -> None:
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_")}
    env["QUILLMERE_DEMO_DATA"] = str(tmp_path)
    script = Path(sys.executable).with_name("quillmere")  # the installed console script
    proc = subprocess.run([str(script), "routes", "quillmere_core.demo:create_app"],
                          check=False, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["METHOD", "PATH", "ACCESS", "ROLE", "OBJECT", "ACTION"]
    rows = {tuple(line.split()) for line in lines[1:]}
    shop = {row for row in rows if row[1].startswith("/v1/")}
    assert shop == {
        ("POST", "/v1/shop/products", "protected", "-", "shop.products", "create"),
        ("POST", "/v1/shop/products/bulk", "protected", "-", "shop.products", "create"),
        ("PATCH", "/v1/shop/products/{id}", "protected", "-", "shop.products", "update"),
        ("GET", "/v1/shop/products/{id}", "public", "-", "-", "-"),
        ("GET", "/v1/shop/products", "public", "-", "-", "-"),
        ("POST", "/v1/shop/orders", "protected", "-", "shop.orders", "create"),
        ("POST", "/v1/shop/orders/bulk", "protected", "-", "shop.orders", "create"),
        ("PATCH", "/v1/shop/orders/{id}", "protected", "-", "shop.orders", "update"),
        ("GET", "/v1/shop/orders/{id}", "protected", "-", "shop.orders", "read"),
        ("DELETE", "/v1/shop/orders/{id}", "protected", "shop.manager", "shop.orders", "delete"),
        ("GET", "/v1/shop/orders", "protected", "-", "shop.orders", "query"),
    }
    assert rows == shop  # the docs pages are not part of the API


APP_MODULE = '''
from fastapi import FastAPI

app = FastAPI()

@app.get("/health")
def health() -> dict[str, str]:
    return {"status": "ok"}

# A mounted application keeps a document of its own, which its parent's leaves out.
admin = FastAPI()

@admin.delete("/cache")
def clear_cache() -> None:
    pass

app.mount("/admin", admin)

def make_app() -> FastAPI:
    return app

def broken() -> FastAPI:
    raise RuntimeError("no database")

not_an_app = 42
'''


@pytest.mark.parametrize(
    ("spec", "status", "message"),
    [
        pytest.param("cli_app:app", 0, "GET /health public - - -", id="app"),
        pytest.param("cli_app:make_app", 0, "GET /health public - - -", id="factory"),
        pytest.param("cli_app:app", 0, "DELETE /admin/cache public - - -",
                     id="mounted-application"),
        pytest.param("cli_app", 2, "APP must be given as module:attribute", id="no-attribute"),
        pytest.param(":app", 2, "APP must be given as module:attribute", id="no-module"),
        pytest.param("no_such_module:app", 2, "no module named 'no_such_module'",
                     id="unknown-module"),
        pytest.param("cli_app:missing", 2, "has no attribute 'missing'", id="unknown-attribute"),
        pytest.param("cli_app:not_an_app", 2, "is not a FastAPI application (got int)",
                     id="not-an-app"),
        pytest.param("cli_app:broken", 1, "cli_app:broken() failed: RuntimeError: no database",
                     id="failing-factory"),
    ],
)
def test_routes_loads_module_attribute(capsys: pytest.CaptureFixture[str], tmp_path: Path,
                                       monkeypatch: pytest.MonkeyPatch, spec: str, status: int,
                                       message: str) -> None:
    (tmp_path / "cli_app.py").write_text(APP_MODULE)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("cli_app", None)
    try:
        got, out, err = run(capsys, "routes", spec)
    finally:
        sys.modules.pop("cli_app", None)
    assert got == status, err
    if status == 0:
        assert message in [" ".join(line.split()) for line in out.splitlines()]
    else:
        assert (out, err) == ("", f"quillmere: error: {err.removeprefix('quillmere: error: ')}")
        assert message in err
