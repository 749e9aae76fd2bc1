"""Keys as the installed PyJWT takes them.

PyJWT 2.16 binds a key to its one algorithm (``jwt.Key``) and deprecates bare key material,
which PyJWT 3 will refuse; the releases before it take only bare material.
"""

from __future__ import annotations

from typing import Any

import jwt

_Key: Any = getattr(jwt, "Key", None)


def bound_key(prepared: Any, algorithm: str) -> Any:
    """``prepared`` (bytes for an HMAC secret, else a ``cryptography`` key) bound to
    ``algorithm`` where PyJWT can bind it; ``None`` stays ``None``."""
    if _Key is None or prepared is None:
        return prepared
    if isinstance(prepared, bytes):
        # Exactly as given: the secret has been checked already, and it is no key file.
        return _Key.from_secret(prepared, algorithm)
    return _Key.load(prepared, algorithm)
