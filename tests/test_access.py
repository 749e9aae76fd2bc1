"""Managing access and the decisions it leads to, on the policy database itself."""

from __future__ import annotations

import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
from auth_support import clear_auth_env, use_policy_database
from sqlalchemy import func, select

from quillmere_core.auth import access, policy
from quillmere_core.auth.policy import is_allowed
from quillmere_core.db import engines


@pytest.fixture(autouse=True)
def database(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    clear_auth_env(monkeypatch)
    use_policy_database(database_url)
    yield database_url
    use_policy_database(database_url)  # the PostgreSQL server is shared with other tests
    policy.reset()


def _rule_count(**values: str) -> int:
    table = policy._rule_table
    with engines.get_engine().connect() as conn:
        return int(conn.scalar(select(func.count()).select_from(table).where(
            *(table.c[name] == value for name, value in values.items()))) or 0)


def test_roles_inherit_and_satisfy_role_requirements() -> None:
    access.grant_role("alice", "editor")
    access.grant_role("editor", "staff")
    access.grant_permission("staff", "shop.order", "read")
    assert is_allowed("alice", (), "shop.order", "read")
    assert is_allowed("alice", (), "shop.order", "read", "staff")  # held through editor
    assert not is_allowed("alice", (), "shop.order", "read", "admin")
    assert not is_allowed("alice", (), "shop.order", "update")
    assert is_allowed("bob", ("editor",), "shop.order", "read", "staff")  # a token role inherits
    assert not is_allowed("bob", (), "shop.order", "read")


def test_a_name_is_allowed_from_the_policy_version_that_first_mentions_it() -> None:
    # Names no rule mentions are passed over, from a list kept per policy version: one made
    # before the grant must not hide the new role (nor the new subject) afterwards.
    unknown = tuple(f"stranger{i}" for i in range(50))
    assert not is_allowed("carol", (*unknown, "newcomer"), "shop.order", "read")
    access.grant_permission("newcomer", "shop.order", "read")
    assert is_allowed("carol", (*unknown, "newcomer"), "shop.order", "read")
    assert not is_allowed("dave", unknown, "shop.order", "read")
    access.grant_role("dave", "newcomer")
    assert is_allowed("dave", unknown, "shop.order", "read")


@pytest.mark.parametrize(
    ("pattern", "obj", "allowed"),
    [
        pytest.param("shop.*", "shop.order", True, id="star-suffix"),
        pytest.param("shop.*", "shopping.order", False, id="star-keeps-prefix"),
        pytest.param("*.order", "shop.order", True, id="star-prefix"),
        pytest.param("*.order", "shop.orders", False, id="star-prefix-exact-tail"),
        pytest.param("*", "a/b", False, id="star-stops-at-slash"),
        pytest.param("**", "a/b", True, id="double-star-crosses-slash"),
        pytest.param("shop.ord?r", "shop.order", True, id="question-mark"),
        pytest.param("shop.order", "shop.order", True, id="exact"),
        pytest.param("shop.order", "shop.orderx", False, id="exact-only"),
    ],
)
def test_wildcard_objects(pattern: str, obj: str, allowed: bool) -> None:
    access.grant_permission("ops", pattern, "*")
    assert is_allowed("anyone", ("ops",), obj, "delete") is allowed


def test_grant_and_revoke_report_changes_and_keep_one_row() -> None:
    assert access.grant_permission("ops", "shop.order", "read") is True
    version = policy.get_store().version
    assert access.grant_permission("ops", "shop.order", "read") is False
    assert policy.get_store().version == version  # nothing changed, caches stay warm
    assert _rule_count(ptype="p", v0="ops") == 1
    assert access.revoke_permission("ops", "shop.order", "read") is True
    assert access.revoke_permission("ops", "shop.order", "read") is False
    assert access.revoke_role("alice", "ops") is False
    assert _rule_count(ptype="p", v0="ops") == 0


def test_concurrent_grants_write_one_row() -> None:
    policy.get_store()  # tables made before the race starts
    results: list[bool] = []
    start = threading.Barrier(8)

    def grant() -> None:
        start.wait()
        results.append(access.grant_role("alice", "ops"))

    threads = [threading.Thread(target=grant) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(results) == [False] * 7 + [True]
    assert _rule_count(ptype="g", v0="alice", v1="ops") == 1


def test_each_database_has_its_own_policy(tmp_path: Path) -> None:
    engines.configure("archive", f"sqlite:///{tmp_path / 'archive.db'}")
    access.grant_permission("ops", "shop.order", "read", db_config_name="archive")
    assert is_allowed("x", ("ops",), "shop.order", "read", db_config_name="archive")
    assert not is_allowed("x", ("ops",), "shop.order", "read")


@pytest.mark.parametrize(
    "arguments",
    [
        pytest.param(("", "ops"), id="empty"),
        pytest.param(("alice,bob", "ops"), id="comma"),
        pytest.param((" alice", "ops"), id="leading-blank"),
        pytest.param(("alice", "ops(x)"), id="parentheses"),
        pytest.param(("alice", None), id="not-a-string"),
    ],
)
def test_names_that_cannot_be_stored_are_refused(arguments: tuple[object, object]) -> None:
    policy.get_store()
    with pytest.raises(ValueError, match="subject|role"):
        access.grant_role(*arguments)  # type: ignore[arg-type]
    assert _rule_count(ptype="g") == 0
