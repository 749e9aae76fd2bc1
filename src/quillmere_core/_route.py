"""The route class behaviour behind the package's routes that is about building them, not serving.

``OwnBodyRoute``: an endpoint that reads its body itself, after its guard, declares the body all
the same, so that OpenAPI documents it as usual (request body, schema, component); the request
handler is built without it, so FastAPI never reads a body before the guard has run.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Coroutine
from typing import Any

from fastapi import Request, Response
from fastapi import routing as fastapi_routing
from fastapi.openapi.constants import REF_PREFIX
from fastapi.routing import APIRoute

from .envelope import ErrorEnvelope

#: The attribute that marks an endpoint whose declared body is for the documentation only.
READS_OWN_BODY = "reads_own_body"

# Where FastAPI keeps the state (dependant, body field) of a route as an application includes
# it, while that route's handler is built; without it the route's own state is used.
_BUILDING = getattr(fastapi_routing, "_effective_route_context_var", None)


def _state_being_built(route: APIRoute) -> Any:
    context = _BUILDING.get() if _BUILDING is not None else None
    if context is not None and getattr(context, "original_route", None) is route:
        return context
    return route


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
                and entry.keys() <= {"model", "description"}:
            if keep_model and not kept:
                kept = True
            else:
                entry = {"description": entry["description"],
                         "content": {"application/json": {"schema": dict(ERROR_ENVELOPE_REF)}}}
        by_reference[status] = entry
    return by_reference, kept
