"""Bearer tokens: issuing and checking them under each kind of key and claim setting."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import time
from collections.abc import Iterator
from typing import Any

import jwt
import pytest
from auth_support import SECRET, clear_auth_env, raw_token
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from quillmere_core.auth import settings
from quillmere_core.auth.principal import Principal
from quillmere_core.auth.settings import AuthConfigurationError
from quillmere_core.auth.tokens import TokenError, decode_token, issue_token


@pytest.fixture(autouse=True)
def clean_settings(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    clear_auth_env(monkeypatch)
    yield
    settings.reset()


def _pem_pair(private_key: Any) -> tuple[str, str]:
    private = private_key.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()).decode()
    public = private_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _hmac_token_with(secret: str) -> str:
    # Built by hand: PyJWT itself refuses to use a PEM key as an HMAC secret.
    header = _b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
    body = _b64(json.dumps({"sub": "mallory", "exp": int(time.time()) + 60}).encode())
    signature = hmac.new(secret.encode(), f"{header}.{body}".encode(), hashlib.sha256).digest()
    return f"{header}.{body}.{_b64(signature)}"


@pytest.mark.parametrize(
    ("algorithm", "make_key"),
    [
        pytest.param("RS256", lambda: rsa.generate_private_key(65537, 2048), id="RS256"),
        pytest.param("ES256", lambda: ec.generate_private_key(ec.SECP256R1()), id="ES256"),
    ],
)
def test_public_key_algorithms_round_trip(algorithm: str, make_key: Any) -> None:
    private, public = _pem_pair(make_key())
    settings.configure(jwt_algorithm=algorithm, jwt_public_key=public, jwt_private_key=private)
    token = issue_token("alice", roles=["editor"])
    assert jwt.get_unverified_header(token)["alg"] == algorithm
    assert decode_token(token) == Principal("alice", ("editor",))

    # An HS256 token whose "secret" is the public key: the classic algorithm confusion.
    with pytest.raises(TokenError, match="invalid token"):
        decode_token(_hmac_token_with(public))

    # Verifying needs only the public key; issuing then says what is missing.
    settings.reset()
    settings.configure(jwt_algorithm=algorithm, jwt_public_key=public)
    assert decode_token(token).subject == "alice"
    with pytest.raises(AuthConfigurationError, match="without a private key"):
        issue_token("alice")


def test_hs256_from_the_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    monkeypatch.setenv("QUILLMERE_JWT_ISSUER", "shop")
    settings.reset()
    token = issue_token("alice", expires_in=60)
    claims = jwt.decode(token, SECRET, algorithms=["HS256"], issuer="shop")
    assert claims["sub"] == "alice" and claims["exp"] - claims["iat"] == 60
    assert "roles" not in claims
    assert decode_token(token) == Principal("alice", ())


def test_code_settings_win_over_the_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", "env-" + SECRET)
    settings.reset()
    settings.configure(secret_key=SECRET)
    assert jwt.decode(issue_token("alice"), SECRET, algorithms=["HS256"])["sub"] == "alice"


@pytest.mark.parametrize(
    ("configured", "claims", "outcome"),
    [
        pytest.param({"jwt_issuer": "shop"}, {"iss": "shop"}, "alice", id="issuer-matches"),
        pytest.param({"jwt_issuer": "shop"}, {"iss": "evil"}, "invalid token",
                     id="issuer-differs"),
        pytest.param({"jwt_issuer": "shop"}, {}, "invalid token", id="issuer-missing"),
        pytest.param({"jwt_audience": "api"}, {"aud": "api"}, "alice", id="audience-matches"),
        pytest.param({"jwt_audience": "api"}, {"aud": ["web", "api"]}, "alice",
                     id="audience-among-several"),
        pytest.param({"jwt_audience": "api"}, {"aud": "web"}, "invalid token",
                     id="audience-differs"),
        pytest.param({}, {"aud": "web"}, "invalid token", id="audience-not-expected"),
        pytest.param({"jwt_leeway": 30}, {"exp": -10}, "alice",
                     id="expired-within-leeway"),
        pytest.param({"jwt_leeway": 30}, {"exp": -60}, "token has expired",
                     id="expired-beyond-leeway"),
        pytest.param({}, {"nbf": 60}, "token is not yet valid",
                     id="not-before-in-future"),
        pytest.param({}, {"sub": ""}, "invalid token", id="empty-subject"),
        pytest.param({}, {"sub": 7}, "invalid token", id="subject-not-a-string"),
        pytest.param({}, {"roles": ["shop", ""]}, "invalid token", id="empty-role"),
        pytest.param({}, {"roles": ["shop", 1]}, "invalid token", id="role-not-a-string"),
    ],
)
def test_claims_are_checked(configured: dict[str, Any], claims: dict[str, Any],
                            outcome: str) -> None:
    settings.configure(secret_key=SECRET, **configured)
    # Times are given relative to now: the table is built long before the test runs.
    now = int(time.time())
    token = raw_token({name: now + value if name in ("exp", "nbf") else value
                       for name, value in claims.items()})
    if outcome == "alice":
        assert decode_token(token).subject == "alice"
    else:
        with pytest.raises(TokenError, match=f"^{outcome}$"):
            decode_token(token)


def test_token_of_another_algorithm_family_is_refused() -> None:
    settings.configure(secret_key=SECRET)
    private, _ = _pem_pair(ec.generate_private_key(ec.SECP256R1()))
    with pytest.raises(TokenError, match="invalid token"):
        decode_token(jwt.encode({"sub": "alice", "exp": int(time.time()) + 60}, private,
                                algorithm="ES256"))


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        pytest.param({"subject": ""}, "subject must be a non-empty string", id="empty-subject"),
        pytest.param({"subject": "a", "roles": "admin"}, "roles must be a sequence",
                     id="roles-as-string"),
        pytest.param({"subject": "a", "expires_in": 0}, "expires_in must be a positive",
                     id="no-lifetime"),
    ],
)
def test_issue_token_refuses_bad_arguments(arguments: dict[str, Any], message: str) -> None:
    settings.configure(secret_key=SECRET)
    with pytest.raises(ValueError, match=message):
        issue_token(**arguments)


def test_issue_token_without_key_says_how_to_configure() -> None:
    with pytest.raises(AuthConfigurationError, match="QUILLMERE_SECRET_KEY"):
        issue_token("alice")
