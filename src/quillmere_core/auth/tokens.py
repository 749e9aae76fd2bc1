"""Bearer tokens: JWTs checked (and issued) with the configured algorithm and key, or with the
keys an identity provider publishes."""

from __future__ import annotations

import asyncio
import math
import threading
import time
from collections.abc import Iterator
from concurrent.futures import Future
from dataclasses import dataclass
from typing import Any

import jwt
from jwt.algorithms import get_default_algorithms

from . import jwks
from ._bound_keys import bound_key
from ._claims import find_claim
from .principal import Principal
from .settings import AuthConfigurationError, AuthSettings, get_settings


class TokenError(Exception):
    """A token was refused; ``str(error)`` is safe to show the client (no token, no key)."""


class UnknownKeyError(TokenError):
    """The token names a key the key set does not hold; ``refresh`` is the re-read under way."""

    def __init__(self, refresh: Future[bool] | None) -> None:
        super().__init__("token signed with an unknown key")
        self.refresh = refresh


#: The longest role name a token may carry: what a policy rule can store.
MAX_ROLE_LENGTH = 255
#: The longest token read at all: a token at every bound (100 roles of 255 characters) takes
#: about 26 KB, and decoding one of 8 MB, which no header limit of the server refuses, held
#: the event loop for a quarter of a second, for anyone who sent one.
MAX_TOKEN_LENGTH = 64 * 1024
# The last second of year 9999: no time claim of a real token lies beyond it.
_LATEST_TIME = 253_402_300_799

# PyJWT refuses keys shorter than the algorithm needs (RFC 7518 3.2) instead of only warning.
_jwt = jwt.PyJWT(options={"enforce_minimum_key_length": True})


@dataclass(frozen=True, slots=True)
class _Keys:
    settings: AuthSettings
    verify: tuple[Any, ...]  # every key that verifies (HMAC: the signing one first)
    sign: Any  # None when tokens cannot be issued here (a public key only)
    key_set: jwks.KeySet | None = None  # the provider's keys, chosen by each token's kid


_keys: _Keys | None = None


#: How to make a shared secret that no check finds too weak.
_NEW_SECRET = ("at least 32 random bytes, e.g. `python -c 'import secrets; "
               "print(secrets.token_urlsafe(48))'`")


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
        how = f"; use {_NEW_SECRET}" if settings.is_hmac else ""
        raise AuthConfigurationError(
            f"{what} is too weak for {settings.jwt_algorithm}: {weakness.rstrip('.')}{how}")
    return key


def _load_keys(settings: AuthSettings) -> _Keys:
    if settings.jwt_jwks_url is not None:
        if settings.jwt_public_key:
            raise AuthConfigurationError(
                "both QUILLMERE_JWT_JWKS_URL and QUILLMERE_JWT_PUBLIC_KEY are set: tokens are "
                "verified by one of them; unset the other"
            )
        return _Keys(settings, (), None, jwks.key_set(settings))
    if settings.is_hmac:
        secrets = settings.secret_keys()
        if not secrets:
            raise AuthConfigurationError(
                f"no key for {settings.jwt_algorithm} bearer tokens: set QUILLMERE_SECRET_KEY "
                f"({_NEW_SECRET}) or call quillmere_core.auth.settings.configure(secret_key=...)"
            )
        prepared = tuple(
            bound_key(_prepare(settings, secret, "QUILLMERE_SECRET_KEY" if len(secrets) == 1
                               else f"QUILLMERE_SECRET_KEY (key {number} of {len(secrets)})"),
                      settings.jwt_algorithm)
            for number, secret in enumerate(secrets, 1))
        return _Keys(settings, prepared, prepared[0])
    sign: Any = None
    if settings.jwt_private_key is not None:
        sign = _prepare(settings, settings.jwt_private_key.get_secret_value(),
                        "QUILLMERE_JWT_PRIVATE_KEY")
    if settings.jwt_public_key:
        verify = _prepare(settings, settings.jwt_public_key, "QUILLMERE_JWT_PUBLIC_KEY")
    elif hasattr(sign, "public_key"):
        # The private key holds its public half: one that issues needs no second setting.
        verify = sign.public_key()
    else:
        raise AuthConfigurationError(
            f"no public key for {settings.jwt_algorithm} bearer tokens: set "
            "QUILLMERE_JWT_PUBLIC_KEY to a PEM public key or call "
            "quillmere_core.auth.settings.configure(jwt_public_key=...)"
        )
    algorithm = settings.jwt_algorithm
    return _Keys(settings, (bound_key(verify, algorithm),), bound_key(sign, algorithm))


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


