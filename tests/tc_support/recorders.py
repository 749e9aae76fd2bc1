"""Recording substitutes for the collaborators that ``AuthController.create`` calls.

All recorders of one ``Collaborators`` share one event log, so a test can check the order in which
the router, the default configurations, the merges and the controller happened.
"""

from __future__ import annotations

import builtins
import contextlib
import weakref
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

from .expected import MERGED_ATTRS, ROUTER_CONFIG_KEYWORDS

_MISSING = object()
COLLABORATOR_NAMES = ("AuthRouter", "RouterConfig", "GenericController")


@dataclass
class Call:
    args: tuple[Any, ...]
    kwargs: dict[str, Any]

    @property
    def keywords(self) -> list[str]:
        return list(self.kwargs)


class Router:
    """What the recording ``AuthRouter`` returns: an object nobody else could have made."""

    def __init__(self, kwargs: dict[str, Any]) -> None:
        self.kwargs = kwargs


class Config:
    """A plain route configuration, as the recording ``RouterConfig`` makes them."""

    def __init__(self, **values: Any) -> None:
        for name, value in values.items():
            setattr(self, name, value)

    def values(self) -> dict[str, Any]:
        return {name: getattr(self, name) for name in ROUTER_CONFIG_KEYWORDS}


class Controller:
    """What the recording ``GenericController`` returns; only weakly referenced by the recorder."""

    def __init__(self, kwargs: dict[str, Any]) -> None:
        self.kwargs = kwargs


Hook = Callable[[int, dict[str, Any]], Any]


@dataclass
class Recorder:
    """A collaborator substitute: records each call, then lets ``hook`` fail or replace the result."""

    name: str
    log: list[tuple[Any, ...]]
    make: Callable[[dict[str, Any]], Any]
    keep_results: bool = True
    hook: Hook | None = None
    calls: list[Call] = field(default_factory=list)
    results: list[Any] = field(default_factory=list)
    result_refs: list[weakref.ref[Any]] = field(default_factory=list)

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append(Call(args, dict(kwargs)))
        self.log.append((self.name, kwargs.get("auth_act")) if self.name == "RouterConfig"
                        else (self.name,))
        result = self.make(kwargs)
        if self.hook is not None:
            replaced = self.hook(len(self.calls), kwargs)
            if replaced is not None:
                result = replaced
        with contextlib.suppress(TypeError):
            self.result_refs.append(weakref.ref(result))
        if self.keep_results:
            self.results.append(result)
        return result


class Collaborators:
    """The three recorders, installed into the module's namespace for one test."""

    def __init__(self) -> None:
        self.log: list[tuple[Any, ...]] = []
        self.auth_router = Recorder("AuthRouter", self.log, Router)
        self.router_config = Recorder("RouterConfig", self.log, lambda kw: Config(**kw))
        # The controller must not be kept alive by the test: create() is to drop it at once.
        self.generic_controller = Recorder("GenericController", self.log, Controller,
                                           keep_results=False)

    @property
    def by_name(self) -> dict[str, Recorder]:
        return {"AuthRouter": self.auth_router, "RouterConfig": self.router_config,
                "GenericController": self.generic_controller}

    @property
    def controller_kwargs(self) -> dict[str, Any]:
        (call,) = self.generic_controller.calls
        return call.kwargs

    @property
    def router_kwargs(self) -> dict[str, Any]:
        (call,) = self.auth_router.calls
        return call.kwargs

    def nothing_called(self) -> bool:
        return not self.log


@contextlib.contextmanager
def rebound(module: ModuleType, **names: Any) -> Iterator[None]:
    """Rebind (or, for the value ``_MISSING``, delete) module globals and builtins; restore after.

    A key ``builtins__X`` names the builtin ``X``.
    """
    saved: list[tuple[Any, str, Any]] = []
    try:
        for key, value in names.items():
            target: Any = module.__dict__
            name = key
            if key.startswith("builtins__"):
                target, name = builtins.__dict__, key.removeprefix("builtins__")
            saved.append((target, name, target.get(name, _MISSING)))
            if value is _MISSING:
                target.pop(name, None)
            else:
                target[name] = value
        yield
    finally:
        for target, name, old in reversed(saved):
            if old is _MISSING:
                target.pop(name, None)
            else:
                target[name] = old


MISSING = _MISSING



@contextlib.contextmanager
def installed(module: ModuleType) -> Iterator[Collaborators]:
    collab = Collaborators()
    with rebound(module, **collab.by_name):
        yield collab


class Token:
    """A distinct non-None value, to tell one read of an attribute from the next."""

    def __init__(self, label: str) -> None:
        self.label = label

    def __repr__(self) -> str:
        return f"Token({self.label})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Token) and other.label == self.label

    def __hash__(self) -> int:
        return hash(self.label)


class Varying:
    """Marks an attribute of a ``TracingConfig`` whose every read returns a new ``Token``."""


class TracingConfig:
    """A route configuration that logs every read and assignment of the seven attributes.

    ``values`` holds the attributes; a name absent from it raises AttributeError on read.
    ``fail`` maps ("get" | "set", attribute, n-th access) to an exception to raise instead.
    ``frozen`` names attributes whose assignment is refused.
    """

    _TRACED = frozenset(ROUTER_CONFIG_KEYWORDS)

    def __init__(self, log: list[tuple[Any, ...]], label: str, values: dict[str, Any],
                 fail: dict[tuple[str, str, int], BaseException] | None = None) -> None:
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_values", dict(values))
        object.__setattr__(self, "_fail", dict(fail or {}))
        object.__setattr__(self, "_counts", {})

    def _count(self, kind: str, name: str) -> int:
        counts = object.__getattribute__(self, "_counts")
        counts[kind, name] = counts.get((kind, name), 0) + 1
        n: int = counts[kind, name]
        exc = object.__getattribute__(self, "_fail").get((kind, name, n))
        if exc is not None:
            raise exc
        return n

    def __getattribute__(self, name: str) -> Any:
        if name not in TracingConfig._TRACED:
            return object.__getattribute__(self, name)
        label = object.__getattribute__(self, "_label")
        object.__getattribute__(self, "_log").append(("get", label, name))
        n = object.__getattribute__(self, "_count")("get", name)
        values = object.__getattribute__(self, "_values")
        if name not in values:
            raise AttributeError(name)
        value = values[name]
        if value is Varying:
            return Token(f"{name}#{n}")
        return value

    def __setattr__(self, name: str, value: Any) -> None:
        if name not in TracingConfig._TRACED:
            object.__setattr__(self, name, value)
            return
        label = object.__getattribute__(self, "_label")
        object.__getattribute__(self, "_log").append(("set", label, name, value))
        object.__getattribute__(self, "_count")("set", name)
        object.__getattribute__(self, "_values")[name] = value

    def stored(self) -> dict[str, Any]:
        return dict(object.__getattribute__(self, "_values"))


def expected_merge_trace(label: str, before: dict[str, Any],
                         default: dict[str, Any]) -> list[tuple[Any, ...]]:
    """The accesses one merge makes on a switched-on configuration, with the values it assigns.

    Attributes marked ``Varying`` are assigned the token of their second read.
    """
    trace: list[tuple[Any, ...]] = [("get", label, "enabled")]
    for name in MERGED_ATTRS:
        trace.append(("get", label, name))
        value = before[name]
        if value is None:
            trace.append(("set", label, name, default[name]))
        else:
            trace.append(("get", label, name))
            trace.append(("set", label, name, Token(f"{name}#2") if value is Varying else value))
    return trace
