"""Bulk create: all rows in order, or none."""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import pytest
from conftest import config, make_router
from fastapi.testclient import TestClient
from security_support import VAULTS, Vault, bearer, client_of, open_database, vault_router
from sqlmodel import Session, select

from quillmere_core.auth import access
from quillmere_core.db import engines

URL = "/v1/shop/order"
BULK = URL + "/bulk"


def _names(client: TestClient) -> list[str]:
    return [item["name"] for item in client.get(URL, params={"size": 100}).json()["data"]["items"]]


def test_bulk_creates_every_row_in_order(client: TestClient) -> None:
    body = [{"name": f"b{i}", "amount": i} for i in (3, 1, 2)]
    response = client.post(BULK, json=body)
    assert response.status_code == 201, response.text
    created = response.json()["data"]
    assert [(row["name"], row["amount"]) for row in created] == [("b3", 3), ("b1", 1), ("b2", 2)]
    assert [row["id"] for row in created] == sorted(row["id"] for row in created)
    for row in created:
        assert client.get(f"{URL}/{row['id']}").json()["data"] == row


@pytest.mark.parametrize(("body", "status", "index"), [
    pytest.param([{"name": "a"}, {"name": "b"}, {"name": "a"}], 409, 2, id="duplicate-in-list"),
    pytest.param([{"name": "a"}, {"name": "existing"}], 409, 1, id="duplicate-of-a-row"),
    pytest.param([{"name": "a"}, {"name": "b", "amount": -1}], 422, 1, id="invalid-row"),
    pytest.param([{"name": "a"}, {"amount": 1}], 422, 1, id="missing-field"),
    pytest.param([{"name": "a"}, {"name": "b", "amount": 2**70}], 422, 1, id="too-large"),
    pytest.param([{"name": "x" * 41}, {"name": "b"}], 422, 0, id="first-row"),
    pytest.param([{"name": "a"}, {"name": "b", "colour": "red"}], 422, 1, id="unknown-field"),
])
def test_a_refused_row_writes_nothing_and_is_named(client: TestClient, body: list[Any],
                                                   status: int, index: int) -> None:
    assert client.post(URL, json={"name": "existing"}).status_code == 201
    response = client.post(BULK, json=body)
    assert response.status_code == status, response.text
    errors = response.json()["data"]
    assert errors and all(error["loc"][:2] == ["body", index] for error in errors)
    assert _names(client) == ["existing"]


@pytest.mark.parametrize(("body", "status"), [
    pytest.param([], 201, id="empty"),
    pytest.param({"name": "a"}, 422, id="not-a-list"),
    pytest.param([{"name": f"r{i}"} for i in range(6)], 422, id="over-the-limit"),
    pytest.param([{"name": f"r{i}"} for i in range(5)], 201, id="at-the-limit"),
])
def test_bulk_size(db_name: str, client_for: Any, monkeypatch: pytest.MonkeyPatch,
                   body: Any, status: int) -> None:
    monkeypatch.setenv("QUILLMERE_MAX_BULK", "5")
    client = client_for(make_router(db_name))
    response = client.post(BULK, json=body)
    assert response.status_code == status, response.text
    assert len(_names(client)) == (len(body) if status == 201 else 0)


