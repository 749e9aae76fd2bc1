"""No leaks on any path of ``AuthController.create``.

Each path (success, every refusal, every type failure, a failure of each collaborator, a failing
merge) runs 100,000 times. Afterwards the reference counts of the arguments, of the collaborators
and of the module's own objects are what they were, and the memory that ``tracemalloc`` traces
has not grown. Objects that a call leaves behind (bound methods, the frames of traceback entries)
are gone once unreachable. This is a leak test, not a timing test: nothing here is timed.
"""

from __future__ import annotations

import builtins
import gc
import os
import sys
import tracemalloc
import weakref
from collections.abc import Callable, Iterator
from types import SimpleNamespace
from typing import Any

import pytest
from support.differential import vectorcall
from support.stand_ins import ListSub, StandInError, StrSub, Touchy, fresh

from quillmere_core.controller import table_controller as tc

CALLS = int(os.environ.get("QUILLMERE_LEAK_CALLS", "100000"))
WARM_UP = 2_000
# What a run may grow by without a leak (free lists, the interpreter's caches). One leaked
# 16-byte block per call would be 1.6 MB.
SLACK_BYTES = 64 * 1024

AC = tc.AuthController
NATIVE = AC.__dict__["create"].__func__
NAMESPACE = vars(tc)



class Boom(Exception):
    pass


def raising(name: str) -> Callable[..., Any]:
    def call(**kwargs: Any) -> Any:
        raise Boom(name)

    return call


def router_config_failing_at(act: str) -> Callable[..., Any]:
    def call(**kwargs: Any) -> Any:
        if kwargs["auth_act"] == act:
            raise Boom(act)
        return SimpleNamespace(**kwargs)

    return call


class ReadOnly(SimpleNamespace):
    """A configuration refusing assignment of ``auth_obj``."""

    @property
    def auth_obj(self) -> None:
        return None


class EnabledFails:
    @property
    def enabled(self) -> bool:
        raise Boom("enabled")



def config(**values: Any) -> SimpleNamespace:
    base = dict.fromkeys(("enabled", "message", "summary", "auth", "auth_role", "auth_obj", "auth_act"))
    return SimpleNamespace(**(base | values))


class Arguments:
    """The objects one path passes, made once and watched."""

    def __init__(self) -> None:
        self.model, self.response = type("Model", (), {}), type("Response", (), {})
        self.create_schema, self.update_schema = type("C", (), {}), type("U", (), {})
        self.configs = [config(enabled=True), config(enabled=False), config(enabled=True, auth=False),
                        config(enabled=None, summary=fresh("mine")), config(enabled=True)]
        self.strings = {name: fresh(name + "-value") for name in (
            "prefix", "schema_name", "table_name", "default_role", "auth_role", "auth_obj",
            "auth_act", "db_config_name")}
        self.tags = [fresh("tag")]
        self.junk = fresh("table")
        self.odd = (12345678901234567890, b"bytes-value", ("tuple",), 1.5)

    def base(self) -> dict[str, Any]:
        return {"model_class": self.model, "response_schema": self.response}

    def full(self) -> dict[str, Any]:
        ops = ("create_router", "update_router", "read_router", "delete_router", "query_router")
        return (self.base() | {"create_schema": self.create_schema, "update_schema": self.update_schema}
                | dict(zip(ops, self.configs)) | self.strings | {"tags": self.tags})

    def watched(self) -> list[Any]:
        return [self.model, self.response, self.create_schema, self.update_schema, *self.configs,
                *self.strings.values(), self.tags, self.junk, *self.odd]


A = Arguments()
M, R = A.model, A.response


def expect(exc: type[BaseException], call: Callable[[], Any]) -> Callable[[], None]:
    def run() -> None:
        try:
            call()
        except exc:
            pass
        else:
            raise AssertionError(f"expected {exc.__name__}")

    return run


TYPE_FAILURES = [
    pytest.param({name: 12345678901234567890}, id=f"type-{name}")
    for name in ("prefix", "schema_name", "table_name", "tags", "default_role", "auth_role",
                 "auth_obj", "auth_act", "db_config_name")
] + [
    pytest.param({"schema_name": StrSub("user")}, id="type-str-subclass-with-note"),
    pytest.param({"tags": ListSub(["t"])}, id="type-list-subclass-with-note"),
]

SIMPLE = {"AuthRouter": SimpleNamespace, "RouterConfig": SimpleNamespace,
          "GenericController": SimpleNamespace}

