"""Attacks on the guard of the routes AuthController.create registers: forged or odd tokens,
odd Authorization headers, and subject or role names that try to widen a policy."""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import jwt
import pytest
from auth_support import SECRET, raw_token
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from fastapi import FastAPI
from security_support import (
    VAULTS,
    bearer,
    client_of,
    open_database,
    vault_router,
)
from sqlalchemy import text

from quillmere_core.auth import access, settings
from quillmere_core.auth.bearer import get_principal
from quillmere_core.auth.principal import Principal
from quillmere_core.auth.tokens import issue_token
from quillmere_core.db import engines


@pytest.fixture
def secured_sqlite(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """The same on SQLite only: these attacks never reach the database."""
    yield from open_database(f"sqlite:///{tmp_path}/security.db", monkeypatch)


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _claims(**extra: Any) -> dict[str, Any]:
    now = int(time.time())
    return {"sub": "alice", "iat": now, "exp": now + 600, "roles": ["shop"], **extra}


def _hs256(key: bytes, claims: dict[str, Any], **header: Any) -> str:
    """An HS256 token signed by hand: PyJWT itself refuses a PEM key as an HMAC secret."""
    head = _b64(json.dumps({"alg": "HS256", "typ": "JWT", **header}).encode())
    body = _b64(json.dumps(claims).encode())
    signature = hmac.new(key, f"{head}.{body}".encode(), hashlib.sha256).digest()
    return f"{head}.{body}.{_b64(signature)}"


def _pem(private: rsa.RSAPrivateKey) -> tuple[str, str]:
    private_pem = private.private_bytes(serialization.Encoding.PEM,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()).decode()
    public_pem = private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private_pem, public_pem


def test_rs256_tokens_cannot_be_forged_with_the_public_key(secured_sqlite: str) -> None:
    private, public = _pem(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    attacker, _ = _pem(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    settings.configure(jwt_algorithm="RS256", jwt_public_key=public, jwt_private_key=private,
                       secret_key=None)
    client = client_of(vault_router(secured_sqlite))
    assert client.get(VAULTS, headers=bearer()).status_code == 200  # the real thing works

    claims = _claims()
    forged = {
        # The public key is public: used as an HMAC secret it must not verify anything.
        "hs256-with-public-key": _hs256(public.encode(), claims),
        "hs256-with-public-key-stripped": _hs256(public.strip().encode(), claims),
        # Headers naming another key are no reason to trust one.
        "own-key-named-by-kid": jwt.encode(claims, attacker, algorithm="RS256",
                                           headers={"kid": "../../../dev/null"}),
        "own-key-named-by-jku": jwt.encode(claims, attacker, algorithm="RS256",
                                           headers={"jku": "http://127.0.0.1:1/keys.json"}),
        "own-key-embedded-as-jwk": jwt.encode(claims, attacker, algorithm="RS256",
                                              headers={"jwk": {"kty": "RSA"}}),
        "alg-none": jwt.encode(claims, None, algorithm="none"),
        "rs256-without-signature": jwt.encode(claims, private, algorithm="RS256")
        .rsplit(".", 1)[0] + ".",
    }
    for name, token in forged.items():
        response = client.get(VAULTS, headers={"Authorization": f"Bearer {token}"})
        assert response.status_code == 401, name
        assert response.json() == {"code": 401, "message": "invalid token", "data": None}, name


Headers = Callable[[], dict[str, str]]


def _auth(value: str) -> Headers:
    return lambda: {"Authorization": value}


def _token(**claims: Any) -> Headers:
    return lambda: {"Authorization": f"Bearer {raw_token(claims)}"}


@pytest.mark.parametrize(
    ("headers", "expected"),
    [
        # RFC 7235: the scheme name is case-insensitive.
        pytest.param(lambda: {"Authorization": bearer()["Authorization"].lower()[:7]
                              + bearer()["Authorization"][7:]}, 200, id="lower-case-scheme"),
        pytest.param(lambda: {"Authorization": bearer()["Authorization"] + " extra"}, 401,
                     id="trailing-word"),
        pytest.param(lambda: {"Authorization": "Token " + issue_token("alice", roles=["shop"])},
                     401, id="other-scheme-same-token"),
        pytest.param(_auth("Bearer "), 401, id="empty-credentials"),
        pytest.param(_auth("Bearer " + "A" * 200_000), 401, id="huge-garbage"),
        pytest.param(lambda: {"Authorization": "Bearer " + raw_token(
            {"roles": ["shop"], "pad": "x" * 45_000})}, 200, id="long-but-valid"),
        # Refused before it is decoded: one of 8 MB held the event loop for 255 ms.
        pytest.param(lambda: {"Authorization": "Bearer " + raw_token(
            {"roles": ["shop"], "pad": "x" * 200_000})}, 401, id="valid-but-too-long"),
        pytest.param(_token(roles=["shop"], exp="never"), 401, id="exp-not-a-number"),
        pytest.param(_token(roles=["shop"], exp=1e400), 401, id="exp-infinite"),
        pytest.param(_token(roles=["shop"], exp=[int(time.time()) + 600]), 401, id="exp-list"),
        pytest.param(_token(roles={"shop": True}), 401, id="roles-object"),
        pytest.param(_token(roles=[["shop"]]), 401, id="roles-nested"),
        pytest.param(_token(sub=["shop"]), 401, id="subject-list"),
        pytest.param(_token(sub={"role": "shop"}), 401, id="subject-object"),
        # Names that would widen a policy if they were read as patterns or matcher text.
        pytest.param(_token(sub="*"), 403, id="subject-star"),
        pytest.param(_token(sub="**"), 403, id="subject-double-star"),
        pytest.param(_token(sub="shop "), 403, id="role-name-with-blank"),
        pytest.param(_token(sub="x, shop"), 403, id="subject-with-comma"),
        pytest.param(_token(sub='x" || true || "'), 403, id="matcher-text"),
        pytest.param(_token(roles=["*"]), 403, id="role-star"),
        pytest.param(_token(roles=["sho?"]), 403, id="role-question-mark"),
        pytest.param(_token(roles=[".*"]), 403, id="role-regex"),
        pytest.param(_token(roles=["shop\x00"]), 403, id="role-with-nul"),
    ],
)
def test_odd_tokens_and_headers(secured_sqlite: str, headers: Headers, expected: int) -> None:
    # The wildcard grant makes any name that is treated as a pattern show up as a 200.
    client = client_of(vault_router(secured_sqlite))
    access.grant_permission("ops", "shop.*", "*", db_config_name=secured_sqlite)
    response = client.get(VAULTS, headers=headers())
    assert response.status_code == expected, response.text
    assert response.json()["code"] == expected
    assert SECRET not in response.text


def _post_slowly(app: Any, token: str, meanwhile: Callable[[], None]) -> tuple[int, bytes]:
    """POST a vault whose body's last part comes after ``meanwhile`` and a pause, as a client
    sending it slowly does: the guard has admitted the request on its headers by then."""
    body = json.dumps({"label": "late", "amount": 1}).encode()
    parts = [body[:5], body[5:]]
    sent: list[dict[str, Any]] = []

    async def receive() -> dict[str, Any]:
        if not parts:
            return {"type": "http.disconnect"}
        if len(parts) == 1:
            meanwhile()
            await asyncio.sleep(0.3)
        part = parts.pop(0)
        return {"type": "http.request", "body": part, "more_body": bool(parts)}

    async def send(message: dict[str, Any]) -> None:
        sent.append(message)

    headers = [(b"host", b"test"), (b"authorization", f"Bearer {token}".encode()),
               (b"content-type", b"application/json"),
               (b"content-length", str(len(body)).encode())]
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
             "method": "POST", "scheme": "http", "path": VAULTS, "raw_path": VAULTS.encode(),
             "root_path": "", "query_string": b"", "headers": headers,
             "client": ("127.0.0.1", 50000), "server": ("test", 80)}
    asyncio.run(app(scope, receive, send))
    start = next(m for m in sent if m["type"] == "http.response.start")
    return start["status"], b"".join(m.get("body", b"") for m in sent
                                     if m["type"] == "http.response.body")


@pytest.mark.parametrize(("change", "own_authenticator", "status"), [
    pytest.param("nothing", False, 201, id="still-permitted"),
    pytest.param("revoke", False, 403, id="permission-revoked"),
    pytest.param("expire", False, 401, id="token-expired"),
    pytest.param("revoke", True, 403, id="revoked-with-the-applications-authenticator"),
])
def test_a_body_sent_slowly_is_admitted_again_once_it_has_come(
        secured_sqlite: str, change: str, own_authenticator: bool, status: int) -> None:
    # The guard ran when the headers came: a body sent over a minute was written on a
    # permission revoked, or by a token expired, meanwhile.
    app = FastAPI()
    app.include_router(vault_router(secured_sqlite, auth_role=None))
    if own_authenticator:
        app.dependency_overrides[get_principal] = lambda: Principal("mallory")
    access.grant_subject_permission("mallory", "shop.vault", "create",
                                    db_config_name=secured_sqlite)
    token = issue_token("mallory", expires_in=2 if change == "expire" else 600)

    def meanwhile() -> None:
        if change == "revoke":
            access.revoke_subject_permission("mallory", "shop.vault", "create",
                                             db_config_name=secured_sqlite)
        elif change == "expire":
            time.sleep(2)

    got, answer = _post_slowly(app, token, meanwhile)
    assert got == status, answer
    with engines.get_engine(secured_sqlite).connect() as connection:
        written = connection.execute(text("SELECT count(*) FROM sec_vault")).scalar()
    assert written == (1 if status == 201 else 0)
