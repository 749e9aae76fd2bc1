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

from quillmere_core.auth import settings, tokens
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

    # The private key alone both issues and verifies (its public half is in it), and a
    # token of another key is still refused.
    settings.reset()
    settings.configure(jwt_algorithm=algorithm, jwt_private_key=private)
    assert decode_token(issue_token("bob")).subject == "bob"
    assert decode_token(token).subject == "alice"
    other, _ = _pem_pair(make_key())
    with pytest.raises(TokenError, match="invalid token"):
        decode_token(jwt.encode({"sub": "mallory", "exp": int(time.time()) + 60}, other,
                                algorithm=algorithm))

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
        # A token no server would take (its expiry beyond what they accept).
        pytest.param({"subject": "a", "expires_in": 253_402_300_799}, "beyond the year 9999",
                     id="lifetime-past-year-9999"),
        pytest.param({"subject": "s" * 60_000}, "longer than 65536 characters",
                     id="token-too-long"),
    ],
)
def test_issue_token_refuses_bad_arguments(arguments: dict[str, Any], message: str) -> None:
    settings.configure(secret_key=SECRET)
    with pytest.raises(ValueError, match=message):
        issue_token(**arguments)


def test_issue_token_without_key_says_how_to_configure() -> None:
    with pytest.raises(AuthConfigurationError, match="QUILLMERE_SECRET_KEY"):
        issue_token("alice")


NEW_SECRET = "rotated-secret-0123456789-abcdefghijklmnopqrstuvw"


@pytest.mark.parametrize(
    "configured",
    [
        pytest.param(lambda: {"env": json.dumps([NEW_SECRET, SECRET])}, id="json-list-in-env"),
        pytest.param(lambda: {"code": [NEW_SECRET, SECRET]}, id="list-in-code"),
    ],
)
def test_hmac_secrets_rotate(monkeypatch: pytest.MonkeyPatch, configured: Any) -> None:
    given = configured()
    old_token = raw_token(key=SECRET)
    if "env" in given:
        monkeypatch.setenv("QUILLMERE_SECRET_KEY", given["env"])
        settings.reset()
    else:
        settings.configure(secret_key=given["code"])
    # The first secret signs; every one verifies, so tokens issued before the rotation still work.
    new_token = issue_token("bob")
    assert jwt.decode(new_token, NEW_SECRET, algorithms=["HS256"])["sub"] == "bob"
    assert decode_token(new_token).subject == "bob"
    assert decode_token(old_token).subject == "alice"
    with pytest.raises(TokenError, match="^invalid token$"):
        decode_token(raw_token(key="third-secret-0123456789-abcdefghijklmnopqrstuvw"))
    # An expired token signed by an older secret says so, like one signed by the newest.
    with pytest.raises(TokenError, match="^token has expired$"):
        decode_token(raw_token(key=SECRET, exp=int(time.time()) - 60))


@pytest.mark.parametrize(
    ("value", "message"),
    [
        pytest.param(json.dumps([SECRET, "short"]), r"^QUILLMERE_SECRET_KEY \(key 2 of 2\) is too weak",
                     id="one-key-too-short"),
        pytest.param("short", r"^QUILLMERE_SECRET_KEY is too weak.*; use at least 32 random bytes, "
                     r"e\.g\. `python -c 'import secrets", id="single-key-too-short"),
        pytest.param("[" + SECRET, "not a JSON list of non-empty strings", id="broken-list"),
        pytest.param(json.dumps([SECRET, ""]), "not a JSON list of non-empty strings",
                     id="empty-key-in-list"),
        pytest.param("[]", "no key for HS256", id="empty-list"),
    ],
)
def test_unusable_secret_lists(monkeypatch: pytest.MonkeyPatch, value: str, message: str) -> None:
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", value)
    settings.reset()
    with pytest.raises(AuthConfigurationError, match=message) as raised:
        issue_token("alice")
    assert SECRET not in str(raised.value)