# Each path: the namespace entries it runs with (missing names removed) and one call.
PATHS = [
    pytest.param({}, lambda: AC.create(**A.base()), id="success-defaults"),
    pytest.param({}, lambda: AC.create(**A.full()), id="success-all-arguments"),
    pytest.param({}, expect(TypeError, lambda: AC.create()), id="refused-no-arguments"),
    pytest.param({}, expect(TypeError, lambda: AC.create(M)), id="refused-positional"),
    pytest.param({}, expect(TypeError, lambda: AC.create(M, model_class=M, response_schema=R)),
                 id="refused-positional-with-keywords"),
    pytest.param({}, expect(TypeError, lambda: NATIVE(model_class=M, response_schema=R)),
                 id="refused-no-cls"),
    pytest.param({}, expect(TypeError, lambda: AC.create(model_class=M)),
                 id="refused-missing-response_schema"),
    pytest.param({}, expect(TypeError, lambda: AC.create(**A.base(), **{A.junk: M})),
                 id="refused-unexpected-keyword"),
    pytest.param({}, expect(TypeError, lambda: AC.create(**A.base(), cls=AC)), id="refused-cls-twice"),
    pytest.param({}, expect(TypeError, lambda: vectorcall(NATIVE, (AC,), (A.odd[0],), (M,))),
                 id="refused-non-str-name"),
    pytest.param({}, expect(TypeError, lambda: NATIVE(AC, **{A.odd[0]: M})),  # type: ignore[misc]
                 id="refused-non-str-key-in-mapping"),
    pytest.param({}, expect(StandInError, lambda: AC.create(**{Touchy("model_class"): M})),
                 id="refused-name-equality-fails"),
    *[pytest.param({}, expect(TypeError, lambda v=p.values[0]: AC.create(**A.base(), **v)), id=p.id)
      for p in TYPE_FAILURES],
    pytest.param({"AuthRouter": raising("AuthRouter")}, expect(Boom, lambda: AC.create(**A.full())),
                 id="fails-AuthRouter"),
    *[pytest.param({"RouterConfig": router_config_failing_at(act)},
                   expect(Boom, lambda: AC.create(**A.full())), id=f"fails-RouterConfig-{act}")
      for act in ("create", "query")],
    pytest.param({"GenericController": raising("GenericController")},
                 expect(Boom, lambda: AC.create(**A.full())), id="fails-GenericController"),
    *[pytest.param({name: None}, expect(NameError, lambda: AC.create(**A.full())),
                   id=f"missing-{name}") for name in SIMPLE],
    pytest.param({}, expect(AttributeError, lambda: AC.create(
        **A.base(), read_router=SimpleNamespace(enabled=True, auth=True, auth_role=None,
                                                auth_obj=None, auth_act=None, message=None))),
                 id="merge-missing-summary"),
    pytest.param({}, expect(AttributeError, lambda: AC.create(**A.base(), delete_router=ReadOnly(
        enabled=True, auth=None, auth_role=None, auth_act=None, message=None, summary=None))),
                 id="merge-assignment-refused"),
    pytest.param({}, expect(Boom, lambda: AC.create(**A.base(), update_router=EnabledFails())),
                 id="merge-enabled-read-fails"),
]


@pytest.fixture
def namespace(request: pytest.FixtureRequest) -> Iterator[dict[str, Any]]:
    saved = {name: NAMESPACE[name] for name in SIMPLE}
    overrides = request.param
    stand_ins = SIMPLE | {k: v for k, v in overrides.items() if v is not None}
    for name in SIMPLE:
        if overrides.get(name, 0) is None:
            del NAMESPACE[name]
        else:
            NAMESPACE[name] = stand_ins[name]
    yield stand_ins
    NAMESPACE.update(saved)


def module_objects() -> list[Any]:
    """Objects of the module whose counts a leaked reference would raise."""
    return [tc, AC, NATIVE, AC.__dict__["create"], NAMESPACE, builtins]


def entry_frames() -> list[Any]:
    return [o for o in gc.get_objects()
            if type(o).__name__ == "frame" and o.f_code.co_filename.startswith("table_controller")]


@pytest.mark.parametrize(("namespace", "call"), [p.values for p in PATHS], ids=[p.id for p in PATHS],
                         indirect=["namespace"])
def test_no_leak_over_many_calls(namespace: dict[str, Any], call: Callable[[], Any]) -> None:
    watched = [*A.watched(), *namespace.values(), *module_objects()]
    for _ in range(WARM_UP):
        call()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    try:
        for _ in range(WARM_UP):
            call()
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(CALLS):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert grown < SLACK_BYTES, f"traced memory grew by {grown} bytes over {CALLS} calls"
    assert entry_frames() == []


def test_traceback_entries_are_freed_with_their_exception() -> None:
    saved = NAMESPACE["AuthRouter"]
    NAMESPACE["AuthRouter"] = raising("AuthRouter")
    try:
        with pytest.raises(Boom) as info:
            AC.create(**A.base())
    finally:
        NAMESPACE["AuthRouter"] = saved
    tb, frames = info.value.__traceback__, []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename.startswith("table_controller"):
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    assert [f.f_code.co_name for f in frames] == ["table_controller.AuthController.create"]
    del frames, tb, info
    gc.collect()
    assert entry_frames() == []


def test_bound_methods_are_freed() -> None:
    method = AC.create
    sub_method = type("Sub", (AC,), {}).create
    refs = [weakref.ref(method), weakref.ref(sub_method)]
    before = sys.getrefcount(NATIVE)
    del method, sub_method
    gc.collect()
    assert [r() for r in refs] == [None, None]
    assert sys.getrefcount(NATIVE) == before - 2


def test_routers_made_by_a_call_are_freed_with_their_owner() -> None:
    # The result is the only object a call hands out; once dropped nothing keeps it alive.
    saved = dict(NAMESPACE)
    NAMESPACE.update(AuthRouter=type("Router", (), {"__init__": lambda self, **kw: None}),
                     RouterConfig=SimpleNamespace, GenericController=SimpleNamespace)
    try:
        ref = weakref.ref(AC.create(**A.full()))
    finally:
        NAMESPACE.update(saved)
    gc.collect()
    assert ref() is None
