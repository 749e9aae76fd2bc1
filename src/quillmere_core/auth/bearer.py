"""The package's authenticator: the dependency that finds a request's principal in its bearer token.

An application that authenticates by sessions, API keys or an identity provider replaces it with
its own dependency returning a ``Principal``::

    app.dependency_overrides[get_principal] = my_principal
"""

from __future__ import annotations

import logging
from typing import Annotated

from fastapi import Depends, status
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer

from . import tokens
from .errors import AuthError
from .principal import Principal
from .settings import get_settings

__all__ = ["bearer_scheme", "get_principal", "unauthorized"]

logger = logging.getLogger("quillmere_core.auth")
_warned_disabled = False


def unauthorized(message: str, *, invalid_token: bool = False) -> AuthError:
    # RFC 6750 3.1: no error code when the request carried no credentials at all.
    challenge = 'Bearer error="invalid_token"' if invalid_token else "Bearer"
    return AuthError(status.HTTP_401_UNAUTHORIZED, message, challenge=challenge)


# auto_error=False: a missing header is answered by us, in the package's envelope; the scheme
# still appears in the OpenAPI document of every protected operation (the Authorize button).
bearer_scheme = HTTPBearer(
    scheme_name="BearerToken",
    bearerFormat="JWT",
    description="A JWT in the Authorization header: `Authorization: Bearer <token>`.",
    auto_error=False,
)


async def get_principal(
    credentials: Annotated[HTTPAuthorizationCredentials | None, Depends(bearer_scheme)],
) -> Principal:
    """The principal named by the request's bearer token; 401 when it has no valid one."""
    if credentials is None:
        raise unauthorized("authentication required")
    if not get_settings().jwt_enabled:
        # The application said it authenticates on its own but did not override us.
        global _warned_disabled
        if not _warned_disabled:
            _warned_disabled = True
            logger.warning("QUILLMERE_JWT_ENABLED is false but get_principal is not overridden: "
                           "every protected route answers 401")
        raise unauthorized("authentication required")
    try:
        return await tokens.decode_token_async(credentials.credentials)
    except tokens.TokenError as exc:
        logger.debug("bearer token refused: %s", exc)
        raise unauthorized(str(exc), invalid_token=True) from None
