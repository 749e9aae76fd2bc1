"""The caches registration reads through: each part of their key changes what they give."""

from __future__ import annotations

import pytest
from pydantic import ValidationError
from sqlalchemy import BigInteger, Column, DateTime, Integer, SmallInteger, String

from quillmere_core.controller import _query
from quillmere_core.settings import get_settings


def test_settings_follow_each_quillmere_variable(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("QUILLMERE_PAGE_SIZE", raising=False)
    monkeypatch.delenv("QUILLMERE_MAX_BULK", raising=False)
    assert get_settings().page_size == 20
    monkeypatch.setenv("QUILLMERE_PAGE_SIZE", "5")
    assert get_settings().page_size == 5
    monkeypatch.setenv("QUILLMERE_PAGE_SIZE", "7")  # the value is part of the key
    assert get_settings().page_size == 7
    monkeypatch.setenv("QUILLMERE_MAX_BULK", "3")  # and so is each name
    assert (get_settings().page_size, get_settings().max_bulk) == (7, 3)
    monkeypatch.delenv("QUILLMERE_PAGE_SIZE")
    monkeypatch.setenv("quillmere_page_size", "9")  # names are matched without case
    assert get_settings().page_size == 9
    monkeypatch.delenv("quillmere_page_size")
    assert get_settings().page_size == 20
    # Each caller gets its own copy: changing one changes no later answer.
    get_settings().page_size = 99
    assert get_settings().page_size == 20


@pytest.mark.parametrize(("column", "dialect", "value", "valid"), [
    (Column(SmallInteger), "postgresql", 40_000, False),
    (Column(Integer), "postgresql", 40_000, True),
    (Column(Integer), "postgresql", 2**40, False),
    (Column(BigInteger), "postgresql", 2**40, True),
    (Column(SmallInteger), "sqlite", 2**40, True),  # 64-bit whatever the declared type
])
def test_int_filters_keep_their_column_s_range(column: Column[int], dialect: str, value: int,
                                                valid: bool) -> None:
    # Built in this order, each after a differently keyed one.
    for other in (Column(SmallInteger), Column(BigInteger)):
        _query._adapter(int, other, dialect)
    adapter = _query._adapter(int, column, dialect)
    if valid:
        assert adapter.validate_python(value) == value
    else:
        with pytest.raises(ValidationError):
            adapter.validate_python(value)


def test_filters_of_different_types_keep_their_type() -> None:
    texts = _query._adapter(str, Column(String), "sqlite")
    numbers = _query._adapter(int, Column(Integer), "sqlite")
    times = _query._adapter(_query.datetime, Column(DateTime), "sqlite")
    assert texts.validate_python("abc") == "abc"
    with pytest.raises(ValidationError):
        numbers.validate_python("abc")
    with pytest.raises(ValidationError):
        times.validate_python("abc")
    assert _query._json_schema(texts) == {"type": "string"}
    assert _query._json_schema(numbers)["type"] == "integer"
    assert _query._json_schema(times)["format"] == "date-time"
