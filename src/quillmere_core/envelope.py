"""The one response envelope ``{"code", "message", "data"}`` for success and errors alike.

Errors are turned into the envelope by the route class itself, not by application-wide exception
handlers, so that the routes answer in the envelope on whatever FastAPI application mounts them.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Callable, Coroutine, Mapping
from http import HTTPStatus
from typing import Any, ClassVar, Protocol

from fastapi import FastAPI, Request, Response
from fastapi.encoders import jsonable_encoder
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from fastapi.routing import APIRoute
from pydantic import BaseModel
from pydantic_core import to_json
from sqlalchemy.exc import DBAPIError
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException as StarletteHTTPException

from ._quoting import safe_errors
from .db.faults import is_unavailable, rolled_back_for_concurrent, timed_out, unrepresentable
from .settings import get_settings

_log = logging.getLogger("quillmere_core")


class Envelope[T](BaseModel):
    """A successful response: ``code`` is the HTTP status, ``data`` the result."""

    code: int
    message: str
    data: T


class ErrorEnvelope(BaseModel):
    """A failed request: ``code`` is the HTTP status, ``data`` the details when there are any."""

    code: int
    message: str
    data: Any = None


class Page[T](BaseModel):
    """One page of a query; ``total`` is ``None`` when the client switched the count off.

    ``next_cursor`` names the page after this one (``None`` on the last page); ``page`` is
    ``None`` on a page asked for by cursor.
    """

    items: list[T]
    page: int | None
    size: int
    total: int | None
    next_cursor: str | None = None


class ApiError(Exception):
    """An expected failure of a request, answered as an error envelope."""

    def __init__(self, status: int, message: str, data: Any = None) -> None:
        super().__init__(message)
        self.status = status
        self.message = message
        self.data = data


class _ErrorJSONResponse(JSONResponse):
    # Validation errors quote the client's input, which JSON itself may allow (1e400 parses as
    # infinity) but the standard encoder refuses to write: such numbers go out as text.
    def render(self, content: Any) -> bytes:
        return to_json(content, inf_nan_mode="strings")


def error_response(status: int, message: str, data: Any = None,
                   headers: Mapping[str, str] | None = None) -> JSONResponse:
    body = {"code": status, "message": message, "data": jsonable_encoder(data)}
    return _ErrorJSONResponse(body, status_code=status, headers=headers)


def _http_exception_response(exc: StarletteHTTPException) -> JSONResponse:
    detail: Any = exc.detail
    if isinstance(detail, str):
        message, data = detail, None
    else:
        message, data = HTTPStatus(exc.status_code).phrase, detail
    return error_response(exc.status_code, message, data, headers=exc.headers)


class StartStep(Protocol):
    """Work a route needs done once before it can answer (creating tables, say)."""

    done: bool

    def run(self) -> None: ...


#: The scope key of when the package's route took up a request (``time.monotonic()``).
ARRIVED = "quillmere.arrived"


class EnvelopeRoute(APIRoute):
    """An ``APIRoute`` whose failures (validation, guard, missing row, conflict, a database that
    cannot serve, any other error) answer in the error envelope."""

    #: Run (off the event loop) before the first request when the application was started
    #: without its lifespan; a subclass per router sets it.
    start_step: ClassVar[StartStep | None] = None

    def get_route_handler(self) -> Callable[[Request], Coroutine[Any, Any, Response]]:
        handler = super().get_route_handler()
        start = self.start_step

        async def envelope_handler(request: Request) -> Response:
            request.scope[ARRIVED] = time.monotonic()
            try:
                if start is not None and not start.done:
                    await run_in_threadpool(start.run)
                return await handler(request)
            except ApiError as exc:
                return error_response(exc.status, exc.message, exc.data)
            except RequestValidationError as exc:
                return error_response(422, "invalid input", safe_errors(exc.errors()))
            except StarletteHTTPException as exc:
                response = _http_exception_response(exc)
                if exc.status_code in _REFUSED_UNREAD and _declares_body(request):
                    # Refused before its body is read: closed after the answer, the connection
                    # does not read (and throw away) whatever the client still sends.
                    response.headers["Connection"] = "close"
                return response
            except Exception as exc:  # noqa: BLE001  (the last resort: answered, logged)
                return _failure_response(request, exc)

        return envelope_handler


#: The answers a guard gives before the request's body is read.
_REFUSED_UNREAD = frozenset({401, 403})


def _declares_body(request: Request) -> bool:
    headers = request.headers
    return "transfer-encoding" in headers or headers.get("content-length", "0") != "0"


class _Throttle:
    """At most one log line per ``seconds`` for a run of like events, counting the others."""

    def __init__(self, seconds: float) -> None:
        self._seconds = seconds
        self._lock = threading.Lock()
        self._next = float("-inf")
        self._silenced = 0

    def admit(self) -> int | None:
        """``None`` to log nothing, else how many events were silenced since the last line."""
        now = time.monotonic()
        with self._lock:
            if now < self._next:
                self._silenced += 1
                return None
            silenced, self._silenced = self._silenced, 0
            self._next = now + self._seconds
            return silenced


# An outage makes every request a 503: a line each was thousands a second, burying the rest.
_unavailable_lines = _Throttle(1.0)


class _ThrottleByKey:
    """A ``_Throttle`` of its own for each key (at most ``limit`` kept, then all forgotten)."""

    def __init__(self, seconds: float, limit: int = 256) -> None:
        self._seconds, self._limit = seconds, limit
        self._lock = threading.Lock()
        self._throttles: dict[tuple[str, ...], _Throttle] = {}

    def admit(self, key: tuple[str, ...]) -> int | None:
        with self._lock:
            throttle = self._throttles.get(key)
            if throttle is None:
                if len(self._throttles) >= self._limit:
                    self._throttles.clear()
                throttle = self._throttles[key] = _Throttle(self._seconds)
        return throttle.admit()


# A fault that fails every request of a route (a privilege revoked, a table dropped) logged a
# traceback per request: 25 MB in 8 s. Each kind of failure of each route keeps its line.
_failure_lines = _ThrottleByKey(1.0)


def _more(silenced: int) -> str:
    # The end of a throttled line: how many like it were not logged since the last one.
    return f"; {silenced} more since the last such line" if silenced else ""


def _cause(exc: Exception) -> str:
    """The exception's type and the first line of what the driver said, for the log only:
    "too many clients already" and a pooler's timeout look alike by type alone."""
    said = str(getattr(exc, "orig", None) or exc).strip().splitlines()
    first = said[0][:300] if said else ""
    return f"{type(exc).__name__}: {first}" if first else type(exc).__name__