@pytest.mark.parametrize(
    ("configured", "claims", "outcome"),
    [
        pytest.param({"jwt_roles_claim": "realm_access.roles"},
                     {"realm_access": {"roles": ["shop", "offline_access"]}},
                     Principal("alice", ("shop", "offline_access")), id="keycloak-realm"),
        pytest.param({"jwt_roles_claim": "resource_access.my-app.roles"},
                     {"resource_access": {"my-app": {"roles": ["shop"]},
                                          "account": {"roles": ["admin"]}}},
                     Principal("alice", ("shop",)), id="keycloak-client"),
        pytest.param({"jwt_roles_claim": "resource_access.shop.example.com.roles"},
                     {"resource_access": {"shop.example.com": {"roles": ["shop"]}}},
                     Principal("alice", ("shop",)), id="nested-name-with-dots"),
        pytest.param({"jwt_roles_claim": "cognito:groups"}, {"cognito:groups": ["shop"]},
                     Principal("alice", ("shop",)), id="cognito"),
        pytest.param({"jwt_roles_claim": "https://example.com/roles"},
                     {"https://example.com/roles": ["shop"]},
                     Principal("alice", ("shop",)), id="namespaced-url"),
        pytest.param({"jwt_roles_claim": "a.b"}, {"a.b": ["flat"], "a": {"b": ["nested"]}},
                     Principal("alice", ("flat",)), id="exact-name-wins"),
        pytest.param({"jwt_roles_claim": "groups"}, {"groups": ["shop"], "roles": ["admin"]},
                     Principal("alice", ("shop",)), id="groups-not-roles"),
        pytest.param({"jwt_roles_claim": "realm_access.roles"}, {"realm_access": {}},
                     Principal("alice"), id="path-absent"),
        pytest.param({"jwt_roles_claim": "realm_access.roles"}, {"realm_access": ["shop"]},
                     Principal("alice"), id="path-through-a-list"),
        pytest.param({"jwt_roles_claim": "realm_access.roles"},
                     {"realm_access": {"roles": "shop"}}, "invalid token",
                     id="nested-roles-a-string"),
        pytest.param({"jwt_roles_claim": "cognito:groups"}, {"cognito:groups": [1]},
                     "invalid token", id="groups-not-strings"),
        pytest.param({"jwt_subject_claim": "oid"}, {"oid": "0f3c", "sub": "pairwise"},
                     Principal("0f3c"), id="subject-elsewhere"),
        pytest.param({"jwt_subject_claim": "oid"}, {"sub": None}, "invalid token",
                     id="subject-claim-missing"),
        pytest.param({"jwt_subject_claim": "oid"}, {"oid": 7}, "invalid token",
                     id="subject-not-a-string"),
        pytest.param({"jwt_subject_claim": "user.id"}, {"user": {"id": "u1"}, "sub": None},
                     Principal("u1"), id="subject-nested-without-sub"),
    ],
)
def test_roles_and_subject_where_the_provider_puts_them(
        configured: dict[str, Any], claims: dict[str, Any], outcome: Any) -> None:
    settings.configure(secret_key=SECRET, **configured)
    token = raw_token({k: v for k, v in claims.items() if v is not None},
                      **{k: None for k, v in claims.items() if v is None})
    if isinstance(outcome, Principal):
        assert decode_token(token) == outcome
    else:
        with pytest.raises(TokenError, match=f"^{outcome}$"):
            decode_token(token)


OTHER_SECRET = "other-secret-0123456789-abcdefghijklmnopqrstuvwxyz"


