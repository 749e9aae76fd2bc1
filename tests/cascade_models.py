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


class EntryPublic(SQLModelResponse):
    basket_id: int


class BasketWithEntries(SQLModelResponse):
    """Shows a relationship, which only the ORM loads."""

    label: str
    entries: list[EntryPublic]


class Tally(SQLModelDB, table=True):
    # Named like methods of a result row: read by name, never as attributes.
    count: int = 0
    index: int = 0


class TallyPublic(SQLModelResponse):
    count: int
    index: int