def _failure_response(request: Request, exc: Exception) -> JSONResponse:
    """The answer to an unexpected exception: 503 while the database cannot serve, 422 for
    text its encoding cannot hold, 409 for a conflict with concurrent writes, else 500.

    Neither carries the exception's text, which may quote SQL and other rows' values.
    """
    if unrepresentable(exc):
        # A filter's text (a write's is refused as its column's) that the database's encoding
        # cannot hold: the value's fault, as for a write.
        return error_response(422, "a value does not fit its column")
    if isinstance(exc, DBAPIError) and rolled_back_for_concurrent(exc.orig):
        # A read that SERIALIZABLE rolled back for concurrent writes, as writes are answered:
        # no outage (it was answered 503 and logged as one).
        return error_response(409, "conflict with a concurrent write")
    if timed_out(exc):
        silenced = _unavailable_lines.admit()
        if silenced is not None:
            _log.warning("%s %s: the statement took longer than the database allows (%s)%s",
                         request.method, request.url.path, _cause(exc), _more(silenced))
        # No Retry-After: asked again, the same query would be cancelled again.
        return error_response(503, "the query took too long")
    if is_unavailable(exc):
        silenced = _unavailable_lines.admit()
        if silenced is not None:
            _log.warning("%s %s: database unavailable (%s)%s", request.method, request.url.path,
                         _cause(exc), _more(silenced))
        retry_after = str(get_settings().retry_after_seconds)
        return error_response(503, "database unavailable", headers={"Retry-After": retry_after})
    route = request.scope.get("route")
    where = getattr(route, "path", None) or request.url.path
    silenced = _failure_lines.admit((type(exc).__qualname__, request.method, where))
    if silenced is not None:
        _log.error("%s %s: internal error%s", request.method, request.url.path,
                   _more(silenced), exc_info=exc)
    return error_response(500, "internal error")


def install(app: FastAPI) -> FastAPI:
    """Answer the application's own errors in the envelope too; returns ``app``.

    The package's routes answer in the envelope wherever they are mounted; a path no route
    matches (404), a method a path does not take (405), a validation error or an unexpected
    exception in the application's other routes would otherwise get FastAPI's ``{"detail"}``
    or a plain-text 500. Opt-in, since it changes answers of routes that are not ours.
    """

    async def http_error(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, StarletteHTTPException)
        return _http_exception_response(exc)

    async def invalid_input(request: Request, exc: Exception) -> Response:
        assert isinstance(exc, RequestValidationError)
        return error_response(422, "invalid input", safe_errors(exc.errors()))

    async def failure(request: Request, exc: Exception) -> Response:
        return _failure_response(request, exc)

    app.add_exception_handler(StarletteHTTPException, http_error)
    app.add_exception_handler(RequestValidationError, invalid_input)
    # Starlette's outermost middleware answers unhandled exceptions with this handler.
    app.add_exception_handler(Exception, failure)
    return app


#: The headers an error answer documents besides its envelope, by status.
_ERROR_HEADERS: dict[int, dict[str, Any]] = {
    503: {"Retry-After": {"description": "Seconds to wait before trying again",
                          "schema": {"type": "integer"}}},
}


#: OpenAPI entries of the error answers every route may give.
def error_responses(*statuses: int) -> dict[int | str, dict[str, Any]]:
    return {status: {"model": ErrorEnvelope, "description": HTTPStatus(status).phrase,
                     **({"headers": _ERROR_HEADERS[status]} if status in _ERROR_HEADERS else {})}
            for status in statuses}
