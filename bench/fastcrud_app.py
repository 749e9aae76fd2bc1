"""FastCRUD's ``crud_router`` on the same table, without authentication: a benchmark baseline.

    QUILLMERE_DATABASE_URL=... uvicorn --app-dir bench fastcrud_app:app
"""

from __future__ import annotations

import os
from collections.abc import AsyncIterator

from fastapi import FastAPI
from fastcrud import crud_router
from item_model import PREFIX, Item, ItemCreate, ItemUpdate
from sqlalchemy.ext.asyncio import AsyncSession, async_sessionmaker, create_async_engine
from sqlmodel import SQLModel, create_engine

URL = os.environ["QUILLMERE_DATABASE_URL"]
sync = create_engine(URL)
SQLModel.metadata.create_all(sync, tables=[Item.__table__])  # type: ignore[attr-defined]
sync.dispose()
# FastCRUD needs an async driver: aiosqlite for SQLite; psycopg serves both ways.
engine = create_async_engine(URL.replace("sqlite://", "sqlite+aiosqlite://", 1))
sessions = async_sessionmaker(engine, class_=AsyncSession, expire_on_commit=False)


async def get_session() -> AsyncIterator[AsyncSession]:
    async with sessions() as session:
        yield session


app = FastAPI(title="FastCRUD baseline")
app.include_router(crud_router(session=get_session, model=Item, create_schema=ItemCreate,
                               update_schema=ItemUpdate, path=PREFIX, tags=["shop.table"]))
