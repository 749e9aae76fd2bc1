"""The hand-written twin of ``http_app``: what a team writes without this package.

The same model, schemas, envelope, queries and routes, in the shape of FastAPI's SQL tutorial,
with a session per request, the bearer token verified with PyJWT and every request authorised
with a pycasbin ``enforce``, uncached. The session is opened and closed inside each endpoint,
not by a ``yield`` dependency: on SQLite a dependency's session stays open (holding its read
lock) until a pool thread is free to close it, and under load every pool thread is a writer
waiting for those locks, so the server stalls.

    QUILLMERE_DATABASE_URL=... QUILLMERE_BENCH_JWT_SECRET=... uvicorn --app-dir bench twin_app:app
"""

from __future__ import annotations

import os
from typing import Annotated, Any, Generic, TypeVar

import casbin
import jwt
from fastapi import Depends, FastAPI, Header, HTTPException, Query, status
from item_model import PREFIX, Item, ItemCreate, ItemPublic, ItemUpdate
from pydantic import BaseModel
from sqlmodel import Session, SQLModel, create_engine, func, select

SECRET = os.environ["QUILLMERE_BENCH_JWT_SECRET"]
URL = os.environ["QUILLMERE_DATABASE_URL"]
# As many connections as the thread pool has threads (40): with fewer, requests waiting for a
# connection hold every thread while the sessions holding the connections wait for a thread to
# close in, and the server stalls until the pool's timeout.
engine = create_engine(URL, pool_size=40, max_overflow=0,
                       connect_args={"check_same_thread": False} if URL.startswith("sqlite") else {})
SQLModel.metadata.create_all(engine, tables=[Item.__table__])  # type: ignore[attr-defined]

RBAC = """
[request_definition]
r = sub, obj, act
[policy_definition]
p = sub, obj, act
[role_definition]
g = _, _
[policy_effect]
e = some(where (p.eft == allow))
[matchers]
m = g(r.sub, p.sub) && globMatch(r.obj, p.obj) && globMatch(r.act, p.act)
"""
model = casbin.Model()
model.load_model_from_text(RBAC)
enforcer = casbin.Enforcer(model)
for act in ("create", "read", "update", "delete", "query"):
    enforcer.add_policy("shop", "shop.item", act)
# The benchmark's users: "writer" holds the role, "stranger" holds none (the 403 path).
enforcer.add_role_for_user("writer", "shop")

T = TypeVar("T")


class Envelope(BaseModel, Generic[T]):
    code: int
    message: str
    data: T


class Page(BaseModel, Generic[T]):
    items: list[T]
    page: int
    size: int
    total: int


def subject(authorization: Annotated[str | None, Header()] = None) -> str:
    if not authorization or not authorization.startswith("Bearer "):
        raise HTTPException(status.HTTP_401_UNAUTHORIZED, "not authenticated")
    try:
        claims = jwt.decode(authorization[7:], SECRET, algorithms=["HS256"])
    except jwt.InvalidTokenError:
        raise HTTPException(status.HTTP_401_UNAUTHORIZED, "invalid token") from None
    return str(claims["sub"])


def allowed(act: str) -> Any:
    def check(sub: Annotated[str, Depends(subject)]) -> None:
        if not enforcer.enforce(sub, "shop.item", act):
            raise HTTPException(status.HTTP_403_FORBIDDEN, "forbidden")

    return Depends(check)


app = FastAPI(title="hand-written twin")


@app.post(PREFIX, status_code=201, response_model=Envelope[ItemPublic],
          dependencies=[allowed("create")])
def create_item(body: ItemCreate) -> Any:
    with Session(engine) as session:
        row = Item.model_validate(body)
        session.add(row)
        session.commit()
        session.refresh(row)
        return {"code": 201, "message": "创建成功", "data": ItemPublic.model_validate(row)}


@app.get(PREFIX + "/{id}", response_model=Envelope[ItemPublic], dependencies=[allowed("read")])
def read_item(id: int) -> Any:
    with Session(engine) as session:
        row = session.get(Item, id)
        if row is None:
            raise HTTPException(status.HTTP_404_NOT_FOUND, "not found")
        return {"code": 200, "message": "获取成功", "data": ItemPublic.model_validate(row)}


@app.patch(PREFIX + "/{id}", response_model=Envelope[ItemPublic], dependencies=[allowed("update")])
def update_item(id: int, body: ItemUpdate) -> Any:
    with Session(engine) as session:
        row = session.get(Item, id)
        if row is None:
            raise HTTPException(status.HTTP_404_NOT_FOUND, "not found")
        row.sqlmodel_update(body.model_dump(exclude_unset=True))
        session.add(row)
        session.commit()
        session.refresh(row)
        return {"code": 200, "message": "更新成功", "data": ItemPublic.model_validate(row)}


@app.get(PREFIX, response_model=Envelope[Page[ItemPublic]], dependencies=[allowed("query")])
def query_items(page: Annotated[int, Query(ge=1)] = 1,
                size: Annotated[int, Query(ge=1, le=100)] = 20) -> Any:
    with Session(engine) as session:
        rows = session.exec(
            select(Item).order_by(Item.id).offset((page - 1) * size).limit(size)).all()
        total = session.exec(select(func.count()).select_from(Item)).one()
        items = [ItemPublic.model_validate(row) for row in rows]
    return {"code": 200, "message": "查询成功",
            "data": {"items": items, "page": page, "size": size, "total": total}}
