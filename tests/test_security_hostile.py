"""Hostile requests against a real server (uvicorn in its own process): each gets a quick 4xx in
the envelope, none makes the server read what it should not, and none stalls other clients.

Bodies the server must not read are declared but never sent: if the server waited for them the
answer would never come.
"""

from __future__ import annotations

import json
import socket
import threading
import time
import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

import httpx
import jwt
import pytest
from auth_support import SECRET
from support import servers

TESTS = Path(__file__).resolve().parent

SAFES, MEMBERS = "/v1/shop/safe", "/v1/shop/member"  # as hostile_app serves them
LIMIT = 1024 * 1024
LIFETIME = 86_400
ITEM, MEMBER = f"{SAFES}/1", f"{MEMBERS}/1"
# Generous: a refused request is answered in milliseconds; this only bounds a test that hangs.
ANSWER_TIMEOUT = 60.0


def token(**claims: Any) -> str:
    values: dict[str, Any] = {"sub": "alice", "roles": ["shop"], "exp": int(time.time()) + 3600}
    values.update(claims)
    return jwt.encode(values, SECRET, algorithm="HS256")


def _roles(count: int) -> list[str]:
    return [f"r{i}-{uuid.uuid4().hex[:8]}" for i in range(count)]


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[servers.Server]:
    directory = tmp_path_factory.mktemp("hostile")
    env = {"QUILLMERE_SECRET_KEY": SECRET,
           "QUILLMERE_DATABASE_URL": f"sqlite:///{directory}/hostile.db",
           "QUILLMERE_MAX_BODY_BYTES": str(LIMIT), "QUILLMERE_JWT_MAX_ROLES": "100",
           "QUILLMERE_JWT_MAX_LIFETIME": str(LIFETIME)}
    with servers.running("hostile_app:app", env=env, log=directory / "server.log",
                         app_dir=TESTS) as running:
        member = {"Authorization": f"Bearer {token()}"}
        for path, body in ((SAFES, {"name": "first"}), (MEMBERS, {"name": "first"})):
            created = httpx.post(running.url + path, json=body, headers=member, timeout=30)
            assert created.status_code == 201, created.text
        yield running


@dataclass(frozen=True)
class Declared:
    """A body of ``length`` bytes announced by Content-Length, of which only ``sent`` are sent."""

    length: int
    sent: int = 64 * 1024


@dataclass(frozen=True)
class Chunked:
    """A chunked body of ``length`` bytes (no Content-Length to judge it by)."""

    length: int


Body = bytes | Declared | Chunked | None


def _read_response(sock: socket.socket) -> tuple[int, bytes]:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before an answer: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, body[:length]


