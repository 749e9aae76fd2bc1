"""A pure-Python ``AuthController.create`` with the native module's observable behaviour.

It is the baseline that the benchmarks measure the native module against, and the reference that
the differential tests hold it to: the same binding rules and messages, the same exact-type tests
(with the same note for subclasses), the same naming defaults, the same five default route
configurations and merge (the same reads and assignments, in the same order), and the same
collaborator calls with the same keywords in the same order. Collaborators are looked up by name at
each call, first in a namespace dict (the native module's globals, normally), then in ``builtins``.

Only what a caller can observe is reproduced: the traceback entries that the native module adds
are not, and neither are the two overflow errors, which need strings longer than memory allows.

    create = make_create_py(vars(table_controller))
    create(AuthController, model_class=M, response_schema=R)          # like the class method
    create_vectorcall(make_create_py(ns), (cls,), names, values)     # any keyword names at all
"""

from __future__ import annotations

import builtins
import contextlib
import ctypes
from collections.abc import Callable, Iterable, Mapping
from typing import Any

__all__ = ["KWONLY", "STRICT_NOTE", "TYPED", "create_vectorcall", "make_create_py", "tp_name"]

# The eighteen keyword-only parameters in the order of the signature.
KWONLY: tuple[str, ...] = (
    "model_class", "create_schema", "update_schema", "response_schema",
    "create_router", "update_router", "read_router", "delete_router", "query_router",
    "prefix", "schema_name", "table_name", "tags",
    "default_role", "auth_role", "auth_obj", "auth_act", "db_config_name",
)
_KWONLY_SET = frozenset(KWONLY)
# A str-subclass name is compared with the parameters in this order; the first equal one is taken.
_MATCH_ORDER = (*KWONLY, "cls")

# Exact-type tests, in the order they run.
TYPED: tuple[tuple[str, type], ...] = (
    ("prefix", str), ("schema_name", str), ("table_name", str), ("tags", list),
    ("default_role", str), ("auth_role", str), ("auth_obj", str), ("auth_act", str),
    ("db_config_name", str),
)

STRICT_NOTE = (
    "Argument checking is stricter than PEP 484 and refuses subclasses of built-in types. "
    "To pass subclasses, build the module with the CMake option QUILLMERE_STRICT_TYPES "
    "switched off (pip install . -Ccmake.define.QUILLMERE_STRICT_TYPES=OFF)."
)

# The five default route configurations: operation, message, summary (read's ends in a blank).
_DEFAULTS = (
    ("create", "创建成功", "create - 创建"),
    ("update", "更新成功", "update - 更新"),
    ("read", "获取成功", "read - 读取 "),
    ("delete", "删除成功", "delete - 删除"),
    ("query", "查询成功", "query - 查询"),
)

_MISSING = object()

# tp_name is the fourth pointer of a type object (after refcount, type and size). Python code sees
# only __name__ and __module__, which lose the dotted prefix of types made from a spec, so the
# pointer is read directly; checked once against a known type, else rebuilt from the attributes.
_TP_NAME_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)


def _tp_name_raw(tp: type) -> bytes:
    return ctypes.c_char_p.from_address(id(tp) + _TP_NAME_OFFSET).value or b""


try:
    _TP_NAME_OK = _tp_name_raw(int) == b"int" and _tp_name_raw(ctypes.c_char_p) == b"c_char_p"
except Exception:  # noqa: BLE001 - any failure means: do not trust the pointer
    _TP_NAME_OK = False


def tp_name(tp: type) -> bytes:
    """The C-level ``tp_name`` of a type, as bytes."""
    if _TP_NAME_OK:
        return _tp_name_raw(tp)
    module = getattr(tp, "__module__", "builtins")
    name = tp.__name__ if tp.__flags__ & (1 << 9) or module == "builtins" else f"{module}.{tp.__name__}"
    return name.encode("utf-8", "surrogatepass")


def _cut(raw: bytes) -> str:
    # "%.200s": at most 200 bytes, a multi-byte character cut in two decodes as U+FFFD.
    return raw[:200].decode("utf-8", "replace")


def _type_error(name: str, value: Any, expected: type) -> TypeError:
    exc = TypeError(
        f"Argument '{name}' has incorrect type (expected {expected.__name__}, "
        f"got {_cut(tp_name(type(value)))})"
    )
    if expected in type(value).__mro__:
        # A failing note leaves the error itself intact.
        with contextlib.suppress(Exception):
            exc.add_note(STRICT_NOTE)
    return exc


def _positional(n: int) -> TypeError:
    return TypeError(f"create() takes exactly 1 positional argument ({n} given)")


def _text(name: str) -> str:
    # "%U" copies the characters; a str subclass's own __str__ or __format__ takes no part.
    return str.__str__(name)


