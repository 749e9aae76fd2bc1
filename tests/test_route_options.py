"""Optional query and header parameters read by the endpoints themselves, in one step.

FastAPI is the reference: the same options declared as FastAPI ``Query``/``Header`` parameters
must give the same values, the same 422 errors and the same OpenAPI parameters.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterator
from typing import Annotated, Any

import pytest
from conftest import app_for, make_router
from fastapi import FastAPI, Header, Query, Request
from fastapi.testclient import TestClient

from quillmere_core.controller._params import OWN_OPTIONS, Option, Options

URL = "/v1/shop/order"
OPTIONS = (
    Option("page", "query", int, 1, "Page number", ge=1, le=21474837),
    Option("size", "query", int, 20, "Rows per page", ge=1, le=100),
    Option("sort", "query", str, None, "Sort fields"),
    Option("count", "query", bool, True, "Count the rows"),
    Option("cursor", "query", str, None, "A cursor", max_length=8),
    Option("if-none-match", "header", str, None, "ETags"),
)


def fastapi_declared(option: Option) -> inspect.Parameter:
    """``option`` as a parameter FastAPI reads and validates itself."""
    kind: Any = option.kind if option.default is not None else option.kind | None
    param = (Query if option.where == "query" else Header)(
        description=option.description, **option.constraints())
    return inspect.Parameter(option.key, inspect.Parameter.KEYWORD_ONLY,
                             annotation=Annotated[kind, param], default=option.default)


def twin_app(options: tuple[Option, ...]) -> tuple[FastAPI, FastAPI]:
    """An app whose endpoint reads ``options`` with ``Options``, and FastAPI's own twin."""
    read = Options(*options)
    ours, theirs = FastAPI(), FastAPI()

    @ours.get("/p", openapi_extra={"parameters": read.documented()})
    def by_options(request: Request) -> dict[str, Any]:
        return dict(read(request))

    def by_fastapi(**values: Any) -> dict[str, Any]:
        return values

    by_fastapi.__signature__ = inspect.Signature(  # type: ignore[attr-defined]
        [fastapi_declared(option) for option in options])
    theirs.get("/p")(by_fastapi)
    return ours, theirs


@pytest.fixture(scope="module")
def twins() -> Iterator[tuple[TestClient, TestClient]]:
    ours, theirs = twin_app(OPTIONS)
    with TestClient(ours) as a, TestClient(theirs) as b:
        yield a, b


@pytest.mark.parametrize("query", [
    pytest.param("", id="defaults"),
    pytest.param("page=2&size=5&sort=-name&count=false&cursor=abc", id="all-valid"),
    pytest.param("page=%202%20&count=YES", id="lax-int-and-bool"),
    pytest.param("page=0", id="page-below-min"),
    pytest.param("page=21474838", id="page-above-max"),
    pytest.param("page=" + "9" * 30, id="page-huge"),
    pytest.param("page=abc", id="page-not-int"),
    pytest.param("page=1.5", id="page-float"),
    pytest.param("page=", id="page-empty"),
    pytest.param("size=0", id="size-below-min"),
    pytest.param("size=101", id="size-above-max"),
    pytest.param("size=x", id="size-not-int"),
    pytest.param("count=maybe", id="count-not-bool"),
    pytest.param("count=", id="count-empty"),
    pytest.param("cursor=" + "c" * 9, id="cursor-too-long"),
    pytest.param("cursor=&sort=", id="empty-texts"),
    pytest.param("page=0&size=0&count=x&cursor=" + "c" * 9, id="several-errors-in-order"),
    pytest.param("cursor=" + "c" * 9 + "&page=0", id="errors-in-declared-order"),
    pytest.param("page=1&page=0", id="repeated-last-wins-invalid"),
    pytest.param("page=0&page=3", id="repeated-last-wins-valid"),
    pytest.param("colour=red&page__gt=2", id="other-keys-ignored"),
])
@pytest.mark.parametrize("headers", [
    pytest.param([], id="no-header"),
    pytest.param([("If-None-Match", '"a"'), ("If-None-Match", '"b"')], id="repeated-header"),
    pytest.param([("if_none_match", '"a"')], id="underscored-header-ignored"),
])
def test_values_and_errors_are_fastapis(twins: tuple[TestClient, TestClient], query: str,
                                        headers: list[tuple[str, str]]) -> None:
    ours, theirs = twins
    expected = theirs.get(f"/p?{query}", headers=headers)
    answer = ours.get(f"/p?{query}", headers=headers)
    assert (answer.status_code, answer.json()) == (expected.status_code, expected.json())


def test_documentation_is_fastapis() -> None:
    ours, theirs = twin_app(OPTIONS)
    documented = ours.openapi()["paths"]["/p"]["get"]["parameters"]
    assert documented == theirs.openapi()["paths"]["/p"]["get"]["parameters"]


