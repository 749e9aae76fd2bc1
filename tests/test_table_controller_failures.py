"""Exceptions from collaborators and configurations: passed on unchanged, with the module's entries."""

from __future__ import annotations

import gc
import sys
import traceback
import weakref
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType, TracebackType
from typing import Any

import pytest
from support.stand_ins import fresh
from tc_support import expected as ex
from tc_support.recorders import Collaborators, TracingConfig, rebound
from tc_support.tracebacks import entries, is_module_file, module_entries
from tc_support.trees import make_tree, run_json

M, R = object(), object()


class Boom(Exception):
    pass


def raiser(exc: BaseException | type[BaseException], on_call: int = 1) -> Any:
    """A recorder hook raising on the given call; pass a class where the test must not keep the
    exception (and with it the traceback's frames) alive."""
    def hook(n: int, kwargs: dict[str, Any]) -> Any:
        if n == on_call:
            raise exc() if isinstance(exc, type) else exc
        return None
    return hook


def create(tc: ModuleType, **kwargs: Any) -> Any:
    return tc.AuthController.create(model_class=M, response_schema=R, **kwargs)


def unset(**values: Any) -> dict[str, Any]:
    return {"enabled": True, **{name: None for name in ex.MERGED_ATTRS}, **values}


def test_router_failure_passes_unchanged(tc: ModuleType, collab: Collaborators) -> None:
    error = ValueError("no router")
    collab.auth_router.hook = raiser(error)
    tags = ["a", "b"]
    with pytest.raises(ValueError) as info:
        create(tc, tags=tags, schema_name="user")
    assert info.value is error
    assert error.__context__ is None and error.__cause__ is None
    assert module_entries(error) == [(ex.CREATE, ex.LINE_AUTH_ROUTER)]
    assert tags == ["a", "b"]
    assert collab.log == [("AuthRouter",)]


def test_printed_traceback_order(tc: ModuleType, collab: Collaborators) -> None:
    config = TracingConfig(collab.log, "read", unset(),
                           fail={("get", "summary", 1): Boom("summary unreadable")})
    with pytest.raises(Boom) as info:
        tc.AuthController.create(model_class=M, response_schema=R, read_router=config)
    files = [(file, name) for file, name, _ in entries(info.value)]
    this_file = __file__
    assert files[0] == (this_file, "test_printed_traceback_order")
    assert files[1][1] == ex.CREATE and is_module_file(files[1][0])
    assert files[2][1] == ex.MERGE and is_module_file(files[2][0])
    assert files[3:] and all(file.endswith("recorders.py") for file, _ in files[3:])
    printed = "".join(traceback.format_exception(info.value))
    create_line = f", line {ex.LINE_OPERATION['read']}, in {ex.CREATE}\n"
    merge_line = f", line {ex.LINE_MERGE_ATTR['summary']}, in {ex.MERGE}\n"
    assert create_line in printed and merge_line in printed
    assert printed.index(this_file) < printed.index(create_line) < printed.index(merge_line) \
        < printed.index("recorders.py")
    assert printed.endswith("Boom: summary unreadable\n")


@pytest.mark.parametrize("op", ex.OPERATIONS)
def test_router_config_failure(tc: ModuleType, collab: Collaborators, op: str) -> None:
    index = ex.OPERATIONS.index(op)
    collab.router_config.hook = raiser(Boom(op), on_call=index + 1)
    with pytest.raises(Boom) as info:
        create(tc)
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_OPERATION[op])]
    assert len(collab.router_config.calls) == index + 1
    assert not collab.generic_controller.calls


def test_generic_controller_failure(tc: ModuleType, collab: Collaborators) -> None:
    collab.generic_controller.hook = raiser(Boom("controller"))
    with pytest.raises(Boom) as info:
        create(tc)
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_GENERIC_CONTROLLER)]


@pytest.mark.parametrize("op", ex.OPERATIONS)
def test_enabled_unreadable(tc: ModuleType, collab: Collaborators, op: str) -> None:
    config = TracingConfig(collab.log, op, unset(), fail={("get", "enabled", 1): Boom()})
    with pytest.raises(Boom) as info:
        create(tc, **{f"{op}_router": config})
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_OPERATION[op]),
                                          (ex.MERGE, ex.LINE_MERGE_ENABLED)]
    assert config.stored() == unset()