def send(url: str, method: str, path: str, headers: dict[str, str], body: Body) -> tuple[int, Any]:
    """One request on a socket of its own, the body sent as ``body`` says; status and JSON."""
    address = urlsplit(url)
    lines = [f"{method} {path} HTTP/1.1", f"Host: {address.netloc}",
             "Content-Type: application/json", *(f"{k}: {v}" for k, v in headers.items())]
    payload = b""
    if isinstance(body, bytes):
        lines.append(f"Content-Length: {len(body)}")
        payload = body
    elif isinstance(body, Declared):
        lines.append(f"Content-Length: {body.length}")
        payload = b"[" + b"0," * (body.sent // 2)
    elif isinstance(body, Chunked):
        lines.append("Transfer-Encoding: chunked")
        piece = b"0," * 32768
        chunks = [piece] * (body.length // len(piece) + 1)
        payload = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    with socket.create_connection((address.hostname, address.port), timeout=ANSWER_TIMEOUT) as sock:
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + payload)
        status, raw = _read_response(sock)
    return status, json.loads(raw) if raw else None


def _locs(answer: Any) -> list[list[Any]]:
    return [error["loc"] for error in answer["data"]]


def _names_only(*locs: list[Any]) -> Callable[[Any], None]:
    def check(answer: Any) -> None:
        assert _locs(answer) == list(locs)
    return check


def _cut_quote(answer: Any) -> None:
    (error,) = answer["data"]
    assert error["input_cut"] is True and len(error["input"]) <= 201


def _list_of_errors(answer: Any) -> None:
    assert isinstance(answer["data"], list) and answer["data"], answer


MEMBER_TOKEN = "member"
OUTSIDER_TOKEN = "outsider"


def _bearer(who: str | Callable[[], str] | None) -> dict[str, str]:
    if who is None:
        return {}
    if who == MEMBER_TOKEN:
        value = token()
    elif who == OUTSIDER_TOKEN:
        value = token(sub="mallory", roles=[])
    else:
        assert callable(who)
        value = who()
    return {"Authorization": f"Bearer {value}"}


SORT_2001 = ",".join(["name"] * 2001)
NESTED = b"[" * 300 + b"]" * 300

HOSTILE = [
    # -- bodies the server must not read
    pytest.param("POST", SAFES, None, Declared(20_000_000), 401, None, id="anonymous-20mb"),
    pytest.param("PATCH", ITEM, None, Declared(20_000_000), 401, None, id="anonymous-20mb-update"),
    pytest.param("POST", SAFES, OUTSIDER_TOKEN, Declared(20_000_000), 403, None,
                 id="unpermitted-20mb"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, Declared(LIMIT + 1), 413, None,
                 id="declared-over-limit"),
    pytest.param("PATCH", ITEM, MEMBER_TOKEN, Declared(20_000_000), 413, None,
                 id="declared-over-limit-update"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, Chunked(LIMIT + 65536), 413, None,
                 id="chunked-over-limit"),
    # -- queries
    pytest.param("GET", f"{SAFES}?sort={SORT_2001}", None, None, 422, _cut_quote,
                 id="sort-2001-terms"),
    pytest.param("GET", f"{SAFES}?sort=name,-name", None, None, 422, None, id="sort-repeated"),
    # -- bodies whose quote could not be written back
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": "\\ud800"}', 422, None,
                 id="lone-surrogate"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"\\udfff": 1, "name": "k"}', 422, None,
                 id="lone-surrogate-key"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": ' + NESTED + b"}", 422, None,
                 id="nested-300-deep"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": ' + NESTED[150:450] + b"}", 422,
                 _cut_quote, id="nested-150-deep-quoted"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": "' + b"x" * 900_000 + b'"}', 422,
                 _cut_quote, id="huge-input-quoted"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": 1' + b"0" * 5000 + b"}", 422, None,
                 id="huge-integer-quoted"),
    # -- tokens
    pytest.param("GET", MEMBER, lambda: token(roles=_roles(1500)), None, 401, None,
                 id="roles-1500"),
    pytest.param("GET", MEMBER, lambda: token(roles=[*_roles(100), "shop"]), None, 401, None,
                 id="roles-101"),
    pytest.param("GET", MEMBER, lambda: token(roles=["shop", "r" * 256]), None, 401, None,
                 id="role-name-too-long"),
    pytest.param("GET", MEMBER, lambda: token(exp=str(int(time.time()) + 3600)), None, 401,
                 None, id="exp-string"),
    pytest.param("GET", MEMBER, lambda: token(exp=10**400), None, 401, None, id="exp-10e400"),
    pytest.param("GET", MEMBER, lambda: token(exp=True), None, 401, None, id="exp-boolean"),
    pytest.param("GET", MEMBER, lambda: token(nbf=str(int(time.time()) - 10)), None, 401, None,
                 id="nbf-string"),
    pytest.param("GET", MEMBER, lambda: token(iat=str(int(time.time()))), None, 401, None,
                 id="iat-string"),
    pytest.param("GET", MEMBER, lambda: token(exp=int(time.time()) + 10 * LIFETIME), None, 401,
                 None, id="exp-beyond-max-lifetime"),
    # -- keys and nulls the schemas do not allow
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": "typo", "nmae": "y"}', 422,
                 _names_only(["body", "nmae"]), id="unknown-key-create"),
    pytest.param("PATCH", ITEM, MEMBER_TOKEN, b'{"note": "typo", "nmae": "y"}', 422,
                 _names_only(["body", "nmae"]), id="unknown-key-update"),
    # A key named like the model constructor's own parameter once reached it and failed (500).
    pytest.param("POST", SAFES, MEMBER_TOKEN, b'{"name": "c", "cls": null}', 422,
                 _names_only(["body", "cls"]), id="constructor-parameter-key-create"),
    pytest.param("PATCH", ITEM, MEMBER_TOKEN, b'{"cls": null}', 422,
                 _names_only(["body", "cls"]), id="constructor-parameter-key-update"),
    pytest.param("POST", MEMBERS, MEMBER_TOKEN, b'{"name": "typo", "vip": true}', 422,
                 _names_only(["body", "vip"]), id="key-left-out-of-given-create-schema"),
    pytest.param("PATCH", MEMBER, MEMBER_TOKEN, b'{"vip": true}', 422,
                 _names_only(["body", "vip"]), id="key-left-out-of-given-create-schema-update"),
    pytest.param("PATCH", ITEM, MEMBER_TOKEN, b'{"name": null}', 422,
                 _names_only(["body", "name"]), id="null-for-not-null-column"),
    pytest.param("POST", SAFES, MEMBER_TOKEN, b"", 422, _list_of_errors, id="empty-body"),
]


