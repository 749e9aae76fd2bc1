"""The router that ``AuthController.create`` builds and returns."""

from __future__ import annotations

import re
from collections.abc import Callable, Sequence
from typing import Any

from fastapi import APIRouter, Depends

from ..controller._envelope import EnvelopeRoute, error_responses
from . import guard
from .requirement import Requirement

# Characters no request path can hold where a route prefix needs them.
_BAD_PREFIX_CHARS = re.compile(r"[\s?#{}]")


def check_prefix(prefix: str) -> str:
    """``prefix`` itself when it can prefix routes, else a ``ValueError`` naming it."""
    if not isinstance(prefix, str):
        raise TypeError(f"route prefix must be a str, got {type(prefix).__name__}")
    reason = None
    if not prefix.startswith("/"):
        reason = "it must start with '/'"
    elif prefix != "/" and prefix.endswith("/"):
        reason = "it must not end with '/' (an empty table or schema name leaves one)"
    elif prefix == "/":
        reason = "it must name at least one path segment"
    elif "//" in prefix:
        reason = "it has an empty path segment"
    elif _BAD_PREFIX_CHARS.search(prefix):
        reason = "it must not contain blanks, '?', '#', '{' or '}'"
    if reason:
        raise ValueError(f"invalid route prefix {prefix!r}: {reason}")
    return prefix


class AuthRouter(APIRouter):
    """An ``APIRouter`` that carries the permission values of one table's routes.

    Its routes answer in the package's envelope, errors included, on any application that
    mounts it.
    """

    def __init__(
        self,
        *,
        prefix: str = "",
        tags: list[str] | None = None,
        db_config_name: str | None = None,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
    ) -> None:
        # Refused here with its name, not later by an assertion deep inside FastAPI.
        check_prefix(prefix)
        super().__init__(prefix=prefix, tags=tags or None,  # type: ignore[arg-type]
                         route_class=EnvelopeRoute)
        self.db_config_name = db_config_name
        self.default_role = default_role
        self.auth_role = auth_role
        self.auth_obj = auth_obj
        self.auth_act = auth_act

    def requirement(self, config: Any) -> Requirement:
        """What a route with ``config`` requires: the route's values, else the router's."""
        return Requirement(
            obj=config.auth_obj if config.auth_obj is not None else self.auth_obj,
            act=config.auth_act if config.auth_act is not None else self.auth_act,
            role=config.auth_role if config.auth_role is not None else self.auth_role,
            default_role=self.default_role,
            db_config_name=self.db_config_name,
        )

    def add_guarded_route(
        self,
        path: str,
        endpoint: Callable[..., Any],
        *,
        config: Any,
        methods: Sequence[str],
        **route_kwargs: Any,
    ) -> None:
        """Add a route; unless ``config.auth`` is ``False`` it runs the guard before ``endpoint``.

        The guard comes from ``guard.build_guard``, looked up now, once per route.
        """
        if config.auth is not False:
            requirement = self.requirement(config)
            dependencies = [*(route_kwargs.pop("dependencies", None) or ()),
                            Depends(guard.build_guard(requirement))]
            openapi_extra = dict(route_kwargs.pop("openapi_extra", None) or {})
            openapi_extra["x-permission"] = {
                "role": requirement.role,
                "object": requirement.obj,
                "action": requirement.act,
            }
            responses = {**error_responses(401, 403), **(route_kwargs.pop("responses", None) or {})}
            route_kwargs.update(dependencies=dependencies, openapi_extra=openapi_extra,
                                responses=responses)
        self.add_api_route(path, endpoint, methods=list(methods), **route_kwargs)