# Which access fails: the first read, the second read (of a set value) or the assignment.
ACCESS = [pytest.param(("get", 1, None), id="first-read"),
          pytest.param(("get", 2, "set-value"), id="second-read"),
          pytest.param(("set", 1, None), id="assignment")]


@pytest.mark.parametrize("attr", ex.MERGED_ATTRS)
@pytest.mark.parametrize("access", ACCESS)
def test_merge_attribute_failure(tc: ModuleType, collab: Collaborators, attr: str,
                                 access: tuple[str, int, Any]) -> None:
    kind, nth, value = access
    error = Boom(attr)
    config = TracingConfig(collab.log, "update", unset(**{attr: value}),
                           fail={(kind, attr, nth): error})
    with pytest.raises(Boom) as info:
        create(tc, update_router=config)
    assert info.value is error
    assert module_entries(error) == [(ex.CREATE, ex.LINE_OPERATION["update"]),
                                     (ex.MERGE, ex.LINE_MERGE_ATTR[attr])]
    # Attributes before the failing one stay assigned; nothing after it is touched.
    done = ex.MERGED_ATTRS[:ex.MERGED_ATTRS.index(attr)]
    default = ex.default_config("update")
    assert config.stored() == unset(**{a: default[a] for a in done}, **{attr: value})
    assert not collab.generic_controller.calls


@pytest.mark.parametrize("attr", ex.MERGED_ATTRS)
def test_default_attribute_unreadable(tc: ModuleType, collab: Collaborators, attr: str) -> None:
    def default_without(kwargs: dict[str, Any]) -> Any:
        values = dict(kwargs)
        if kwargs["auth_act"] == "delete":
            del values[attr]
        return TracingConfig([], "default", values)

    collab.router_config.make = default_without
    config = TracingConfig(collab.log, "delete", unset())
    with pytest.raises(AttributeError) as info:
        create(tc, delete_router=config)
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_OPERATION["delete"]),
                                          (ex.MERGE, ex.LINE_MERGE_ATTR[attr])]


@pytest.mark.parametrize("fail_at", ["AuthRouter", "RouterConfig", "merge", "GenericController"])
def test_router_released_after_a_failure(tc: ModuleType, fail_at: str) -> None:
    collab = Collaborators()
    collab.auth_router.keep_results = collab.router_config.keep_results = False
    configs: dict[str, Any] = {}
    if fail_at == "merge":
        configs["read_router"] = TracingConfig([], "read", unset(),
                                               fail={("set", "auth_act", 1): Boom()})
    else:
        collab.by_name[fail_at].hook = raiser(Boom, on_call=3 if fail_at == "RouterConfig" else 1)
    with rebound(tc, **collab.by_name), pytest.raises(Boom):
        create(tc, **configs)
    forget_calls(collab)  # the recorders' own references
    gc.collect()
    assert all(ref() is None for ref in collab.auth_router.result_refs)
    assert all(ref() is None for ref in collab.router_config.result_refs)


def walk(tb: TracebackType | None) -> Iterator[TracebackType]:
    while tb is not None:
        yield tb
        tb = tb.tb_next


def test_entries_are_frames_of_the_module(tc: ModuleType, collab: Collaborators) -> None:
    config = TracingConfig(collab.log, "query", unset(), fail={("set", "auth_obj", 1): Boom()})
    with pytest.raises(Boom) as info:
        create(tc, query_router=config)
    ours = [tb for tb in walk(info.value.__traceback__)
            if is_module_file(tb.tb_frame.f_code.co_filename)]
    want = [(ex.CREATE, ex.LINE_OPERATION["query"]), (ex.MERGE, ex.LINE_MERGE_ATTR["auth_obj"])]
    assert [(tb.tb_frame.f_code.co_name, tb.tb_lineno) for tb in ours] == want
    for tb, (name, line) in zip(ours, want, strict=True):
        code = tb.tb_frame.f_code
        assert code.co_qualname == name
        assert code.co_firstlineno == line
        assert tb.tb_frame.f_globals is vars(tc)
        assert tb.tb_frame.f_lineno == line
    func_code = tc.AuthController.__dict__["create"].__func__.__code__
    assert {tb.tb_frame.f_code.co_filename for tb in ours} == {func_code.co_filename}