def _candidates(token: str, prepared: _Keys) -> Iterator[tuple[Any, str, str | None]]:
    """The keys that may have signed ``token``, each with the one algorithm it verifies and the
    ``kid`` it was found by in the key set (None without one)."""
    if prepared.key_set is None:
        # One algorithm only: never "none", never an HMAC check with a public key.
        for key in prepared.verify:
            yield key, prepared.settings.jwt_algorithm, None
        return
    try:
        kid = jwt.get_unverified_header(token).get("kid")
    except jwt.InvalidTokenError:
        raise TokenError("invalid token") from None
    if not isinstance(kid, str) or not kid:
        raise TokenError("token names no signing key (kid)")
    found = prepared.key_set.get(kid)
    if found is None:
        raise UnknownKeyError(prepared.key_set.refresh())
    yield found, found.algorithm, kid


def _decode(token: str, prepared: _Keys, **checks: Any) -> tuple[dict[str, Any], Any, str | None]:
    """The claims of ``token`` verified by one of its candidate keys, that key and its kid."""
    failure: jwt.InvalidTokenError = jwt.InvalidSignatureError()
    for key, algorithm, kid in _candidates(token, prepared):
        try:
            material = key.key if kid is not None else key
            claims: dict[str, Any] = _jwt.decode(token, material, algorithms=[algorithm],
                                                 **checks)
            return claims, key, kid
        except jwt.InvalidSignatureError as exc:  # perhaps an older secret signed it
            failure = exc
    raise failure


@dataclass(frozen=True, slots=True)
class _Verified:
    """A token verified once: what it proved, and what must still hold for it to stand."""

    principal: Principal
    keys: _Keys  # the keys of the settings it was verified under
    key: Any  # the key that verified it (a key set's entry for its kid)
    kid: str | None
    expires: float  # exp
    starts: float  # the later of nbf and iat, -inf without either


# Verifying a signature costs far more than the rest of a request's authorisation: each token
# is verified once, then re-checked only for its times and for a change of the keys.
_VERIFIED_MAX = 4096
# And by the characters of the tokens held (an entry holds its claims too, about as many): a
# worker given tokens of a megabyte each grew by 2.4 MB for every one.
_VERIFIED_CHARS = 8 << 20
# A token longer than this is verified at each use: it alone would take much of the budget.
_VERIFIED_ENTRY_CHARS = _VERIFIED_CHARS >> 6
_verified: dict[str, _Verified] = {}
_verified_chars = 0
_verified_lock = threading.Lock()


def _remember(token: str, entry: _Verified) -> None:
    global _verified_chars
    if len(token) > _VERIFIED_ENTRY_CHARS:
        return
    with _verified_lock:
        if _verified.pop(token, None) is not None:
            _verified_chars -= len(token)
        while _verified and (len(_verified) >= _VERIFIED_MAX
                             or _verified_chars + len(token) > _VERIFIED_CHARS):
            # The oldest goes first; a token still in use is simply verified again.
            oldest = next(iter(_verified))
            del _verified[oldest]
            _verified_chars -= len(oldest)
        _verified[token] = entry
        _verified_chars += len(token)


