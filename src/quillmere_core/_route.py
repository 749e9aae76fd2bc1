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
from fastapi.routing import APIRoute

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
