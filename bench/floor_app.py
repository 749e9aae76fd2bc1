"""The floor: ``http_app``'s read, query, create and update as plain FastAPI ``def`` endpoints.

What the stack itself serves: the raw driver (``sqlite3``, or psycopg for PostgreSQL), no ORM, no
authentication, one connection per request thread, the same table and the same JSON envelope
``{"code", "message", "data"}`` as the package's routes (``bench_http`` checks that the answers
are equal before it measures). Request bodies are validated by the same schemas.

    QUILLMERE_DATABASE_URL=sqlite:///items.db uvicorn --app-dir bench floor_app:app
"""

from __future__ import annotations

import os
import sqlite3
import threading
from datetime import UTC, datetime
from typing import Annotated, Any

from fastapi import FastAPI, Query, Request
from fastapi.responses import JSONResponse
from item_model import PREFIX, ItemCreate, ItemPublic, ItemUpdate
from sqlalchemy.engine import make_url

URL = make_url(os.environ["QUILLMERE_DATABASE_URL"])
SQLITE = URL.get_backend_name() == "sqlite"
# Column names come from the schemas, never from a request.
FIELDS = tuple(ItemPublic.model_fields)
COLUMNS = ", ".join(f'"{name}"' for name in FIELDS)
STAMPS = tuple(i for i, name in enumerate(FIELDS) if name in ("created_at", "updated_at"))
WRITABLE = frozenset(ItemUpdate.model_fields) - {"id", "created_at", "updated_at"}
P = "?" if SQLITE else "%s"
_local = threading.local()


def connection() -> Any:
    conn = getattr(_local, "conn", None)
    if conn is None:
        if SQLITE:
            # isolation_level None: each statement commits by itself, as the writes here are one
            # statement each.
            conn = sqlite3.connect(URL.database or ":memory:", timeout=30, isolation_level=None)
        else:
            import psycopg

            conn = psycopg.connect(URL.set(drivername="postgresql").render_as_string(
                hide_password=False), autocommit=True)
        _local.conn = conn
    return conn


def stamp(value: Any) -> str:
    # The package's JSON: UTC, ISO 8601 with "Z", microseconds only when there are any.
    if isinstance(value, str):  # SQLite keeps the zone-less UTC text
        value = datetime.fromisoformat(value)
    value = value.replace(tzinfo=UTC) if value.tzinfo is None else value.astimezone(UTC)
    return value.isoformat().replace("+00:00", "Z")


def row_dict(row: tuple[Any, ...]) -> dict[str, Any]:
    values = list(row)
    for i in STAMPS:
        values[i] = stamp(values[i])
    return dict(zip(FIELDS, values))


def stored(value: datetime) -> Any:
    # As the package stores timestamps: zone-less UTC text on SQLite, timestamptz on PostgreSQL.
    return value.replace(tzinfo=None).isoformat(sep=" ", timespec="microseconds") if SQLITE else value


def envelope(status: int, message: str, data: Any, headers: dict[str, str] | None = None) -> JSONResponse:
    return JSONResponse({"code": status, "message": message, "data": data}, status_code=status,
                        headers=headers)


NOT_FOUND = "Item not found"
app = FastAPI(title="floor")


@app.post(PREFIX, status_code=201)
def create_item(request: Request, body: ItemCreate) -> JSONResponse:
    values = body.model_dump(exclude={"id", "created_at", "updated_at"})
    now = stored(datetime.now(UTC))
    names = list(values)
    sql = (f'INSERT INTO item ({", ".join(names)}, created_at, updated_at) '
           f'VALUES ({", ".join([P] * (len(names) + 2))}) RETURNING {COLUMNS}')
    row = connection().execute(sql, [*values.values(), now, now]).fetchone()
    data = row_dict(row)
    return envelope(201, "创建成功", data, {"Location": f"{request.url.path}/{data['id']}"})


@app.get(PREFIX + "/{id}")
def read_item(id: int) -> JSONResponse:
    row = connection().execute(f"SELECT {COLUMNS} FROM item WHERE id = {P}", (id,)).fetchone()
    if row is None:
        return envelope(404, NOT_FOUND, None)
    return envelope(200, "获取成功", row_dict(row))


@app.patch(PREFIX + "/{id}")
def update_item(id: int, body: ItemUpdate) -> JSONResponse:
    changes = {k: v for k, v in body.model_dump(exclude_unset=True).items() if k in WRITABLE}
    conn = connection()
    if changes:
        sets = ", ".join(f"{name} = {P}" for name in changes)
        row = conn.execute(f"UPDATE item SET {sets}, updated_at = {P} WHERE id = {P} "
                           f"RETURNING {COLUMNS}",
                           [*changes.values(), stored(datetime.now(UTC)), id]).fetchone()
    else:
        row = conn.execute(f"SELECT {COLUMNS} FROM item WHERE id = {P}", (id,)).fetchone()
    if row is None:
        return envelope(404, NOT_FOUND, None)
    return envelope(200, "更新成功", row_dict(row))


@app.get(PREFIX)
def query_items(page: Annotated[int, Query(ge=1)] = 1,
                size: Annotated[int, Query(ge=1, le=100)] = 20) -> JSONResponse:
    conn = connection()
    rows = conn.execute(f"SELECT {COLUMNS} FROM item ORDER BY id LIMIT {P} OFFSET {P}",
                        (size, (page - 1) * size)).fetchall()
    total = conn.execute("SELECT count(*) FROM item").fetchone()[0]
    return envelope(200, "查询成功", {"items": [row_dict(r) for r in rows], "page": page,
                                      "size": size, "total": total})
