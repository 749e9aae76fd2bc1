"""The package's authenticator: the dependency that finds a request's principal in its bearer token.

An application that authenticates by sessions, API keys or an identity provider replaces it with
its own dependency returning a ``Principal``::

    app.dependency_overrides[get_principal] = my_principal
"""

from __future__ import annotations

import logging

from fastapi import status
from fastapi.security import HTTPBearer
from starlette.requests import HTTPConnection

from .._route import keep_signature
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


def bearer_token(request: HTTPConnection) -> str | None:
    """The token of the request's ``Authorization: Bearer`` header, read as ``bearer_scheme``
    reads it (the scheme in any case, the token stripped); ``None`` without one."""
    authorization = request.headers.get("Authorization")
    if not authorization:
        return None
    scheme, _, token = authorization.partition(" ")
    token = token.strip()
    if not scheme or not token or scheme.lower() != "bearer":
        return None
    return token


async def principal_of(token: str | None) -> Principal:
    """The principal named by a bearer ``token``; 401 when it names no valid one."""
    if token is None:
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
        return await tokens.decode_token_async(token)
    except tokens.TokenError as exc:
        logger.debug("bearer token refused: %s", exc)
        raise unauthorized(str(exc), invalid_token=True) from None


class _BearerAuthenticator(HTTPBearer):
    """The bearer scheme and the principal it names, found in one step.

    A security scheme itself, so FastAPI documents it on every operation that depends on it,
    as it would ``bearer_scheme``; one dependency rather than a principal depending on the
    scheme spares each guarded request a level of dependency solving.
    """

    async def __call__(self, request: HTTPConnection) -> Principal:  # type: ignore[override]
        # The header is read here rather than by HTTPBearer.__call__, which would wrap the
        # token in a pydantic model for nobody to read.
        return await principal_of(bearer_token(request))


#: The dependency every guard takes its principal from; replace it with
#: ``app.dependency_overrides[get_principal] = ...`` to authenticate otherwise.
get_principal = _BearerAuthenticator(
    scheme_name=bearer_scheme.scheme_name,
    bearerFormat=bearer_scheme.model.bearerFormat,  # type: ignore[attr-defined]
    description=bearer_scheme.model.description,
    auto_error=False,
)
keep_signature(get_principal)
