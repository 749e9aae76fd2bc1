"""Tokens from an identity provider: keys from a key set served on 127.0.0.1, chosen by kid,
rotated, refreshed early under a bound, kept when the provider is down."""

from __future__ import annotations

import asyncio
import json
import os
import socket
import ssl
import threading
import time
import uuid
from collections.abc import Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Annotated, Any

import httpx
import jwt
import pytest
from auth_support import SECRET, clear_auth_env, use_policy_database
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from jwt.algorithms import ECAlgorithm, RSAAlgorithm
from models import TABLES, Order, OrderPublic
from sqlmodel import SQLModel

from quillmere_core.auth import access, jwks, policy, settings, tokens
from quillmere_core.auth.principal import Principal, get_principal
from quillmere_core.auth.settings import AuthConfigurationError
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.db import engines

# Key generation is the slow part; a few keys serve every test.
_RSA = [rsa.generate_private_key(65537, 2048) for _ in range(2)]
_EC = [ec.generate_private_key(ec.SECP256R1()) for _ in range(2)]


def _jwk(private_key: Any, kid: str, alg: str | None) -> dict[str, Any]:
    maker = RSAAlgorithm if isinstance(private_key, rsa.RSAPrivateKey) else ECAlgorithm
    entry: dict[str, Any] = maker.to_jwk(private_key.public_key(), as_dict=True)
    entry.update(kid=kid, use="sig")
    if alg is not None:
        entry["alg"] = alg
    return entry


class Provider:
    """A key-set server on 127.0.0.1 that counts its fetches and can misbehave on request."""

    def __init__(self, tls: tuple[Path, Path] | None = None) -> None:
        self.keys: dict[str, tuple[Any, str]] = {
            "rsa-1": (_RSA[0], "RS256"), "rsa-2": (_RSA[1], "RS256"),
            "ec-1": (_EC[0], "ES256"), "ec-2": (_EC[1], "ES256"),
        }
        self.published = ["rsa-1", "ec-1"]
        self.fetches = 0
        self.mode = "ok"
        self.gate: threading.Event | None = None
        self.body: bytes | None = None  # served as is, instead of the published keys
        self.raw: bytes | None = None  # the whole answer, status line and headers too
        provider = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:
                provider.fetches += 1
                if provider.gate is not None:
                    provider.gate.wait(30)
                if provider.raw is not None:
                    self.close_connection = True
                    if provider.mode != "trickle":
                        self.wfile.write(provider.raw)
                        return
                    for byte in provider.raw:
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                        time.sleep(0.05)
                    return
                if provider.mode == "503":
                    self.send_error(503)
                    return
                if provider.mode == "redirect":
                    self.send_response(302)
                    self.send_header("Location", "/elsewhere")
                    self.end_headers()
                    return
                body = provider.body if provider.body is not None else provider.document()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if provider.mode == "trickle":  # every byte in time, the whole too late
                    for byte in body:
                        self.wfile.write(bytes([byte]))
                        self.wfile.flush()
                        time.sleep(0.05)
                    return
                self.wfile.write(body)

            def log_message(self, format: str, *args: Any) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        scheme = "http"
        if tls is not None:  # (certificate, key) files
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
            scheme = "https"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}/jwks.json"

    def document(self) -> bytes:
        return json.dumps({"keys": [_jwk(self.keys[kid][0], kid, self.keys[kid][1])
                                    for kid in self.published]}).encode()

    def token(self, kid: str | None, claims: dict[str, Any] | None = None, *,
              signer: str | None = None) -> str:
        private_key, alg = self.keys[signer or kid or "rsa-1"]
        now = int(time.time())
        body = {"sub": "alice", "iat": now, "exp": now + 600, **(claims or {})}
        headers = {"kid": kid} if kid is not None else None
        return jwt.encode(body, private_key, algorithm=alg, headers=headers)

    def stop(self) -> None:
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
            self.server = None  # type: ignore[assignment]


