"""Binding of ``AuthController.create``'s arguments, its exact-type tests and their messages."""

from __future__ import annotations

import ctypes
import decimal
import enum
import sys
from collections.abc import Callable
from types import ModuleType
from typing import Any

import pytest
from support.stand_ins import fresh
from tc_support import expected as ex
from tc_support.recorders import Collaborators, Config
from tc_support.tracebacks import entries, module_entries
from tc_support.trees import run_json

M, R, X = object(), object(), object()
BINDING = [(ex.CREATE, ex.LINE_BINDING)]


def function_of(tc: ModuleType) -> Any:
    return tc.AuthController.__dict__["create"].__func__


def generic_call(func: Any, *args: Any, **kwargs: Any) -> Any:
    """Call through the type's call slot with a keyword dict, bypassing the fast call path."""
    return type(func).__call__(func, *args, **kwargs)


def missing(name: str) -> str:
    return f"create() needs keyword-only argument {name}"


def count(n: int) -> str:
    return f"create() takes exactly 1 positional argument ({n} given)"


def unexpected(name: str) -> str:
    return f"create() got an unexpected keyword argument '{name}'"


MULTIPLE_CLS = "create() got multiple values for keyword argument 'cls'"

Caller = Callable[[Any, Any], Any]
REFUSED_CALLS: list[Any] = [
    pytest.param(lambda c, f: c.create(), missing("model_class"), id="no-arguments"),
    pytest.param(lambda c, f: c.create(model_class=M), missing("response_schema"),
                 id="only-model-class"),
    pytest.param(lambda c, f: c.create(response_schema=R), missing("model_class"),
                 id="only-response-schema"),
    pytest.param(lambda c, f: c.create(prefix="x"), missing("model_class"), id="only-optional"),
    pytest.param(lambda c, f: c.create(prefix=1), missing("model_class"),
                 id="missing-before-bad-type"),
    pytest.param(lambda c, f: c.create(M), count(2), id="one-positional"),
    pytest.param(lambda c, f: c.create(M, R), count(3), id="two-positionals"),
    pytest.param(lambda c, f: c.create(M, model_class=M, response_schema=R), count(2),
                 id="positional-and-keywords"),
    pytest.param(lambda c, f: c.create(M, table=1), count(2), id="positional-and-bad-keyword"),
    pytest.param(lambda c, f: c.create(table=1), unexpected("table"),
                 id="unexpected-before-missing"),
    pytest.param(lambda c, f: c.create(response_schema=R, table=1), unexpected("table"),
                 id="unexpected-after-a-good-one"),
    pytest.param(lambda c, f: c.create(model_class=M, zeta=1, alpha=2), unexpected("zeta"),
                 id="two-unexpected-first-in-call-order"),
    pytest.param(lambda c, f: c.create(model_class=M, response_schema=R, prefix=1, table=1),
                 unexpected("table"), id="unexpected-before-bad-type"),
    pytest.param(lambda c, f: c.create(model_class=M, response_schema=R, cls=X), MULTIPLE_CLS,
                 id="cls-twice"),
    pytest.param(lambda c, f: c.create(cls=X, zeta=1), MULTIPLE_CLS, id="cls-before-unexpected"),
    pytest.param(lambda c, f: c.create(zeta=1, cls=X), unexpected("zeta"),
                 id="unexpected-before-cls"),
    pytest.param(lambda c, f: c.create(model_class=M, Model_class=R),
                 unexpected("Model_class"), id="names-compared-exactly"),
    pytest.param(lambda c, f: f(), count(0), id="function-no-arguments"),
    pytest.param(lambda c, f: f(model_class=M, response_schema=R), count(0),
                 id="function-without-cls"),
    pytest.param(lambda c, f: f(cls=c), missing("model_class"), id="function-cls-by-keyword"),
    pytest.param(lambda c, f: f(model_class=M, cls=c), missing("response_schema"),
                 id="function-cls-keyword-last"),
    pytest.param(lambda c, f: f(c, c), count(2), id="function-two-positionals"),
    pytest.param(lambda c, f: f(c, cls=c, model_class=M), MULTIPLE_CLS,
                 id="function-cls-twice"),
    pytest.param(lambda c, f: generic_call(f, c), missing("model_class"), id="generic-no-keyword"),
    pytest.param(lambda c, f: generic_call(f, c, zeta=1, alpha=2), unexpected("zeta"),
                 id="generic-dict-order"),
    pytest.param(lambda c, f: generic_call(f, c, c, model_class=M), count(2),
                 id="generic-positional-count"),
    pytest.param(lambda c, f: generic_call(f, cls=c, model_class=M), missing("response_schema"),
                 id="generic-cls-by-keyword"),
    pytest.param(lambda c, f: generic_call(f), count(0), id="generic-nothing"),
]


