"""One table served the way users serve it, for the HTTP tests and benchmarks.

    QUILLMERE_DATABASE_URL=sqlite:///items.db uvicorn --app-dir bench http_app:app

``QUILLMERE_BENCH_AUTH=off`` registers every operation unguarded (the default while requests
carry no token); ``on`` keeps the package's default, every operation guarded.
"""

from __future__ import annotations

import os

from fastapi import FastAPI
from sqlmodel import Field, SQLModel

from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate

OPERATIONS = ("create", "update", "read", "delete", "query")
PREFIX = "/v1/shop/item"


class ItemBase(SQLModel):
    name: str = Field(max_length=60, index=True)
    qty: int = Field(default=0, ge=0)
    note: str | None = Field(default=None, max_length=200)


class Item(SQLModelDB, ItemBase, table=True):
    __tablename__ = "item"


class ItemCreate(SQLModelCreate, ItemBase):
    pass


class ItemUpdate(SQLModelUpdate, ItemBase):
    pass


class ItemPublic(SQLModelResponse, ItemBase):
    pass


def build_app(*, auth: bool) -> FastAPI:
    configs = {} if auth else {f"{op}_router": RouterConfig(auth=False) for op in OPERATIONS}
    router = AuthController.create(
        model_class=Item, create_schema=ItemCreate, update_schema=ItemUpdate,
        response_schema=ItemPublic, schema_name="shop", table_name="item", **configs)
    app = FastAPI(title="quillmere bench")
    app.include_router(router)
    return app


app = build_app(auth=os.environ.get("QUILLMERE_BENCH_AUTH", "off") == "on")
