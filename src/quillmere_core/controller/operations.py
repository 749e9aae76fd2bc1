"""The five operations of a table's routes, in one table.

Each row holds what the package knows about one operation: its route (method and path under the
router's prefix), the status of success and the error statuses it documents, and the default
message and summary that ``AuthController.create`` fills a configuration with. The registration
and the shared-configuration check read these rows; nothing else spells them out.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Operation:
    """One operation: its name (also its default action), route and default texts."""

    name: str
    method: str
    path: str
    success: int
    errors: tuple[int, ...]
    message: str
    summary: str


#: In the order the routes are registered (and listed in OpenAPI).
OPERATIONS: tuple[Operation, ...] = (
    Operation("create", "POST", "", 201, (409, 413, 422, 503), "创建成功", "create - 创建"),
    Operation("read", "GET", "/{id}", 200, (404, 422, 503), "获取成功", "read - 读取 "),
    Operation("update", "PATCH", "/{id}", 200, (404, 409, 412, 413, 422, 503),
              "更新成功", "update - 更新"),
    Operation("delete", "DELETE", "/{id}", 200, (404, 409, 412, 422, 503),
              "删除成功", "delete - 删除"),
    Operation("query", "GET", "", 200, (422, 503), "查询成功", "query - 查询"),
)

BY_NAME: dict[str, Operation] = {op.name: op for op in OPERATIONS}
