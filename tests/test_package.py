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


def _package_imports() -> dict[str, set[str]]:
    """Each module of the package (dotted, without the package name) with the modules of the
    package it imports, read from the source."""
    import ast
    from pathlib import Path

    import quillmere_core

    root = Path(quillmere_core.__file__).parent
    graph: dict[str, set[str]] = {}
    for path in root.rglob("*.py"):
        parts = path.relative_to(root).with_suffix("").parts
        name = ".".join(p for p in parts if p != "__init__")
        package = parts[:-1]  # the folder, for a module and for an __init__ alike
        found: set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom) and node.level:
                base = package[:len(package) - node.level + 1]
                target = ".".join([*base, *(node.module.split(".") if node.module else [])])
                found.update(f"{target}.{a.name}" if not node.module else target
                             for a in node.names)
            elif isinstance(node, ast.ImportFrom | ast.Import):
                modules = [node.module] if isinstance(node, ast.ImportFrom) else [
                    a.name for a in node.names]
                found.update(m.removeprefix("quillmere_core.") for m in modules
                             if m and m.startswith("quillmere_core."))
        graph[name] = found
    return graph


@pytest.mark.parametrize(("layer", "never"), [
    ("auth", ("controller", "demo", "cli")),
    ("envelope", ("controller", "auth")),
    ("db", ("controller", "auth", "envelope")),
])
def test_package_graph_points_one_way(layer: str, never: tuple[str, ...]) -> None:
    offending = {
        (module, target)
        for module, targets in _package_imports().items()
        if module == layer or module.startswith(layer + ".")
        for target in targets
        if any(target == n or target.startswith(n + ".") for n in never)
    }
    assert not offending