def make_create_py(namespace: Mapping[str, Any]) -> Callable[..., Any]:
    """Return ``create(cls, **keywords)`` looking its collaborators up in ``namespace``."""

    def lookup(name: str) -> Any:
        value = namespace.get(name, _MISSING)
        if value is _MISSING:
            try:
                value = getattr(builtins, name)
            except AttributeError:
                raise NameError(f"name '{name}' is not defined") from None
        return value

    def body(
        model_class: Any, create_schema: Any, update_schema: Any, response_schema: Any,
        create_router: Any, update_router: Any, read_router: Any, delete_router: Any,
        query_router: Any, prefix: str | None, schema_name: str | None, table_name: str | None,
        tags: list[Any] | None, default_role: str | None, auth_role: str | None,
        auth_obj: str | None, auth_act: str | None, db_config_name: str | None,
    ) -> Any:
        _schema_name1 = schema_name + "/" if schema_name else ""
        _schema_name2 = schema_name + "." if schema_name else ""
        table_piece = "None" if table_name is None else table_name
        _prefix = prefix if prefix else f"/v1/{_schema_name1}{table_piece}"
        _tag = tags if tags else [_schema_name2 + "table"]
        _default_role = default_role if default_role else schema_name
        _auth_obj = auth_obj if auth_obj else _schema_name2 + table_piece
        auth_router = lookup("AuthRouter")(
            prefix=_prefix, tags=_tag, db_config_name=db_config_name,
            default_role=_default_role, auth_role=auth_role, auth_obj=_auth_obj,
            auth_act=auth_act,
        )

        def _apply_route_config(router: Any, default_router: Any) -> Any:
            if router is None:
                return default_router
            if router.enabled is False:
                return router
            # Each attribute: one read to test, a second read (or the default's), one assignment.
            router.auth = router.auth if router.auth is not None else default_router.auth
            router.auth_role = (
                router.auth_role if router.auth_role is not None else default_router.auth_role
            )
            router.auth_obj = (
                router.auth_obj if router.auth_obj is not None else default_router.auth_obj
            )
            router.auth_act = (
                router.auth_act if router.auth_act is not None else default_router.auth_act
            )
            router.message = (
                router.message if router.message is not None else default_router.message
            )
            router.summary = (
                router.summary if router.summary is not None else default_router.summary
            )
            return router

        merged = []
        for (act, message, summary), given in zip(
            _DEFAULTS, (create_router, update_router, read_router, delete_router, query_router)
        ):
            default = lookup("RouterConfig")(
                enabled=True, message=message, summary=summary, auth=True,
                auth_role=None, auth_obj=None, auth_act=act,
            )
            merged.append(_apply_route_config(given, default))
            del default
        lookup("GenericController")(
            auth_router=auth_router, model_class=model_class, create_schema=create_schema,
            update_schema=update_schema, response_schema=response_schema,
            create_router=merged[0], update_router=merged[1], read_router=merged[2],
            delete_router=merged[3], query_router=merged[4],
        )
        return auth_router

    def bind_and_run(args: tuple[Any, ...], items: Iterable[tuple[Any, Any]], count: int) -> Any:
        n = len(args)
        if not count:
            if n == 1:
                raise TypeError("create() needs keyword-only argument model_class")
            raise _positional(n)
        if n >= 2:
            raise _positional(n)
        bound: dict[str, Any] = {}
        cls_bound = n == 1
        for name, value in items:
            if type(name) is str:
                param = name if name in _KWONLY_SET or name == "cls" else None
            elif isinstance(name, str):
                # A str subclass is matched by ==, so its own equality runs (and may raise).
                param = next((p for p in _MATCH_ORDER if name == p), None)
            else:
                raise TypeError("create() keywords must be strings")
            if param == "cls":
                if cls_bound:
                    raise TypeError(
                        f"create() got multiple values for keyword argument '{_text(name)}'"
                    )
                cls_bound = True
            elif param is None or param in bound:
                raise TypeError(f"create() got an unexpected keyword argument '{_text(name)}'")
            else:
                bound[param] = value
        if not cls_bound:
            raise _positional(0)
        for required in ("model_class", "response_schema"):
            if required not in bound:
                raise TypeError(f"create() needs keyword-only argument {required}")
        get = bound.get
        for name, expected in TYPED:
            value = get(name)
            if value is not None and type(value) is not expected:
                raise _type_error(name, value, expected)
        return body(*[get(p) for p in KWONLY])

    def create(*args: Any, **kwargs: Any) -> Any:
        return bind_and_run(args, kwargs.items(), len(kwargs))

    create.bind_and_run = bind_and_run  # type: ignore[attr-defined]
    create.__qualname__ = "create_py"
    return create


def create_vectorcall(
    create: Callable[..., Any], args: tuple[Any, ...], names: tuple[Any, ...], values: tuple[Any, ...]
) -> Any:
    """Call a ``create_py`` with any keyword names (non-str and repeated ones included), the way
    a vectorcall with a hand-made names tuple reaches the native module."""
    return create.bind_and_run(args, zip(names, values), len(names))  # type: ignore[attr-defined]
