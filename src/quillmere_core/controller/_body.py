"""Request bodies of the create and update routes: read after the guard, bounded, parsed off the loop.

FastAPI reads and parses a declared body before it solves any dependency, so an anonymous client
could make the server read and parse megabytes before its 401. The routes therefore take the body
as a dependency that comes after the guard: it reads at most ``max_body_bytes`` (413 beyond, the
rest left unread), and the endpoint, which runs on the thread pool, parses and validates it.
"""

from __future__ import annotations

import email.message
import json
import math
import time
from collections.abc import Callable, Coroutine, Iterable
from dataclasses import dataclass
from typing import Any

import pydantic_core
from fastapi import Request
from pydantic import AliasChoices, AliasPath, BaseModel, ValidationError
from starlette.exceptions import HTTPException
from starlette.requests import ClientDisconnect

from .._quoting import MAX_ERRORS, safe_errors
from .._route import ADMIT_AGAIN, keep_signature
from ..envelope import ApiError
from ..type.var import MANAGED_FIELDS


@dataclass(frozen=True, slots=True)
class RawBody:
    """The bytes a client sent and whether it declared them JSON."""

    data: bytes
    is_json: bool


def _too_large(limit: int) -> HTTPException:
    # The connection is closed after the answer: what the client still sends is never read.
    return HTTPException(413, f"request body too large: at most {limit} bytes",
                         headers={"Connection": "close"})


def _is_json(content_type: str | None) -> bool:
    # As FastAPI decides: application/json or any application/*+json.
    if not content_type:
        return False
    message = email.message.Message()
    message["content-type"] = content_type
    subtype = message.get_content_subtype()
    return message.get_content_maintype() == "application" and (
        subtype == "json" or subtype.endswith("+json"))


#: A body that takes longer than this to arrive has its request admitted again once it has:
#: a grant revoked, or a token expired, meanwhile must not let the write through.
READMIT_AFTER = 0.1


def body_reader(limit: int) -> Callable[[Request], Coroutine[Any, Any, RawBody]]:
    """The dependency that reads a request's body, at most ``limit`` bytes."""

    async def read_body(request: Request) -> RawBody:
        started = time.monotonic()
        declared = request.headers.get("content-length")
        if declared is not None and declared.isdigit() and int(declared) > limit:
            raise _too_large(limit)
        chunks: list[bytes] = []
        size = 0
        try:
            async for chunk in request.stream():  # a chunked body has no length to check first
                size += len(chunk)
                if size > limit:
                    raise _too_large(limit)
                chunks.append(chunk)
        except ClientDisconnect:
            # The client hung up before its body arrived (a load generator stopping, a browser
            # tab closed): the answer reaches nobody, and it is no fault of the server's, so it
            # must not be logged as an internal error.
            raise ApiError(400, "request body incomplete: the client disconnected") from None
        if time.monotonic() - started > READMIT_AFTER:
            # The guard admitted the request when its headers came; a body sent slowly (for a
            # minute, say) would otherwise be written on a permission revoked since.
            admit_again = request.scope.get(ADMIT_AGAIN)
            if admit_again is not None:
                await admit_again(request)
        return RawBody(b"".join(chunks), _is_json(request.headers.get("content-type")))

    return keep_signature(read_body)


def _accepted_keys(schema: type[BaseModel]) -> frozenset[str] | None:
    """The keys ``schema`` takes from a JSON object; ``None`` when it takes any."""
    if schema.model_config.get("extra") == "allow":
        return None
    keys: set[str] = set()
    for name, field in schema.model_fields.items():
        aliases: list[Any] = [field.alias, field.validation_alias]
        if isinstance(field.validation_alias, AliasChoices):
            aliases.extend(field.validation_alias.choices)
        for alias in aliases:
            if isinstance(alias, AliasPath):
                alias = alias.path[0]
            if isinstance(alias, str):
                keys.add(alias)
        if field.alias is None or schema.model_config.get("validate_by_name") or \
                schema.model_config.get("populate_by_name"):
            keys.add(name)
    return frozenset(keys)


