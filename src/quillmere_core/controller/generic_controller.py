"""Registers the CRUD and query routes of one table on an ``AuthRouter``."""

from __future__ import annotations

from typing import Any

from ..db.engines import get_engine
from ..db.tables import ensure_table
from ..settings import get_settings
from ._endpoints import Endpoints
from ._envelope import Envelope, Page, error_responses
from ._query import OPERATORS
from ._schemas import check_model, create_schema_for, response_schema_for, update_schema_for
from .router_config import RouterConfig


def _enabled(config: Any) -> bool:
    # Only the False object switches an operation off.
    return config.enabled is not False


# The texts AuthController.create fills a caller's configuration with, per operation.
_DEFAULT_TEXTS = {
    "create": ("创建成功", "create - 创建"),
    "update": ("更新成功", "update - 更新"),
    "read": ("获取成功", "read - 读取 "),
    "delete": ("删除成功", "delete - 删除"),
    "query": ("查询成功", "query - 查询"),
}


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
        if act == op or act not in _DEFAULT_TEXTS:
            continue
        message, summary = _DEFAULT_TEXTS[act]
        if act in sharing[id(config)] or config.message == message or config.summary == summary:
            raise ValueError(
                f"the {op} route would require the action {act!r}: its RouterConfig was filled "
                f"in from the {act} operation's defaults, having been given for {act} too (in "
                "this or an earlier call); give each operation its own RouterConfig (or set "
                "auth_act on it)"
            )


class GenericController:
    """Registers the enabled operations of ``model_class`` on ``auth_router``.

    Everything that can be wrong is found here, at registration: the model and schemas, the
    database configuration (its engine is made now), and the model's table, which is created
    (with the tables it refers to) when it does not exist yet.
    """

    def __init__(
        self,
        *,
        auth_router: Any,
        model_class: Any,
        create_schema: Any = None,
        update_schema: Any = None,
        response_schema: Any = None,
        create_router: Any = None,
        update_router: Any = None,
        read_router: Any = None,
        delete_router: Any = None,
        query_router: Any = None,
    ) -> None:
        if not callable(getattr(auth_router, "add_guarded_route", None)):
            raise TypeError(f"auth_router must be an AuthRouter, got {auth_router!r}")
        model = check_model(model_class)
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
        # An unknown configuration name fails here, not at the first request.
        self.engine = get_engine(getattr(auth_router, "db_config_name", None))
        ensure_table(self.engine, model.__table__)  # type: ignore[attr-defined]
        self._register(Endpoints(model=model, engine=self.engine,
                                 response_schema=self.response_schema,
                                 max_body_bytes=settings.max_body_bytes),
                       page_size=settings.page_size, max_page_size=settings.max_page_size)

    def _register(self, endpoints: Endpoints, *, page_size: int, max_page_size: int) -> None:
        router = self.auth_router
        name = self.model_class.__tablename__
        one = Envelope[self.response_schema]  # type: ignore[name-defined]
        configs = self.configs

        def add(op: str, path: str, endpoint: Any, methods: list[str], *statuses: int,
                **kwargs: Any) -> None:
            config = configs[op]
            documented = getattr(endpoint, "documented", None)
            router.add_guarded_route(
                path, endpoint, config=config, methods=methods, name=f"{name}_{op}",
                summary=config.summary, responses=error_responses(*statuses),
                include_in_schema=documented is None, **kwargs)
            if documented is not None:
                # Its twin, with the same guard, documents the body; it never gets a request.
                served = router.routes[-1]
                router.add_api_route(
                    path, documented, methods=methods, name=f"{name}_{op}",
                    summary=config.summary, responses=served.responses,
                    dependencies=served.dependencies, openapi_extra=served.openapi_extra,
                    **kwargs)

        if _enabled(configs["create"]):
            add("create", "", endpoints.create(self.create_schema, configs["create"].message),
                ["POST"], 409, 413, 422, response_model=one, status_code=201)
        if _enabled(configs["read"]):
            add("read", "/{id}", endpoints.read(configs["read"].message), ["GET"], 404, 422,
                response_model=one)
        if _enabled(configs["update"]):
            add("update", "/{id}", endpoints.update(self.update_schema, configs["update"].message),
                ["PATCH"], 404, 409, 413, 422, response_model=one)
        if _enabled(configs["delete"]):
            add("delete", "/{id}", endpoints.delete(configs["delete"].message), ["DELETE"],
                404, 409, 422, response_model=one)
        if _enabled(configs["query"]):
            columns = ", ".join(f"`{name}`" for name in endpoints.plan.field_names)
            description = (
                f"Filters: `field=value` or `field__op=value` on the columns {columns}; "
                f"operators: {', '.join(OPERATORS)} (`in` takes a comma-separated list, "
                "`isnull` true or false). Several filters must all hold."
            )
            add("query", "", endpoints.query(configs["query"].message, page_size=page_size,
                                             max_page_size=max_page_size),
                ["GET"], 422, response_model=Envelope[Page[self.response_schema]],  # type: ignore[name-defined]
                description=description)
