"""The demo shop's tables: products, and orders of them.

Each follows the Base / Table / Create / Update / Public shape that the model bases expect.
"""

from __future__ import annotations

from sqlmodel import Field, SQLModel

from ..type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate


class ProductBase(SQLModel):
    name: str = Field(unique=True, max_length=100)
    price_cents: int = Field(ge=0)
    stock: int = Field(default=0, ge=0)


class Product(SQLModelDB, ProductBase, table=True):
    __tablename__ = "demo_product"


class ProductCreate(SQLModelCreate, ProductBase):
    pass


class ProductUpdate(SQLModelUpdate, ProductBase):
    pass


class ProductPublic(SQLModelResponse, ProductBase):
    pass


class OrderBase(SQLModel):
    product_id: int = Field(foreign_key="demo_product.id")
    quantity: int = Field(gt=0)
    customer: str = Field(max_length=100)


class Order(SQLModelDB, OrderBase, table=True):
    __tablename__ = "demo_order"


class OrderCreate(SQLModelCreate, OrderBase):
    pass


class OrderUpdate(SQLModelUpdate, OrderBase):
    pass


class OrderPublic(SQLModelResponse, OrderBase):
    pass
