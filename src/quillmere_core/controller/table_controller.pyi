# Types of the native module, for mypy and editors: the module itself carries its annotations as
# plain strings, which type checkers cannot read from a compiled extension.

from typing import Optional as Optional
from typing import Type as Type  # noqa: UP035 - the module holds typing.Type itself

from ..auth.auth_router import AuthRouter as AuthRouter
from ..type.var import SQLModelCreate as SQLModelCreate
from ..type.var import SQLModelDB as SQLModelDB
from ..type.var import SQLModelResponse as SQLModelResponse
from ..type.var import SQLModelUpdate as SQLModelUpdate
from .generic_controller import GenericController as GenericController
from .router_config import RouterConfig as RouterConfig

__test__: dict[str, object]

class AuthController:
    """认证控制器工厂类。"""

    @classmethod
    def create(
        cls,
        *,
        model_class: type[SQLModelDB],
        create_schema: type[SQLModelCreate] | None = None,
        update_schema: type[SQLModelUpdate] | None = None,
        response_schema: type[SQLModelResponse],
        create_router: RouterConfig | None = None,
        update_router: RouterConfig | None = None,
        read_router: RouterConfig | None = None,
        delete_router: RouterConfig | None = None,
        query_router: RouterConfig | None = None,
        prefix: str | None = None,
        schema_name: str | None = None,
        table_name: str | None = None,
        tags: list[str] | None = None,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
        db_config_name: str | None = None,
    ) -> AuthRouter:
        """创建一个带权限控制的控制器实例，并注册对应路由。"""
