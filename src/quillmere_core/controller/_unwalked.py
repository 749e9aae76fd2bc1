"""Route field types that document and validate as their models but hold none to walk into.

FastAPI's OpenAPI document walks every model reachable from each route's body and response
fields, three times per document, and builds a ``TypeAdapter`` for every field of every model
it finds: about a third of the first document's time for our routes. Pydantic reaches the same
models through the fields' own schemas anyway, so the walk adds nothing to the document. A field
given as ``unwalked(T)`` has ``T``'s schema, but the walk finds no model in it.
"""

from __future__ import annotations

from typing import Annotated, Any, get_args, get_origin

from pydantic import GetCoreSchemaHandler
from pydantic_core import CoreSchema


class _SchemaOf:
    """Annotation metadata that gives a field the schema of ``annotation``."""

    __slots__ = ("annotation",)

    def __init__(self, annotation: Any) -> None:
        self.annotation = annotation

    def __get_pydantic_core_schema__(self, source: Any,
                                     handler: GetCoreSchemaHandler) -> CoreSchema:
        return handler.generate_schema(self.annotation)

    def __repr__(self) -> str:
        return f"unwalked({self.annotation!r})"


def unwalked(annotation: Any) -> Any:
    """``annotation`` as a field type with the same schema, in which the walk finds no model.

    The metadata of an ``Annotated`` annotation (a ``Field``, ``Body()``, a JSON schema hook)
    stays outside, where FastAPI and pydantic look for it. An ``Annotated[Any, ...]``, whose
    metadata gives the schema, holds no model already and is returned as it is.
    """
    if get_origin(annotation) is Annotated:
        base, *metadata = get_args(annotation)
        if base is Any:
            return annotation
        return Annotated[Any, _SchemaOf(base), *metadata]
    return Annotated[Any, _SchemaOf(annotation)]
