"""The dependency that authenticates and authorises each request of a protected route."""

from __future__ import annotations

from collections.abc import Callable, Coroutine
from typing import Annotated, Any

from fastapi import Depends, status
from starlette.concurrency import run_in_threadpool

from . import policy, tokens
from ._types import AuthError
from .principal import Principal, get_principal
from .requirement import Requirement

Guard = Callable[..., Coroutine[Any, Any, Principal]]
#: Decisions for principals with at most this many roles are taken on the event loop.
_INLINE_ROLES = 8


def build_guard(requirement: Requirement) -> Guard:
    """Return the FastAPI dependency that admits only requests meeting ``requirement``.

    Called once per protected route, when the route is registered. Everything that can be
    wrong with the configuration fails here, at start-up, rather than at the first request:
    a missing or weak token key, a missing object or action, an unreachable policy database.
    Registering also grants ``(default_role, obj, act)``, once: subjects given the router's
    default role can use its routes, and a grant an administrator revoked stays revoked.
    """
    obj, act, role = requirement.obj, requirement.act, requirement.role
    # A protected route must say what it protects: without an object or an action no policy
    # could ever name it, so the route would be closed to everyone (or, read as a wildcard,
    # open to anyone with any permission). Neither is what its author meant.
    if obj is None or act is None:
        missing = "auth_obj" if obj is None else "auth_act"
        raise ValueError(
            f"a protected route needs an object and an action, but {missing} is not set on "
            "the route configuration or the router; set it, or make the route public with "
            "auth=False"
        )
    for kind, value in (("object", obj), ("action", act)):
        policy.check_name(kind, value)
    if role is not None:
        policy.check_name("role", role)
    tokens.check_configuration()

    store = policy.get_store(requirement.db_config_name)
    default_role = requirement.default_role
    if default_role:
        store.grant_default(policy.check_name("default role", default_role), obj, act)

    async def guard(principal: Annotated[Principal | None, Depends(get_principal)]) -> Principal:
        if principal is None:  # an application's own authenticator found nobody
            raise AuthError(status.HTTP_401_UNAUTHORIZED, "authentication required",
                            challenge="Bearer")
        roles = principal.roles
        if type(roles) is not tuple:  # an application's principal may carry a list
            roles = tuple(roles)
        if store.due():
            # The database is read at most once a second, off the event loop.
            await run_in_threadpool(store.refresh)
        if len(roles) <= _INLINE_ROLES:
            allowed = store.decide(principal.subject, roles, obj, act, role)
        else:
            # A decision costs a policy evaluation per name (a fraction of a millisecond each,
            # when not cached): one for a token with many roles is taken off the event loop.
            allowed = await run_in_threadpool(store.decide, principal.subject, roles, obj, act,
                                              role)
        if not allowed:
            raise AuthError(status.HTTP_403_FORBIDDEN, "permission denied")
        return principal

    return guard
