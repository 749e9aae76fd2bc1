"""Schemathesis against the OpenAPI document of a served table: whatever a client sends, with a
token or without, no response is a 5xx and every response matches the schema it declares."""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import schemathesis
from hypothesis import HealthCheck, settings
from schemathesis.checks import (
    content_type_conformance,
    not_a_server_error,
    response_schema_conformance,
    status_code_conformance,
)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

from http_app import build_app  # noqa: E402

from quillmere_core.db import engines  # noqa: E402

CHECKS = [not_a_server_error, response_schema_conformance, content_type_conformance]
# An unparseable JSON body is answered 400, which the operations do not document yet (reported);
# every other status must be documented. Remove the exception once 400 is declared.
UNDOCUMENTED_YET = {400}


def documented(case: schemathesis.Case, status: int) -> bool:
    declared = case.operation.definition.raw.get("responses", {})
    return str(status) in declared or f"{str(status)[0]}XX" in declared or "default" in declared
EXAMPLES = 100 if os.environ.get("CI", "").lower() in ("1", "true", "yes") else 30

_db = tempfile.mkdtemp(prefix="quillmere-schemathesis-")
engines.configure("schemathesis", f"sqlite:///{_db}/items.db")
# Unguarded routes stand for a client whose token admits it; guarded routes without a token
# must answer every request with a declared refusal.
OPEN = schemathesis.openapi.from_asgi("/openapi.json", build_app(auth=False, db_config_name="schemathesis"))
GUARDED = schemathesis.openapi.from_asgi("/openapi.json", build_app(auth=True, db_config_name="schemathesis"))
SETTINGS = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=list(HealthCheck))


@OPEN.parametrize()
@SETTINGS
def test_admitted_client_gets_no_server_error_and_declared_responses(case: schemathesis.Case) -> None:
    response = case.call_and_validate(checks=CHECKS, excluded_checks=[status_code_conformance])
    if case.method.upper() == case.operation.method.upper():
        assert documented(case, response.status_code) or response.status_code in UNDOCUMENTED_YET, (
            response.status_code, response.text)
    else:
        assert response.status_code == 405  # a method the path does not have


@GUARDED.parametrize()
@SETTINGS
def test_client_without_token_gets_declared_refusals(case: schemathesis.Case) -> None:
    response = case.call_and_validate(checks=CHECKS, excluded_checks=[status_code_conformance])
    if case.method.upper() == case.operation.method.upper():
        # Refused for want of a token, or for a malformed request before that is looked at.
        assert response.status_code in (401, 422, *UNDOCUMENTED_YET), response.text
        assert documented(case, response.status_code) or response.status_code in UNDOCUMENTED_YET
    else:
        assert response.status_code == 405
