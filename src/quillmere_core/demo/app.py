"""The demo shop: two related tables, each exposed by one ``AuthController.create`` call.

- products: anyone may list and read them (public read); creating and updating need the demo
  role; deleting is switched off, so the route does not exist.
- orders: every operation needs the demo role; deleting one also needs the role
  ``shop.manager`` (a route-level permission).
"""

from __future__ import annotations

import os
from collections.abc import AsyncIterator
from contextlib import asynccontextmanager
from pathlib import Path

from fastapi import FastAPI
from sqlalchemy.exc import IntegrityError, OperationalError
from sqlmodel import Session, func, select
from starlette.concurrency import run_in_threadpool
from starlette.responses import RedirectResponse

from ..auth import access
from ..auth import settings as auth_settings
from ..controller.router_config import RouterConfig
from ..controller.table_controller import AuthController
from ..db import engines
from ..docs import mount_offline_docs
from ..envelope import install as install_envelope
from . import _data
from .models import (
    Order,
    OrderCreate,
    OrderPublic,
    OrderUpdate,
    Product,
    ProductCreate,
    ProductPublic,
    ProductUpdate,
)

#: The role every route of the shop grants its permissions to (the default role of schema "shop").
DEMO_ROLE = "shop"
#: The extra role that deleting an order requires.
MANAGER_ROLE = "shop.manager"
#: The subject that holds the demo role, and one that holds nothing.
MEMBER = "alice"
OUTSIDER = "bob"

PRODUCTS_PREFIX = "/v1/shop/products"
ORDERS_PREFIX = "/v1/shop/orders"

# (name, price in cents, stock)
_SEED_PRODUCTS = [("Espresso beans, 1 kg", 2400, 40), ("Pour-over kettle", 4500, 12),
                  ("Ceramic mug", 1200, 100)]
# (index of the product above, quantity, customer)
_SEED_ORDERS = [(0, 2, "Ada"), (2, 4, "Grace"), (1, 1, "Ada")]


def use_data_dir(directory: Path) -> None:
    """Point the database and the token key at the data folder, unless the environment sets them."""
    if not os.environ.get("QUILLMERE_SECRET_KEY"):
        auth_settings.configure(secret_key=_data.secret_key(directory))
    if not os.environ.get("QUILLMERE_DATABASE_URL"):
        engines.configure(engines.DEFAULT_NAME, _data.database_url(directory))


def create_app(data_dir: str | os.PathLike[str] | None = None) -> FastAPI:
    """The demo application on the database and key of ``data_dir`` (see ``_data.data_dir``).

    Usable as a factory: ``uvicorn --factory quillmere_core.demo:create_app``.
    """
    use_data_dir(_data.data_dir(data_dir))
    app = FastAPI(
        title="Quillmere demo shop",
        summary="Products and orders, each table exposed by one AuthController.create call.",
        docs_url=None,
        redoc_url=None,
        lifespan=_lifespan,
    )
    products = AuthController.create(
        model_class=Product,
        create_schema=ProductCreate,
        update_schema=ProductUpdate,
        response_schema=ProductPublic,
        schema_name="shop",
        table_name="products",
        tags=["products"],
        read_router=RouterConfig(auth=False),
        query_router=RouterConfig(auth=False),
        delete_router=RouterConfig(enabled=False),
    )
    orders = AuthController.create(
        model_class=Order,
        create_schema=OrderCreate,
        update_schema=OrderUpdate,
        response_schema=OrderPublic,
        schema_name="shop",
        table_name="orders",
        tags=["orders"],
        delete_router=RouterConfig(auth_role=MANAGER_ROLE),
    )
    app.state.demo_routers = [products, orders]
    for router in app.state.demo_routers:
        app.include_router(router)
    mount_offline_docs(app)
    # Unknown paths and switched-off operations answer in the envelope like the rest.
    install_envelope(app)

    @app.get("/", include_in_schema=False)
    async def home() -> RedirectResponse:
        return RedirectResponse("/docs")

    return app


def start(app: FastAPI) -> None:
    """Create the shop's tables and grants, then seed it (idempotent). The application's
    start does it; ``python -m quillmere_core.demo`` does it first, to report failures."""
    for router in app.state.demo_routers:
        router.start()
    seed()


@asynccontextmanager
async def _lifespan(app: FastAPI) -> AsyncIterator[None]:
    # The application's own lifespan runs before its routers': start them here, then seed.
    await run_in_threadpool(start, app)
    yield


def seed() -> None:
    """Give the member the demo role, and fill the empty shop with a few rows."""
    access.grant_role(MEMBER, DEMO_ROLE)  # idempotent
    # The tables exist: the routers have started (see start).
    with Session(engines.get_engine()) as session:
        if session.exec(select(func.count()).select_from(Product)).one():
            return
        products = [Product(name=name, price_cents=price, stock=stock)
                    for name, price, stock in _SEED_PRODUCTS]
        session.add_all(products)
        try:
            session.flush()
            for index, quantity, customer in _SEED_ORDERS:
                product_id = products[index].id
                assert product_id is not None  # given by the flush
                session.add(Order(product_id=product_id, quantity=quantity, customer=customer))
            session.commit()
        except (IntegrityError, OperationalError):
            # Another worker starting at the same moment seeded first (the product names are
            # unique); anything else is a real failure.
            session.rollback()
            if not session.exec(select(func.count()).select_from(Product)).one():
                raise
