"""Registers the CRUD and query routes of one table on an ``AuthRouter``."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel
from sqlmodel import SQLModel

from ..auth.auth_router import AuthRouter
from ..db.engines import get_engine
from ..db.tables import sqlite_forms
from ..envelope import error_responses
from ..settings import get_settings
from ._bulk import bulk_create
from ._endpoints import Endpoints, documented_parameters, filter_parameters
from ._query import OPERATORS
from ._schemas import check_model, create_schema_for, response_schema_for, update_schema_for
from ._unwalked import unwalked
from .operations import BY_NAME, OPERATIONS
from .router_config import RouterConfig


def _enabled(config: Any) -> bool:
    # Only the False object switches an operation off.
    return config.enabled is not False


def _check_not_shared(configs: dict[str, Any]) -> None:
    """Refuse a guarded operation whose action another operation's defaults filled in.

    ``AuthController.create`` fills a caller's configuration in place from the defaults of the
    operation it is given for. The same object given for ``update`` and then ``delete`` (in one
    call, or in an earlier one) comes to delete already holding ``auth_act="update"``: whoever
    may update could delete. An action set by the caller (``query_router=RouterConfig(
    auth_act="read")``) is not refused.
    """
    sharing: dict[int, set[str]] = {}
    guarded = {op: config for op, config in configs.items()
               if _enabled(config) and config.auth is not False}
    for op, config in guarded.items():
        sharing.setdefault(id(config), set()).add(op)
    for op, config in guarded.items():
        act = config.auth_act
        other = BY_NAME.get(act)
        if act == op or other is None:
            continue
        if (act in sharing[id(config)] or config.message == other.message
                or config.summary == other.summary):
            raise ValueError(
                f"the {op} route would require the action {act!r}: its RouterConfig was filled "
                f"in from the {act} operation's defaults, having been given for {act} too (in "
                "this or an earlier call); give each operation its own RouterConfig (or set "
                "auth_act on it)"
            )


class GenericController:
    """Registers the enabled operations of ``model_class`` on ``auth_router``.

    Everything that can be wrong without a database is found here, at registration: the model
    and schemas and the database configuration (its engine is made now, without connecting).
    The model's table (with the tables it refers to) is created when it does not exist yet by
    the router's start step, at application start or the router's first request.
    """

    def __init__(
        self,
        *,
        auth_router: AuthRouter,
        model_class: type[SQLModel],
        create_schema: type[BaseModel] | None = None,
        update_schema: type[BaseModel] | None = None,
        response_schema: type[BaseModel] | None = None,
        create_router: RouterConfig | None = None,
        update_router: RouterConfig | None = None,
        read_router: RouterConfig | None = None,
        delete_router: RouterConfig | None = None,
        query_router: RouterConfig | None = None,
    ) -> None:
        if not isinstance(auth_router, AuthRouter):
            raise TypeError(f"auth_router must be an AuthRouter, got {auth_router!r}")
        model = check_model(model_class)
        # Before any statement of the table is compiled: they take the columns' types then.
        sqlite_forms(model.__table__)  # type: ignore[attr-defined]
        self.auth_router = auth_router
        self.model_class = model
        self.create_schema = create_schema_for(model, create_schema)
        self.update_schema = update_schema_for(model, update_schema, create_schema)
        self.response_schema = response_schema_for(model, response_schema)
        # A configuration left out behaves as one with nothing set: enabled and guarded.
        self.configs: dict[str, Any] = {
            "create": create_router if create_router is not None else RouterConfig(),
            "update": update_router if update_router is not None else RouterConfig(),
            "read": read_router if read_router is not None else RouterConfig(),
            "delete": delete_router if delete_router is not None else RouterConfig(),
            "query": query_router if query_router is not None else RouterConfig(),
        }
        _check_not_shared(self.configs)
        settings = get_settings()
        # An unknown configuration name fails here, not at the first request. Making the
        # engine does not connect: the table is created when the router starts.
        self.engine = get_engine(auth_router.db_config_name)
        auth_router.start_up.add_table(self.engine, model.__table__)  # type: ignore[attr-defined]
        self._register(Endpoints(model=model, engine=self.engine,
                                 response_schema=self.response_schema,
                                 max_body_bytes=settings.max_body_bytes),
                       page_size=settings.page_size, max_page_size=settings.max_page_size,
                       max_bulk=settings.max_bulk)

    def _register(self, endpoints: Endpoints, *, page_size: int, max_page_size: int,
                  max_bulk: int) -> None:
        router = self.auth_router
        name = self.model_class.__tablename__
        answers = endpoints.answers
        one = answers.one.annotation
        configs = self.configs

        def route(path: str, method: str, endpoint: Any, *, config: Any, route_name: str,
                  summary: str | None, success: int, response_model: Any, **kwargs: Any) -> None:
            router.add_guarded_route(
                path, endpoint, config=config, methods=[method], name=route_name,
                summary=summary, status_code=success, response_model=unwalked(response_model),
                **kwargs)

        def add(op: str, endpoint: Any, **kwargs: Any) -> None:
            config, operation = configs[op], BY_NAME[op]
            responses = {**error_responses(*operation.errors), **kwargs.pop("responses", {})}
            # The parameters the endpoint reads itself, listed where FastAPI lists its own.
            parameters = documented_parameters(endpoint)
            if parameters:
                extra = dict(kwargs.pop("openapi_extra", None) or {})
                extra["parameters"] = [*parameters, *extra.get("parameters", ())]
                kwargs["openapi_extra"] = extra
            route(operation.path, operation.method, endpoint, config=config,
                  route_name=f"{name}_{op}", summary=config.summary, success=operation.success,
                  responses=responses, **kwargs)

        builders: dict[str, Any] = {
            "create": lambda message: endpoints.create(self.create_schema, message),
            "read": endpoints.read,
            "update": lambda message: endpoints.update(self.update_schema, message),
            "delete": endpoints.delete,
            "query": lambda message: endpoints.query(message, page_size=page_size,
                                                     max_page_size=max_page_size),
        }
        columns = ", ".join(f"`{name}`" for name in endpoints.plan.field_names)
        extra: dict[str, dict[str, Any]] = {
            # Read and query may answer selected fields only; their documents say so.
            "read": {"response_model": endpoints.selection.documented(one, page=False),
                     "responses": {304: {"description": "Not Modified: If-None-Match holds "
                                                        "the answer's ETag"}}},
            "query": {
                "response_model": endpoints.selection.documented(
                    answers.page_written_out.annotation, page=True),
                "openapi_extra": {"parameters": filter_parameters(endpoints.plan)},
                "description": (
                    f"Filters: `field=value` or `field__op=value` on the columns {columns}; "
                    f"operators: {', '.join(OPERATORS)} (`in` takes a comma-separated list, "
                    "`isnull` true or false). Several filters must all hold."
                ),
            },
        }
        for operation in OPERATIONS:
            if _enabled(configs[operation.name]):
                endpoint = builders[operation.name](configs[operation.name].message)
                add(operation.name, endpoint,
                    **extra.get(operation.name, {"response_model": one}))
        create = configs["create"]
        if _enabled(create):
            # Not an operation of its own: the create route's switch, guard and message.
            route(
                "/bulk", "POST", bulk_create(endpoints, self.create_schema, create.message,
                                             limit=max_bulk),
                config=create, route_name=f"{name}_bulk_create",
                summary=f"{create.summary} (bulk)" if create.summary else None,
                success=201, responses=error_responses(*BY_NAME["create"].errors),
                response_model=answers.list.annotation,
                description="Creates every row of the list in one transaction, in order, or "
                            "none: a refused row answers 409 or 422 with its index in `loc`.")
