"""Who a request comes from: the value every authenticator returns.

The package's own authenticator, ``get_principal``, reads a bearer token (``auth/bearer.py``); an
application that authenticates by sessions, API keys or an identity provider replaces it with its
own dependency returning a ``Principal``::

    app.dependency_overrides[get_principal] = my_principal
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

__all__ = ["Principal"]


@dataclass(frozen=True, slots=True)
class Principal:
    """The authenticated subject of a request and the roles its credentials carry."""

    subject: str
    roles: tuple[str, ...] = ()


def __getattr__(name: str) -> Any:
    # The authenticator is importable from here too, where applications have always found it;
    # it is loaded on first use because it depends on the token module, which builds Principals.
    if name in ("bearer_scheme", "get_principal"):
        from . import bearer

        return getattr(bearer, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
