"""Settings of bearer-token authentication and of policy checks.

Read from the environment (prefix ``QUILLMERE_``) and overridable from code with ``configure``.
There is deliberately no built-in key: a protected route refuses to register without one.
"""

from __future__ import annotations

import ipaddress
import json
from typing import Any, Literal
from urllib.parse import urlsplit

from pydantic import Field, SecretStr, field_validator
from pydantic_settings import BaseSettings, SettingsConfigDict

from ..settings import read_settings

Algorithm = Literal[
    "HS256", "HS384", "HS512",
    "RS256", "RS384", "RS512",
    "PS256", "PS384", "PS512",
    "ES256", "ES384", "ES512",
    "EdDSA",
]


class AuthConfigurationError(RuntimeError):
    """Authentication cannot work as configured; raised at start-up, never at a request."""


class AuthSettings(BaseSettings):
    """How bearer tokens are checked (and issued) and how often policies are re-read."""

    model_config = SettingsConfigDict(env_prefix="QUILLMERE_", extra="ignore", frozen=True)

    #: The shared secret of the HMAC algorithms (HS256, the default), or a JSON list of secrets
    #: (``["new", "old"]``): the first signs, every one verifies, so a secret can be rotated.
    secret_key: SecretStr | None = None
    #: PEM public key that verifies RS*/PS*/ES*/EdDSA tokens.
    jwt_public_key: str | None = None
    #: Where an identity provider publishes its verifying keys (a JSON Web Key Set): an
    #: ``https://`` URL, ``http://`` on the loopback interface only, or a ``file://`` path.
    #: Tokens must then name their key with ``kid``.
    jwt_jwks_url: str | None = None
    #: Seconds between scheduled re-reads of the key set (made in the background at the first
    #: token after they are due).
    jwt_jwks_refresh_seconds: float = Field(default=300.0, gt=0.0)
    #: A token naming a ``kid`` the set lacks re-reads it early, at most once in this many seconds.
    jwt_jwks_min_refresh_seconds: float = Field(default=60.0, gt=0.0)
    #: A file that keeps a copy of the last key set fetched, so that the application can start
    #: while the provider is unreachable.
    jwt_jwks_cache_file: str | None = None
    #: Where in the claims the roles list is: a claim name, or a dotted path into nested claims
    #: (``realm_access.roles``); a claim whose own name holds dots or colons is found as given.
    jwt_roles_claim: str = Field(default="roles", min_length=1)
    #: The claim naming the subject (the stable user id), found like ``jwt_roles_claim``.
    jwt_subject_claim: str = Field(default="sub", min_length=1)
    #: PEM private key that signs RS*/PS*/ES*/EdDSA tokens (only ``issue_token`` needs it).
    jwt_private_key: SecretStr | None = None
    jwt_algorithm: Algorithm = "HS256"
    #: When set, tokens must carry this ``iss``; ``issue_token`` writes it.
    jwt_issuer: str | None = None
    #: When set, tokens must name this ``aud``; ``issue_token`` writes it.
    jwt_audience: str | None = None
    #: Seconds of clock skew allowed for ``exp`` and ``nbf``.
    jwt_leeway: float = Field(default=0.0, ge=0.0)
    #: The most roles a token may carry; a token with more is refused (each role costs a
    #: policy evaluation).
    jwt_max_roles: int = Field(default=100, ge=0)
    #: When set, a token whose ``exp`` lies further ahead than this many seconds is refused.
    jwt_max_lifetime: float | None = Field(default=None, gt=0.0)
    #: ``False`` when the application authenticates by its own ``get_principal`` override, so
    #: that no token key is required; the built-in authenticator then admits nobody.
    jwt_enabled: bool = True
    #: How long a process may use its copy of the policy before checking the database version.
    policy_refresh_seconds: float = Field(default=1.0, gt=0.0, le=1.0)

    @field_validator("secret_key", mode="before")
    @classmethod
    def _secret_list_from_code(cls, value: Any) -> Any:
        # configure(secret_key=[new, old]) is kept in the same form as the environment's.
        if isinstance(value, list | tuple):
            return json.dumps([v.get_secret_value() if isinstance(v, SecretStr) else v
                               for v in value])
        return value

    @field_validator("jwt_jwks_url")
    @classmethod
    def _key_set_location(cls, value: str | None) -> str | None:
        if value is None:
            return None
        parts = urlsplit(value)
        if parts.scheme == "https" and parts.hostname:
            return value
        if parts.scheme == "http" and parts.hostname and _is_loopback(parts.hostname):
            return value
        if parts.scheme == "file" and parts.path.startswith("/") and parts.netloc in ("",
                                                                                   "localhost"):
            return value
        # Keys fetched in clear from another host could be swapped on the way.
        raise ValueError("QUILLMERE_JWT_JWKS_URL must be an https:// URL, an http:// URL on the "
                         "loopback interface, or a file:// path")

    @property
    def is_hmac(self) -> bool:
        return self.jwt_algorithm.startswith("HS")

    def secret_keys(self) -> tuple[str, ...]:
        """The HMAC secrets, signing one first; ``AuthConfigurationError`` if the list is malformed."""
        if self.secret_key is None:
            return ()
        value = self.secret_key.get_secret_value()
        if not value.lstrip().startswith("["):
            return (value,) if value else ()
        try:
            secrets = json.loads(value)
        except ValueError:
            secrets = None
        if not isinstance(secrets, list) or not all(isinstance(s, str) and s for s in secrets):
            raise AuthConfigurationError(
                "QUILLMERE_SECRET_KEY starts with '[' but is not a JSON list of non-empty strings")
        return tuple(secrets)


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


_overrides: dict[str, Any] = {}
_current: AuthSettings | None = None


def get_settings() -> AuthSettings:
    """The settings in force: values given to ``configure``, else the environment, else defaults."""
    global _current
    if _current is None:
        _current = read_settings(AuthSettings, **_overrides)
    return _current


def configure(**values: Any) -> AuthSettings:
    """Set settings from code (they win over the environment); returns the settings in force.

    For example ``configure(secret_key=os.environ["MY_APP_KEY"], jwt_issuer="my-app")``.
    """
    global _current
    merged = {**_overrides, **values}
    settings = read_settings(AuthSettings, **merged)  # validate before anything is kept
    _overrides.clear()
    _overrides.update(merged)
    _current = settings
    return settings


def reset() -> None:
    """Forget every value given to ``configure`` and read the environment again."""
    global _current
    _overrides.clear()
    _current = None
