"""Managing access and the decisions it leads to, on the policy database itself."""

from __future__ import annotations

import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from auth_support import clear_auth_env, use_policy_database
from sqlalchemy import func, select
from sqlalchemy.exc import TimeoutError as PoolTimeoutError

from quillmere_core.auth import access, policy
from quillmere_core.auth.policy import is_allowed
from quillmere_core.db import engines
from quillmere_core.db.faults import is_unavailable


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


def _grant(kind: str, *names: str) -> None:
    assert getattr(access, f"grant_{kind}")(*names) is True


# (grants made, then questions: subject, token roles, action, required role, allowed)
NAME_CASES = [
    pytest.param([("permission", "shop", "shop.order", "read")],
                 [("shop", (), "read", None, False), ("bob", ("shop",), "read", None, True)],
                 id="subject-named-like-a-role"),
    pytest.param([("subject_permission", "alice", "shop.order", "read")],
                 [("bob", ("alice",), "read", None, False), ("alice", (), "read", None, True)],
                 id="role-named-like-a-subject"),
    pytest.param([("permission", "shop", "shop.order", "read")],
                 [("auditor", ("shop",), "read", "auditor", False),
                  ("bob", ("shop", "auditor"), "read", "auditor", True)],
                 id="required-role-not-held-by-its-name"),
    pytest.param([("role", "editor", "staff"), ("permission", "staff", "shop.order", "read")],
                 [("bob", ("editor",), "read", None, False), ("editor", (), "read", None, True)],
                 id="role-of-a-subject-is-no-inheritance"),
    pytest.param([("inherited_role", "editor", "staff"),
                  ("permission", "staff", "shop.order", "read")],
                 [("editor", (), "read", None, False), ("bob", ("editor",), "read", None, True)],
                 id="inheritance-is-no-role-of-a-subject"),
    pytest.param([("role", "shop", "shop"), ("permission", "shop", "shop.order", "read")],
                 [("shop", (), "read", "shop", True)], id="subject-granted-its-namesake"),
    pytest.param([("permission", "*", "shop.order", "read"),
                  ("subject_permission", "*", "shop.order", "update")],
                 [("bob", ("shop",), "read", None, False), ("bob", ("*",), "read", None, True),
                  ("bob", (), "update", None, False), ("*", (), "update", None, True)],
                 id="pattern-names-are-literal"),
    pytest.param([("role", "alice", "shop*"), ("permission", "shop", "shop.order", "read")],
                 [("alice", (), "read", None, False), ("alice", (), "read", "shop", False),
                  ("alice", (), "read", "shop*", False)],
                 id="pattern-role-is-literal"),
]


@pytest.mark.parametrize(("grants", "questions"), NAME_CASES)
def test_subjects_and_roles_are_apart(grants: list[tuple[str, ...]],
                                      questions: list[tuple[str, tuple[str, ...], str,
                                                            str | None, bool]]) -> None:
    for kind, *names in grants:
        _grant(kind, *names)
    got = [is_allowed(subject, roles, "shop.order", act, role)
           for subject, roles, act, role, _ in questions]
    assert got == [allowed for *_, allowed in questions]


# Two questions on one warm cache: the first is allowed, the second differs from it in one part
# of the cache key and is denied, so a key without that part answers it from the first.
CACHE_CASES = [
    pytest.param(("alice", (), "shop.order", "read", None),
                 ("bob", (), "shop.order", "read", None), id="subject"),
    pytest.param(("bob", ("shop",), "shop.order", "read", None),
                 ("bob", (), "shop.order", "read", None), id="roles"),
    pytest.param(("bob", ("shop",), "shop.order", "read", None),
                 ("shop", ("bob",), "shop.order", "read", None), id="subject-and-role-swapped"),
    pytest.param(("bob", ("shop",), "shop.order", "read", None),
                 ("bob", ("shop",), "shop.item", "read", None), id="object"),
    pytest.param(("bob", ("shop",), "shop.order", "read", None),
                 ("bob", ("shop",), "shop.order", "delete", None), id="action"),
    pytest.param(("bob", ("shop",), "shop.order", "read", None),
                 ("bob", ("shop",), "shop.order", "read", "auditor"), id="required-role"),
    pytest.param(("auditor", ("shop", "auditor"), "shop.order", "read", "auditor"),
                 ("auditor", ("shop",), "shop.order", "read", "auditor"),
                 id="required-role-named-like-the-subject"),
]


