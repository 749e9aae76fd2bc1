import importlib
import subprocess
import sys

import pytest


def test_collaborators_import() -> None:
    for name in ("controller.router_config", "controller.generic_controller", "auth.auth_router", "type.var"):
        importlib.import_module(f"quillmere_core.{name}")


def test_top_level_exports_are_the_submodules_objects() -> None:
    import quillmere_core
    from quillmere_core.controller.router_config import RouterConfig
    from quillmere_core.controller.table_controller import AuthController
    from quillmere_core.type import var

    assert quillmere_core.AuthController is AuthController
    assert quillmere_core.RouterConfig is RouterConfig
    for name in ("SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"):
        assert getattr(quillmere_core, name) is getattr(var, name)
    assert set(quillmere_core.__all__) <= set(dir(quillmere_core))
    with pytest.raises(AttributeError, match="no attribute 'GenericController'"):
        quillmere_core.GenericController  # noqa: B018


def test_importing_the_package_loads_no_framework() -> None:
    # A fresh interpreter: the test process has imported everything already.
    code = ("import sys, quillmere_core; "
            "print(sorted(m for m in ('fastapi', 'sqlalchemy', 'sqlmodel', "
            "'quillmere_core.controller.table_controller') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True).stdout
    assert out.strip() == "[]"
