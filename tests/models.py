"""Table models of the tests, in the Base / Table / Create / Update / Public shape."""

from __future__ import annotations

from pydantic import field_validator
from sqlmodel import Field, SQLModel

from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate


class OrderBase(SQLModel):
    name: str = Field(unique=True, max_length=40)
    amount: int = Field(default=0, ge=0)
    note: str | None = None
    paid: bool = False


class Order(SQLModelDB, OrderBase, table=True):
    # "order" is an SQL keyword: the table name is quoted wherever it appears.
    __tablename__ = "order"


class OrderCreate(SQLModelCreate, OrderBase):
    pass


class OrderUpdate(SQLModelUpdate, OrderBase):
    pass


class OrderPublic(SQLModelResponse, OrderBase):
    pass


class LineBase(SQLModel):
    order_id: int = Field(foreign_key="order.id")
    qty: int = 1


class Line(SQLModelDB, LineBase, table=True):
    pass


class LinePublic(SQLModelResponse, LineBase):
    pass


class LabelBase(SQLModel):
    text: str = Field(max_length=40)


class Label(SQLModelDB, LabelBase, table=True):
    """A table with rules of its own, which its create schema does not carry."""

    slug: str = Field(default_factory=lambda: "from-the-table", max_length=40)

    @field_validator("text")
    @classmethod
    def _trimmed(cls, value: str) -> str:
        if not value.strip():
            raise ValueError("blank text")
        return value.strip()


class LabelCreate(SQLModelCreate, LabelBase):
    pass


class LabelPublic(SQLModelResponse, LabelBase):
    slug: str


TABLES = [Line.__table__, Order.__table__, Label.__table__]  # children first, for dropping
