"""The dependency that authenticates and authorises each request of a protected route."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from fastapi import HTTPException, status

from .requirement import Requirement


def build_guard(requirement: Requirement) -> Callable[..., Any]:
    """Return the FastAPI dependency that admits only requests meeting ``requirement``.

    Called once per protected route, when the route is registered.
    """

    def guard() -> None:
        # Fail closed until authentication is configured.
        raise HTTPException(status.HTTP_401_UNAUTHORIZED, "authentication is not configured",
                            headers={"WWW-Authenticate": "Bearer"})

    return guard
