"""The module's published data, written out once so every test compares against the same text."""

from __future__ import annotations

MODULE_NAME = "quillmere_core.controller.table_controller"
SELF_NAME = "table_controller"

# (parameter, annotation string), in declared order.
SIGNATURE = (
    ("model_class", "Type[SQLModelDB]"),
    ("create_schema", "Type[SQLModelCreate]"),
    ("update_schema", "Type[SQLModelUpdate]"),
    ("response_schema", "Type[SQLModelResponse]"),
    ("create_router", "RouterConfig"),
    ("update_router", "RouterConfig"),
    ("read_router", "RouterConfig"),
    ("delete_router", "RouterConfig"),
    ("query_router", "RouterConfig"),
    ("prefix", "Optional[str]"),
    ("schema_name", "Optional[str]"),
    ("table_name", "Optional[str]"),
    ("tags", "Optional[list]"),
    ("default_role", "Optional[str]"),
    ("auth_role", "Optional[str]"),
    ("auth_obj", "Optional[str]"),
    ("auth_act", "Optional[str]"),
    ("db_config_name", "Optional[str]"),
)
PARAMS = tuple(name for name, _ in SIGNATURE)
REQUIRED = ("model_class", "response_schema")
OPTIONAL = tuple(p for p in PARAMS if p not in REQUIRED)

# Parameters whose type is tested, in test order, with the exact type they accept.
TYPED = (
    ("prefix", str),
    ("schema_name", str),
    ("table_name", str),
    ("tags", list),
    ("default_role", str),
    ("auth_role", str),
    ("auth_obj", str),
    ("auth_act", str),
    ("db_config_name", str),
)

AUTH_ROUTER_KEYWORDS = (
    "prefix", "tags", "db_config_name", "default_role", "auth_role", "auth_obj", "auth_act",
)
ROUTER_CONFIG_KEYWORDS = (
    "enabled", "message", "summary", "auth", "auth_role", "auth_obj", "auth_act",
)
GENERIC_CONTROLLER_KEYWORDS = (
    "auth_router", "model_class", "create_schema", "update_schema", "response_schema",
    "create_router", "update_router", "read_router", "delete_router", "query_router",
)
# The order in which the merge visits a configuration's attributes.
MERGED_ATTRS = ("auth", "auth_role", "auth_obj", "auth_act", "message", "summary")

OPERATIONS = ("create", "update", "read", "delete", "query")
# Default configuration of each operation: (message, summary).
DEFAULT_TEXTS = {
    "create": ("创建成功", "create - 创建"),
    "update": ("更新成功", "update - 更新"),
    "read": ("获取成功", "read - 读取 "),
    "delete": ("删除成功", "delete - 删除"),
    "query": ("查询成功", "query - 查询"),
}


def default_config(op: str) -> dict[str, object]:
    message, summary = DEFAULT_TEXTS[op]
    return {
        "enabled": True, "message": message, "summary": summary, "auth": True,
        "auth_role": None, "auth_obj": None, "auth_act": op,
    }


# Traceback entry names and lines.
CREATE = "table_controller.AuthController.create"
MERGE = "table_controller.AuthController.create._apply_route_config"
INIT = "init table_controller"
LINE_BINDING = 27
LINE_AUTH_ROUTER = 96
LINE_OPERATION = {"create": 121, "update": 125, "read": 129, "delete": 133, "query": 137}
LINE_GENERIC_CONTROLLER = 142
LINE_MERGE_ENABLED = 109
LINE_MERGE_ATTR = {
    "auth": 112, "auth_role": 113, "auth_obj": 114, "auth_act": 115, "message": 116, "summary": 117,
}

