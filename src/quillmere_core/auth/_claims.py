"""Finding a claim where an identity provider puts it: at the top, or nested in objects."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

_MISSING: Any = object()


def find_claim(claims: Mapping[str, Any], path: str, default: Any = None) -> Any:
    """The value at ``path`` in ``claims``, else ``default``.

    A name present as given wins (``cognito:groups``, ``https://example.com/roles``); otherwise
    the dots of ``path`` lead into nested objects (``realm_access.roles``), and a nested name
    may hold dots itself (``resource_access.my.app.roles`` finds the client ``my.app``).
    """
    found = _find(claims, path)
    return default if found is _MISSING else found


def _find(claims: Mapping[str, Any], path: str) -> Any:
    if path in claims:
        return claims[path]
    parts = path.split(".")
    # Longest name first: a name with dots beats a shorter one that happens to be present.
    for cut in range(len(parts) - 1, 0, -1):
        inner = claims.get(".".join(parts[:cut]))
        if isinstance(inner, Mapping):
            found = _find(inner, ".".join(parts[cut:]))
            if found is not _MISSING:
                return found
    return _MISSING
