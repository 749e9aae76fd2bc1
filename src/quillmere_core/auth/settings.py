"""Settings of bearer-token authentication and of policy checks.

Read from the environment (prefix ``QUILLMERE_``) and overridable from code with ``configure``.
There is deliberately no built-in key: a protected route refuses to register without one.
"""

from __future__ import annotations

from typing import Any, Literal

from pydantic import Field, SecretStr
from pydantic_settings import BaseSettings, SettingsConfigDict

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

    #: The shared secret of the HMAC algorithms (HS256, the default).
    secret_key: SecretStr | None = None
    #: PEM public key that verifies RS*/PS*/ES*/EdDSA tokens.
    jwt_public_key: str | None = None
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

    @property
    def is_hmac(self) -> bool:
        return self.jwt_algorithm.startswith("HS")


_overrides: dict[str, Any] = {}
_current: AuthSettings | None = None


def get_settings() -> AuthSettings:
    """The settings in force: values given to ``configure``, else the environment, else defaults."""
    global _current
    if _current is None:
        _current = AuthSettings(**_overrides)
    return _current


def configure(**values: Any) -> AuthSettings:
    """Set settings from code (they win over the environment); returns the settings in force.

    For example ``configure(secret_key=os.environ["MY_APP_KEY"], jwt_issuer="my-app")``.
    """
    global _current
    merged = {**_overrides, **values}
    settings = AuthSettings(**merged)  # validate before anything is kept
    _overrides.clear()
    _overrides.update(merged)
    _current = settings
    return settings


def reset() -> None:
    """Forget every value given to ``configure`` and read the environment again."""
    global _current
    _overrides.clear()
    _current = None