@pytest.mark.parametrize(("first", "second"), CACHE_CASES)
def test_decision_cache_keeps_each_part_of_the_question(
        first: tuple[str, tuple[str, ...], str, str, str | None],
        second: tuple[str, tuple[str, ...], str, str, str | None]) -> None:
    _grant("permission", "shop", "shop.order", "read")
    _grant("subject_permission", "alice", "shop.order", "read")
    store = policy.get_store()
    assert store.decide(*first) is True
    assert store.decide(*second) is False
    assert len(store._snapshot.cache) == 2  # both answered on the same rules, from the cache


def test_decision_cache_is_bounded_by_the_characters_of_its_questions(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Tokens with a hundred long group names each made 14.5 KB keys: 1.4 GB at the count bound.
    monkeypatch.setattr(policy, "_CACHE_CHARS", 2_000)
    monkeypatch.setattr(policy, "_CACHE_ENTRY_CHARS", 600)
    _grant("permission", "shop", "shop.order", "read")
    store = policy.get_store()
    groups = tuple(f"group-{i:03}-" + "x" * 40 for i in range(8))  # about 400 characters
    for n in range(20):
        assert store.decide(f"user{n}", ("shop", *groups), "shop.order", "read") is True
        assert store.decide(f"user{n}", groups, "shop.order", "read") is False
        cache = store._snapshot.cache
        held = sum(len(subject) + sum(map(len, roles)) + len(obj) + len(act) + len(role or "")
                   for subject, roles, obj, act, role in cache)  # type: ignore[misc, arg-type]
        assert held == store._snapshot.cache_chars <= 2_000
    # One question longer than its share is answered, and not kept.
    kept = dict(store._snapshot.cache)
    assert store.decide("u" * 700, ("shop",), "shop.order", "read") is True
    assert store._snapshot.cache == kept


# Rules as the version that stored bare names wrote them (grant_default("shop", "shop.order",
# "read"), grant_role("alice", "shop"), grant_role("shop.manager", "shop"), grant_role("bob",
# "shop.manager"), grant_permission(...) for shop.manager, auditor and carol, grant_role("dave",
# "auditor"), grant_permission("dave", ...)).
BARE_RULES = [
    ("p", "shop", "shop.order", "read"), ("g", "alice", "shop", None),
    ("g", "shop.manager", "shop", None), ("g", "bob", "shop.manager", None),
    ("p", "shop.manager", "shop.order", "delete"), ("p", "auditor", "shop.order", "audit"),
    ("p", "carol", "shop.order", "read"), ("g", "dave", "auditor", None),
    ("p", "dave", "shop.order", "export"),
]
BARE_DEFAULT_GRANTS = [("shop", "shop.order", "read")]

# (subject, token roles, action, required role, allowed after the conversion)
CONVERTED_DECISIONS = [
    ("alice", (), "read", None, True),  # a subject keeps its roles
    ("bob", (), "delete", None, True),
    ("bob", (), "read", "shop", True),  # through shop.manager, which inherits shop
    ("eve", ("shop.manager",), "read", None, True),  # a token role still inherits
    ("eve", ("auditor",), "audit", None, True),
    ("shop", (), "read", None, False),  # a role's name is no longer a way in
    ("shop", (), "read", "shop", False),
    ("shop.manager", (), "delete", None, False),
    ("auditor", (), "audit", None, False),
    ("dave", (), "export", None, True),  # a name that only ever held roles kept its own rights
    ("dave", (), "audit", None, True),
    ("carol", (), "read", None, False),  # a name seen nowhere else is read as a role
    ("eve", ("carol",), "read", None, True),
]


def _write_bare_rules() -> None:
    engine = engines.get_engine()
    policy._rule_table.create(engine)
    policy._default_grant_table.create(engine)
    with engine.begin() as conn:
        conn.execute(policy._rule_table.insert(), [
            dict(zip(("ptype", "v0", "v1", "v2"), rule)) for rule in BARE_RULES])
        conn.execute(policy._default_grant_table.insert(), [
            dict(zip(("role", "obj", "act"), grant)) for grant in BARE_DEFAULT_GRANTS])


def _stored_rules() -> list[tuple[object, ...]]:
    table = policy._rule_table
    with engines.get_engine().connect() as conn:
        return sorted(tuple(row) for row in conn.execute(
            select(table.c.ptype, table.c.v0, table.c.v1, table.c.v2)))


def test_rules_stored_with_bare_names_are_converted_once_at_start() -> None:
    _write_bare_rules()
    # Workers starting together: one converts, the others find it done.
    start = threading.Barrier(4)
    errors: list[BaseException] = []

    def open_store() -> None:
        start.wait()
        try:
            policy.PolicyStore(None)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=open_store) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    converted = _stored_rules()
    assert len(converted) == len(set(converted))
    for ptype, holder, target, _ in converted:
        assert str(holder).startswith(("subject:", "role:"))
        assert ptype == "p" or str(target).startswith("role:")
    got = [is_allowed(subject, roles, "shop.order", act, role)
           for subject, roles, act, role, _ in CONVERTED_DECISIONS]
    assert got == [allowed for *_, allowed in CONVERTED_DECISIONS]
    # Converted rules are the new kind: starting again leaves them alone.
    policy.reset()
    policy.get_store()
    assert _stored_rules() == converted
    # And they are managed with the new verbs.
    assert access.revoke_role("alice", "shop") is True
    assert access.revoke_permission("auditor", "shop.order", "audit") is True
    assert access.revoke_subject_permission("dave", "shop.order", "export") is True
    assert not is_allowed("alice", (), "shop.order", "read")


