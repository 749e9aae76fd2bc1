"""What the imported module, its class and the function under ``create`` show to introspection."""

from __future__ import annotations

import builtins
import inspect
import typing
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest
from tc_support import expected as ex
from tc_support.recorders import installed
from tc_support.tracebacks import is_module_file
from tc_support.trees import make_tree, run_json


@pytest.fixture(scope="module")
def func(tc: ModuleType) -> Any:
    return tc.AuthController.__dict__["create"].__func__


def test_module_attributes(tc: ModuleType) -> None:
    from quillmere_core.auth import auth_router
    from quillmere_core.controller import generic_controller, router_config
    from quillmere_core.type import var

    spec = tc.__spec__
    assert tc.__name__ == ex.MODULE_NAME
    assert tc.__doc__ is None
    assert type(tc.__test__) is dict and tc.__test__ == {}
    assert tc.__builtins__ is builtins
    assert tc.__package__ == "quillmere_core.controller" == spec.parent
    assert tc.__file__ == spec.origin
    assert tc.__loader__ is spec.loader
    assert not hasattr(tc, "__path__")
    imported = {
        "Type": typing.Type, "Optional": typing.Optional,  # noqa: UP006
        "GenericController": generic_controller.GenericController,
        "RouterConfig": router_config.RouterConfig,
        "AuthRouter": auth_router.AuthRouter,
        "SQLModelDB": var.SQLModelDB, "SQLModelCreate": var.SQLModelCreate,
        "SQLModelUpdate": var.SQLModelUpdate, "SQLModelResponse": var.SQLModelResponse,
    }
    for name, obj in imported.items():
        assert vars(tc)[name] is obj, name
    own = {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__builtins__",
           "AuthController", "__test__", *imported}
    # Only what the import system adds to every module may come on top.
    assert set(vars(tc)) - own <= {"__spec__", "__cached__"}
    assert own <= set(vars(tc))


def test_class(tc: ModuleType, func: Any) -> None:
    cls = tc.AuthController
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == cls.__qualname__ == "AuthController"
    assert cls.__module__ == "table_controller"
    assert cls.__doc__ == ex.CLASS_DOC
    assert cls.__doc__ is cls.__doc__
    assert cls.__init__ is object.__init__
    # The namespace had exactly __module__, __qualname__, __doc__, create, in that order.
    reference = type("AuthController", (), {"__module__": "table_controller",
                                            "__qualname__": "AuthController",
                                            "__doc__": ex.CLASS_DOC, "create": classmethod(func)})
    assert list(cls.__dict__) == list(reference.__dict__)


def test_docstrings_match_their_published_text(tc: ModuleType, func: Any) -> None:
    assert (len(ex.CLASS_DOC_ROWS), len(ex.CLASS_DOC)) == (8, 233)
    assert (len(ex.CREATE_DOC_ROWS), len(ex.CREATE_DOC)) == (36, 2003)
    assert type(func.__doc__) is str
    assert func.__doc__ == ex.CREATE_DOC
    assert func.__doc__ is func.__doc__
    assert tc.AuthController.create.__doc__ is func.__doc__


def test_classmethod_wrapper(tc: ModuleType, func: Any) -> None:
    wrapper = tc.AuthController.__dict__["create"]
    assert type(wrapper) is classmethod
    assert wrapper.__func__ is func
    assert wrapper.__wrapped__ is func
    assert vars(wrapper) == {}


def test_bound_method_self(tc: ModuleType, func: Any) -> None:
    class Sub(tc.AuthController):  # type: ignore[misc, name-defined]
        pass

    for owner, through in ((tc.AuthController, tc.AuthController), (Sub, Sub),
                           (tc.AuthController, tc.AuthController()), (Sub, Sub())):
        bound = through.create
        assert bound.__self__ is owner
        assert bound.__func__ is func


def test_function_names(func: Any) -> None:
    assert func.__name__ == "create"
    assert func.__qualname__ == "AuthController.create"
    assert func.__module__ == "table_controller"
    assert func.__defaults__ is None


def test_kwdefaults(func: Any) -> None:
    kwdefaults = func.__kwdefaults__
    assert type(kwdefaults) is dict
    assert list(kwdefaults.items()) == [(p, None) for p in ex.OPTIONAL]
    assert len(kwdefaults) == 16
    assert func.__kwdefaults__ is kwdefaults


