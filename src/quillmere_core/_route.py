"""The route class behaviour behind the package's routes that is about building them, not serving.

``DeferredRoute``: FastAPI's state of a route (the dependant, a validator and serializer per
parameter and response, the request handler) is built when something first needs it, not when
the route is added. An application that includes the router builds that state for its own view
of each route (its prefix, its dependencies), so the router's own copy is mostly never needed:
building it at once doubled the cost of a table's registration.

``OwnBodyRoute``: an endpoint that reads its body itself, after its guard, declares the body all
the same, so that OpenAPI documents it as usual (request body, schema, component); the request
handler is built without it, so FastAPI never reads a body before the guard has run.

``build_application_views``: what an application builds for its included routers' routes at
its first request or document, built at its start instead; ``included_routers`` finds them.

``OneStepRoute``: a dependency that says it can do in one step what it does with dependencies
of its own (``IN_ONE_STEP``) is run that way while the application overrides none of them.

``keep_signature``: a dependency's signature evaluated once per definition, not per route.
"""

from __future__ import annotations

import dataclasses
import inspect
import re
import threading
from collections.abc import Callable, Coroutine, Iterator
from enum import IntEnum
from typing import Annotated, Any, get_args, get_origin

from fastapi import Request, Response, params
from fastapi import routing as fastapi_routing
from fastapi.datastructures import DefaultPlaceholder
from fastapi.dependencies.models import Dependant
from fastapi.dependencies.utils import get_dependant, get_parameterless_sub_dependant
from fastapi.openapi.constants import REF_PREFIX
from fastapi.routing import APIRoute
from starlette.routing import compile_path, get_name

from .envelope import ErrorEnvelope

#: The attribute that marks an endpoint whose declared body is for the documentation only.
READS_OWN_BODY = "reads_own_body"
#: The attribute of a dependency that can run in one step: ``(call, replaced)``, where ``call``
#: takes only the request and does what the dependency does with its sub-dependency
#: ``replaced``, as long as the application has not overridden ``replaced``.
IN_ONE_STEP = "in_one_step"
#: The scope key of a request's guard, run again by a body reader whose body took long: a
#: coroutine function of the request that raises the guard's refusal if it is no longer
#: admitted.
ADMIT_AGAIN = "quillmere.admit_again"

# Where FastAPI keeps the state (dependant, body field) of a route as an application includes
# it, while that route's handler is built; without it the route's own state is used.
_BUILDING = getattr(fastapi_routing, "_effective_route_context_var", None)


# Evaluated signatures, by the code they come from: the functions one definition makes (per
# route, per table) share theirs.
_signatures: dict[Any, inspect.Signature] = {}


def keep_signature[F](call: F) -> F:
    """``call`` with its signature, string annotations evaluated, kept on it for FastAPI.

    FastAPI evaluates a dependency's string annotations again for each route it builds; a kept
    signature is read as it is. Functions of one definition share one evaluation, unless each
    has defaults of its own or wraps another function (its signature is then that function's);
    any other callable is evaluated on its own.
    """
    code = getattr(call, "__code__", None) if inspect.isfunction(call) else None
    if code is not None and (call.__defaults__ or call.__kwdefaults__  # type: ignore[attr-defined]
                             or hasattr(call, "__wrapped__")):
        code = None
    signature = _signatures.get(code) if code is not None else None
    if signature is None:
        signature = inspect.signature(call, eval_str=True)  # type: ignore[arg-type]
        if code is not None:
            _signatures[code] = signature
    call.__signature__ = signature  # type: ignore[attr-defined]
    return call


def _state_being_built(route: APIRoute) -> Any:
    context = _BUILDING.get() if _BUILDING is not None else None
    if context is not None and getattr(context, "original_route", None) is route:
        return context
    return route


def _probe() -> None:  # the endpoint of the route that shows this version's defaults
    return None


_DEFAULTS = {name: param.default
             for name, param in inspect.signature(APIRoute.__init__).parameters.items()
             if param.default is not inspect.Parameter.empty}