@pytest.fixture
def provider(monkeypatch: pytest.MonkeyPatch) -> Iterator[Provider]:
    clear_auth_env(monkeypatch)
    jwks.reset()
    served = Provider()
    yield served
    if served.gate is not None:
        served.gate.set()
    served.stop()
    jwks.reset()
    settings.reset()


def use_provider(provider: Provider, **values: Any) -> None:
    settings.configure(jwt_jwks_url=provider.url, **values)
    tokens.check_configuration()  # what registering a protected route does at start


def whoami_app() -> FastAPI:
    app = FastAPI()

    @app.get("/me")
    async def me(principal: Annotated[Principal, Depends(get_principal)]) -> dict[str, Any]:
        return {"subject": principal.subject, "roles": list(principal.roles)}

    return app


def bearer(token: str) -> dict[str, str]:
    return {"Authorization": f"Bearer {token}"}


def test_tokens_are_checked_with_the_key_their_kid_names(provider: Provider) -> None:
    use_provider(provider)
    assert provider.fetches == 1
    for kid in ("rsa-1", "ec-1"):  # RS256 and ES256 keys side by side in one set
        assert tokens.decode_token(provider.token(kid)) == Principal("alice")
    # Signed by one published key, naming the other: the kid chooses the key, not a search.
    with pytest.raises(tokens.TokenError, match="^invalid token$"):
        tokens.decode_token(provider.token("ec-1", signer="rsa-1"))
    with pytest.raises(tokens.TokenError, match="^invalid token$"):
        tokens.decode_token(provider.token("rsa-1", signer="rsa-2"))
    assert provider.fetches == 1  # no re-read for a known kid


def _hs256_with_kid(kid: str) -> str:
    return jwt.encode({"sub": "mallory", "exp": int(time.time()) + 60}, SECRET,
                      algorithm="HS256", headers={"kid": kid})


@pytest.mark.parametrize(
    ("make_token", "message"),
    [
        pytest.param(lambda p: p.token(None), "token names no signing key (kid)", id="no-kid"),
        pytest.param(lambda p: p.token("rsa-2"), "token signed with an unknown key",
                     id="kid-not-in-set"),
        pytest.param(lambda p: _hs256_with_kid("rsa-1"), "invalid token",
                     id="hmac-naming-a-public-key"),
        pytest.param(lambda p: p.token("rsa-1", {"realm_access": {"roles": "admin"}}),
                     "invalid token", id="nested-roles-not-a-list"),
        pytest.param(lambda p: "not.a.jwt", "invalid token", id="malformed"),
    ],
)
def test_refused_tokens_answer_401(provider: Provider, make_token: Any, message: str) -> None:
    use_provider(provider, jwt_roles_claim="realm_access.roles")
    with TestClient(whoami_app()) as client:
        response = client.get("/me", headers=bearer(make_token(provider)))
    assert response.status_code == 401
    assert response.json() == {"detail": message}
    assert response.headers["www-authenticate"] == 'Bearer error="invalid_token"'


def test_roles_from_a_nested_claim(provider: Provider) -> None:
    use_provider(provider, jwt_roles_claim="resource_access.my-app.roles",
                 jwt_subject_claim="preferred_username")
    token = provider.token("ec-1", {"preferred_username": "alice@example.com",
                                    "resource_access": {"my-app": {"roles": ["shop"]},
                                                        "other": {"roles": ["admin"]}}})
    with TestClient(whoami_app()) as client:
        response = client.get("/me", headers=bearer(token))
    assert response.json() == {"subject": "alice@example.com", "roles": ["shop"]}


