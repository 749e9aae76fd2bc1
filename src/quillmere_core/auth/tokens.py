"""Bearer tokens: JWTs checked (and issued) with the configured algorithm and key."""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Any

import jwt
from jwt.algorithms import get_default_algorithms

from ._types import Principal
from .settings import AuthConfigurationError, AuthSettings, get_settings


class TokenError(Exception):
    """A token was refused; ``str(error)`` is safe to show the client (no token, no key)."""


#: The longest role name a token may carry: what a policy rule can store.
MAX_ROLE_LENGTH = 255
# The last second of year 9999: no time claim of a real token lies beyond it.
_LATEST_TIME = 253_402_300_799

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
    _check_times(claims, settings)
    roles = claims.get("roles", ())
    if not isinstance(roles, list | tuple):
        raise TokenError("invalid token")
    if len(roles) > settings.jwt_max_roles:
        raise TokenError("token carries too many roles")
    if not all(isinstance(r, str) and r and len(r) <= MAX_ROLE_LENGTH for r in roles):
        raise TokenError("invalid token")
    return Principal(subject, tuple(roles))


def _check_times(claims: dict[str, Any], settings: AuthSettings) -> None:
    # PyJWT takes "1797650000" (a string) and 10**400 for times; RFC 7519 says NumericDate.
    for name in ("exp", "nbf", "iat"):
        value = claims.get(name)
        if value is None and name != "exp":
            continue
        # (An int is compared as it is: math.isfinite would overflow on 10**400.)
        if (isinstance(value, bool) or not isinstance(value, int | float)
                or (isinstance(value, float) and not math.isfinite(value))
                or not 0 <= value <= _LATEST_TIME):
            raise TokenError("invalid token")
    lifetime = settings.jwt_max_lifetime
    if lifetime is not None and claims["exp"] > time.time() + lifetime + settings.jwt_leeway:
        raise TokenError("token expires too far ahead")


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
    # Never a token that decode_token would refuse.
    if len(roles) > settings.jwt_max_roles or any(len(r) > MAX_ROLE_LENGTH for r in roles):
        raise ValueError(f"a token carries at most {settings.jwt_max_roles} roles (QUILLMERE_JWT_"
                         f"MAX_ROLES) of at most {MAX_ROLE_LENGTH} characters each")
    if settings.jwt_max_lifetime is not None and expires_in > settings.jwt_max_lifetime:
        raise ValueError(f"expires_in exceeds QUILLMERE_JWT_MAX_LIFETIME "
                         f"({settings.jwt_max_lifetime:g} seconds)")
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
