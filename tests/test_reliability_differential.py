"""The native ``create`` and the pure-Python ``create_py`` agree: on named cases, and on calls that
Hypothesis makes up (any positional count, any keyword names, values of many types, injected
collaborator failures). Agreeing means the same collaborator calls with the same keywords, the
same reads and assignments on route configurations, and the same result or the same exception
type, message and notes."""

from __future__ import annotations

import enum
import os
from collections import OrderedDict
from types import SimpleNamespace
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.create_py import KWONLY, create_vectorcall, make_create_py
from support.differential import COLLABORATORS, CONFIG_ATTRS, Case, Config, run, vectorcall
from support.stand_ins import ListSub, StrSub, Touchy

from quillmere_core.controller import table_controller as tc

NAMESPACE = vars(tc)
NATIVE = tc.AuthController.__dict__["create"].__func__
CREATE_PY = make_create_py(NAMESPACE)
AC = tc.AuthController



class Colour(enum.StrEnum):
    RED = "red"


# A Python class's tp_name is its __name__: 199 ASCII bytes and a two-byte character, so the
# 200-byte cut of the message splits that character.
LongName = type("L" * 199 + "é", (), {})
LongerName = type("N" * 300, (), {})


def native_outcome(case: Case) -> Any:
    return run(NATIVE, NAMESPACE, case, by_vectorcall=lambda a, n, v: vectorcall(NATIVE, a, n, v))


def python_outcome(case: Case) -> Any:
    return run(CREATE_PY, NAMESPACE, case,
               by_vectorcall=lambda a, n, v: create_vectorcall(CREATE_PY, a, n, v))


def kw(**kwargs: Any) -> Case:
    return Case((AC,), tuple(kwargs), tuple(kwargs.values()), via_dict=True)


M, R = object(), object()
BASE = {"model_class": M, "response_schema": R}


def cfg(**values: Any) -> Config:
    """A caller's configuration with every attribute present, unset ones None."""
    return Config(dict.fromkeys(CONFIG_ATTRS) | values)


NAMED = [
    pytest.param(kw(**BASE), id="defaults"),
    pytest.param(kw(**BASE, schema_name="user", table_name="order", auth_role="r", auth_act="a",
                    db_config_name="db"), id="names"),
    pytest.param(kw(**BASE, schema_name="", table_name="", prefix="", tags=[], default_role="",
                    auth_obj=""), id="empty-values-are-absent"),
    pytest.param(kw(**BASE, prefix=" ", tags=[1, 2], default_role="admin", auth_obj="shop.orders"),
                 id="given-values-pass-through"),
    pytest.param(kw(**BASE, create_router=cfg(enabled=True), read_router=cfg(enabled=False),
                    update_router=cfg(enabled=0, auth=False, message=""),
                    query_router=cfg(summary="mine", auth_role="r")), id="merge"),
    pytest.param(kw(**BASE, create_router=(shared := cfg(enabled=True)), update_router=shared),
                 id="merge-same-config-twice"),
    pytest.param(kw(**BASE, read_router=Config({"enabled": True}, missing=frozenset({"summary"}))),
                 id="merge-missing-attribute"),
    pytest.param(kw(**BASE, delete_router=Config(dict.fromkeys(CONFIG_ATTRS, True),
                                                refuse=frozenset({"auth_obj"}))),
                 id="merge-refused-assignment"),
    pytest.param(kw(**BASE, update_router=Config({"enabled": True}, explode=frozenset({"enabled"}))),
                 id="merge-enabled-read-fails"),
    pytest.param(kw(model_class=M), id="missing-response_schema"),
    pytest.param(kw(table=1), id="unexpected-before-missing"),
    pytest.param(Case((AC, M), ("table",), (1,)), id="positional-before-unexpected"),
    pytest.param(Case((), ("cls", "model_class", "response_schema"), (AC, M, R)), id="cls-by-keyword"),
    pytest.param(Case((), ("model_class",), (M,)), id="no-cls"),
    pytest.param(kw(**BASE, cls=AC), id="cls-twice"),
    pytest.param(Case((AC,), ("model_class", 7), (M, R)), id="non-str-name"),
    pytest.param(Case((AC,), ("model_class", "model_class", "response_schema"), (M, M, R)),
                 id="repeated-name"),
    pytest.param(kw(**BASE, prefix=1, tags=("a",)), id="first-type-failure-wins"),
    pytest.param(kw(**BASE, auth_act=Colour.RED), id="str-enum-gets-note"),
    pytest.param(kw(**BASE, tags=ListSub(["x"])), id="list-subclass-gets-note"),
    pytest.param(kw(**BASE, db_config_name=LongName()), id="type-name-cut-at-200-bytes"),
    pytest.param(kw(**BASE, schema_name=OrderedDict()), id="dotted-native-type-name"),
    pytest.param(Case((AC,), (StrSub("prefix"), "model_class", "response_schema"), ("/p", M, R)),
                 id="str-subclass-name-matches"),
    pytest.param(Case((AC,), (Touchy("prefix"),), (1,)), id="str-subclass-equality-fails"),
    pytest.param(Case((AC,), tuple(BASE), tuple(BASE.values()), fail="RouterConfig#4"),
                 id="collaborator-fails"),
    pytest.param(Case((AC,), tuple(BASE), tuple(BASE.values()), remove=("GenericController",)),
                 id="collaborator-missing"),
]