class BodyParser:
    """Parses and validates bodies for one schema, the way FastAPI would, but unknown keys refused."""

    def __init__(self, schema: type[BaseModel],
                 int_ranges: dict[str, tuple[int, int]] | None = None,
                 not_written: Iterable[str] = MANAGED_FIELDS) -> None:
        """``int_ranges``: the integers each integer column can hold, by field name.
        ``not_written``: the fields no body writes (the package's own, and generated ones)."""
        self.schema = schema
        not_written = frozenset(not_written)
        # The package's own columns are dropped from bodies, whatever value they carry.
        self._int_ranges = {name: bounds for name, bounds in (int_ranges or {}).items()
                            if name not in not_written}
        self._keys = _accepted_keys(schema)
        # Columns no client writes, which responses show, are no unknown keys: a client may
        # send back what it read. They are dropped here (the write drops them anyway).
        self._dropped = not_written - (self._keys or not_written)
        # JSON has no NaN or infinity; 1e999, "inf" or a NaN literal would be stored as such
        # (or as NULL) and answered as null. Kept where the schema says it wants them.
        self._finite_only = schema.model_config.get("allow_inf_nan") is not True
        self._names = tuple((name, field.alias or name)
                            for name, field in schema.model_fields.items())

    def __call__(self, raw: RawBody) -> Any:
        errors: list[dict[str, Any]] = []
        body = self._validate(self._decode(raw), ("body",), errors, _has_nul(raw))
        if errors:
            raise _invalid(errors)
        return body

    def many(self, raw: RawBody, limit: int) -> list[Any]:
        """A JSON list of bodies, at most ``limit``; errors located at ``("body", index, ...)``."""
        value = self._decode(raw)
        if not isinstance(value, list):
            raise _invalid([{"type": "list_type", "loc": ("body",),
                             "msg": "Input should be a valid list", "input": value}])
        if len(value) > limit:
            raise _invalid([{"type": "too_long", "loc": ("body",),
                             "msg": f"List should have at most {limit} items",
                             "input": len(value), "ctx": {"max_length": limit}}])
        errors: list[dict[str, Any]] = []
        nul = _has_nul(raw)
        bodies = [self._validate(item, ("body", index), errors, nul)
                  for index, item in enumerate(value)]
        if errors:
            raise _invalid(errors[:MAX_ERRORS])
        return bodies

    def _decode(self, raw: RawBody) -> Any:
        if not raw.data:
            raise _invalid([{"type": "missing", "loc": ("body",), "msg": "Field required",
                             "input": None}])
        value: Any = raw.data
        if raw.is_json:
            try:
                # pydantic-core's parser stops at 200 levels of nesting, well within what
                # validation and serialisation can take, and refuses lone surrogates.
                value = pydantic_core.from_json(raw.data)
            except ValueError as exc:
                raise _invalid([{"type": "json_invalid", "loc": ("body",),
                                 "msg": "JSON decode error", "input": {},
                                 "ctx": {"error": str(exc)}}]) from None
        return value

    def _validate(self, value: Any, at: tuple[Any, ...], errors: list[dict[str, Any]],
                  nul: bool = False) -> Any:
        """``value`` validated, or ``None`` with its errors (located under ``at``) added.

        ``nul``: the body may hold a NUL character, which is refused.
        """
        found: list[dict[str, Any]] = []
        if self._dropped and isinstance(value, dict) and not self._dropped.isdisjoint(value):
            value = {key: item for key, item in value.items() if key not in self._dropped}
        if self._keys is not None and isinstance(value, dict):
            for key, item in value.items():
                if key not in self._keys:
                    found.append({"type": "extra_forbidden", "loc": (*at, key),
                                  "msg": "Extra inputs are not permitted", "input": item})
                    if len(found) >= MAX_ERRORS:
                        break
        try:
            body = self.schema.model_validate(value)
        except ValidationError as exc:
            known = {tuple(error["loc"]) for error in found}
            found = [{**error, "loc": (*at, *error["loc"])}
                     for error in exc.errors(include_url=False)
                     if (*at, *error["loc"]) not in known] + found
        else:
            found += self._unstorable(body, at, nul)
        if found:
            errors.extend(found)
            return None
        return body

    def _unstorable(self, body: BaseModel, at: tuple[Any, ...], nul: bool
                    ) -> list[dict[str, Any]]:
        """Errors for valid values that no column can store alike on every database."""
        found: list[dict[str, Any]] = []
        if not (self._finite_only or nul or self._int_ranges):
            return found
        values, ranges = body.__dict__, self._int_ranges
        for name, key in self._names:
            value = values.get(name)
            if type(value) is int and (bounds := ranges.get(name)) is not None and \
                    not bounds[0] <= value <= bounds[1]:
                # The database would refuse it without saying which value (PostgreSQL's
                # INTEGER is 32-bit); told as pydantic tells a bound.
                above = value > bounds[1]
                bound, word = (bounds[1], "less") if above else (bounds[0], "greater")
                found.append({"type": f"{word}_than_equal", "loc": (*at, key),
                              "msg": f"Input should be {word} than or equal to {bound}",
                              "input": value, "ctx": {"le" if above else "ge": bound}})
            elif self._finite_only and (
                    isinstance(value, float) and not math.isfinite(value)
                    or isinstance(value, (dict, list, tuple, BaseModel))
                    and _holds_non_finite(value)):
                # Inside a JSON value too: SQLite would store the document with a NaN that no
                # JSON reader takes (answered as null), where PostgreSQL refuses it.
                found.append({"type": "finite_number", "loc": (*at, key),
                              "msg": "Input should be a finite number", "input": value})
            elif nul and _holds_nul(value):
                # PostgreSQL cannot store one in text or JSON; refused alike on every database.
                found.append({"type": "string_nul", "loc": (*at, key),
                              "msg": "a value must not contain NUL characters",
                              "input": value})
        return found


def _has_nul(raw: RawBody) -> bool:
    # JSON can carry a NUL only escaped; most bodies are told apart by this one search.
    return raw.is_json and b"\\u0000" in raw.data


def _holds_nul(value: Any) -> bool:
    if isinstance(value, str):
        return "\x00" in value
    if isinstance(value, dict):
        return any(_holds_nul(key) or _holds_nul(item) for key, item in value.items())
    if isinstance(value, (list, tuple)):
        return any(_holds_nul(item) for item in value)
    if isinstance(value, BaseModel):
        return _holds_nul(value.__dict__)
    return False


def _contents(value: Any) -> Any:
    # A nested model is looked into (one may have made a float of a string such as "inf");
    # any other value that is no JSON is no number.
    return value.__dict__ if isinstance(value, BaseModel) else None


# Encoding refuses a NaN or an infinity at any depth, in C: a walk of the value in Python took
# four times as long as parsing its JSON.
_FINITE_ONLY = json.JSONEncoder(allow_nan=False, check_circular=False, default=_contents)


def _holds_non_finite(value: Any) -> bool:
    try:
        _FINITE_ONLY.encode(value)
    except ValueError:
        return True
    except TypeError:  # a key no JSON has (a tuple): nothing to judge by
        return False
    return False


def _invalid(errors: list[dict[str, Any]]) -> ApiError:
    # Made safe here, on the thread pool: the envelope is then cheap to write on the loop.
    return ApiError(422, "invalid input", safe_errors(errors))
