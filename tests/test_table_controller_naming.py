"""Naming defaults of ``AuthController.create`` and the construction of its ``AuthRouter``."""

from __future__ import annotations

from types import ModuleType
from typing import Any

import pytest
from support.stand_ins import fresh
from tc_support import expected as ex
from tc_support.recorders import MISSING, Collaborators, rebound
from tc_support.tracebacks import module_entries

M, R = object(), object()
SAME = object()  # marks an expected value that must be the caller's own object


def check_router_call(collab: Collaborators, given: dict[str, Any], prefix: Any, tag: Any,
                      default_role: Any, auth_obj: Any) -> None:
    (call,) = collab.auth_router.calls
    assert call.args == ()
    assert call.keywords == list(ex.AUTH_ROUTER_KEYWORDS)
    kw = call.kwargs
    for name, want in (("prefix", prefix), ("default_role", default_role), ("auth_obj", auth_obj)):
        if want is SAME:
            assert kw[name] is given[name], name
        elif want is None:
            assert kw[name] is None, name
        else:
            assert type(kw[name]) is str and kw[name] == want, (name, kw[name])
    if tag is SAME:
        assert kw["tags"] is given["tags"]
    else:
        assert type(kw["tags"]) is list and kw["tags"] == tag
        assert all(type(t) is str for t in kw["tags"])
        assert kw["tags"] is not given.get("tags")
    for name in ("auth_role", "auth_act", "db_config_name"):
        assert kw[name] is given.get(name), name


# schema_name, table_name, other arguments, then the expected prefix, tags, default role and
# permission object (SAME: the caller's object itself; "schema": the schema_name object).
WORKED_EXAMPLES = [
    pytest.param("user", "order", {}, "/v1/user/order", ["user.table"], "schema", "user.order",
                 id="schema-and-table"),
    pytest.param(None, "order", {}, "/v1/order", ["table"], None, "order", id="no-schema"),
    pytest.param("user", None, {}, "/v1/user/None", ["user.table"], "schema", "user.None",
                 id="no-table"),
    pytest.param(None, None, {}, "/v1/None", ["table"], None, "None", id="neither"),
    pytest.param("user", "order", {"prefix": "/api/orders"}, SAME, ["user.table"], "schema",
                 "user.order", id="prefix-given"),
    pytest.param("user", "order", {"tags": []}, "/v1/user/order", ["user.table"], "schema",
                 "user.order", id="tags-empty"),
    pytest.param("user", "order", {"tags": ["a", "b"]}, "/v1/user/order", SAME, "schema",
                 "user.order", id="tags-given"),
    pytest.param("", "order", {}, "/v1/order", ["table"], "schema", "order", id="schema-empty"),
    pytest.param("user", "", {}, "/v1/user/", ["user.table"], "schema", "user.",
                 id="table-empty"),
    pytest.param("user", "order",
                 {"prefix": "", "default_role": "admin", "auth_obj": "shop.orders"},
                 "/v1/user/order", ["user.table"], SAME, SAME, id="empty-prefix-role-and-object"),
    pytest.param("user", "order", {"prefix": " "}, SAME, ["user.table"], "schema", "user.order",
                 id="blank-prefix-is-given"),
    pytest.param("user", "order", {"default_role": "", "auth_obj": ""}, "/v1/user/order",
                 ["user.table"], "schema", "user.order", id="empty-role-and-object"),
    pytest.param("user", "order", {"tags": [1, None]}, "/v1/user/order", SAME, "schema",
                 "user.order", id="tags-elements-not-examined"),
    pytest.param("a/b.c", "x.y/z", {}, "/v1/a/b.c/x.y/z", ["a/b.c.table"], "schema",
                 "a/b.c.x.y/z", id="separators-copied"),
    pytest.param("用户", "订单", {}, "/v1/用户/订单", ["用户.table"], "schema", "用户.订单",
                 id="non-ascii"),
    pytest.param("😀", "ü", {}, "/v1/😀/ü", ["😀.table"], "schema", "😀.ü", id="mixed-widths"),
    pytest.param("user", "order",
                 {"auth_role": "editor", "auth_act": "write", "db_config_name": "replica"},
                 "/v1/user/order", ["user.table"], "schema", "user.order", id="passed-through"),
]


@pytest.mark.parametrize(("schema_name", "table_name", "others", "prefix", "tags", "role", "obj"),
                         WORKED_EXAMPLES)
def test_naming_defaults(tc: ModuleType, collab: Collaborators, schema_name: str | None,
                         table_name: str | None, others: dict[str, Any], prefix: Any, tags: Any,
                         role: Any, obj: Any) -> None:
    given: dict[str, Any] = {k: fresh(v) if isinstance(v, str) else v for k, v in others.items()}
    if schema_name is not None:
        given["schema_name"] = fresh(schema_name)
    if table_name is not None:
        given["table_name"] = fresh(table_name)
    tags_before = list(given["tags"]) if "tags" in given else None
    result = tc.AuthController.create(model_class=M, response_schema=R, **given)
    if role == "schema":
        role, given["default_role"] = SAME, given["schema_name"]
    check_router_call(collab, given, prefix, tags, role, obj)
    assert result is collab.auth_router.results[0]
    if tags_before is not None:
        assert given["tags"] == tags_before