@pytest.mark.parametrize("case", NAMED)
def test_native_and_python_agree_on_named_cases(case: Case) -> None:
    assert native_outcome(case) == python_outcome(case)


def test_collaborator_found_among_builtins(monkeypatch: pytest.MonkeyPatch) -> None:
    import builtins

    seen: list[str] = []
    monkeypatch.setattr(builtins, "AuthRouter", lambda **kw: seen.append(kw["prefix"]), raising=False)
    monkeypatch.delitem(NAMESPACE, "AuthRouter")
    monkeypatch.setitem(NAMESPACE, "RouterConfig", SimpleNamespace)
    monkeypatch.setitem(NAMESPACE, "GenericController", SimpleNamespace)
    assert AC.create(**BASE, prefix="/n") is CREATE_PY(AC, **BASE, prefix="/py") is None
    assert seen == ["/n", "/py"]


# --- Differential fuzzing ---------------------------------------------------------------------

# A larger run in CI than on a developer's machine; both stay within a minute or two.
settings.register_profile(
    "reliability-ci", max_examples=10000, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile(
    "reliability-local", max_examples=500, deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
PROFILE = settings.get_profile(
    "reliability-ci" if os.environ.get("CI") == "true" else "reliability-local")

JUNK = ("table", "x", "", "Prefix", "prefix ", "ｐrefix", "model", "__class__", "\udcff")
plain_names = st.sampled_from((*KWONLY, "cls", *JUNK))
names = st.one_of(
    plain_names,
    plain_names.map(StrSub),
    plain_names.map(Touchy),
)
odd_names = st.sampled_from((7, None, b"prefix", ("prefix",)))

scalars = st.sampled_from((
    None, "", "user", "a/b.c", "é", " ", True, 0, 1, 2.5, b"x", ("a",), (), [], ["t"], [1, 2],
    Colour.RED, frozenset(),
))
made_values = st.one_of(
    st.text(max_size=8),
    st.text(max_size=4).map(StrSub),
    st.lists(st.text(max_size=3), max_size=3).map(ListSub),
    st.lists(st.integers(), max_size=3),
    st.sampled_from((LongName, LongerName, OrderedDict, SimpleNamespace, object)).map(lambda t: t()),
)
attr_values = st.sampled_from((None, True, False, 0, "", "m", "admin", Colour.RED))
configs = st.builds(
    Config,
    values=st.fixed_dictionaries({name: attr_values for name in CONFIG_ATTRS}),
    missing=st.frozensets(st.sampled_from(CONFIG_ATTRS), max_size=1),
    refuse=st.frozensets(st.sampled_from(CONFIG_ATTRS[1:]), max_size=1),
    explode=st.frozensets(st.sampled_from(CONFIG_ATTRS), max_size=1),
)
values = st.one_of(scalars, made_values, configs)
classes = st.sampled_from((AC, type("Sub", (AC,), {}), object(), None))
failures = st.sampled_from(
    (None, "AuthRouter", "GenericController", *(f"RouterConfig#{i}" for i in range(1, 6))))


@st.composite
def cases(draw: st.DrawFn) -> Case:
    via_dict = draw(st.booleans())
    args = tuple(draw(st.lists(classes, max_size=3)))
    if draw(st.booleans()):
        # Mostly well-formed calls, so that the body and the merge are reached often.
        args = (AC,)
        pairs = [("model_class", draw(values)), ("response_schema", draw(values))]
    else:
        pairs = []
    pairs += draw(st.lists(st.tuples(names if via_dict else st.one_of(names, odd_names), values),
                           max_size=8))
    order = draw(st.permutations(range(len(pairs))))
    pairs = [pairs[i] for i in order]
    if via_dict:
        # A dict holds each name once; the call syntax cannot repeat a name.
        unique: dict[Any, Any] = {}
        for k, v in pairs:
            if not any(str.__eq__(k, u) for u in unique):
                unique[k] = v
        pairs = list(unique.items())
    return Case(
        args=args,
        names=tuple(k for k, _ in pairs),
        values=tuple(v for _, v in pairs),
        fail=draw(failures),
        remove=tuple(draw(st.lists(st.sampled_from(COLLABORATORS), max_size=1, unique=True))),
        via_dict=via_dict,
    )


@PROFILE
@given(case=cases())
def test_native_and_python_agree_on_generated_calls(case: Case) -> None:
    assert native_outcome(case) == python_outcome(case)
