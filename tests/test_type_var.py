"""The model base classes users subclass."""

from __future__ import annotations

from datetime import UTC, datetime, timedelta, timezone

import pytest
from models import Order, OrderBase, OrderUpdate
from pydantic import ValidationError

from quillmere_core.type.var import UTCDateTime


def test_update_schema_makes_every_field_optional() -> None:
    assert OrderUpdate().model_dump(exclude_unset=True) == {}
    assert OrderUpdate(amount=3).model_dump(exclude_unset=True) == {"amount": 3}
    # The constraints stay, and the parent keeps its required fields.
    with pytest.raises(ValidationError):
        OrderUpdate(amount=-1)
    assert OrderBase.model_fields["name"].is_required()


def test_table_model_has_managed_columns() -> None:
    columns = Order.__table__.columns  # type: ignore[attr-defined]
    assert [c.name for c in Order.__table__.primary_key.columns] == ["id"]  # type: ignore[attr-defined]
    assert not columns["created_at"].nullable and not columns["updated_at"].nullable
    row = Order(name="a")
    assert row.created_at.tzinfo is UTC and row.id is None


@pytest.mark.parametrize("dialect, value, stored", [
    pytest.param("sqlite", datetime(2024, 1, 1, 2, tzinfo=timezone(timedelta(hours=2))),
                 datetime(2024, 1, 1, 0), id="sqlite-zone-to-utc"),
    pytest.param("sqlite", datetime(2024, 1, 1, 0), datetime(2024, 1, 1, 0), id="naive-is-utc"),
    pytest.param("postgresql", datetime(2024, 1, 1, 2, tzinfo=timezone(timedelta(hours=2))),
                 datetime(2024, 1, 1, 0, tzinfo=UTC), id="postgresql-keeps-zone"),
])
def test_timestamps_are_stored_in_utc(dialect: str, value: datetime, stored: datetime) -> None:
    class Dialect:
        name = dialect

    bound = UTCDateTime().process_bind_param(value, Dialect())  # type: ignore[arg-type]
    assert bound == stored and (bound.tzinfo is None) == (dialect == "sqlite")
    read = UTCDateTime().process_result_value(bound, Dialect())  # type: ignore[arg-type]
    assert read == (value.astimezone(UTC) if value.tzinfo else value.replace(tzinfo=UTC))
    assert read is not None and read.tzinfo is not None
