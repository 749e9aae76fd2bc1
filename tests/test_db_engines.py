"""Database URLs as users and hosts write them."""

from __future__ import annotations

import itertools
import sys

import pytest
from sqlalchemy import text

from quillmere_core.db import engines

_names = itertools.count()


@pytest.mark.parametrize("scheme", ["postgres", "postgresql", "postgresql+psycopg"])
def test_postgres_url_schemes_connect_with_psycopg(postgres_url: str, scheme: str) -> None:
    name = f"scheme{next(_names)}"
    engines.configure(name, postgres_url.replace("postgresql+psycopg://", f"{scheme}://", 1))
    try:
        engine = engines.get_engine(name)
        assert engine.dialect.name == "postgresql" and engine.dialect.driver == "psycopg"
        with engine.connect() as conn:
            assert conn.scalar(text("select 1")) == 1
    finally:
        engines.configure(name, "sqlite://")  # disposes the engine's pool


def test_missing_driver_says_what_to_install(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "psycopg", None)  # as if never installed
    engines.configure("no_driver", "postgresql://shop@127.0.0.1:1/shop")
    try:
        with pytest.raises(ModuleNotFoundError, match=r"needs the driver module 'psycopg', "
                           r"which is not installed \(pip install 'psycopg\[binary\]>=3.1'"):
            engines.get_engine("no_driver")
    finally:
        engines.configure("no_driver", "sqlite://")