def test_roles_inherit_and_satisfy_role_requirements() -> None:
    access.grant_role("alice", "editor")
    access.grant_inherited_role("editor", "staff")
    access.grant_permission("staff", "shop.order", "read")
    assert is_allowed("alice", (), "shop.order", "read")
    assert is_allowed("alice", (), "shop.order", "read", "staff")  # held through editor
    assert not is_allowed("alice", (), "shop.order", "read", "admin")
    assert not is_allowed("alice", (), "shop.order", "update")
    assert is_allowed("bob", ("editor",), "shop.order", "read", "staff")  # a token role inherits
    assert not is_allowed("bob", (), "shop.order", "read")


@pytest.mark.parametrize("links", [1, 9, 10, 30])
def test_inheritance_is_followed_however_long_its_chain(links: int) -> None:
    # Through a subject's role and a token's role alike: ten links and more were refused.
    chain = [f"r{index}" for index in range(links)] + ["staff"]
    access.grant_role("alice", chain[0])
    for holder, held in zip(chain, chain[1:]):
        access.grant_inherited_role(holder, held)
    access.grant_permission("staff", "shop.order", "read")
    assert is_allowed("alice", (), "shop.order", "read", "staff")
    assert is_allowed("bob", ("r0",), "shop.order", "read")
    assert not is_allowed("bob", ("r0",), "shop.order", "update")
    # A cycle among roles ends the walk as before.
    access.grant_inherited_role(chain[-1], chain[0])
    assert is_allowed("bob", (chain[-1],), "shop.order", "read")
    assert not is_allowed("bob", (chain[-1],), "shop.order", "read", "admin")


def test_the_token_roles_may_come_in_any_collection_but_one_name() -> None:
    access.grant_permission("staff", "shop.order", "read")
    for roles in (["staff"], {"staff"}, frozenset({"other", "staff"})):
        assert is_allowed("bob", roles, "shop.order", "read")  # type: ignore[arg-type]
    assert not is_allowed("bob", ["other"], "shop.order", "read")  # type: ignore[arg-type]
    # Read as its letters, "staff" would be five roles that hold nothing.
    with pytest.raises(TypeError, match="roles must be a collection of role names .*, not the str"):
        is_allowed("bob", "staff", "shop.order", "read")  # type: ignore[arg-type]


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
    assert _rule_count(ptype="p", v0="role:ops") == 1
    assert access.revoke_permission("ops", "shop.order", "read") is True
    assert access.revoke_permission("ops", "shop.order", "read") is False
    assert access.revoke_role("alice", "ops") is False
    assert _rule_count(ptype="p", v0="role:ops") == 0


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
    assert _rule_count(ptype="g", v0="subject:alice", v1="role:ops") == 1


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