@pytest.mark.parametrize(("call", "message"), REFUSED_CALLS)
def test_refused_calls(tc: ModuleType, collab: Collaborators, call: Caller,
                       message: str) -> None:
    with pytest.raises(TypeError) as info:
        call(tc.AuthController, function_of(tc))
    assert str(info.value) == message
    assert module_entries(info.value) == BINDING
    assert type(info.value) is TypeError
    assert collab.nothing_called()


@pytest.mark.parametrize("call", [
    pytest.param(lambda c, f: c.create(model_class=None, response_schema=None), id="nones"),
    pytest.param(lambda c, f: c().create(model_class=M, response_schema=R), id="instance"),
    pytest.param(lambda c, f: c.create(model_class=M, response_schema=R,
                                       **dict.fromkeys(ex.OPTIONAL)), id="every-optional-none"),
    pytest.param(lambda c, f: f(cls=X, model_class=M, response_schema=R), id="function-cls-kw"),
    pytest.param(lambda c, f: f(model_class=M, response_schema=R, cls=X),
                 id="function-cls-kw-last"),
    pytest.param(lambda c, f: generic_call(f, c, model_class=M, response_schema=R),
                 id="generic-call"),
    pytest.param(lambda c, f: c.create(**{fresh("model_class"): M, fresh("response_schema"): R}),
                 id="names-not-interned"),
])
def test_accepted_calls(tc: ModuleType, collab: Collaborators, call: Caller) -> None:
    result = call(tc.AuthController, function_of(tc))
    assert result is collab.auth_router.results[0]
    assert len(collab.generic_controller.calls) == 1


def test_generic_call_refuses_keys_that_are_not_strings(tc: ModuleType,
                                                        collab: Collaborators) -> None:
    func = function_of(tc)
    keywords: dict[Any, Any] = {"model_class": M, "response_schema": R, 1: 2}
    # Straight into the call slot: a Python-level wrapper would refuse the key itself.
    with pytest.raises(TypeError) as info:
        type(func).__call__(func, tc.AuthController, **keywords)
    assert str(info.value) == "keywords must be strings"
    assert collab.nothing_called()


@pytest.mark.parametrize(("names", "message"), [
    pytest.param(("model_class", 7), "create() keywords must be strings", id="not-a-string"),
    pytest.param(("zeta", 7), unexpected("zeta"), id="unexpected-first"),
    pytest.param(("model_class", "model_class"), unexpected("model_class"), id="twice"),
])
def test_names_tuple_built_outside_the_call_syntax(tc: ModuleType, collab: Collaborators,
                                                    names: tuple[Any, ...], message: str) -> None:
    # Its own function object: argtypes set here must not leak to other users of pythonapi.
    vectorcall = ctypes.pythonapi["PyObject_Vectorcall"]
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t,
                           ctypes.py_object]
    stack = (ctypes.py_object * 3)(tc.AuthController, M, R)
    with pytest.raises(TypeError) as info:
        vectorcall(function_of(tc), stack, 1, names)
    assert str(info.value) == message
    assert module_entries(info.value) == BINDING
    assert collab.nothing_called()


class Loose(str):
    """A keyword name that equals a parameter name in any letter case."""

    def __eq__(self, other: object) -> bool:
        return isinstance(other, str) and str.lower(self) == str.lower(other)

    __hash__ = str.__hash__


