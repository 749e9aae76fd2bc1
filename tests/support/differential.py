"""Running the native ``create`` and ``create_py`` side by side on the same call.

A call is described by a ``Case``: positional arguments, keyword names and value *recipes*. Each
side builds its own fresh objects from the recipes (the merge changes route configurations in
place), runs against recording collaborators installed in the native module's namespace, and
reduces what it saw to an ``Outcome``: the collaborator calls, every attribute access on route
configurations, the configurations' final state, and the result or the exception's type, message
and notes. Two sides agree when their outcomes are equal.
"""

from __future__ import annotations

import contextlib
import ctypes
from collections.abc import Callable, Iterator, MutableMapping
from dataclasses import dataclass, field
from typing import Any

COLLABORATORS = ("AuthRouter", "RouterConfig", "GenericController")
CONFIG_ATTRS = ("enabled", "message", "summary", "auth", "auth_role", "auth_obj", "auth_act")

# PyObject_Vectorcall with a hand-made names tuple: the only way to hand a function keyword names
# that are not str, or the same name twice.
# Its own function object: argtypes set here must not leak to other users of pythonapi.
_vectorcall = ctypes.pythonapi["PyObject_Vectorcall"]
_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
_vectorcall.restype = ctypes.py_object


def vectorcall(func: Any, args: tuple[Any, ...], names: tuple[Any, ...], values: tuple[Any, ...]) -> Any:
    items = (*args, *values)
    vector = (ctypes.py_object * max(len(items), 1))(*items)
    kwnames = names if names else None
    return _vectorcall(
        func, ctypes.cast(vector, ctypes.c_void_p), len(args),
        id(kwnames) if kwnames is not None else None,
    )


class Log(list[tuple[Any, ...]]):
    """Everything one side saw, in order."""


class TracedConfig:
    """A route configuration that logs each attribute read and assignment.

    ``missing`` names attributes that do not exist; ``refuse`` names attributes whose assignment
    raises; ``explode`` names attributes whose read raises.
    """

    def __init__(self, log: Log, tag: str, values: dict[str, Any], *, missing: frozenset[str] = frozenset(),
                 refuse: frozenset[str] = frozenset(), explode: frozenset[str] = frozenset()) -> None:
        object.__setattr__(self, "_t", (log, tag, missing, refuse, explode))
        for name, value in values.items():
            if name not in missing:
                object.__setattr__(self, name, value)

    def __getattribute__(self, name: str) -> Any:
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        log, tag, _, _, explode = object.__getattribute__(self, "_t")
        log.append(("get", tag, name))
        if name in explode:
            raise LookupError(f"reading {name} of {tag} failed")
        return object.__getattribute__(self, name)

    def __setattr__(self, name: str, value: Any) -> None:
        log, tag, _, refuse, _ = object.__getattribute__(self, "_t")
        log.append(("set", tag, name, value))
        if name in refuse:
            raise PermissionError(f"{tag}.{name} is read-only")
        object.__setattr__(self, name, value)


def state(config: TracedConfig) -> dict[str, Any]:
    """The attributes a configuration holds, read without logging."""
    return {k: v for k, v in object.__getattribute__(config, "__dict__").items() if k != "_t"}


@dataclass
class Config:
    """Recipe of a caller's route configuration."""

    values: dict[str, Any]
    missing: frozenset[str] = frozenset()
    refuse: frozenset[str] = frozenset()
    explode: frozenset[str] = frozenset()


@dataclass
class Case:
    """One call of ``create``. Values that are ``Config`` recipes become fresh objects per side;
    ``fail`` names a collaborator call (``"RouterConfig#3"``, ``"AuthRouter#1"``) that raises."""

    args: tuple[Any, ...]
    names: tuple[Any, ...]
    values: tuple[Any, ...]
    fail: str | None = None
    remove: tuple[str, ...] = ()
    via_dict: bool = False

    def __repr__(self) -> str:  # shown by Hypothesis on a failure
        return (f"Case(args={self.args!r}, names={self.names!r}, values={self.values!r}, "
                f"fail={self.fail!r}, remove={self.remove!r}, via_dict={self.via_dict!r})")


