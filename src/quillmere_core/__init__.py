"""quillmere_core: one call turns a SQLModel table into permission-checked REST routes.

The names users need are importable from here; each is loaded on first use, so that
``import quillmere_core`` stays cheap (no FastAPI, SQLAlchemy or native module until asked for).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .controller.router_config import RouterConfig
    from .controller.table_controller import AuthController
    from .type.var import SQLModelCreate, SQLModelDB, SQLModelResponse, SQLModelUpdate

__all__ = [
    "AuthController",
    "RouterConfig",
    "SQLModelCreate",
    "SQLModelDB",
    "SQLModelResponse",
    "SQLModelUpdate",
]

_WHERE = {
    "AuthController": ".controller.table_controller",
    "RouterConfig": ".controller.router_config",
    "SQLModelCreate": ".type.var",
    "SQLModelDB": ".type.var",
    "SQLModelResponse": ".type.var",
    "SQLModelUpdate": ".type.var",
}


def __getattr__(name: str) -> Any:
    module = _WHERE.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module, __name__), name)
    globals()[name] = value  # later lookups skip this function
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
