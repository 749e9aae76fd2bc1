"""Tables, a database fixture and token helpers shared by the attack tests (test_security_*)."""

from __future__ import annotations

import itertools
from collections.abc import Iterator
from datetime import datetime
from typing import Any

import pytest
from auth_support import SECRET, clear_auth_env
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import SecretStr
from sqlmodel import Field, SQLModel

from quillmere_core.auth import policy, settings
from quillmere_core.auth.tokens import issue_token
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.db import engines
from quillmere_core.type.var import SQLModelDB, SQLModelResponse

_names = itertools.count()


class VaultBase(SQLModel):
    label: str = Field(unique=True, max_length=40)
    amount: int = Field(default=0, ge=0)
    due: datetime | None = None


class Vault(SQLModelDB, VaultBase, table=True):
    """A table with a column its response schema keeps from clients."""

    __tablename__ = "sec_vault"
    secret: str = "unset"


class VaultPublic(SQLModelResponse, VaultBase):
    pass


class VaultExcluded(VaultPublic):
    """Names the hidden column, and keeps it out of the answers."""

    secret: str = Field(default="unset", exclude=True)


class VaultMasked(VaultPublic):
    """Answers the hidden column masked."""

    secret: SecretStr = SecretStr("unset")


#: The ways a response schema keeps ``secret`` from clients.
HIDING = [pytest.param(VaultPublic, id="left-out"), pytest.param(VaultExcluded, id="excluded"),
          pytest.param(VaultMasked, id="masked")]


class VaultImport(VaultBase):
    """A create schema that carries the managed columns (as a bulk-import schema might)."""

    id: int | None = None
    created_at: datetime | None = None
    updated_at: datetime | None = None
    secret: str = "unset"


class Twin(SQLModelDB, VaultBase, table=True):
    """A second table whose permission object extends the first one's name (shop.vaultx)."""

    __tablename__ = "sec_vaultx"


class TwinPublic(SQLModelResponse, VaultBase):
    pass


TABLES = [Vault.__table__, Twin.__table__]
VAULTS = "/v1/shop/vault"


def _drop_all(name: str) -> None:
    engine = engines.get_engine(name)
    SQLModel.metadata.drop_all(engine, tables=TABLES)
    policy._rule_table.drop(engine, checkfirst=True)
    policy._version_table.drop(engine, checkfirst=True)
    policy._default_grant_table.drop(engine, checkfirst=True)
    policy._format_table.drop(engine, checkfirst=True)


def open_database(url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A database configuration of its own with neither tables nor policy, and the test key.

    The body of the test modules' database fixtures.
    """
    clear_auth_env(monkeypatch)
    name = f"sec{next(_names)}"
    engines.configure(name, url)
    _drop_all(name)  # a PostgreSQL server outlives one test
    settings.configure(secret_key=SECRET)
    yield name
    policy.reset()
    _drop_all(name)
    engines.configure(name, url)  # disposes the engine's pool
    settings.reset()


def vault_router(db_name: str, **kwargs: Any) -> Any:
    values: dict[str, Any] = {"model_class": Vault, "response_schema": VaultPublic,
                              "schema_name": "shop", "table_name": "vault",
                              "db_config_name": db_name}
    values.update(kwargs)
    return AuthController.create(**values)


def client_of(*routers: Any) -> TestClient:
    app = FastAPI()
    for router in routers:
        app.include_router(router)
        router.start()  # tables and grants now: tests seed rows before the first request
    return TestClient(app)


def bearer(subject: str = "alice", roles: tuple[str, ...] = ("shop",)) -> dict[str, str]:
    return {"Authorization": f"Bearer {issue_token(subject, roles=roles)}"}
