"""Schemathesis against the OpenAPI document of a served, guarded table: whatever a client sends,
with a token that admits it or without a token, no response is a 5xx and every response matches
the schema it declares."""

from __future__ import annotations

import os
import secrets
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
import schemathesis
from http_app import OPERATIONS, build_app
from hypothesis import HealthCheck, given, settings
from schemathesis.checks import (
    content_type_conformance,
    not_a_server_error,
    response_schema_conformance,
    status_code_conformance,
)

from quillmere_core.auth import access, policy, tokens
from quillmere_core.auth import settings as auth_settings
from quillmere_core.db import engines

CHECKS = [not_a_server_error, response_schema_conformance, content_type_conformance]
EXAMPLES = 100 if os.environ.get("CI", "").lower() in ("1", "true", "yes") else 30
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=list(HealthCheck))
DB_NAME = "schemathesis"


@pytest.fixture
def served(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[dict[str, Any]]:
    """The guarded table on an SQLite file of its own, a user allowed every operation, a key."""
    for name in list(os.environ):
        if name.startswith("QUILLMERE_") and name != "QUILLMERE_DATABASE_URL":
            monkeypatch.delenv(name)
    auth_settings.reset()
    policy.reset()
    auth_settings.configure(secret_key=secrets.token_urlsafe(32))
    engines.configure(DB_NAME, f"sqlite:///{tmp_path}/items.db")
    for act in OPERATIONS:
        access.grant_permission("shop", "shop.item", act, db_config_name=DB_NAME)
    access.grant_role("writer", "shop", db_config_name=DB_NAME)
    app = build_app(auth=True, db_config_name=DB_NAME)
    yield {"schema": schemathesis.openapi.from_asgi("/openapi.json", app),
           "token": tokens.issue_token("writer")}
    policy.reset()
    auth_settings.reset()


def documented(case: schemathesis.Case, status: int) -> bool:
    declared = case.operation.definition.raw.get("responses", {})
    return str(status) in declared or f"{str(status)[0]}XX" in declared or "default" in declared


def check(case: schemathesis.Case, headers: dict[str, str]) -> int:
    response = case.call_and_validate(headers=headers, checks=CHECKS,
                                      excluded_checks=[status_code_conformance])
    assert documented(case, response.status_code), (response.status_code, response.text)
    return int(response.status_code)


def _with_mode(test: Callable[[schemathesis.Case, schemathesis.GenerationMode], None],
               mode: schemathesis.GenerationMode) -> Callable[[schemathesis.Case], None]:
    def run(case: schemathesis.Case) -> None:
        test(case, mode)

    return run


def each_operation(schema: schemathesis.BaseSchema,
                   test: Callable[[schemathesis.Case, schemathesis.GenerationMode], None]) -> None:
    """Run ``test`` on valid and on invalid generated requests of every operation of ``schema``."""
    operations = [result.ok() for result in schema.get_all_operations()]
    assert len(operations) == len(OPERATIONS) + 1  # and the bulk create
    for operation in operations:
        for mode in schemathesis.GenerationMode:
            SETTINGS(given(case=operation.as_strategy(mode))(_with_mode(test, mode)))()


def test_admitted_client_gets_no_server_error_and_declared_responses(
        served: dict[str, Any]) -> None:
    headers = {"Authorization": f"Bearer {served['token']}"}

    def admitted(case: schemathesis.Case, mode: schemathesis.GenerationMode) -> None:
        status = check(case, headers)
        # Invalid requests may carry a mangled Authorization header of their own.
        if mode is schemathesis.GenerationMode.POSITIVE:
            assert status not in (401, 403)

    each_operation(served["schema"], admitted)


def test_client_without_token_gets_declared_refusals(served: dict[str, Any]) -> None:
    def refused(case: schemathesis.Case, mode: schemathesis.GenerationMode) -> None:
        # Refused for want of a token, or for a malformed request before that is looked at.
        assert check(case, {}) in (401, 422)

    each_operation(served["schema"], refused)
