"""The application the hostile-request tests attack over HTTP (uvicorn in its own process).

    QUILLMERE_SECRET_KEY=... QUILLMERE_DATABASE_URL=sqlite:///h.db uvicorn --app-dir tests hostile_app:app

``/v1/shop/safe`` has derived schemas, guarded writes and a public read and query;
``/v1/shop/member`` has a given create schema that leaves ``vip`` out, and no update schema.
"""

from __future__ import annotations

from fastapi import FastAPI
from sqlmodel import Field, SQLModel

from quillmere_core.controller.router_config import RouterConfig
from quillmere_core.controller.table_controller import AuthController
from quillmere_core.type.var import SQLModelCreate, SQLModelDB, SQLModelResponse

SAFES = "/v1/shop/safe"
MEMBERS = "/v1/shop/member"


class SafeBase(SQLModel):
    name: str = Field(unique=True, max_length=40)
    note: str | None = None


class Safe(SQLModelDB, SafeBase, table=True):
    __tablename__ = "hostile_safe"


class SafePublic(SQLModelResponse, SafeBase):
    pass


class Member(SQLModelDB, table=True):
    __tablename__ = "hostile_member"
    name: str
    vip: bool = False


class MemberCreate(SQLModelCreate):
    name: str


class MemberPublic(SQLModelResponse):
    name: str
    vip: bool


app = FastAPI(title="hostile")
app.include_router(AuthController.create(
    model_class=Safe, response_schema=SafePublic, schema_name="shop", table_name="safe",
    read_router=RouterConfig(auth=False), query_router=RouterConfig(auth=False)))
app.include_router(AuthController.create(
    model_class=Member, create_schema=MemberCreate, response_schema=MemberPublic,
    schema_name="shop", table_name="member"))