def test_nothing_given(tc: ModuleType, collab: Collaborators) -> None:
    tc.AuthController.create(model_class=None, response_schema=None)
    assert collab.router_kwargs == {"prefix": "/v1/None", "tags": ["table"],
                                    "db_config_name": None, "default_role": None,
                                    "auth_role": None, "auth_obj": "None", "auth_act": None}


def test_subclass_call_is_the_same(tc: ModuleType, collab: Collaborators) -> None:
    class Sub(tc.AuthController):  # type: ignore[misc, name-defined]
        pass

    Sub.create(model_class=M, response_schema=R, schema_name="user", table_name="order")
    tc.AuthController.create(model_class=M, response_schema=R, schema_name="user",
                             table_name="order")
    first, second = collab.auth_router.calls
    assert first.kwargs == second.kwargs
    assert collab.generic_controller.calls[0].kwargs["auth_router"] is collab.auth_router.results[0]


def test_each_call_derives_afresh(tc: ModuleType, collab: Collaborators) -> None:
    tc.AuthController.create(model_class=M, response_schema=R, schema_name="user")
    tc.AuthController.create(model_class=M, response_schema=R)
    first, second = collab.auth_router.calls
    assert first.kwargs["tags"] == ["user.table"] and second.kwargs["tags"] == ["table"]
    assert first.kwargs["tags"] is not second.kwargs["tags"]


@pytest.mark.parametrize("make", [pytest.param(lambda kw: None, id="none"),
                                  pytest.param(lambda kw: [], id="falsy-object")])
def test_whatever_auth_router_returns_is_the_result(tc: ModuleType, collab: Collaborators,
                                                   make: Any) -> None:
    collab.auth_router.make = make
    result = tc.AuthController.create(model_class=M, response_schema=R)
    assert result is collab.auth_router.results[0]
    assert collab.controller_kwargs["auth_router"] is result


def test_router_found_among_builtins(tc: ModuleType, collab: Collaborators) -> None:
    with rebound(tc, AuthRouter=MISSING, builtins__AuthRouter=collab.auth_router):
        result = tc.AuthController.create(model_class=M, response_schema=R)
    assert result is collab.auth_router.results[0]


def test_router_found_nowhere(tc: ModuleType, collab: Collaborators) -> None:
    with (rebound(tc, AuthRouter=MISSING, builtins__AuthRouter=MISSING),
          pytest.raises(NameError) as info):
        tc.AuthController.create(model_class=M, response_schema=R)
    assert str(info.value) == "name 'AuthRouter' is not defined"
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_AUTH_ROUTER)]
    assert collab.nothing_called()


def test_router_rebound_to_a_bound_method(tc: ModuleType, collab: Collaborators) -> None:
    class Factory:
        def make(self, *args: Any, **kwargs: Any) -> Any:
            self.seen = (args, list(kwargs))
            return self

    factory = Factory()
    with rebound(tc, AuthRouter=factory.make):
        result = tc.AuthController.create(model_class=M, response_schema=R)
    assert result is factory
    assert factory.seen == ((), list(ex.AUTH_ROUTER_KEYWORDS))


def test_router_resolved_at_each_call(tc: ModuleType, collab: Collaborators) -> None:
    tc.AuthController.create(model_class=M, response_schema=R)
    other = Collaborators()
    with rebound(tc, AuthRouter=other.auth_router):
        tc.AuthController.create(model_class=M, response_schema=R)
    assert len(collab.auth_router.calls) == 1 and len(other.auth_router.calls) == 1


def raising(exc: type[BaseException]) -> Any:
    def module_getattr(name: str) -> Any:
        raise exc(name)
    return module_getattr


@pytest.mark.parametrize(("builtins_getattr", "outcome"), [
    pytest.param("recorder", None, id="found-through-module-getattr"),
    pytest.param(raising(AttributeError), NameError, id="attribute-error-means-absent"),
    pytest.param(raising(KeyError), KeyError, id="other-errors-propagate"),
])
def test_builtins_lookup_is_an_attribute_lookup(tc: ModuleType, collab: Collaborators,
                                                builtins_getattr: Any, outcome: Any) -> None:
    if builtins_getattr == "recorder":
        def builtins_getattr(name: str) -> Any:
            if name == "AuthRouter":
                return collab.auth_router
            raise AttributeError(name)
    with rebound(tc, AuthRouter=MISSING, builtins__AuthRouter=MISSING,
                 builtins____getattr__=builtins_getattr):
        if outcome is None:
            result = tc.AuthController.create(model_class=M, response_schema=R)
            assert result is collab.auth_router.results[0]
            return
        with pytest.raises(outcome) as info:
            tc.AuthController.create(model_class=M, response_schema=R)
    assert type(info.value) is outcome
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_AUTH_ROUTER)]
    assert collab.nothing_called()
