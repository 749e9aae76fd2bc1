"""What a setting the environment gives wrongly says: the variable to change, not a field name."""

from __future__ import annotations

import logging
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from auth_support import SECRET, clear_auth_env

from quillmere_core import settings as settings_module
from quillmere_core.auth import settings as auth_settings
from quillmere_core.settings import SettingsError, get_settings


@pytest.fixture
def clean(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    clear_auth_env(monkeypatch)
    monkeypatch.setenv("QUILLMERE_SECRET_KEY", SECRET)
    yield
    auth_settings.reset()


def _auth() -> Any:
    auth_settings.reset()
    return auth_settings.get_settings()


@pytest.mark.parametrize(("variable", "value", "read", "message"), [
    pytest.param("QUILLMERE_DB_POOL_SIZE", "abc9", get_settings,
                 "QUILLMERE_DB_POOL_SIZE: Input should be a valid integer", id="not-a-number"),
    pytest.param("QUILLMERE_PAGE_SIZE", "500", get_settings,
                 "QUILLMERE_PAGE_SIZE (500) exceeds QUILLMERE_MAX_PAGE_SIZE (100)",
                 id="check-of-two"),
    pytest.param("QUILLMERE_JWT_LEEWAY", "-57", _auth,
                 "QUILLMERE_JWT_LEEWAY: Input should be greater than or equal to 0",
                 id="auth-bound"),
    pytest.param("QUILLMERE_JWT_ALGORITHM", "HS999x", _auth,
                 "QUILLMERE_JWT_ALGORITHM: Input should be 'HS256'", id="auth-choice"),
])
def test_a_wrong_setting_names_its_variable_without_its_value(
        clean: None, monkeypatch: pytest.MonkeyPatch, variable: str, value: str,
        read: Callable[[], Any], message: str) -> None:
    monkeypatch.setenv(variable, value)
    with pytest.raises(SettingsError) as raised:
        read()
    assert str(raised.value).startswith(message)
    # The value may be a secret's: pydantic quotes it (input_value='...'), these do not.
    assert f"'{value}'" not in str(raised.value)
    assert raised.value.__cause__ is None and raised.value.__suppress_context__


@pytest.mark.parametrize(("variable", "warning"), [
    pytest.param("QUILLMERE_DATABASE_URI", "QUILLMERE_DATABASE_URI is no setting and is "
                 "ignored: did you mean QUILLMERE_DATABASE_URL?", id="uri-for-url"),
    pytest.param("quillmere_max_pagesize", "QUILLMERE_MAX_PAGESIZE is no setting and is "
                 "ignored: did you mean QUILLMERE_MAX_PAGE_SIZE?", id="any-case"),
    # Another configuration's URL, and another program's variable: nothing said.
    pytest.param("QUILLMERE_DATABASE_URL_REPORTS", None, id="named-database"),
    pytest.param("QUILLMERE_BENCH_AUTH", None, id="far-from-any-setting"),
])
def test_a_misspelt_setting_is_named(monkeypatch: pytest.MonkeyPatch,
                                     caplog: pytest.LogCaptureFixture, variable: str,
                                     warning: str | None) -> None:
    # Ignored, it left its setting at the default: the default SQLite file, say, instead of
    # the database meant.
    monkeypatch.setattr(settings_module, "_warned", set())
    monkeypatch.setenv(variable, "sqlite:///elsewhere.db")
    with caplog.at_level(logging.WARNING, logger="quillmere_core"):
        get_settings()
        get_settings()  # once
    expected = [] if warning is None else [f"the environment variable {warning}"]
    assert [record.getMessage() for record in caplog.records] == expected