def test_annotations(func: Any) -> None:
    annotations = func.__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == list(ex.SIGNATURE)
    assert all(type(v) is str for v in annotations.values())
    assert func.__annotations__ is annotations


def test_code_object(func: Any) -> None:
    code = func.__code__
    assert code.co_name == "create"
    assert is_module_file(code.co_filename), code.co_filename
    assert code.co_firstlineno == 27
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (1, 0, 18)
    assert code.co_varnames[:19] == ("cls", *ex.PARAMS)


# Ways of running the code object under `create` as the body of a new Python function, with the
# lines that a tracer or a monitoring tool sees it run.
CALL = "g(m.AuthController, model_class=1, response_schema=2)"
RUN_CODE = [
    pytest.param(CALL, [], id="required-only"),
    pytest.param("g(m.AuthController, **{p: None for p in PARAMS})", [], id="every-parameter"),
    pytest.param(f"sys.settrace(tracer); {CALL}", [27], id="traced"),
    pytest.param(f"monitor(); {CALL}", [27], id="monitored"),
]


@pytest.mark.parametrize(("run", "lines"), RUN_CODE)
def test_running_the_code_object_raises(tmp_path: Path, run: str, lines: list[int]) -> None:
    r = run_json(
        f"""
        import types
        m = importlib.import_module(NAME)
        f = m.AuthController.__dict__["create"].__func__
        g = types.FunctionType(f.__code__, {{}})
        g.__kwdefaults__ = dict(f.__kwdefaults__)
        PARAMS = {ex.PARAMS!r}
        lines = set()

        def tracer(frame, event, arg):
            if frame.f_code is f.__code__:
                lines.add(frame.f_lineno)
            return tracer

        def monitor():
            mon = sys.monitoring
            mon.use_tool_id(mon.DEBUGGER_ID, "test")
            mon.register_callback(mon.DEBUGGER_ID, mon.events.LINE,
                                  lambda code, line: lines.add(line) if code is f.__code__ else None)
            mon.set_events(mon.DEBUGGER_ID, mon.events.LINE | mon.events.INSTRUCTION
                           | mon.events.CALL | mon.events.RAISE)

        try:
            {run}
        except TypeError as exc:
            sys.settrace(None)
            emit(message=str(exc), entries=module_entries(exc), lines=sorted(lines),
                 chained=exc.__context__ is not None)
        """,
        tree=make_tree(tmp_path),
    )
    assert r["message"].startswith("AuthController.create() is native:")
    assert r["message"].endswith("cannot be run")
    assert r["entries"] == [["create", 27]]
    assert r["lines"] == lines
    assert r["chained"] is False


def test_signature(tc: ModuleType, func: Any) -> None:
    kw = inspect.Parameter.KEYWORD_ONLY
    empty = inspect.Parameter.empty
    want = [inspect.Parameter(name, kw, default=empty if name in ex.REQUIRED else None,
                              annotation=annotation) for name, annotation in ex.SIGNATURE]
    assert inspect.signature(tc.AuthController.create) == inspect.Signature(want)
    unbound = inspect.signature(func)
    assert next(iter(unbound.parameters)) == "cls"
    assert unbound.parameters["cls"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert unbound.return_annotation is inspect.Signature.empty


def test_changed_kwdefaults_change_no_call(tc: ModuleType, func: Any) -> None:
    kwdefaults = func.__kwdefaults__
    saved = dict(kwdefaults)
    kwdefaults["prefix"] = "/changed"
    kwdefaults["schema_name"] = "changed"
    try:
        with installed(tc) as collab:
            tc.AuthController.create(model_class=1, response_schema=2)
        assert collab.router_kwargs["prefix"] == "/v1/None"
        assert collab.router_kwargs["default_role"] is None
    finally:
        kwdefaults.clear()
        kwdefaults.update(saved)


def test_replaced_kwdefaults_mapping_changes_no_call(tc: ModuleType, func: Any) -> None:
    saved = func.__kwdefaults__
    try:
        func.__kwdefaults__ = {p: "changed" for p in ex.OPTIONAL}
    except (AttributeError, TypeError):
        pytest.skip("the function object refuses a new __kwdefaults__ mapping")
    try:
        with installed(tc) as collab:
            tc.AuthController.create(model_class=1, response_schema=2)
        assert collab.router_kwargs["prefix"] == "/v1/None"
        assert collab.controller_kwargs["create_schema"] is None
    finally:
        func.__kwdefaults__ = saved
    assert func.__kwdefaults__ is saved
