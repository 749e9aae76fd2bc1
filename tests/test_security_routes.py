"""Attacks on which route a request reaches: other methods and spellings of a protected path, a
public or switched-off operation next to protected ones, route configurations shared between
operations, and a revoked grant coming back."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from security_support import (
    VAULTS,
    Twin,
    TwinPublic,
    Vault,
    bearer,
    client_of,
    open_database,
    vault_router,
)
from sqlmodel import Session

from quillmere_core.auth import access, policy
from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.db import engines

ITEM = f"{VAULTS}/1"


@pytest.fixture
def secured(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A database of its own (SQLite, then PostgreSQL) with no tables, no policy, the test key."""
    yield from open_database(database_url, monkeypatch)


def _seed(db_name: str) -> None:
    with Session(engines.get_engine(db_name)) as session:
        session.add(Vault(label="hidden-label"))
        session.commit()


def _row_exists(db_name: str) -> bool:
    with Session(engines.get_engine(db_name)) as session:
        return session.get(Vault, 1) is not None


@pytest.mark.parametrize(
    ("method", "path"),
    [
        pytest.param("HEAD", VAULTS, id="head"),
        pytest.param("OPTIONS", VAULTS, id="options"),
        pytest.param("GET", f"{VAULTS}/", id="trailing-slash"),
        pytest.param("GET", "/v1/shop//vault", id="double-slash"),
        pytest.param("GET", "/v1/shop/%76ault", id="encoded-letter"),
        pytest.param("GET", f"{VAULTS}%2F", id="encoded-slash"),
        pytest.param("GET", f"{VAULTS};x=1", id="path-parameter"),
        pytest.param("GET", "/V1/shop/vault", id="upper-case"),
        pytest.param("PATCH", f"{ITEM}/", id="item-trailing-slash"),
        pytest.param("PATCH", f"{VAULTS}/%31", id="item-encoded-id"),
        pytest.param("PATCH", f"{VAULTS}/01", id="item-leading-zero"),
        # The read route of this path is public; the others on it are not.
        pytest.param("PATCH", ITEM, id="public-path-other-method"),
        pytest.param("PUT", ITEM, id="public-path-unregistered-method"),
        pytest.param("POST", ITEM, id="public-path-post"),
        pytest.param("DELETE", ITEM, id="switched-off-operation"),
    ],
)
def test_no_spelling_of_a_protected_route_skips_the_guard(secured: str, method: str,
                                                          path: str) -> None:
    client = client_of(vault_router(secured, read_router=RouterConfig(auth=False),
                                    delete_router=RouterConfig(enabled=False)))
    _seed(secured)
    assert client.get(ITEM).status_code == 200  # the public route is public
    response = client.request(method, path, json={"amount": 5}, follow_redirects=True)
    assert response.status_code in (401, 404, 405), response.text
    assert "hidden-label" not in response.text
    assert client.get(ITEM).json()["data"]["amount"] == 0


def test_a_switched_off_operation_stays_off_for_those_allowed_everything(secured: str) -> None:
    client = client_of(vault_router(secured, delete_router=RouterConfig(enabled=False)))
    _seed(secured)
    access.grant_permission("root", "*", "*", db_config_name=secured)
    root = bearer("root-user", ("root", "shop"))
    for headers in ({}, {"X-HTTP-Method-Override": "DELETE"}):
        assert client.request("DELETE", ITEM, headers={**root, **headers}).status_code == 405
        assert client.post(ITEM, headers={**root, **headers}).status_code == 405
    assert _row_exists(secured)


def test_a_permission_on_one_table_opens_no_table_whose_name_extends_it(secured: str) -> None:
    client = client_of(vault_router(secured),
                       vault_router(secured, model_class=Twin, response_schema=TwinPublic,
                                    table_name="vaultx"))
    access.grant_permission("vaulter", "shop.vault", "*", db_config_name=secured)
    token = bearer("val", ("vaulter",))
    assert client.get(VAULTS, headers=token).status_code == 200
    assert client.get(f"{VAULTS}x", headers=token).status_code == 403
    assert client.post(f"{VAULTS}x", headers=token, json={"label": "a"}).status_code == 403


def test_one_guarded_configuration_for_two_operations_is_refused(secured: str) -> None:
    # create fills the shared object from update's defaults first, so delete would then
    # require the action update: whoever may update could delete.
    shared = RouterConfig(auth_role="admin", summary="admins only")
    with pytest.raises(ValueError, match="give each operation its own RouterConfig"):
        vault_router(secured, update_router=shared, delete_router=shared)
    # The same when the object served another table's delete before: it holds delete's values.
    admin = RouterConfig(auth_role="admin")
    vault_router(secured, delete_router=admin)
    with pytest.raises(ValueError, match="the update route would require the action 'delete'"):
        vault_router(secured, model_class=Twin, response_schema=TwinPublic, table_name="vaultx",
                     update_router=admin)


@pytest.mark.parametrize(
    ("shared", "status"),
    [
        pytest.param(RouterConfig(auth=False), 200, id="public"),
        pytest.param(RouterConfig(auth_act="manage", auth_role="admin"), 403,
                     id="explicit-action"),
    ],
)
def test_shared_configurations_that_mean_the_same_for_each_operation(
        secured: str, shared: RouterConfig, status: int) -> None:
    client = client_of(vault_router(secured, update_router=shared, delete_router=shared))
    _seed(secured)
    # A subject allowed to update but not to delete, holding the role asked for.
    access.grant_permission("editor", "shop.vault", "update", db_config_name=secured)
    assert client.delete(ITEM, headers=bearer("ed", ("editor", "admin"))).status_code == status
    assert _row_exists(secured) is (status != 200)


def test_an_operation_may_require_another_operations_action(secured: str) -> None:
    client = client_of(vault_router(secured, query_router=RouterConfig(auth_act="read")))
    access.grant_permission("reader", "shop.vault", "read", db_config_name=secured)
    assert client.get(VAULTS, headers=bearer("rita", ("reader",))).status_code == 200


def _restart(db_name: str, **kwargs: Any) -> Any:
    policy.reset()  # as a new worker process: nothing cached
    return client_of(vault_router(db_name, **kwargs))


def test_a_revoked_default_grant_stays_revoked_after_a_restart(secured: str) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    token = bearer("alice", ("shop",))
    assert access.revoke_permission("shop", "shop.vault", "delete", db_config_name=secured)
    assert client.delete(ITEM, headers=token).status_code == 403
    client = _restart(secured)
    assert client.delete(ITEM, headers=token).status_code == 403
    assert _row_exists(secured)


def test_a_default_grant_made_before_grants_were_recorded_is_kept_once(secured: str) -> None:
    client = client_of(vault_router(secured))
    _seed(secured)
    token = bearer("alice", ("shop",))
    engine = engines.get_engine(secured)
    # A database from before default grants were recorded: the rule, without its record.
    policy._default_grant_table.drop(engine)
    policy.reset()
    policy.get_store(secured)  # recreates the (empty) record table
    client = _restart(secured)
    assert client.delete(ITEM, headers=token).status_code == 200
    rules = policy.get_store(secured)._snapshot.enforcer.get_policy()
    assert rules.count(["role:shop", "shop.vault", "delete"]) == 1
    # From now on the grant is on record, so a revoke outlasts a restart.
    assert access.revoke_permission("shop", "shop.vault", "delete", db_config_name=secured)
    client = _restart(secured)
    _seed(secured)
    assert client.delete(ITEM, headers=token).status_code == 403