def test_rotation_is_picked_up_without_a_restart(provider: Provider, tmp_path: Path) -> None:
    """A real application: a new key is accepted at its first token, a removed one refused
    after the next refresh."""
    use_policy_database(f"sqlite:///{tmp_path}/policy.db")
    settings.configure(jwt_jwks_url=provider.url, jwt_jwks_min_refresh_seconds=0.2,
                       jwt_jwks_refresh_seconds=0.5)
    app = FastAPI()
    app.include_router(AuthController.create(model_class=Order, response_schema=OrderPublic,
                                             schema_name="shop", table_name="order"))
    SQLModel.metadata.create_all(engines.get_engine(), tables=TABLES)
    access.grant_role("alice", "shop")
    try:
        with TestClient(app) as client:
            assert client.get("/v1/shop/order", headers=bearer(provider.token("rsa-1"))
                              ).status_code == 200
            provider.published = ["rsa-1", "rsa-2", "ec-1"]  # the provider adds a key
            time.sleep(0.3)  # past the minimum interval since the start-up fetch
            fetches = provider.fetches
            assert client.get("/v1/shop/order", headers=bearer(provider.token("rsa-2"))
                              ).status_code == 200
            # One fetch at most: the early one for the unknown kid, unless a scheduled refresh
            # (due every 0.5 s) already ran on a busy machine and brought the key first.
            assert provider.fetches <= fetches + 1

            provider.published = ["rsa-2", "ec-1"]  # and retires the old one
            old = bearer(provider.token("rsa-1"))
            deadline = time.monotonic() + 20
            while client.get("/v1/shop/order", headers=old).status_code == 200:
                assert time.monotonic() < deadline, "the removed key is still accepted"
                time.sleep(0.1)
            assert client.get("/v1/shop/order", headers=old).status_code == 401
            assert client.get("/v1/shop/order", headers=bearer(provider.token("rsa-2"))
                              ).status_code == 200
    finally:
        SQLModel.metadata.drop_all(engines.get_engine(), tables=TABLES)
        policy.reset()


@pytest.mark.parametrize("after", ["the-start", "a-scheduled-fetch"])
def test_a_key_added_just_after_a_fetch_is_accepted_at_its_first_token(
        provider: Provider, after: str) -> None:
    use_provider(provider, jwt_jwks_refresh_seconds=0.2 if after != "the-start" else 300)
    with TestClient(whoami_app()) as client:
        if after == "a-scheduled-fetch":
            time.sleep(0.3)
            assert client.get("/me", headers=bearer(provider.token("rsa-1"))).status_code == 200
            deadline = time.monotonic() + 10
            while provider.fetches < 2:  # the refresh that request started in the background
                assert time.monotonic() < deadline
                time.sleep(0.01)
            # No further scheduled fetch: one would bring the key by itself.
            jwks.key_set(settings.get_settings())._due = float("inf")
        fetched = provider.fetches
        provider.published = ["rsa-1", "ec-1", "rsa-2"]
        assert client.get("/me", headers=bearer(provider.token("rsa-2"))).status_code == 200
        # The early fetch stays bounded: the next unknown kid within the interval fetches none.
        assert client.get("/me", headers=bearer(provider.token("ec-2"))).status_code == 401
    assert provider.fetches == fetched + 1


def test_a_schedule_shorter_than_the_minimum_interval_is_kept(provider: Provider) -> None:
    # The minimum interval bounds the early fetches of unknown kids; a removed key was
    # accepted for the whole minute where the schedule asked for a fifth of a second.
    use_provider(provider, jwt_jwks_refresh_seconds=0.2, jwt_jwks_min_refresh_seconds=60)
    client = TestClient(whoami_app())
    old = bearer(provider.token("rsa-1"))
    assert client.get("/me", headers=old).status_code == 200
    provider.published = ["rsa-2", "ec-1"]
    deadline = time.monotonic() + 10
    while client.get("/me", headers=old).status_code == 200:
        assert time.monotonic() < deadline, "the removed key is still accepted"
        time.sleep(0.1)
    assert client.get("/me", headers=bearer(provider.token("rsa-2"))).status_code == 200


async def _flood(app: FastAPI, tokens_: list[str]) -> list[httpx.Response]:
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return await asyncio.gather(*(client.get("/me", headers=bearer(t)) for t in tokens_))