# What the route state holds for options its constructor normalises with helpers of its own
# (form limits, in the versions that have them): read from a route built once, here.
_PROBE = APIRoute("/", _probe)
_NORMALISED = {name: getattr(_PROBE, name) for name in ("form_limits",) if hasattr(_PROBE, name)}
#: The options that are kept as given (what an application reads to include the route).
_PLAIN = ("response_model", "summary", "response_description", "deprecated", "operation_id",
          "response_model_include", "response_model_exclude", "response_model_by_alias",
          "response_model_exclude_unset", "response_model_exclude_defaults",
          "response_model_exclude_none", "include_in_schema", "response_class",
          "dependency_overrides_provider", "callbacks", "openapi_extra",
          "generate_unique_id_function", "strict_content_type", "max_body_size")
_building = threading.RLock()


class DeferredRoute(APIRoute):
    """An ``APIRoute`` whose dependant, fields and handler are built at their first use.

    What an application reads to include the route (path, endpoint, options) is set at once,
    as the constructor would set it; any other attribute builds the whole route first, by the
    constructor itself, so nothing differs but the moment. A route whose options need more
    than copying (a response model to find in the return annotation, say) is built at once.
    """

    def __init__(self, path: str, endpoint: Callable[..., Any], **options: Any) -> None:
        given = {**_DEFAULTS, **options}
        if (isinstance(given.get("response_model"), DefaultPlaceholder)
                or not options.keys() <= _DEFAULTS.keys()
                or any(options.get(name) is not None for name in _NORMALISED)
                or isinstance(given.get("status_code"), IntEnum)):
            super().__init__(path, endpoint, **options)
            return
        self.path = path
        self.endpoint = endpoint
        for name in _PLAIN:
            if name in given:
                setattr(self, name, given[name])
        for name, value in _NORMALISED.items():
            setattr(self, name, value)
        self.stream_item_type = None
        self.status_code = given.get("status_code")
        self.tags = given.get("tags") or []
        self.dependencies = list(given.get("dependencies") or [])
        self.responses = given.get("responses") or {}
        description = given.get("description") or inspect.cleandoc(endpoint.__doc__ or "")
        self.description = description.split("\f")[0].strip()
        route_name = given.get("name")
        self.name = get_name(endpoint) if route_name is None else route_name
        self.methods = {method.upper() for method in given.get("methods") or ["GET"]}
        self.path_regex, self.path_format, self.param_convertors = compile_path(path)
        self.__dict__["_deferred"] = (path, endpoint, options)

    def __getattr__(self, name: str) -> Any:
        # Only called for an attribute not set yet: the route's state is built now, once.
        if name.startswith("__"):
            raise AttributeError(name)
        with _building:
            deferred = self.__dict__.get("_deferred")
            if deferred is not None:
                self.__dict__["_deferred"] = None
                path, endpoint, options = deferred
                try:
                    super().__init__(path, endpoint, **options)
                except BaseException:
                    self.__dict__["_deferred"] = deferred
                    raise
        return object.__getattribute__(self, name)

    @property
    def deferred(self) -> bool:
        """Whether the route's own state is still to be built."""
        return self.__dict__.get("_deferred") is not None

    def dependency_roots(self) -> list[Dependant]:
        """The dependencies ``self.dependant.dependencies`` holds, without building the route.

        An application looks for lifespan-scoped dependencies among them when it starts; only
        the route's and the endpoint's ``Depends`` are analysed for it, not every parameter.
        """
        if not self.deferred:
            return list(self.dependant.dependencies)
        signature = inspect.signature(self.endpoint)
        depends = [param for param in signature.parameters.values() if _is_depends(param)]

        def stand_in() -> None:  # the endpoint's dependencies, without its other parameters
            return None

        stand_in.__signature__ = signature.replace(parameters=depends)  # type: ignore[attr-defined]
        own = get_dependant(path=self.path_format, call=stand_in, scope="function").dependencies
        return [*(get_parameterless_sub_dependant(depends=depends, path=self.path_format)
                  for depends in self.dependencies), *own]


def build_application_views(app: Any, wanted: Callable[[Any], bool]) -> None:
    """Build ``app``'s own view of the routes of every router it includes that ``wanted``
    accepts, now, as it would at its first request.

    An application builds that state (each route's dependant, fields and handler for its
    prefix and dependencies) when a request or its document first needs it. Built at start,
    it is made before the start-up objects are frozen, so that it too stays out of the
    collector's full passes, and the first request does not wait for it. One walk over the
    application's routes serves every router. Versions of FastAPI that build the state when
    the router is included have nothing to do here.
    """
    routes = getattr(getattr(app, "router", None), "routes", ())
    _build_views(routes, wanted, {})