def test_a_verified_token_is_remembered_per_token_and_per_keys() -> None:
    settings.configure(secret_key=SECRET)
    alice, bob = raw_token(), raw_token(sub="bob", roles=["clerk"])
    assert decode_token(alice) == Principal("alice")
    # Another token is another entry, not the first one's principal.
    assert decode_token(bob) == Principal("bob", ("clerk",))
    assert decode_token(alice) == Principal("alice")
    # The same token under another key is verified again, and refused.
    settings.configure(secret_key=OTHER_SECRET)
    with pytest.raises(TokenError, match="^invalid token$"):
        decode_token(alice)
    settings.configure(secret_key=SECRET)
    assert decode_token(alice) == Principal("alice")


def test_remembered_tokens_are_bounded_by_their_characters(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Tokens of a megabyte each grew a worker by 2.4 MB apiece, up to the count bound.
    monkeypatch.setattr(tokens, "_VERIFIED_CHARS", 3_000)
    monkeypatch.setattr(tokens, "_VERIFIED_ENTRY_CHARS", 1_000)
    settings.configure(secret_key=SECRET)
    made = [raw_token(sub=f"user{n}-" + "s" * 300) for n in range(12)]
    for token in made:
        assert decode_token(token).subject.startswith("user")
        assert decode_token(token).subject.startswith("user")  # again: counted once
        held = list(tokens._verified)
        assert sum(map(len, held)) == tokens._verified_chars <= 3_000
        assert held[-1] == token  # the oldest went first
    # One token longer than its share is verified at each use, and not kept.
    huge = raw_token(sub="h" * 1_200)
    assert decode_token(huge) == Principal("h" * 1_200)
    assert huge not in tokens._verified
    tokens.forget_verified()
    assert tokens._verified_chars == 0


@pytest.mark.parametrize(
    ("claims", "leeway", "shift", "message"),
    [
        pytest.param({"exp": "in 30"}, 0, 31, "^token has expired$", id="exp-passes"),
        pytest.param({"exp": "in 30"}, 20, 45, None, id="exp-within-leeway"),
        pytest.param({"exp": "in 30"}, 20, 51, "^token has expired$", id="exp-beyond-leeway"),
        pytest.param({"nbf": "in 0"}, 0, -30, "^token is not yet valid$", id="nbf-clock-back"),
        pytest.param({"nbf": "in 5"}, 10, -4, None, id="nbf-within-leeway"),
        pytest.param({"nbf": "in 5"}, 10, -6, "^token is not yet valid$", id="nbf-beyond-leeway"),
        pytest.param({"iat": "in 0"}, 0, -30, "^token is not yet valid$", id="iat-clock-back"),
    ],
)
def test_a_remembered_token_has_its_times_checked_again(
        monkeypatch: pytest.MonkeyPatch, claims: dict[str, str], leeway: float, shift: float,
        message: str | None) -> None:
    settings.configure(secret_key=SECRET, jwt_leeway=leeway)
    now = int(time.time())
    token = raw_token({name: now + int(value.split()[1]) for name, value in claims.items()})
    assert decode_token(token) == Principal("alice")
    real_time = time.time
    monkeypatch.setattr(time, "time", lambda: real_time() + shift)
    if message is None:
        assert decode_token(token) == Principal("alice")
    else:
        with pytest.raises(TokenError, match=message):
            decode_token(token)


def test_a_token_past_the_longest_is_refused_before_it_is_decoded(
        monkeypatch: pytest.MonkeyPatch) -> None:
    # Decoding one of 8 MB held the event loop for a quarter of a second, for anyone.
    settings.configure(secret_key=SECRET)
    longest = raw_token(sub="s" * 45_000)
    assert len(longest) <= tokens.MAX_TOKEN_LENGTH
    assert decode_token(longest).subject == "s" * 45_000
    decoded = []
    monkeypatch.setattr(tokens, "_decode", lambda *a, **k: decoded.append(1))
    for token in (raw_token(sub="s" * 50_000), "x." + "a" * tokens.MAX_TOKEN_LENGTH + ".y"):
        assert len(token) > tokens.MAX_TOKEN_LENGTH
        with pytest.raises(TokenError, match="^token is too long$"):
            decode_token(token)
    assert decoded == []
