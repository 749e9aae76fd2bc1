"""Keys, settings and token makers shared by the authentication tests."""

from __future__ import annotations

import time
from typing import Any

import jwt

from quillmere_core.auth import policy, settings
from quillmere_core.db import engines

# Long enough for HS256 (32 bytes at least); recognisable so that a leak is easy to find.
SECRET = "test-secret-0123456789-abcdefghijklmnopqrstuvwxyz"
OTHER_SECRET = "another-secret-0123456789-abcdefghijklmnopqrstuv"

AUTH_ENV = (
    "QUILLMERE_SECRET_KEY", "QUILLMERE_JWT_PUBLIC_KEY", "QUILLMERE_JWT_PRIVATE_KEY",
    "QUILLMERE_JWT_ALGORITHM", "QUILLMERE_JWT_ISSUER", "QUILLMERE_JWT_AUDIENCE",
    "QUILLMERE_JWT_LEEWAY", "QUILLMERE_JWT_ENABLED", "QUILLMERE_POLICY_REFRESH_SECONDS",
    "QUILLMERE_JWT_JWKS_URL", "QUILLMERE_JWT_JWKS_REFRESH_SECONDS",
    "QUILLMERE_JWT_JWKS_MIN_REFRESH_SECONDS", "QUILLMERE_JWT_ROLES_CLAIM",
    "QUILLMERE_JWT_SUBJECT_CLAIM", "QUILLMERE_JWT_JWKS_CACHE_FILE",
    "QUILLMERE_JWT_MAX_ROLES", "QUILLMERE_JWT_MAX_LIFETIME",
)


def clear_auth_env(monkeypatch: Any) -> None:
    for name in AUTH_ENV:
        monkeypatch.delenv(name, raising=False)
    settings.reset()
    policy.reset()


def raw_token(claims: dict[str, Any] | None = None, *, key: str = SECRET, algorithm: str = "HS256",
              **overrides: Any) -> str:
    """A token built by hand, for the cases ``issue_token`` would never produce."""
    now = int(time.time())
    body: dict[str, Any] = {"sub": "alice", "iat": now, "exp": now + 600}
    body.update(claims or {})
    for name, value in overrides.items():
        if value is None:
            body.pop(name, None)
        else:
            body[name] = value
    return jwt.encode(body, key, algorithm=algorithm)


def none_token(subject: str = "alice") -> str:
    """An unsigned token (``alg: none``) naming ``subject``."""
    now = int(time.time())
    return jwt.encode({"sub": subject, "iat": now, "exp": now + 600}, None, algorithm="none")


def use_policy_database(url: str) -> None:
    """Point ``default`` at ``url`` with no policy tables in it (a server outlives one test)."""
    policy.reset()
    engines.configure(engines.DEFAULT_NAME, url)
    engine = engines.get_engine()
    policy._rule_table.drop(engine, checkfirst=True)
    policy._version_table.drop(engine, checkfirst=True)
    policy._default_grant_table.drop(engine, checkfirst=True)
    policy._format_table.drop(engine, checkfirst=True)