def _recall(token: str, prepared: _Keys) -> Principal | None:
    """The principal of ``token`` verified before under the same keys, if its times still
    hold; ``TokenError`` when it has expired or is not valid yet."""
    entry = _verified.get(token)
    if entry is None or entry.keys is not prepared:
        return None
    if entry.kid is not None and prepared.key_set is not None \
            and prepared.key_set.get(entry.kid) is not entry.key:
        return None  # the provider replaced or withdrew the key
    now = time.time()
    leeway = prepared.settings.jwt_leeway
    if entry.expires <= now - leeway:  # as PyJWT compares them
        raise TokenError("token has expired")
    if entry.starts > now + leeway:
        raise TokenError("token is not yet valid")
    return entry.principal


def _claim_time(claims: dict[str, Any], name: str, default: float) -> float:
    value = claims.get(name)
    if value is None:
        return default
    return float(int(value))  # PyJWT has already checked that it is an integer


def forget_verified() -> None:
    """Drop every remembered token (tests; a key compromise is handled by changing the keys)."""
    global _verified_chars
    with _verified_lock:
        _verified.clear()
        _verified_chars = 0


def decode_token(token: str) -> Principal:
    """The principal a token names; ``TokenError`` when it is not a valid, current token.

    With a key set, a token naming a key the set lacks starts a background re-read and is
    refused with ``UnknownKeyError``; ``decode_token_async`` waits for that re-read instead.
    """
    if len(token) > MAX_TOKEN_LENGTH:
        raise TokenError("token is too long")
    prepared = keys()
    known = _recall(token, prepared)
    if known is not None:
        return known
    settings = prepared.settings
    required = ["exp"]
    if settings.jwt_subject_claim == "sub":
        required.append("sub")
    if settings.jwt_issuer is not None:
        required.append("iss")
    if settings.jwt_audience is not None:
        required.append("aud")
    try:
        claims, key, kid = _decode(
            token,
            prepared,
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
    subject = find_claim(claims, settings.jwt_subject_claim)
    if not isinstance(subject, str) or not subject:
        raise TokenError("invalid token")
    _check_times(claims, settings)
    roles = find_claim(claims, settings.jwt_roles_claim, ())
    if not isinstance(roles, list | tuple):
        raise TokenError("invalid token")
    if len(roles) > settings.jwt_max_roles:
        raise TokenError("token carries too many roles")
    if not all(isinstance(r, str) and r and len(r) <= MAX_ROLE_LENGTH for r in roles):
        raise TokenError("invalid token")
    principal = Principal(subject, tuple(roles))
    starts = max(_claim_time(claims, "nbf", float("-inf")),
                 _claim_time(claims, "iat", float("-inf")))
    _remember(token, _Verified(principal, prepared, key, kid, _claim_time(claims, "exp", 0.0),
                               starts))
    return principal


async def decode_token_async(token: str) -> Principal:
    """``decode_token`` that, for a key the key set lacks, awaits one early re-read of the set.

    The re-read runs on a thread of its own and is shared by every request waiting for it; the
    event loop goes on serving meanwhile. At most one starts per minimum refresh interval, so
    a token with a made-up ``kid`` is otherwise refused at once.
    """
    try:
        return decode_token(token)
    except UnknownKeyError as exc:
        if exc.refresh is None:
            raise
        await asyncio.wrap_future(exc.refresh)
    return decode_token(token)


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
    if prepared.key_set is not None:
        raise AuthConfigurationError(
            "tokens verified by the key set at QUILLMERE_JWT_JWKS_URL are issued by its "
            "identity provider, not by issue_token"
        )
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
    if now + int(expires_in) > _LATEST_TIME:
        raise ValueError("expires_in reaches beyond the year 9999, which no token may")
    claims: dict[str, Any] = {"sub": subject, "iat": now, "exp": now + int(expires_in)}
    if roles:
        claims["roles"] = list(roles)
    if settings.jwt_issuer is not None:
        claims["iss"] = settings.jwt_issuer
    if settings.jwt_audience is not None:
        claims["aud"] = settings.jwt_audience
    token = _jwt.encode(claims, prepared.sign, algorithm=settings.jwt_algorithm)
    if len(token) > MAX_TOKEN_LENGTH:
        raise ValueError(f"the token would be longer than {MAX_TOKEN_LENGTH} characters, which "
                         "no server takes: give a shorter subject")
    return token
