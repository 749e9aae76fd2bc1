"""One table served the way users serve it, for the HTTP tests and benchmarks.

    QUILLMERE_DATABASE_URL=sqlite:///items.db uvicorn --app-dir bench http_app:app

``QUILLMERE_BENCH_AUTH=off`` registers every operation unguarded (the default while requests
carry no token); ``on`` keeps the package's default, every operation guarded.
"""

from __future__ import annotations

import os

from fastapi import FastAPI
from item_model import Item, ItemCreate, ItemPublic, ItemUpdate

from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController

OPERATIONS = ("create", "update", "read", "delete", "query")


def build_app(*, auth: bool, db_config_name: str | None = None) -> FastAPI:
    configs = {} if auth else {f"{op}_router": RouterConfig(auth=False) for op in OPERATIONS}
    router = AuthController.create(
        model_class=Item, create_schema=ItemCreate, update_schema=ItemUpdate,
        response_schema=ItemPublic, schema_name="shop", table_name="item",
        db_config_name=db_config_name, **configs)
    app = FastAPI(title="quillmere bench")
    app.include_router(router)
    return app


app = build_app(auth=os.environ.get("QUILLMERE_BENCH_AUTH", "off") == "on")