def test_no_reference_kept_to_a_failed_calls_arguments(tc: ModuleType) -> None:
    collab = Collaborators()
    collab.auth_router.keep_results = False
    collab.generic_controller.hook = raiser(Boom)
    model = type("Model", (), {})
    config = TracingConfig([], "create", unset())
    refs = [weakref.ref(model), weakref.ref(config)]
    with rebound(tc, **collab.by_name):
        try:
            tc.AuthController.create(model_class=model, response_schema=R, create_router=config)
        except Boom:
            pass
    collab.generic_controller.calls.clear()
    del model, config
    gc.collect()
    assert [ref() for ref in refs] == [None, None]


def forget_calls(collab: Collaborators) -> None:
    for recorder in collab.by_name.values():
        recorder.calls.clear()


def test_completed_calls_keep_no_reference(tc: ModuleType) -> None:
    collab = Collaborators()
    collab.auth_router.keep_results = collab.router_config.keep_results = False
    values: dict[str, Any] = {
        "model_class": object(), "response_schema": object(), "create_schema": object(),
        "prefix": fresh("/given"), "schema_name": fresh("user"), "table_name": fresh("order"),
        "tags": ["t"], "auth_role": fresh("role"), "auth_act": fresh("act"),
        "db_config_name": fresh("db"), "read_router": TracingConfig([], "read", unset()),
        "delete_router": TracingConfig([], "delete", unset(enabled=False)),
    }
    with rebound(tc, **collab.by_name):
        create_call = tc.AuthController.create
        # The first call fills the configurations; its router holds the values it was given.
        router = create_call(**values)
        forget_calls(collab)
        before = {k: sys.getrefcount(v) for k, v in values.items()}
        for _ in range(100):
            router = create_call(**values)
            forget_calls(collab)
        after = {k: sys.getrefcount(v) for k, v in values.items()}
    assert after == before
    assert sys.getrefcount(router) == 2  # the local and getrefcount's argument
    del router
    gc.collect()
    assert all(ref() is None for ref in collab.auth_router.result_refs)
    assert all(ref() is None for ref in collab.router_config.result_refs)


@pytest.fixture(scope="module")
def stub_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return make_tree(tmp_path_factory.mktemp("stubs"))


# A failing call of each kind, with the entries it must carry.
FAILING_CALLS = [
    pytest.param("m.AuthController.create()", "TypeError", [[ex.CREATE, ex.LINE_BINDING]],
                 id="binding"),
    pytest.param("m.AuthRouter = boom; create()", "ValueError",
                 [[ex.CREATE, ex.LINE_AUTH_ROUTER]], id="collaborator"),
    pytest.param("create(read_router=object())", "AttributeError",
                 [[ex.CREATE, ex.LINE_OPERATION["read"]], [ex.MERGE, ex.LINE_MERGE_ENABLED]],
                 id="merge"),
    pytest.param("del m.GenericController; create()", "NameError",
                 [[ex.CREATE, ex.LINE_GENERIC_CONTROLLER]], id="name-not-defined"),
]


@pytest.mark.parametrize(("call", "error", "want"), FAILING_CALLS)
def test_failure_keeps_its_entries_without_builtins(stub_tree: Path, call: str, error: str,
                                                    want: list[list[Any]]) -> None:
    # Making an entry's frame looks __builtins__ up in the module's dict; its absence must not
    # cost the failure its entries.
    r = run_json(
        f"""
        m = importlib.import_module(NAME)
        del m.__dict__["__builtins__"]

        def boom(**kwargs):
            raise ValueError("no router")

        def create(**kwargs):
            m.AuthController.create(model_class=1, response_schema=2, **kwargs)

        try:
            {call}
        except Exception as exc:
            tb, ours = exc.__traceback__, []
            while tb is not None:
                if tb.tb_frame.f_code.co_filename.startswith("table_controller"):
                    ours.append(tb.tb_frame.f_globals is vars(m))
                tb = tb.tb_next
            emit(error=type(exc).__name__, entries=module_entries(exc), own_globals=ours,
                 builtins="__builtins__" in vars(m))
        """,
        tree=stub_tree,
    )
    assert r == {"error": error, "entries": want, "own_globals": [True] * len(want),
                 "builtins": False}