class Exploding(str):
    def __eq__(self, other: object) -> bool:
        raise ZeroDivisionError("compared")

    __hash__ = str.__hash__


def test_keyword_name_of_a_str_subclass_is_compared_with_its_equality(
        tc: ModuleType, collab: Collaborators) -> None:
    tc.AuthController.create(**{Loose("MODEL_CLASS"): M, "response_schema": R})
    assert collab.controller_kwargs["model_class"] is M


def test_keyword_name_whose_equality_raises(tc: ModuleType, collab: Collaborators) -> None:
    with pytest.raises(ZeroDivisionError) as info:
        tc.AuthController.create(**{Exploding("model_class"): M, "response_schema": R})
    assert str(info.value) == "compared"
    assert module_entries(info.value) == BINDING
    assert collab.nothing_called()


def type_message(name: str, expected: type, got: str) -> str:
    return f"Argument '{name}' has incorrect type (expected {expected.__name__}, got {got})"


@pytest.mark.parametrize(("name", "expected"), [pytest.param(n, t, id=n) for n, t in ex.TYPED])
def test_each_typed_argument_refuses_another_type(tc: ModuleType, collab: Collaborators,
                                                  name: str, expected: type) -> None:
    config = Config(enabled=True, message=None, summary=None, auth=None, auth_role=None,
                    auth_obj=None, auth_act=None)
    with pytest.raises(TypeError) as info:
        tc.AuthController.create(model_class=M, response_schema=R, read_router=config,
                                 **{name: 1})
    assert str(info.value) == type_message(name, expected, "int")
    assert not hasattr(info.value, "__notes__")
    # Only the caller's frame: the type tests add nothing of the module's.
    assert [(file, fn) for file, fn, _ in entries(info.value)] == [
        (__file__, "test_each_typed_argument_refuses_another_type")]
    assert collab.nothing_called()
    assert config.summary is None


@pytest.mark.parametrize("first", range(len(ex.TYPED)), ids=[n for n, _ in ex.TYPED])
def test_only_the_first_failing_type_is_reported(tc: ModuleType, collab: Collaborators,
                                                 first: int) -> None:
    wrong = {name: 1.5 for name, _ in ex.TYPED[first:]}
    with pytest.raises(TypeError) as info:
        tc.AuthController.create(model_class=M, response_schema=R, **wrong)
    name, expected = ex.TYPED[first]
    assert str(info.value) == type_message(name, expected, "float")


class Plain:
    pass


LongName = type("L" * 300, (), {})
WideName = type("é" * 150, (), {})  # 300 bytes of UTF-8


@pytest.mark.parametrize(("name", "value", "got"), [
    pytest.param("tags", ("a",), "tuple", id="tuple-for-tags"),
    pytest.param("tags", "a", "str", id="str-for-tags"),
    pytest.param("prefix", ["a"], "list", id="list-for-prefix"),
    pytest.param("prefix", b"x", "bytes", id="bytes"),
    pytest.param("auth_obj", Plain(), "Plain", id="python-class-without-module"),
    pytest.param("auth_role", decimal.Decimal(1), "decimal.Decimal", id="native-dotted-name"),
    pytest.param("db_config_name", LongName(), "L" * 200, id="long-name-cut"),
    pytest.param("table_name", WideName(), "é" * 100, id="long-name-cut-in-bytes"),
])
def test_type_names_in_messages(tc: ModuleType, collab: Collaborators, name: str, value: Any,
                                got: str) -> None:
    expected = dict(ex.TYPED)[name]
    with pytest.raises(TypeError) as info:
        tc.AuthController.create(model_class=M, response_schema=R, **{name: value})
    assert str(info.value) == type_message(name, expected, got)
    assert not hasattr(info.value, "__notes__")


class MyStr(str):
    pass


class MyList(list[Any]):
    pass


class Act(enum.StrEnum):
    READ = "read"


