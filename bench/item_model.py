"""The table every HTTP benchmark serves: the same model, schemas and table for all targets."""

from __future__ import annotations

from sqlmodel import Field, SQLModel

from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate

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