def test_routes_document_their_options_as_fastapi_would(sqlite_db: str) -> None:
    """Each route lists its options where FastAPI lists its own parameters: after the path's
    ``id``, before the query route's filters."""
    router = make_router(sqlite_db)
    doc = app_for(router).openapi()
    operations = [(route.path, method, route.endpoint, doc["paths"][route.path][method.lower()])
                  for route in router.routes for method in getattr(route, "methods", ())]
    seen = set()
    for path, method, endpoint, operation in operations:
        options: Options | None = getattr(endpoint, OWN_OPTIONS, None)
        if options is None:
            continue
        seen.add((path, method))
        path_params = [p for p in operation.get("parameters", ()) if p["in"] == "path"]
        _, theirs = twin_app(options.options)
        own = theirs.openapi()["paths"]["/p"]["get"]["parameters"]
        listed = operation["parameters"]
        assert listed[:len(path_params) + len(own)] == [*path_params, *own]
    assert seen == {(URL, "GET"), (URL + "/{id}", "GET"), (URL + "/{id}", "PATCH"),
                    (URL + "/{id}", "DELETE")}


@pytest.fixture
def rows(sqlite_db: str, client_for: Callable[..., TestClient]) -> tuple[TestClient, list[Any]]:
    client = client_for(make_router(sqlite_db))
    made = [client.post(URL, json={"name": f"n{i}", "amount": i}).json()["data"]
            for i in range(3)]
    return client, made


@pytest.mark.parametrize(("params", "error"), [
    pytest.param({"page": "21474838"}, {
        "type": "less_than_equal", "loc": ["query", "page"],
        "msg": "Input should be less than or equal to 21474837", "input": "21474838",
        "ctx": {"le": 21474837}}, id="page-above-max"),
    pytest.param({"page": "0"}, {
        "type": "greater_than_equal", "loc": ["query", "page"],
        "msg": "Input should be greater than or equal to 1", "input": "0", "ctx": {"ge": 1}},
        id="page-below-min"),
    pytest.param({"size": "101"}, {
        "type": "less_than_equal", "loc": ["query", "size"],
        "msg": "Input should be less than or equal to 100", "input": "101", "ctx": {"le": 100}},
        id="size-above-max"),
    pytest.param({"size": "x"}, {
        "type": "int_parsing", "loc": ["query", "size"],
        "msg": "Input should be a valid integer, unable to parse string as an integer",
        "input": "x"}, id="size-not-int"),
    pytest.param({"count": "maybe"}, {
        "type": "bool_parsing", "loc": ["query", "count"],
        "msg": "Input should be a valid boolean, unable to interpret input", "input": "maybe"},
        id="count-not-bool"),
    pytest.param({"cursor": "a" * 60_001}, {
        "type": "string_too_long", "loc": ["query", "cursor"],
        "msg": "String should have at most 60000 characters", "input": "a" * 200 + "…",
        "input_cut": True, "ctx": {"max_length": 60_000}}, id="cursor-too-long"),
    pytest.param([("page", "x"), ("amount", "zz")], {
        "type": "int_parsing", "loc": ["query", "page"],
        "msg": "Input should be a valid integer, unable to parse string as an integer",
        "input": "x"}, id="parameters-before-filters"),
    pytest.param({"fields": "colour"}, {
        "type": "unknown_field", "loc": ["query", "fields"],
        "msg": "unknown fields 'colour'; fields: name, amount, note, paid, id, created_at, "
               "updated_at", "input": "colour"}, id="unknown-field"),
])
def test_query_route_refuses_bad_parameters(rows: tuple[TestClient, list[Any]],
                                            params: Any, error: dict[str, Any]) -> None:
    client, _ = rows
    response = client.get(URL, params=params)
    assert response.status_code == 422
    assert response.json() == {"code": 422, "message": "invalid input", "data": [error]}


def test_repeated_query_keys_take_the_last_value(rows: tuple[TestClient, list[Any]]) -> None:
    client, made = rows
    page = client.get(URL, params=[("page", "1"), ("page", "2"), ("size", "5"),
                                   ("size", "1")]).json()["data"]
    assert (page["page"], page["size"], [r["id"] for r in page["items"]]) == (2, 1,
                                                                             [made[1]["id"]])
    one = client.get(f"{URL}/{made[0]['id']}", params=[("fields", "colour"), ("fields", "name")])
    assert one.json()["data"] == {"id": made[0]["id"], "name": "n0"}


@pytest.mark.parametrize("method", ["PATCH", "DELETE"])
def test_repeated_if_match_takes_the_first(rows: tuple[TestClient, list[Any]],
                                           method: str) -> None:
    client, made = rows
    item = f"{URL}/{made[0]['id']}"
    tag = client.get(item).headers["ETag"]
    body = {"json": {"amount": 9}} if method == "PATCH" else {}
    stale = client.request(method, item, headers=[("If-Match", '"stale"'), ("If-Match", tag)],
                           **body)
    assert stale.status_code == 412
    fresh = client.request(method, item, headers=[("If-Match", tag), ("If-Match", '"stale"')],
                           **body)
    assert fresh.status_code == 200


def test_repeated_if_none_match_takes_the_first(rows: tuple[TestClient, list[Any]]) -> None:
    client, made = rows
    item = f"{URL}/{made[0]['id']}"
    tag = client.get(item).headers["ETag"]
    assert client.get(item, headers=[("If-None-Match", tag),
                                     ("If-None-Match", '"x"')]).status_code == 304
    assert client.get(item, headers=[("If-None-Match", '"x"'),
                                     ("If-None-Match", tag)]).status_code == 200