# Docstrings as (leading blanks, text) per line.
CLASS_DOC_ROWS = (
    (0, '认证控制器工厂类。'),
    (0, ''),
    (4, '该类提供一个统一的工厂方法 `create`，用于快速生成带有权限控制（RBAC/ABAC）的 Restful API 控制器。'),
    (4, '它基于通用控制器 `GenericController` 封装，并结合 `AuthRouter` 实现路由注册与权限校验逻辑。'),
    (4, '支持对创建、读取、更新、删除、查询等操作分别配置路由行为与权限策略。'),
    (0, ''),
    (4, '适用于需要对数据库模型（SQLModel）快速暴露带权限验证接口的场景。'),
    (4, ''),
)
CREATE_DOC_ROWS = (
    (0, ''),
    (8, '创建一个带权限控制的控制器实例，并注册对应路由。'),
    (0, ''),
    (8, '该方法通过组合 `AuthRouter` 与 `GenericController`，为指定的数据模型自动生成标准'),
    (8, 'CRUD+Q（查询）接口，并集成权限中间件。所有接口默认启用认证与授权，'),
    (8, '可通过 `RouterConfig` 精细控制各操作的行为。'),
    (0, ''),
    (8, 'Args:'),
    (12, 'model_class (Type[SQLModelDB]): 对应数据库表的 SQLModel 模型类（需继承自 SQLModelDB）。'),
    (12, 'create_schema (Type[SQLModelCreate], optional): 创建数据时使用的 Pydantic 输入模型。'),
    (12, 'update_schema (Type[SQLModelUpdate], optional): 更新数据时使用的 Pydantic 输入模型。'),
    (12, 'response_schema (Type[SQLModelResponse]): 接口返回时使用的 Pydantic 输出模型。'),
    (12, 'create_router (RouterConfig, optional): 创建操作的路由配置。若为 None，则使用默认配置。'),
    (12, 'update_router (RouterConfig, optional): 更新操作的路由配置。若为 None，则使用默认配置。'),
    (12, 'read_router (RouterConfig, optional): 单条读取操作的路由配置。若为 None，则使用默认配置。'),
    (12, 'delete_router (RouterConfig, optional): 删除操作的路由配置。若为 None，则使用默认配置。'),
    (12, 'query_router (RouterConfig, optional): 列表查询操作的路由配置。若为 None，则使用默认配置。'),
    (12, 'prefix (str, optional): API 路由前缀。若未指定，将自动生成为 ``/v1/{schema_name}/{table_name}``。'),
    (12, 'schema_name (str, optional): 逻辑模块名（如 "user", "order"），用于生成默认权限角色、对象名及标签。'),
    (12, 'table_name (str, optional): 数据表名（或资源名），用于生成路由前缀和权限对象标识。'),
    (12, 'tags (List[str], optional): OpenAPI 文档中的标签，用于分组接口。默认为 ``["{schema_name}.table"]``。'),
    (12, 'default_role (str, optional): 默认角色名，用于角色定义并关联对象动作。默认为 ``schema_name``。'),
    (12, 'auth_role (str, optional): 特定角色访问授权校验时使用的角色标识。默认为 None。'),
    (12, 'auth_obj (str, optional): 权限校验时的操作对象（资源）标识。默认为 ``{schema_name}.{table_name}``。'),
    (12, 'auth_act (str, optional): 全局默认的操作动作（如 "read"），但通常由各 RouterConfig 覆盖。'),
    (12, 'db_config_name (str, optional): 指定使用的数据库配置名称。'),
    (0, ''),
    (8, 'Returns:'),
    (12, 'AuthRouter: 已配置并注册了所有操作路由的认证路由器实例，可用于挂载到 FastAPI 应用。'),
    (0, ''),
    (8, 'Note:'),
    (12, '- 各 ``RouterConfig`` 实例若未显式设置 ``enabled=False``，则对应接口将被启用。'),
    (12, '- 权限字段（如 ``auth_role``, ``auth_obj``, ``auth_act``）支持在全局和单个路由级别分别配置，'),
    (14, '路由级别配置优先。'),
    (12, '- 自动生成的权限标识遵循 ``{schema}.{resource}`` 命名规范，便于 RBAC/ABAC 策略管理。'),
    (8, ''),
)


def join_rows(rows: tuple[tuple[int, str], ...]) -> str:
    return "\n".join(" " * blanks + text for blanks, text in rows)


CLASS_DOC = join_rows(CLASS_DOC_ROWS)
CREATE_DOC = join_rows(CREATE_DOC_ROWS)
