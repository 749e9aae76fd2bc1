"""The router that ``AuthController.create`` builds and returns."""

from __future__ import annotations

from fastapi import APIRouter


class AuthRouter(APIRouter):
    """An ``APIRouter`` that carries the permission values of one table's routes."""

    def __init__(
        self,
        *,
        prefix: str = "",
        tags: list[str] | None = None,
        db_config_name: str | None = None,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
    ) -> None:
        super().__init__(prefix=prefix, tags=list(tags) if tags else None)
        self.db_config_name = db_config_name
        self.default_role = default_role
        self.auth_role = auth_role
        self.auth_obj = auth_obj
        self.auth_act = auth_act