@pytest.mark.parametrize(("name", "value", "got"), [
    pytest.param("schema_name", MyStr("user"), "MyStr", id="str-subclass"),
    pytest.param("tags", MyList(["a"]), "MyList", id="list-subclass"),
    pytest.param("auth_act", Act.READ, "Act", id="str-enum-member"),
])
def test_subclass_of_the_expected_type_gets_one_note(tc: ModuleType, collab: Collaborators,
                                                     name: str, value: Any, got: str) -> None:
    expected = dict(ex.TYPED)[name]
    with pytest.raises(TypeError) as info:
        tc.AuthController.create(model_class=M, response_schema=R, **{name: value})
    assert str(info.value) == type_message(name, expected, got)
    (note,) = info.value.__notes__
    assert type(note) is str
    assert "PEP 484" in note and "QUILLMERE_STRICT_TYPES" in note
    assert module_entries(info.value) == []
    assert collab.nothing_called()


def test_a_failing_add_note_is_swallowed() -> None:
    r = run_json(
        """
        import ctypes, gc
        m = importlib.import_module(NAME)
        # Give TypeError instances an add_note that fails.
        def refuse(self, note):
            raise RuntimeError("no note")
        gc.get_referents(TypeError.__dict__)[0]["add_note"] = refuse
        ctypes.pythonapi.PyType_Modified(ctypes.py_object(TypeError))
        class MyStr(str):
            pass
        try:
            m.AuthController.create(model_class=1, response_schema=2, prefix=MyStr("p"))
        except BaseException as exc:
            got = [type(exc).__name__, str(exc), hasattr(exc, "__notes__"), exc.__context__]
        emit(got=got)
        """
    )
    message = type_message("prefix", str, "MyStr")
    assert r == {"got": ["TypeError", message, False, None]}


def test_empty_values_pass_the_type_tests(tc: ModuleType, collab: Collaborators) -> None:
    tc.AuthController.create(model_class=M, response_schema=R, **{
        name: ([] if expected is list else "") for name, expected in ex.TYPED})
    assert len(collab.auth_router.calls) == 1


def test_untested_arguments_accept_any_object(tc: ModuleType, collab: Collaborators) -> None:
    odd = {"cls": 1, "model_class": 1.5, "create_schema": "s", "update_schema": b"u",
           "response_schema": ()}
    function_of(tc)(**odd)
    kw = collab.controller_kwargs
    for name in ("model_class", "create_schema", "update_schema", "response_schema"):
        assert kw[name] is odd[name]


REFUSED_FOR_REFCOUNTS: list[Any] = [
    pytest.param(lambda c, v: c.create(v["m"], model_class=v["m"]), id="positional"),
    pytest.param(lambda c, v: c.create(model_class=v["m"], prefix=v["p"], zeta=v["r"]),
                 id="unexpected"),
    pytest.param(lambda c, v: c.create(model_class=v["m"], prefix=v["p"]), id="missing"),
    pytest.param(lambda c, v: c.create(model_class=v["m"], response_schema=v["r"],
                                       prefix=v["p"], tags=v["t"]), id="bad-type"),
    pytest.param(lambda c, v: c.create(model_class=v["m"], response_schema=v["r"],
                                       schema_name=v["s"]), id="subclass"),
    pytest.param(lambda c, v: c.create(model_class=v["m"], response_schema=v["r"], cls=v["r"]),
                 id="cls-twice"),
]


@pytest.mark.parametrize("call", REFUSED_FOR_REFCOUNTS)
def test_refused_calls_keep_no_reference(tc: ModuleType, collab: Collaborators,
                                         call: Callable[[Any, dict[str, Any]], Any]) -> None:
    values = {"m": object(), "r": object(), "p": fresh("/px"), "t": ("a",),
              "s": MyStr("user")}
    before = {k: sys.getrefcount(v) for k, v in values.items()}
    for _ in range(200):
        try:
            call(tc.AuthController, values)
        except TypeError:
            pass
        else:
            pytest.fail("the call was not refused")
    assert {k: sys.getrefcount(v) for k, v in values.items()} == before
    assert collab.nothing_called()