async def _one_by_one(app: FastAPI, tokens_: list[str]) -> list[httpx.Response]:
    transport = httpx.ASGITransport(app=app)
    async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
        return [await client.get("/me", headers=bearer(t)) for t in tokens_]


def test_a_flood_of_made_up_kids_fetches_at_most_once_per_interval(provider: Provider) -> None:
    interval = 1.0
    use_provider(provider, jwt_jwks_min_refresh_seconds=interval)
    made_up = [provider.token(uuid.uuid4().hex, signer="rsa-1") for _ in range(80)]
    time.sleep(interval * 1.2)
    fetches = provider.fetches
    started = time.monotonic()
    app = whoami_app()
    # All at once, then one after another (each arriving after the last re-read has ended).
    responses = asyncio.run(_flood(app, made_up[:40]))
    responses += asyncio.run(_one_by_one(app, made_up[40:]))
    elapsed = time.monotonic() - started
    assert {r.status_code for r in responses} == {401}
    # One refresh is due at once; each further one needs a whole interval to have passed.
    assert 1 <= provider.fetches - fetches <= 1 + int(elapsed / interval)


def test_a_refresh_waits_off_the_event_loop(provider: Provider,
                                            monkeypatch: pytest.MonkeyPatch) -> None:
    """While the provider is slow to answer, other requests are served; the waiting one gets
    the key that the refresh brought."""
    monkeypatch.setattr(jwks, "FETCH_TIMEOUT", 60.0)  # the provider is held up on purpose
    use_provider(provider, jwt_jwks_min_refresh_seconds=0.2)
    time.sleep(0.3)
    app = whoami_app()

    async def scenario() -> list[int]:
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://test") as client:
            provider.gate = threading.Event()
            new = bearer(provider.token("ec-2"))
            first = asyncio.create_task(client.get("/me", headers=new))
            deadline = time.monotonic() + 20
            while provider.fetches < 2:  # the refresh has reached the provider
                assert time.monotonic() < deadline, "no refresh was started"
                await asyncio.sleep(0.01)
            second = asyncio.create_task(client.get("/me", headers=new))  # joins that refresh
            known = await asyncio.wait_for(
                client.get("/me", headers=bearer(provider.token("rsa-1"))), timeout=20)
            assert not first.done() and not second.done()
            provider.published = ["rsa-1", "ec-1", "ec-2"]
            provider.gate.set()
            waited = await asyncio.wait_for(asyncio.gather(first, second), timeout=20)
            return [known.status_code] + [r.status_code for r in waited]

    assert asyncio.run(scenario()) == [200, 200, 200]
    assert provider.fetches == 2


@pytest.mark.parametrize("outage", ["503", "stopped", "not-a-key-set", "redirect"])
def test_the_cached_keys_outlast_a_failed_refresh(provider: Provider, outage: str) -> None:
    use_provider(provider, jwt_jwks_min_refresh_seconds=0.2, jwt_jwks_refresh_seconds=0.2)
    time.sleep(0.3)
    if outage == "stopped":
        provider.stop()
    elif outage == "not-a-key-set":
        provider.body = b"<html>maintenance</html>"
    else:
        provider.mode = outage
    with TestClient(whoami_app()) as client:
        # An unknown kid sends for the set at once (and is refused when it still lacks it).
        assert client.get("/me", headers=bearer(provider.token("rsa-2"))).status_code == 401
        for _ in range(3):  # scheduled refreshes fail as well, every interval
            assert client.get("/me", headers=bearer(provider.token("rsa-1"))).status_code == 200
            time.sleep(0.25)
    if outage != "stopped":
        assert provider.fetches >= 3


def test_start_up_needs_the_key_set_or_a_copy_of_it(provider: Provider) -> None:
    down = f"http://127.0.0.1:{_free_port()}/jwks.json"
    settings.configure(jwt_jwks_url=down)
    with pytest.raises(AuthConfigurationError,
                       match=f"^cannot load the key set from QUILLMERE_JWT_JWKS_URL {down}: "):
        tokens.check_configuration()

    use_provider(provider)
    token = provider.token("rsa-1")
    provider.stop()
    settings.reset()  # the application is reconfigured in the same process
    use_provider(provider)
    assert tokens.decode_token(token).subject == "alice"


