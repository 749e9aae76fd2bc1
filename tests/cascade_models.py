"""Two tables whose relationship cascades deletes.

No postponed annotations here: SQLModel reads a relationship's type when the class is made.
"""

from sqlmodel import Field, Relationship

from quillmere_core.type.var import SQLModelDB, SQLModelResponse


class Basket(SQLModelDB, table=True):
    label: str = ""
    entries: list["Entry"] = Relationship(back_populates="basket", cascade_delete=True)


class Entry(SQLModelDB, table=True):
    basket_id: int = Field(foreign_key="basket.id")
    basket: Basket | None = Relationship(back_populates="entries")


class BasketPublic(SQLModelResponse):
    label: str