def test_bulk_body_is_bounded_like_a_create_body(db_name: str, client_for: Any,
                                                monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("QUILLMERE_MAX_BODY_BYTES", "200")
    client = client_for(make_router(db_name))
    response = client.post(BULK, json=[{"name": f"row-{i}"} for i in range(20)])
    assert response.status_code == 413
    assert _names(client) == []


def test_bulk_is_switched_off_with_create(db_name: str, client_for: Any) -> None:
    client = client_for(make_router(db_name, configs={"create": config("create", enabled=False)}))
    assert client.post(BULK, json=[{"name": "a"}]).status_code == 405
    assert "/v1/shop/order/bulk" not in client.get("/openapi.json").json()["paths"]


def test_bulk_answers_with_the_create_message(db_name: str, client_for: Any) -> None:
    client = client_for(make_router(db_name, configs={"create": config("create",
                                                                      message="made")}))
    assert client.post(BULK, json=[{"name": "a"}]).json()["message"] == "made"


def test_openapi_documents_bulk(client: TestClient) -> None:
    operation = client.get("/openapi.json").json()["paths"][BULK]["post"]
    body = operation["requestBody"]["content"]["application/json"]["schema"]
    assert body["type"] == "array" and body["maxItems"] == 1000
    assert {"201", "409", "422"} <= operation["responses"].keys()


@pytest.fixture
def secured(database_url: str, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    yield from open_database(database_url, monkeypatch)


@pytest.mark.parametrize(("action", "status"), [
    pytest.param("create", 201, id="may-create"),
    pytest.param("read", 403, id="may-only-read"),
    pytest.param(None, 401, id="no-token"),
])
def test_bulk_needs_the_create_permission(secured: str, action: str | None,
                                          status: int) -> None:
    client = client_of(vault_router(secured))
    headers = {}
    if action is not None:
        access.grant_permission("clerk", "shop.vault", action, db_config_name=secured)
        headers = bearer("carl", ("clerk",))
    response = client.post(f"{VAULTS}/bulk", json=[{"label": "a"}], headers=headers)
    assert response.status_code == status, response.text
    with Session(engines.get_engine(secured)) as session:
        assert len(session.exec(select(Vault)).all()) == (1 if status == 201 else 0)


_SKIPPING = {
    # Another program's rule: rows of amount 13 are neither written nor refused.
    "sqlite": ['CREATE TRIGGER skip_insert BEFORE INSERT ON "order" WHEN NEW.amount = 13 '
               "BEGIN SELECT RAISE(IGNORE); END",
               'CREATE TRIGGER skip_update BEFORE UPDATE ON "order" WHEN NEW.amount = 13 '
               "BEGIN SELECT RAISE(IGNORE); END",
               'CREATE TRIGGER skip_delete BEFORE DELETE ON "order" WHEN OLD.amount = 7 '
               "BEGIN SELECT RAISE(IGNORE); END"],
    "postgresql": ["CREATE FUNCTION skip_13() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "IF TG_OP = 'DELETE' THEN IF OLD.amount = 7 THEN RETURN NULL; END IF; "
                   "RETURN OLD; END IF; "
                   "IF NEW.amount = 13 THEN RETURN NULL; END IF; RETURN NEW; END $$",
                   'CREATE TRIGGER skip_13 BEFORE INSERT OR UPDATE OR DELETE ON "order" '
                   "FOR EACH ROW EXECUTE FUNCTION skip_13()"],
}


@pytest.fixture
def skipping(db_name: str, client: TestClient) -> Iterator[TestClient]:
    engine = engines.get_engine(db_name)
    assert client.post(URL, json={"name": "kept", "amount": 7}).status_code == 201
    with engine.begin() as conn:
        for statement in _SKIPPING[engine.dialect.name]:
            conn.exec_driver_sql(statement)
    yield client
    if engine.dialect.name == "postgresql":
        with engine.begin() as conn:
            conn.exec_driver_sql('DROP TRIGGER skip_13 ON "order"')
            conn.exec_driver_sql("DROP FUNCTION skip_13()")


@pytest.mark.parametrize(("method", "path", "body", "index"), [
    pytest.param("post", URL, {"name": "skipped", "amount": 13}, None, id="create"),
    pytest.param("post", BULK, [{"name": "a"}, {"name": "skipped", "amount": 13}], 1,
                 id="bulk"),
    pytest.param("post", BULK, [{"name": "a", "amount": 1}, {"name": "b", "amount": 13},
                                {"name": "c", "amount": 1}], 1, id="bulk-of-like-rows"),
    pytest.param("patch", f"{URL}/1", {"amount": 13}, None, id="update"),
    pytest.param("delete", f"{URL}/1", None, None, id="delete"),
])
def test_a_row_a_trigger_skips_is_no_success_and_no_404(
        skipping: TestClient, method: str, path: str, body: Any, index: int | None) -> None:
    # A create answered 500 (no row came back) and a bulk 201 without the skipped row, an
    # update or a delete 404 for a row that is there.
    kwargs = {"json": body} if body is not None else {}
    answer = getattr(skipping, method)(path, **kwargs)
    assert (answer.status_code, answer.json()["message"]) == \
        (409, "the database did not store the row"), answer.text
    if index is not None:
        assert answer.json()["data"][0]["loc"] == ["body", index]
    assert _names(skipping) == ["kept"]
    assert skipping.get(f"{URL}/1").json()["data"]["amount"] == 7
    assert skipping.patch(f"{URL}/99", json={"amount": 13}).status_code == 404
    assert skipping.delete(f"{URL}/99").status_code == 404