@pytest.mark.parametrize("copy", ["of-this-url", "of-another-url", "writable-by-others",
                                  "owned-by-another-user", "not-a-copy", "none"])
def test_a_restart_while_the_provider_is_down_uses_the_cached_copy(
        provider: Provider, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, copy: str,
        caplog: pytest.LogCaptureFixture) -> None:
    cache = tmp_path / "jwks-copy.json"
    use_provider(provider, jwt_jwks_cache_file=str(cache))
    assert cache.stat().st_mode & 0o777 == 0o600
    token = provider.token("ec-1")
    url = provider.url
    provider.stop()
    if copy == "of-another-url":
        url = f"http://127.0.0.1:{_free_port()}/jwks.json"
    elif copy == "writable-by-others":
        cache.chmod(0o666)
    elif copy == "owned-by-another-user":  # who may change its mode and write it, mode 600
        if os.geteuid() == 0:
            os.chown(cache, 65534, 65534)
        else:
            monkeypatch.setattr(os, "geteuid", lambda: cache.stat().st_uid + 1)
    elif copy == "not-a-copy":
        cache.write_text(json.dumps({"url": url}))
    elif copy == "none":
        cache.unlink()
    jwks.reset()  # a new process
    settings.reset()
    settings.configure(jwt_jwks_url=url, jwt_jwks_cache_file=str(cache))
    if copy == "of-this-url":
        tokens.check_configuration()
        assert tokens.decode_token(token).subject == "alice"
    else:
        with pytest.raises(AuthConfigurationError,
                           match="QUILLMERE_JWT_JWKS_CACHE_FILE holds no usable copy of it$"):
            tokens.check_configuration()
        # Why a copy there is not used, said before the start fails.
        assert ("ignoring the key set copy" in caplog.text) == (copy != "none")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
    return port


def test_key_sets_are_held_per_url(provider: Provider) -> None:
    other = Provider()
    try:
        other.published = ["rsa-2"]
        use_provider(provider)
        token = provider.token("rsa-1")
        assert tokens.decode_token(token).subject == "alice"
        settings.configure(jwt_jwks_url=other.url)
        with pytest.raises(tokens.UnknownKeyError):
            tokens.decode_token(token)
        assert tokens.decode_token(other.token("rsa-2")).subject == "alice"
    finally:
        other.stop()