def test_default_grants_of_a_router_are_made_together_once_and_not_again_after_a_revoke() -> None:
    store = policy.get_store()
    access.grant_permission("shop", "shop.line", "read")  # the rule, without a record of it
    before = store.version
    grants = [("shop", "shop.order", "read"), ("shop", "shop.line", "read"),
              ("shop", "shop.order", "read")]
    assert store.grant_defaults(grants) == 2
    store.refresh(force=True)
    assert store.version == before + 1  # one transaction for all of them
    assert _rule_count(v0="role:shop", v1="shop.line", v2="read") == 1
    assert is_allowed("anyone", ("shop",), "shop.order", "read")
    assert store.grant_defaults(grants) == 0
    access.revoke_permission("shop", "shop.order", "read")
    assert store.grant_defaults([*grants, ("shop", "shop.order", "update")]) == 1
    assert not is_allowed("anyone", ("shop",), "shop.order", "read")  # the revoke stays
    assert is_allowed("anyone", ("shop",), "shop.order", "update")


def test_default_grants_another_process_made_are_applied_at_the_next_decision() -> None:
    # Two workers starting on a new database: this one read its rules before the other made
    # the grants, and finds nothing left to grant.
    late = policy.PolicyStore(None)
    grants = [("shop", "shop.order", "read"), ("shop", "shop.line", "read")]
    assert policy.PolicyStore(None).grant_defaults(grants) == 2
    assert late.grant_defaults(grants) == 0
    assert late.due()
    late.refresh()
    assert late.decide("alice", ("shop",), "shop.order", "read")
    assert late.decide("alice", ("shop",), "shop.line", "read")


@pytest.mark.parametrize(("failure", "waiters_try"), [
    pytest.param(PoolTimeoutError("no free connection"), False, id="unavailable"),
    pytest.param(RuntimeError("a fault"), True, id="other-fault"),
])
def test_requests_waiting_on_a_failed_policy_check_do_not_each_try_again(
        monkeypatch: pytest.MonkeyPatch, failure: Exception, waiters_try: bool) -> None:
    # A check that the database answers only after a timeout holds the store's lock that long;
    # the requests queued behind it would otherwise each wait a timeout of their own in turn.
    store = policy.get_store()
    release = threading.Event()
    reads: list[int] = []

    def read_version() -> int:
        reads.append(1)
        release.wait(10)
        raise failure

    monkeypatch.setattr(store, "_read_version", read_version)
    store._next_check = 0.0
    start = threading.Barrier(6)
    raised: list[BaseException] = []

    def check() -> None:
        start.wait()
        try:
            store.refresh()
        except Exception as exc:  # noqa: BLE001
            raised.append(exc)

    threads = [threading.Thread(target=check) for _ in range(6)]
    for t in threads:
        t.start()
    time.sleep(0.3)  # all six are at the lock, one of them reading
    release.set()
    for t in threads:
        t.join()
    assert len(raised) == 6
    if waiters_try:  # a fault is not "try later": each request meets it itself
        assert len(reads) == 6
    else:
        assert len(reads) == 1 and all(is_unavailable(exc) for exc in raised)


def test_names_no_rule_mentions_leave_nothing_behind_in_the_rules_held() -> None:
    # Each distinct subject or token role asked about a required role once added an entry to
    # the role manager, kept until the next policy change: memory that tokens could grow.
    _grant("permission", "shop.manager", "shop.order", "delete")
    _grant("role", "alice", "shop.manager")
    store = policy.get_store()
    links = store._snapshot.enforcer.get_role_manager()
    assert store.decide("alice", (), "shop.order", "delete", "shop.manager") is True
    known = set(links.all_roles)
    for i in range(50):
        assert store.decide(f"stranger{i}", (f"role{i}",), "shop.order", "delete",
                            "shop.manager") is False
    # A token role is still the required role itself, and a granted role still counts.
    assert store.decide("carol", ("shop.manager",), "shop.order", "delete", "shop.manager")
    assert set(links.all_roles) == known
