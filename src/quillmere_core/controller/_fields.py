"""Field selection of the read and query routes: ``fields=name,qty`` answers with those only."""

from __future__ import annotations

from copy import deepcopy
from typing import Annotated, Any

from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, GetJsonSchemaHandler
from pydantic.json_schema import JsonSchemaValue
from pydantic_core import CoreSchema

from ._publics import answered_fields

#: What a page shows besides its rows.
_PAGE_KEYS = ("page", "size", "total", "next_cursor")


class FieldSelection:
    """The fields of a response schema that a client may select; ``id`` is always shown."""

    def __init__(self, response_schema: type[BaseModel]) -> None:
        answered = answered_fields(response_schema)
        self.names = tuple(name for name in response_schema.model_fields if name in answered)
        self._always = frozenset({"id"} & set(self.names))
        self._schema = response_schema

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

    def documented(self, envelope: Any, *, page: bool) -> Any:
        """``envelope`` for the document of a read (``page=False``) or a query: each row either
        the response schema whole, or only ``id`` and the fields selected."""
        fields = self._schema.model_fields
        # As the document names them (by alias, where a field has one).
        always = frozenset(fields[name].serialization_alias or fields[name].alias or name
                           for name in self._always)
        return Annotated[envelope, _SelectableRows(self._schema.__name__, always, page)]


class _SelectableRows:
    """Documents an envelope's rows as the response schema whole, or as a ``fields=`` selection.

    Only the document changes: the envelope's own schema (shared with the other routes) is
    copied, and no model is built for it, which start-up would pay for per table.
    """

    def __init__(self, name: str, always: frozenset[str], page: bool) -> None:
        self.name, self.always, self.page = name, always, page

    def __get_pydantic_json_schema__(self, core_schema: CoreSchema,
                                     handler: GetJsonSchemaHandler) -> JsonSchemaValue:
        envelope = self._copy(handler(core_schema), handler)
        if self.page:
            page = envelope["properties"]["data"] = self._copy(envelope["properties"]["data"],
                                                                handler)
            page["properties"]["items"]["items"] = self._row(
                page["properties"]["items"]["items"], handler)
        else:
            envelope["properties"]["data"] = self._row(envelope["properties"]["data"], handler)
        return envelope

    @staticmethod
    def _copy(schema: JsonSchemaValue, handler: GetJsonSchemaHandler) -> JsonSchemaValue:
        # A reference is another model's definition: copied before any change.
        return deepcopy(handler.resolve_ref_schema(schema) if "$ref" in schema else schema)

    def _row(self, whole: JsonSchemaValue, handler: GetJsonSchemaHandler) -> JsonSchemaValue:
        selected = self._copy(whole, handler)
        selected["title"] = f"{self.name}Fields"
        selected["description"] = f"{self.name} with only the fields that `fields=` names, and `id`"
        required = [name for name in selected.pop("required", ()) if name in self.always]
        if required:
            selected["required"] = required
        return {"anyOf": [whole, selected]}

