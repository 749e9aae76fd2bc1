"""An application that installs the envelope answers its own errors in it too."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from conftest import config, make_router
from fastapi import FastAPI
from fastapi.testclient import TestClient

from quillmere_core import envelope


@pytest.fixture
def client(sqlite_db: str) -> Iterator[TestClient]:
    app = FastAPI()
    app.include_router(make_router(sqlite_db, configs={
        "delete": config("delete", enabled=False, message=None)}))

    @app.get("/own/{number}")
    def own(number: int) -> dict[str, int]:
        if number == 0:
            raise RuntimeError("the application's own fault")
        return {"number": number}

    envelope.install(app)
    with TestClient(app, raise_server_exceptions=False) as client:
        yield client


@pytest.mark.parametrize(("method", "path", "status", "message"), [
    pytest.param("GET", "/nowhere", 404, "Not Found", id="unknown-path"),
    pytest.param("DELETE", "/v1/shop/order/1", 405, "Method Not Allowed",
                 id="switched-off-operation"),
    pytest.param("POST", "/own/1", 405, "Method Not Allowed", id="own-route-method"),
    pytest.param("GET", "/own/x", 422, "invalid input", id="own-route-validation"),
    pytest.param("GET", "/own/0", 500, "internal error", id="own-route-failure"),
])
def test_application_errors_answer_in_the_envelope(client: TestClient, method: str, path: str,
                                                   status: int, message: str) -> None:
    response = client.request(method, path)
    assert response.status_code == status
    body = response.json()
    assert body["code"] == status and body["message"] == message and "detail" not in body
    assert "the application's own fault" not in response.text


def test_installed_envelope_leaves_successes_and_headers_alone(client: TestClient) -> None:
    assert client.get("/own/3").json() == {"number": 3}
    assert client.delete("/v1/shop/order/1").headers["allow"]
    assert client.get("/v1/shop/order").json()["code"] == 200
