"""Bearer tokens: JWTs checked (and issued) with the configured algorithm and key."""

from __future__ import annotations

import time
from dataclasses import dataclass
from typing import Any

import jwt
from jwt.algorithms import get_default_algorithms

from .principal import Principal
from .settings import AuthConfigurationError, AuthSettings, get_settings


class TokenError(Exception):
    """A token was refused; ``str(error)`` is safe to show the client (no token, no key)."""


# PyJWT refuses keys shorter than the algorithm needs (RFC 7518 3.2) instead of only warning.
_jwt = jwt.PyJWT(options={"enforce_minimum_key_length": True})


@dataclass(frozen=True, slots=True)
class _Keys:
    settings: AuthSettings
    verify: Any
    sign: Any  # None when tokens cannot be issued here (a public key only)


_keys: _Keys | None = None


def _prepare(settings: AuthSettings, material: str, what: str) -> Any:
    algorithm = get_default_algorithms().get(settings.jwt_algorithm)
    if algorithm is None:  # EdDSA and the RSA/EC families need the cryptography package
        raise AuthConfigurationError(
            f"JWT algorithm {settings.jwt_algorithm} is not available: install PyJWT[crypto]"
        )
    try:
        key = algorithm.prepare_key(material)
    except (jwt.InvalidKeyError, ValueError, TypeError) as exc:  # never echo the key
        raise AuthConfigurationError(
            f"{what} is not a usable {settings.jwt_algorithm} key ({type(exc).__name__})"
        ) from None
    weakness = algorithm.check_key_length(key)
    if weakness:
        raise AuthConfigurationError(f"{what} is too weak for {settings.jwt_algorithm}: {weakness}")
    return key


def _load_keys(settings: AuthSettings) -> _Keys:
    if settings.is_hmac:
        if settings.secret_key is None or not settings.secret_key.get_secret_value():
            raise AuthConfigurationError(
                f"no key for {settings.jwt_algorithm} bearer tokens: set QUILLMERE_SECRET_KEY "
                "(at least 32 random bytes, e.g. `python -c 'import secrets; "
                "print(secrets.token_urlsafe(48))'`) or call "
                "quillmere_core.auth.settings.configure(secret_key=...)"
            )
        key = _prepare(settings, settings.secret_key.get_secret_value(), "QUILLMERE_SECRET_KEY")
        return _Keys(settings, key, key)
    if not settings.jwt_public_key:
        raise AuthConfigurationError(
            f"no public key for {settings.jwt_algorithm} bearer tokens: set "
            "QUILLMERE_JWT_PUBLIC_KEY to a PEM public key or call "
            "quillmere_core.auth.settings.configure(jwt_public_key=...)"
        )
    verify = _prepare(settings, settings.jwt_public_key, "QUILLMERE_JWT_PUBLIC_KEY")
    sign = None
    if settings.jwt_private_key is not None:
        sign = _prepare(settings, settings.jwt_private_key.get_secret_value(),
                        "QUILLMERE_JWT_PRIVATE_KEY")
    return _Keys(settings, verify, sign)


def keys() -> _Keys:
    """The prepared keys of the settings in force; raises ``AuthConfigurationError`` if unusable."""
    global _keys
    settings = get_settings()
    if _keys is None or _keys.settings is not settings:
        _keys = _load_keys(settings)
    return _keys


def check_configuration() -> None:
    """Fail now, with a clear message, if bearer tokens cannot be verified as configured."""
    if get_settings().jwt_enabled:
        keys()


def decode_token(token: str) -> Principal:
    """The principal a token names; ``TokenError`` when it is not a valid, current token."""
    prepared = keys()
    settings = prepared.settings
    required = ["exp", "sub"]
    if settings.jwt_issuer is not None:
        required.append("iss")
    if settings.jwt_audience is not None:
        required.append("aud")
    try:
        claims = _jwt.decode(
            token,
            prepared.verify,
            # One algorithm only: never "none", never an HMAC check with a public key.
            algorithms=[settings.jwt_algorithm],
            options={"require": required},
            issuer=settings.jwt_issuer,
            audience=settings.jwt_audience,
            leeway=settings.jwt_leeway,
        )
    except jwt.ExpiredSignatureError:
        raise TokenError("token has expired") from None
    except jwt.ImmatureSignatureError:
        raise TokenError("token is not yet valid") from None
    except jwt.InvalidTokenError:
        raise TokenError("invalid token") from None
    subject = claims["sub"]
    if not isinstance(subject, str) or not subject:
        raise TokenError("invalid token")
    roles = claims.get("roles", ())
    if not isinstance(roles, list | tuple) or not all(isinstance(r, str) and r for r in roles):
        raise TokenError("invalid token")
    return Principal(subject, tuple(roles))


def issue_token(subject: str, *, roles: tuple[str, ...] | list[str] = (),
                expires_in: int = 3600) -> str:
    """A signed bearer token for ``subject``, valid for ``expires_in`` seconds.

    It carries ``roles`` as its ``roles`` claim and the configured issuer and audience.
    """
    if not isinstance(subject, str) or not subject:
        raise ValueError("subject must be a non-empty string")
    if isinstance(roles, str) or not all(isinstance(r, str) and r for r in roles):
        raise ValueError("roles must be a sequence of non-empty strings")
    if expires_in <= 0:
        raise ValueError("expires_in must be a positive number of seconds")
    prepared = keys()
    settings = prepared.settings
    if prepared.sign is None:
        raise AuthConfigurationError(
            f"cannot issue {settings.jwt_algorithm} tokens without a private key: set "
            "QUILLMERE_JWT_PRIVATE_KEY or call "
            "quillmere_core.auth.settings.configure(jwt_private_key=...)"
        )
    now = int(time.time())
    claims: dict[str, Any] = {"sub": subject, "iat": now, "exp": now + int(expires_in)}
    if roles:
        claims["roles"] = list(roles)
    if settings.jwt_issuer is not None:
        claims["iss"] = settings.jwt_issuer
    if settings.jwt_audience is not None:
        claims["aud"] = settings.jwt_audience
    return _jwt.encode(claims, prepared.sign, algorithm=settings.jwt_algorithm)
