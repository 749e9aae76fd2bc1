"""The optional query and header parameters of a route, read and validated in one step.

FastAPI validates each declared parameter on its own: per parameter and request a validator
call, a copy of its default, an error location built. On the read and query routes that was the
largest cost beside the database. Here a route's optional parameters are read from the request
at once and checked by one validator (built at the route's first request), with the answers
FastAPI gives: the same value for a repeated key (the last in the query string, the first of a
header), the same defaults, and the same errors (``type``, ``loc``, ``msg``, ``input``,
``ctx``). They are documented as FastAPI documents a ``Query`` or ``Header`` parameter, through
the route's ``openapi_extra``.
"""

from __future__ import annotations

import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import Annotated, Any, Literal, TypedDict

from fastapi import Request
from fastapi.exceptions import RequestValidationError
from pydantic import Field, TypeAdapter, ValidationError

#: The attribute of an endpoint that holds the ``Options`` it reads from the request itself.
OWN_OPTIONS = "own_options"
_JSON_TYPES = {int: "integer", bool: "boolean", str: "string"}


@dataclass(frozen=True, slots=True)
class Option:
    """One optional parameter: its key in the query string or its header's name (lower case)."""

    name: str
    where: Literal["query", "header"]
    kind: type[int | bool | str]
    default: Any
    description: str
    ge: int | None = None
    le: int | None = None
    max_length: int | None = None

    @property
    def key(self) -> str:
        """The name the endpoint reads the value by: ``if-none-match`` is ``if_none_match``."""
        return self.name.replace("-", "_")

    @property
    def checked(self) -> bool:
        """Whether a value can be refused: any text is a valid unconstrained ``str``."""
        return self.kind is not str or self.max_length is not None

    def constraints(self) -> dict[str, int]:
        given = {"ge": self.ge, "le": self.le, "max_length": self.max_length}
        return {name: value for name, value in given.items() if value is not None}

    def annotation(self) -> Any:
        kind: Any = self.kind if self.default is not None else self.kind | None
        return Annotated[kind, Field(**self.constraints())]  # type: ignore[call-overload]

    def documented(self) -> dict[str, Any]:
        """The parameter object FastAPI writes for ``Query``/``Header(description=...)``."""
        schema: dict[str, Any] = {"type": _JSON_TYPES[self.kind]}
        bounds = {"ge": "minimum", "le": "maximum", "max_length": "maxLength"}
        schema.update({bounds[name]: value for name, value in self.constraints().items()})
        if self.default is None:
            schema = {"anyOf": [schema, {"type": "null"}]}
        else:
            schema["default"] = self.default
        schema.update(title=self.name.title(), description=self.description)
        return {"name": self.name, "in": self.where, "required": False, "schema": schema,
                "description": self.description}


class Options:
    """Reads ``options`` from a request: a mapping of each option's ``key`` to its value."""

    def __init__(self, *options: Option) -> None:
        self.options = options
        self._query = tuple((o.name, o.key) for o in options if o.where == "query")
        self._headers = tuple((o.name, o.key) for o in options if o.where == "header")
        self._checked = frozenset(o.key for o in options if o.checked)
        self._names = {o.key: (o.where, o.name) for o in options}
        self._defaults = {o.key: o.default for o in options}
        # A schema build costs milliseconds: made at the first request that needs it, so that
        # registering a table stays cheap.
        self._validate: Callable[[dict[str, str]], dict[str, Any]] | None = None
        self._lock = threading.Lock()

    def documented(self) -> list[dict[str, Any]]:
        return [option.documented() for option in self.options]

    def _validator(self) -> Callable[[dict[str, str]], dict[str, Any]]:
        with self._lock:
            if self._validate is None:
                fields = {o.key: o.annotation() for o in self.options if o.checked}
                adapter: TypeAdapter[Any] = TypeAdapter(TypedDict(  # type: ignore[operator]
                    "Options", fields, total=False))
                self._validate = adapter.validator.validate_python
            return self._validate

    def __call__(self, request: Request) -> dict[str, Any]:
        """The options' values (the defaults of those not given); to read, not to change."""
        query = request.query_params
        given = {key: query[name] for name, key in self._query if name in query}
        if self._headers:
            headers = request.headers
            for name, key in self._headers:
                value = headers.get(name)
                if value is not None:
                    given[key] = value
        if not given:
            return self._defaults
        if not self._checked.isdisjoint(given):
            validate = self._validate or self._validator()
            try:
                given.update(validate(
                    {key: value for key, value in given.items() if key in self._checked}))
            except ValidationError as exc:
                raise RequestValidationError([
                    {**error, "loc": (*self._names[str(error["loc"][0])], *error["loc"][1:])}
                    for error in exc.errors(include_url=False)]) from None
        return {**self._defaults, **given}