def _build_views(routes: Any, wanted: Callable[[Any], bool], reaches: dict[int, bool]) -> None:
    for route in routes:
        original = _included_router(route)
        if original is None:
            continue
        if wanted(original):
            route.effective_candidates()
        elif _reaches(original, wanted, reaches):
            # A wanted router is included inside this one: its branch is among this one's.
            _build_views(route.effective_candidates(), wanted, reaches)


def included_routers(app: Any, wanted: Callable[[Any], bool]) -> list[Any]:
    """The routers ``wanted`` accepts that ``app`` includes, at any depth, each once, in the
    order they were included (none of their routes is built to find them)."""
    found: dict[int, Any] = {}
    for router, _prefix in _included(app, wanted):
        found.setdefault(id(router), router)
    return list(found.values())


# A path parameter, whatever its name.
_PARAMETER = re.compile(r"{[^}]*}")


def repeated_routes(app: Any, wanted: Callable[[Any], bool]) -> list[str]:
    """The operations (``"POST /v1/shop/order"``) that two routers ``wanted`` accepts both
    declare at one path of ``app``: the one included first answers all their requests, while
    the document describes the other's. The same router included twice repeats nothing.
    Found where FastAPI keeps the routers an application includes (as ``included_routers``)."""
    owners: dict[tuple[str, str], int] = {}
    repeated: dict[str, None] = {}
    for router, prefix in _included(app, wanted):
        for route in router.routes:
            path = getattr(route, "path_format", None)
            if path is None:
                continue
            # Paths that differ in their parameters' names alone match alike.
            pattern = _PARAMETER.sub("{}", prefix + path)
            for method in sorted(getattr(route, "methods", None) or ()):
                if owners.setdefault((method, pattern), id(router)) != id(router):
                    repeated[f"{method} {prefix}{path}"] = None
    return list(repeated)


def _included(app: Any, wanted: Callable[[Any], bool]) -> Iterator[tuple[Any, str]]:
    """Each inclusion in ``app`` of a router ``wanted`` accepts, at any depth, in order, with
    the prefix the application serves its routes under (besides their own)."""
    def walk(routes: Any, prefix: str, reaches: dict[int, bool]) -> Iterator[tuple[Any, str]]:
        for route in routes:
            original = _included_router(route)
            if original is None:
                continue
            here = prefix + getattr(getattr(route, "include_context", None), "prefix", "")
            if wanted(original):
                yield original, here
            if _reaches(original, wanted, reaches):
                yield from walk(original.routes, here, reaches)

    return walk(getattr(getattr(app, "router", None), "routes", ()), "", {})


def _included_router(route: Any) -> Any:
    """The router that ``route`` stands for in an application, or ``None``.

    Looked up on the class first: an unknown attribute of a route not built yet would build it.
    """
    if not callable(getattr(type(route), "effective_candidates", None)):
        return None
    return getattr(route, "original_router", None)


def _reaches(outer: Any, wanted: Callable[[Any], bool], known: dict[int, bool]) -> bool:
    """Whether a router ``wanted`` accepts is included in ``outer``, at any depth (memoised)."""
    if id(outer) not in known:
        inner = (_included_router(route) for route in getattr(outer, "routes", ()))
        known[id(outer)] = any(router is not None and (wanted(router)
                                                       or _reaches(router, wanted, known))
                               for router in inner)
    return known[id(outer)]


def _is_depends(param: inspect.Parameter) -> bool:
    if isinstance(param.default, params.Depends):
        return True
    return get_origin(param.annotation) is Annotated and any(
        isinstance(meta, params.Depends) for meta in get_args(param.annotation)[1:])


class OwnBodyRoute(APIRoute):
    """Builds the handler of an endpoint marked ``reads_own_body`` without its declared body."""

    def get_route_handler(self) -> Callable[[Request], Coroutine[Any, Any, Response]]:
        if not getattr(self.endpoint, READS_OWN_BODY, False):
            return super().get_route_handler()
        state = _state_being_built(self)
        dependant, body_field = state.dependant, state.body_field
        # The handler reads what these say when it is built, and never again: OpenAPI, which
        # reads the route's state, still finds the body.
        state.dependant = dataclasses.replace(dependant, body_params=[])
        state.body_field = None
        try:
            return super().get_route_handler()
        finally:
            state.dependant, state.body_field = dependant, body_field


