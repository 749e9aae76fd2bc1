"""Registers the CRUD and query routes of one table on an ``AuthRouter``."""

from __future__ import annotations

from typing import Any


class GenericController:
    """Registers the enabled operations of ``model_class`` on ``auth_router``."""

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
        self.auth_router = auth_router
        self.model_class = model_class
        self.create_schema = create_schema
        self.update_schema = update_schema
        self.response_schema = response_schema
        self.configs = {
            "create": create_router,
            "update": update_router,
            "read": read_router,
            "delete": delete_router,
            "query": query_router,
        }
