"""The answer types of one table's routes (its envelope, page and list), without model classes.

``Envelope[T]``, ``Page[T]``, ``Envelope[Page[T]]`` and ``Envelope[list[T]]`` parametrised for a
table's response schema made four generic model classes per table, each with a validator and a
serializer of its own: about a third of a table's registration. The routes need only a
serializer and a document of each. An ``Answer`` gives both, from a schema built as pydantic
builds the model's: the same bytes out, and the same component in the document (name, title,
fields), which an application's own ``Envelope[T]`` of the same rows shares.

The fields below restate those of ``Envelope`` and ``Page``: a field changed there must change
here too (the answers' tests compare both documents and both serialisations with the models').
"""

from __future__ import annotations

from collections.abc import Callable
from functools import cached_property
from typing import Annotated, Any

from pydantic import BaseModel, GetCoreSchemaHandler
from pydantic_core import CoreSchema, SchemaSerializer
from pydantic_core import core_schema as cs

from ..envelope import Envelope, Page

#: How an answer's field types become schemas: pydantic's handler while a document or a route
#: field is built, the row model's own schema for the serializer.
Generate = Callable[[type[BaseModel]], CoreSchema]
Fields = Callable[[Generate], dict[str, cs.TypedDictField]]


def _ref(cls: type, args: str) -> str:
    # pydantic's reference to a class parametrised with ``args`` (each ``name:id``).
    return f"{cls.__module__}.{cls.__qualname__}:{id(cls)}[{args}]"


class Answer:
    """One answer type; ``Annotated[Any, answer]`` (``annotation``) is a field of its schema.

    Without a ``ref`` the schema is written out where it is used, with no component of its own.
    """

    def __init__(self, ref: str | None, title: str, fields: Fields) -> None:
        self.ref, self.title = ref, title
        self._fields = fields

    @property
    def annotation(self) -> Any:
        return Annotated[Any, self]

    def core_schema(self, generate: Generate) -> CoreSchema:
        return cs.typed_dict_schema(self._fields(generate), ref=self.ref,
                                    metadata={"pydantic_js_updates": {"title": self.title}})

    def __get_pydantic_core_schema__(self, source: Any,
                                     handler: GetCoreSchemaHandler) -> CoreSchema:
        return self.core_schema(handler.generate_schema)

    @cached_property
    def serializer(self) -> SchemaSerializer:
        return SchemaSerializer(self.core_schema(_own_schema))

    def __repr__(self) -> str:
        return self.title


def _own_schema(model: type[BaseModel]) -> CoreSchema:
    if not model.__pydantic_complete__:
        # Built now, or pydantic's own error says which name is still undefined.
        model.model_rebuild(raise_errors=True)
    return model.__pydantic_core_schema__


def _field(schema: CoreSchema, *, required: bool = True) -> cs.TypedDictField:
    return cs.typed_dict_field(schema, required=required)


def _envelope(data: Callable[[Generate], CoreSchema]) -> Fields:
    def fields(generate: Generate) -> dict[str, cs.TypedDictField]:
        return {"code": _field(cs.int_schema()), "message": _field(cs.str_schema()),
                "data": _field(data(generate))}

    return fields


class Answers:
    """The answer types of routes whose rows are ``row``: ``one`` row in the envelope, a
    ``page`` of rows in it, or a ``list`` of rows in it."""

    def __init__(self, row: type[BaseModel]) -> None:
        name, row_ref = row.__qualname__, f"{row.__qualname__}:{id(row)}"

        def page_fields(generate: Generate) -> dict[str, cs.TypedDictField]:
            return {
                "items": _field(cs.list_schema(generate(row))),
                "page": _field(cs.nullable_schema(cs.int_schema())),
                "size": _field(cs.int_schema()),
                "total": _field(cs.nullable_schema(cs.int_schema())),
                "next_cursor": _field(cs.with_default_schema(
                    cs.nullable_schema(cs.str_schema()), default=None), required=False),
            }

        page = Answer(_ref(Page, row_ref), f"Page[{name}]", page_fields)
        self.one = Answer(_ref(Envelope, row_ref), f"Envelope[{name}]",
                          _envelope(lambda generate: generate(row)))
        # The id in a reference only tells apart types of one name: the row's does.
        self.page = Answer(_ref(Envelope, f"Page[{name}]:{id(row)}"), f"Envelope[Page[{name}]]",
                           _envelope(page.core_schema))
        self.list = Answer(_ref(Envelope, f"list[{name}]:{id(row)}"), f"Envelope[list[{name}]]",
                           _envelope(lambda generate: cs.list_schema(generate(row))))
        # The query route's document writes its page out (its rows may be a selection of
        # fields); as a component too, the page and its envelope were two that nothing used.
        self.page_written_out = Answer(None, self.page.title, _envelope(
            Answer(None, page.title, page_fields).core_schema))