class OneStepRoute(APIRoute):
    """Runs the dependencies marked ``IN_ONE_STEP`` in one step while nothing they replace is
    overridden; the route's state (its OpenAPI document among the rest) is unchanged.

    Two handlers serve: one without those dependencies, whose one-step calls run first when
    they lead the route's dependencies and feed no parameter (as FastAPI would run them) or in
    their place otherwise, and the usual one, built at the first request that needs it. A
    request takes the first unless the application's overrides name a replaced dependency at
    that moment, so overrides set or removed at any time apply from the next request on.
    """

    def get_route_handler(self) -> Callable[[Request], Coroutine[Any, Any, Response]]:
        state = _state_being_built(self)
        dependant = state.dependant
        replaced: list[Any] = []
        first: list[Callable[[Request], Coroutine[Any, Any, Any]]] = []
        dependencies = []
        for sub in dependant.dependencies:
            one_step = getattr(sub.call, IN_ONE_STEP, None)
            if one_step is None or [d.call for d in sub.dependencies] != [one_step[1]]:
                dependencies.append(sub)
                continue
            call, replaced_call = one_step
            replaced.append(replaced_call)
            if not dependencies and sub.name is None:
                # Its value goes to no parameter, so it can run before FastAPI's handler.
                first.append(call)
            else:
                dependencies.append(get_dependant(path=sub.path or self.path_format, call=call,
                                                  name=sub.name, use_cache=sub.use_cache,
                                                  scope=sub.scope))
        if not replaced:
            return super().get_route_handler()
        state.dependant = dataclasses.replace(dependant, dependencies=dependencies)
        try:
            quick = super().get_route_handler()
        finally:
            state.dependant = dependant
        provider = state.dependency_overrides_provider
        # The usual handler is built at the first request that needs it: most applications
        # never override the package's own dependencies, and every route's start paid for it.
        usual: Callable[[Request], Coroutine[Any, Any, Response]] | None = None

        async def handler(request: Request) -> Response:
            nonlocal usual
            overrides = getattr(provider, "dependency_overrides", None)
            if overrides and any(call in overrides for call in replaced):
                if usual is None:
                    usual = self._usual_handler(state)
                return await usual(request)
            for call in first:
                await call(request)
            return await quick(request)

        return handler

    def _usual_handler(self, state: Any) -> Callable[[Request], Coroutine[Any, Any, Response]]:
        """FastAPI's own handler for the route's state ``state`` (an application's view of the
        route, or the route itself), built as it is built when the application builds that
        view."""
        if state is self or _BUILDING is None:
            return super().get_route_handler()
        token = _BUILDING.set(state)
        try:
            return super().get_route_handler()
        finally:
            _BUILDING.reset(token)


#: Where OpenAPI finds the error envelope's schema: the component that pydantic names after the
#: class (any model field of type ``ErrorEnvelope`` in the document brings it in).
ERROR_ENVELOPE_REF = {"$ref": REF_PREFIX + ErrorEnvelope.__name__}


def error_responses_by_reference(responses: dict[int | str, Any],
                                 keep_model: bool) -> tuple[dict[int | str, Any], bool]:
    """``responses`` with the error envelope's entries referring to its component directly.

    An entry given as ``{"model": ErrorEnvelope, ...}`` costs FastAPI a validator and serializer
    of its own per route and status (twice: for the route and for its inclusion in an
    application), to produce the same ``$ref`` every time. The first such entry is kept as it
    is when ``keep_model`` is true, so that the router's routes bring the component in; the
    second value tells whether one was kept.
    """
    kept = False
    by_reference: dict[int | str, Any] = {}
    for status, entry in responses.items():
        if isinstance(entry, dict) and entry.get("model") is ErrorEnvelope \
                and entry.keys() <= {"model", "description", "headers"}:
            if keep_model and not kept:
                kept = True
            else:
                entry = {**entry, "content": {"application/json": {
                    "schema": dict(ERROR_ENVELOPE_REF)}}}
                del entry["model"]
        by_reference[status] = entry
    return by_reference, kept
