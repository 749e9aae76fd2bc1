"""Field selection of the read and query routes: ``fields=name,qty`` answers with those only."""

from __future__ import annotations

from typing import Any

from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel

#: What a page shows besides its rows.
_PAGE_KEYS = ("page", "size", "total", "next_cursor")


class FieldSelection:
    """The fields of a response schema that a client may select; ``id`` is always shown."""

    def __init__(self, response_schema: type[BaseModel]) -> None:
        self.names = tuple(response_schema.model_fields)
        self._always = frozenset({"id"} & set(self.names))

    def parse(self, fields: str | None) -> set[str] | None:
        """The selected fields, ``None`` for all; an unknown name is refused with 422."""
        if fields is None:
            return None
        chosen = {part.strip() for part in fields.split(",") if part.strip()}
        unknown = sorted(chosen.difference(self.names))
        if unknown:
            raise RequestValidationError([{
                "type": "unknown_field", "loc": ["query", "fields"],
                "msg": f"unknown fields {', '.join(map(repr, unknown))}; fields: "
                       f"{', '.join(self.names)}",
                "input": fields}])
        return chosen | self._always

    @staticmethod
    def one(selected: set[str] | None) -> dict[str, Any] | None:
        """What an envelope of one row includes."""
        if selected is None:
            return None
        return {"code": True, "message": True, "data": selected}

    @staticmethod
    def page(selected: set[str] | None) -> dict[str, Any] | None:
        """What an envelope of a page includes."""
        if selected is None:
            return None
        data: dict[str, Any] = dict.fromkeys(_PAGE_KEYS, True)
        data["items"] = {"__all__": selected}
        return {"code": True, "message": True, "data": data}