@pytest.mark.parametrize(("method", "path", "who", "body", "status", "check"), HOSTILE)
def test_hostile_requests_get_an_enveloped_4xx(
        server: servers.Server, method: str, path: str, who: str | Callable[[], str] | None,
        body: Body, status: int, check: Callable[[Any], None] | None) -> None:
    got, answer = send(server.url, method, path, _bearer(who), body)
    assert got == status, answer
    assert answer["code"] == status and isinstance(answer["message"], str), answer
    if check is not None:
        check(answer)
    # Nothing was written, nothing changed.
    rows = httpx.get(f"{server.url}{SAFES}", timeout=30).json()["data"]
    assert [(row["id"], row["name"], row["note"]) for row in rows["items"]] == [(1, "first", None)]
    member = httpx.get(server.url + MEMBER, headers=_bearer(MEMBER_TOKEN), timeout=30).json()
    assert member["data"]["vip"] is False


@pytest.mark.parametrize(("who", "status"), [
    pytest.param(None, 401, id="anonymous"),
    pytest.param(OUTSIDER_TOKEN, 403, id="unpermitted"),
    pytest.param(MEMBER_TOKEN, 413, id="over-the-limit"),
])
def test_a_refused_body_is_not_read_on(server: servers.Server, who: str | None,
                                       status: int) -> None:
    # Kept open, the connection read (and threw away) every byte still to come: a client
    # without a token could keep a worker's connection draining at the line's rate.
    address = urlsplit(server.url)
    head = (f"POST {SAFES} HTTP/1.1\r\nHost: {address.netloc}\r\n"
            "Content-Type: application/json\r\nContent-Length: 200000000\r\n"
            + "".join(f"{k}: {v}\r\n" for k, v in _bearer(who).items()) + "\r\n")
    with socket.create_connection((address.hostname, address.port), timeout=5) as sock:
        sock.sendall(head.encode() + b"[" + b"0," * 32768)
        got, _ = _read_response(sock)
        assert got == status
        try:
            while sock.recv(65536):
                pass  # the rest of the answer, then the end of the connection
        except ConnectionResetError:
            pass  # closed with our unread bytes in its buffer
        except TimeoutError:
            pytest.fail("the connection stays open, reading the refused body")


def test_the_body_and_its_schema_stay_documented(server: servers.Server) -> None:
    document = httpx.get(f"{server.url}/openapi.json", timeout=30).json()
    create = document["paths"][SAFES]["post"]
    assert create["requestBody"]["required"] is True
    assert create["requestBody"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/SafeCreate"}
    assert create["security"] == [{"BearerToken": []}]
    assert {"401", "403", "413", "422"} <= create["responses"].keys()
    schemas = document["components"]["schemas"]
    assert schemas["SafeCreate"]["additionalProperties"] is False
    update = schemas["SafeUpdate"]
    assert update["additionalProperties"] is False and "required" not in update
    # NOT NULL: may be left out, never null; the nullable note may be null.
    assert update["properties"]["name"]["type"] == "string"
    assert "default" not in update["properties"]["name"]
    assert {"type": "null"} in update["properties"]["note"]["anyOf"]
    assert set(schemas["MemberUpdate"]["properties"]) == {"name"}


def _slowest_get(url: str, count: int) -> float:
    slowest = 0.0
    with httpx.Client(timeout=ANSWER_TIMEOUT) as client:
        for _ in range(count):
            started = time.perf_counter()
            assert client.get(url).status_code == 200
            slowest = max(slowest, time.perf_counter() - started)
    return slowest


def test_hostile_load_does_not_stall_a_public_read(server: servers.Server) -> None:
    """Anonymous 20 MB bodies, sent in full, and tokens with the most roles, decided afresh each
    time, keep coming while a public read is timed: the slowest read stays within a generous
    multiple of the slowest quiet one (parsing one such body on the event loop took seconds, and
    the read waiting behind it with it)."""
    public = server.url + ITEM
    quiet = _slowest_get(public, 30)
    stop = threading.Event()
    answered: list[int] = []
    body = b"[" + b"0," * 10_000_000 + b"0]"

    def post_bodies() -> None:
        with httpx.Client(timeout=ANSWER_TIMEOUT) as client:
            while not stop.is_set():
                answered.append(client.post(server.url + SAFES, content=body, headers={
                    "Content-Type": "application/json"}).status_code)

    def many_roles() -> None:
        with httpx.Client(timeout=ANSWER_TIMEOUT) as client:
            while not stop.is_set():
                headers = {"Authorization": f"Bearer {token(roles=_roles(100))}"}
                answered.append(client.get(server.url + MEMBER, headers=headers).status_code)

    attackers = [threading.Thread(target=post_bodies) for _ in range(3)]
    attackers += [threading.Thread(target=many_roles) for _ in range(2)]
    for thread in attackers:
        thread.start()
    try:
        time.sleep(0.5)
        loaded = _slowest_get(public, 30)
    finally:
        stop.set()
        for thread in attackers:
            thread.join()
    assert answered and set(answered) <= {401, 403}, set(answered)
    assert loaded < 10 * quiet + 1.0, (quiet, loaded)
