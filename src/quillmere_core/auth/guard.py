"""The dependency that authenticates and authorises each request of a protected route."""

from __future__ import annotations

from collections.abc import Callable, Coroutine
from typing import Annotated, Any

from fastapi import Depends, Request, status
from starlette.concurrency import run_in_threadpool

from .._route import ADMIT_AGAIN, IN_ONE_STEP, keep_signature
from . import policy
from .bearer import get_principal
from .errors import AuthError
from .principal import Principal
from .requirement import Requirement

Guard = Callable[..., Coroutine[Any, Any, Principal]]
#: Decisions for principals with at most this many roles are taken on the event loop.
_INLINE_ROLES = 8
# The scope key of the principal an application's own authenticator found.
_ADMITTED = "quillmere.admitted"


def build_guard(requirement: Requirement, store: policy.PolicyStore | None = None) -> Guard:
    """Return the FastAPI dependency that admits only requests meeting ``requirement``, decided
    on the rules of ``store`` (``None``: the policy store of the requirement's database, looked
    up at the first request, after the router's start step has made it).

    It only builds the dependency: the router's registration (``AuthRouter.add_guarded_route``)
    has checked the requirement and the token keys and queued the default grant before.
    """
    obj, act, role = requirement.obj, requirement.act, requirement.role
    if obj is None or act is None:  # the registration refuses such a requirement first
        raise ValueError("a protected route needs an object and an action")
    db_config_name = requirement.db_config_name

    async def admit(principal: Principal | None) -> Principal:
        nonlocal store
        if store is None:
            store = await run_in_threadpool(policy.get_store, db_config_name)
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

    # Run again by a body reader whose body took long. Made once, not per request: a closure
    # over the request, kept in its scope, would make each request a cycle for the collector.
    async def admit_again_as(request: Request) -> None:
        # The application's own authenticator is not run again; its principal is asked again.
        await admit(request.scope[_ADMITTED])

    async def admit_again_by_token(request: Request) -> None:
        # The token's times as well: it may have expired while its body arrived.
        await admit(await get_principal(request))

    async def guard(request: Request,
                    principal: Annotated[Principal | None, Depends(get_principal)]) -> Principal:
        request.scope[ADMIT_AGAIN], request.scope[_ADMITTED] = admit_again_as, principal
        return await admit(principal)

    keep_signature(guard)

    async def guard_in_one_step(request: Request) -> Principal:
        request.scope[ADMIT_AGAIN] = admit_again_by_token
        return await admit(await get_principal(request))

    # FastAPI solves each level of dependencies at a cost per request that shows beside a read
    # by key: while the application has not replaced the authenticator, the route runs the
    # guard and the package's own authenticator as one dependency.
    setattr(guard, IN_ONE_STEP, (guard_in_one_step, get_principal))
    return guard