class Failure(Exception):
    """What an injected collaborator failure raises."""


@dataclass
class Side:
    log: Log = field(default_factory=Log)
    configs: list[TracedConfig] = field(default_factory=list)
    made: list[Any] = field(default_factory=list)
    counts: dict[str, int] = field(default_factory=dict)


def _stand_in(side: Side, name: str, fail: str | None) -> Callable[..., Any]:
    def call(*args: Any, **kwargs: Any) -> Any:
        side.counts[name] = count = side.counts.get(name, 0) + 1
        side.log.append(("call", name, args, tuple(kwargs.items())))
        if fail in (name, f"{name}#{count}"):
            raise Failure(f"{name} call {count} failed")
        if name == "RouterConfig":
            obj: Any = TracedConfig(side.log, f"default#{count}", kwargs)
        else:
            obj = type(f"{name}Made", (), {})()
        side.made.append(obj)
        return obj

    return call


@contextlib.contextmanager
def installed(namespace: MutableMapping[str, Any], side: Side, case: Case) -> Iterator[None]:
    saved = {name: namespace[name] for name in COLLABORATORS if name in namespace}
    try:
        for name in COLLABORATORS:
            namespace[name] = _stand_in(side, name, case.fail)
        for name in case.remove:
            namespace.pop(name, None)
        yield
    finally:
        for name in COLLABORATORS:
            namespace.pop(name, None)
        namespace.update(saved)


def _norm(value: Any, side: Side) -> Any:
    for i, obj in enumerate(side.configs):
        if value is obj:
            return ("config", i)
    for i, obj in enumerate(side.made):
        if value is obj:
            return ("made", i)
    if type(value) is str:
        return ("str", value)
    if type(value) is list and not any(value is v for v in _shared_lists):
        return ("newlist", tuple(_norm(v, side) for v in value))
    if type(value) is tuple:
        return ("tuple", tuple(_norm(v, side) for v in value))
    # Objects given by the caller (shared by both sides) and the singletons: by identity.
    return ("same", id(value))


_shared_lists: list[list[Any]] = []


@dataclass(frozen=True)
class Outcome:
    result: Any
    log: tuple[Any, ...]
    configs: tuple[Any, ...]


def _exc_key(exc: BaseException) -> tuple[Any, ...]:
    return ("raised", type(exc), exc.args, tuple(getattr(exc, "__notes__", ())))


def run(call: Callable[..., Any], namespace: MutableMapping[str, Any], case: Case,
        *, by_vectorcall: Callable[..., Any] | None = None) -> Outcome:
    """Run one side of ``case``: ``call(*args, **kw)`` for ``via_dict`` cases, else
    ``by_vectorcall(args, names, values)``."""
    side = Side()
    values = []
    built: dict[int, TracedConfig] = {}  # a recipe given twice is one object given twice
    for v in case.values:
        if isinstance(v, Config):
            cfg = built.get(id(v))
            if cfg is None:
                cfg = built[id(v)] = TracedConfig(
                    side.log, f"caller#{len(side.configs)}", v.values, missing=v.missing,
                    refuse=v.refuse, explode=v.explode)
                side.configs.append(cfg)
            values.append(cfg)
        else:
            if type(v) is list:
                _shared_lists.append(v)
            values.append(v)
    try:
        with installed(namespace, side, case):
            try:
                if case.via_dict or by_vectorcall is None:
                    result: Any = ("returned", _norm(call(*case.args, **dict(zip(case.names, values))), side))
                else:
                    result = ("returned", _norm(by_vectorcall(case.args, case.names, tuple(values)), side))
            except Exception as exc:  # noqa: BLE001 - the exception is the outcome
                result = _exc_key(exc)
        log = tuple(
            (e[0], e[1], tuple(_norm(a, side) for a in e[2]), tuple((k, _norm(v, side)) for k, v in e[3]))
            if e[0] == "call" else (*e[:3], *(_norm(v, side) for v in e[3:]))
            for e in side.log
        )
        configs = tuple(
            tuple(sorted((k, _norm(v, side)) for k, v in state(cfg).items())) for cfg in side.configs
        )
        return Outcome(result, log, configs)
    finally:
        _shared_lists.clear()