@pytest.mark.parametrize(
    ("mode", "message"),
    [
        pytest.param("big", "larger than", id="too-large"),
        pytest.param("trickle", "no complete answer within", id="too-slow"),
        # Each byte of the status line and headers in time: the socket's timeout never fired,
        # and a fetch took as long as the provider's answer.
        pytest.param("trickle-head", "no complete answer within", id="head-too-slow"),
        pytest.param("redirect", "HTTP status 302", id="redirect"),
    ],
)
def test_fetches_are_bounded(provider: Provider, monkeypatch: pytest.MonkeyPatch, mode: str,
                             message: str) -> None:
    if mode == "big":
        provider.body = b" " * (jwks.MAX_BYTES + 1)
    elif mode == "trickle-head":
        body = provider.document()
        provider.raw = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" \
            + b"X-Padding: " + b"x" * 200 + f"\r\nContent-Length: {len(body)}\r\n\r\n".encode() \
            + body
        provider.mode = "trickle"
    else:
        provider.mode = mode
    monkeypatch.setattr(jwks, "FETCH_TIMEOUT", 0.5)
    started = time.monotonic()
    with pytest.raises(jwks.KeySetError, match=message):
        jwks.fetch(provider.url)
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("answer", [
    pytest.param(b"garbage\r\n\r\n", id="no-status-line"),
    pytest.param(b"HTTP/1.1 200 OK\r\nX-Long: " + b"x" * 70_000 + b"\r\n\r\n", id="long-header"),
    pytest.param(b"HTTP/1.1 200 OK\r\n" + b"X-Many: 1\r\n" * 120 + b"\r\n", id="many-headers"),
    pytest.param(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n{\"keys\"",
                 id="cut-chunk"),
    # A key set in itself, cut short of the length given: it would have replaced every key.
    pytest.param(b"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"keys\": []}", id="cut-short"),
])
def test_a_malformed_answer_is_a_failed_fetch(provider: Provider, tmp_path: Path,
                                              answer: bytes) -> None:
    # These escaped as http.client's own errors: with a copy of the keys at hand, every
    # worker's start failed with a traceback instead of using it.
    cache = tmp_path / "jwks-copy.json"
    use_provider(provider, jwt_jwks_cache_file=str(cache))
    token = provider.token("rsa-1")
    provider.raw = answer
    with pytest.raises(jwks.KeySetError) as raised:
        jwks.fetch(provider.url)
    assert not {"\r", "\n"} & set(str(raised.value))  # logged on one line
    jwks.reset()  # a new process
    settings.reset()
    use_provider(provider, jwt_jwks_cache_file=str(cache))
    assert tokens.decode_token(token).subject == "alice"


@pytest.fixture
def tls_provider(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Provider]:
    """A provider on https, its certificate (for 127.0.0.1) trusted as a CA's would be."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    import ipaddress
    key = _EC[1]
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(minutes=1))
                   .not_valid_after(now + datetime.timedelta(hours=1))
                   .add_extension(x509.SubjectAlternativeName(
                       [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
                   .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                   .sign(key, hashes.SHA256()))
    cert_file, key_file = tmp_path / "provider.crt", tmp_path / "provider.key"
    cert_file.write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    monkeypatch.setenv("SSL_CERT_FILE", str(cert_file))
    served = Provider(tls=(cert_file, key_file))
    yield served
    served.stop()


@pytest.mark.parametrize("mode", ["ok", "trickle-head"])
def test_a_key_set_over_https(tls_provider: Provider, monkeypatch: pytest.MonkeyPatch,
                              mode: str) -> None:
    monkeypatch.setattr(jwks, "FETCH_TIMEOUT", 0.5)
    if mode == "ok":
        assert json.loads(jwks.fetch(tls_provider.url)) == json.loads(tls_provider.document())
        return
    tls_provider.raw = b"HTTP/1.1 200 OK\r\n" + b"X-Padding: x\r\n" * 20 + b"\r\n"
    tls_provider.mode = "trickle"
    started = time.monotonic()
    with pytest.raises(jwks.KeySetError, match="no complete answer within 0.5 s"):
        jwks.fetch(tls_provider.url)
    assert time.monotonic() - started < 5


def test_a_key_set_file(provider: Provider, tmp_path: Path) -> None:
    path = tmp_path / "jwks.json"
    path.write_bytes(provider.document())
    settings.configure(jwt_jwks_url=path.as_uri())
    tokens.check_configuration()
    assert tokens.decode_token(provider.token("ec-1")).subject == "alice"


@pytest.mark.parametrize(
    ("url", "accepted"),
    [
        pytest.param("https://idp.example.com/.well-known/jwks.json", True, id="https"),
        pytest.param("http://127.0.0.1:8080/jwks", True, id="http-loopback"),
        pytest.param("http://[::1]/jwks", True, id="http-loopback-v6"),
        pytest.param("http://localhost/jwks", True, id="http-localhost"),
        pytest.param("file:///etc/quillmere/jwks.json", True, id="file"),
        pytest.param("http://idp.example.com/jwks", False, id="http-elsewhere"),
        pytest.param("http://10.0.0.1/jwks", False, id="http-private-address"),
        pytest.param("ftp://idp.example.com/jwks", False, id="other-scheme"),
        pytest.param("file://relative/jwks.json", False, id="file-with-host"),
        pytest.param("idp.example.com/jwks", False, id="no-scheme"),
    ],
)
def test_key_set_locations(url: str, accepted: bool) -> None:
    if accepted:
        assert settings.AuthSettings(jwt_jwks_url=url).jwt_jwks_url == url
    else:
        with pytest.raises(ValueError, match="must be an https:// URL"):
            settings.AuthSettings(jwt_jwks_url=url)


EC_ONLY = {"ec-1": "ES256"}


@pytest.mark.parametrize(
    ("change", "default_algorithm", "usable"),
    [
        pytest.param({}, None, {"rsa-1": "RS256", "ec-1": "ES256"}, id="as-published"),
        pytest.param({"use": "enc"}, None, EC_ONLY, id="for-encryption"),
        pytest.param({"key_ops": ["encrypt"]}, None, EC_ONLY, id="ops-without-verify"),
        pytest.param({"kid": None}, None, EC_ONLY, id="no-kid"),
        pytest.param({"alg": None}, None, {"ec-1": "ES256"}, id="rsa-without-alg"),
        pytest.param({"alg": None}, "PS256", {"rsa-1": "PS256", "ec-1": "ES256"},
                     id="without-alg-uses-setting"),
        pytest.param({"alg": "HS256"}, None, EC_ONLY, id="alg-of-another-family"),
        pytest.param({"d": "AQAB"}, None, EC_ONLY, id="private-part-published"),
        pytest.param({"kty": "oct", "k": "c2VjcmV0"}, None, EC_ONLY, id="shared-secret"),
        pytest.param({"kid": "ec-1"}, None, {}, id="kid-twice"),
    ],
)
def test_which_published_keys_are_used(change: dict[str, Any], default_algorithm: str | None,
                                       usable: dict[str, str]) -> None:
    # The change applies to the RSA entry; the EC entry is left as published.
    rsa_entry = _jwk(_RSA[0], "rsa-1", "RS256")
    for name, value in change.items():
        if value is None:
            rsa_entry.pop(name)
        else:
            rsa_entry[name] = value
    document = {"keys": [rsa_entry, _jwk(_EC[0], "ec-1", None)]}
    keys = jwks.parse(json.dumps(document).encode(), default_algorithm=default_algorithm)
    assert {kid: key.algorithm for kid, key in keys.items()} == usable


@pytest.mark.parametrize("document", [b"[]", b'{"keys": {}}', b"not json"])
def test_what_is_not_a_key_set(document: bytes) -> None:
    with pytest.raises(jwks.KeySetError):
        jwks.parse(document, default_algorithm=None)


def test_a_key_set_and_a_public_key_exclude_each_other(provider: Provider) -> None:
    settings.configure(jwt_jwks_url=provider.url, jwt_public_key="-----BEGIN PUBLIC KEY-----")
    with pytest.raises(AuthConfigurationError, match="both QUILLMERE_JWT_JWKS_URL and"):
        tokens.check_configuration()


def test_issue_token_says_the_provider_issues_them(provider: Provider) -> None:
    use_provider(provider)
    with pytest.raises(AuthConfigurationError, match="issued by its identity provider"):
        tokens.issue_token("alice")


def test_a_remembered_token_is_refused_once_its_kid_names_another_key(provider: Provider) -> None:
    use_provider(provider, jwt_jwks_min_refresh_seconds=0.1)
    old = provider.token("rsa-1")
    assert tokens.decode_token(old) == Principal("alice")
    # The provider publishes another key under the same kid.
    provider.keys["rsa-1"] = (_RSA[1], "RS256")
    time.sleep(0.2)
    refresh = tokens.keys().key_set.refresh()  # type: ignore[union-attr]
    assert refresh is not None and refresh.result(10)
    with pytest.raises(tokens.TokenError, match="^invalid token$"):
        tokens.decode_token(old)
    assert tokens.decode_token(provider.token("rsa-1")) == Principal("alice")
