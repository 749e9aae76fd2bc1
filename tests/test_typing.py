"""The types users' editors and mypy see for the native module."""

import ast
import importlib.resources
import inspect
import re
import subprocess
import sys
import textwrap
from pathlib import Path

from quillmere_core.controller import table_controller
from quillmere_core.controller.table_controller import AuthController

# A user's module: every line marked "# error" must be reported, no other line may be.
USER_FILE = textwrap.dedent(
    """\
    from quillmere_core.auth.auth_router import AuthRouter
    from quillmere_core.controller.router_config import RouterConfig
    from quillmere_core.controller.table_controller import AuthController
    from quillmere_core.type.var import SQLModelDB, SQLModelResponse


    class Item(SQLModelDB):
        name: str


    class ItemOut(SQLModelResponse):
        name: str


    router: AuthRouter = AuthController.create(
        model_class=Item,
        response_schema=ItemOut,
        read_router=RouterConfig(auth=False),
        schema_name="shop",
        table_name="item",
        tags=["shop"],
    )
    minimal = AuthController.create(model_class=Item, response_schema=ItemOut)
    AuthController.create(model_class=Item)  # error
    AuthController.create(Item, response_schema=ItemOut)  # error
    AuthController.create(model_class=Item, response_schema=ItemOut, prefix=1)  # error
    AuthController.create(model_class=Item, response_schema=ItemOut, tags="shop")  # error
    AuthController.create(model_class=ItemOut, response_schema=ItemOut)  # error
    AuthController.create(model_class=Item, response_schema=ItemOut, create_router=True)  # error
    AuthController.create(model_class=Item, response_schema=ItemOut, table="item")  # error
    not_a_router: int = AuthController.create(model_class=Item, response_schema=ItemOut)  # error
    """
)


def test_package_ships_stub_and_marker() -> None:
    root = importlib.resources.files("quillmere_core")
    assert root.joinpath("py.typed").is_file()
    assert root.joinpath("controller", "table_controller.pyi").is_file()


def test_mypy_strict_checks_calls_of_create(tmp_path: Path) -> None:
    user = tmp_path / "shop_app.py"
    user.write_text(USER_FILE)
    # Run from an empty folder so no project configuration applies; the package is found
    # installed, through its py.typed marker.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / ".mypy_cache"), user.name],
        check=False, cwd=tmp_path, capture_output=True, text=True, timeout=240,
    )
    errors = re.finditer(r"^shop_app\.py:(\d+): error:", proc.stdout, re.MULTILINE)
    reported = {int(m.group(1)) for m in errors}
    expected = {n for n, line in enumerate(USER_FILE.splitlines(), 1) if line.endswith("# error")}
    assert reported == expected, proc.stdout + proc.stderr
    assert proc.returncode == 1


def _stub_create() -> ast.FunctionDef:
    stub = importlib.resources.files("quillmere_core").joinpath("controller", "table_controller.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "AuthController")
    return next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == "create")


def test_stub_matches_the_native_signature() -> None:
    # The stub is written by hand: it must not drift from what the module accepts.
    stub = _stub_create()
    runtime = inspect.signature(AuthController.create).parameters
    assert [a.arg for a in stub.args.args] == ["cls"]
    assert [a.arg for a in stub.args.kwonlyargs] == list(runtime)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in runtime.values())
    stub_required = {a.arg for a, d in zip(stub.args.kwonlyargs, stub.args.kw_defaults) if d is None}
    runtime_required = {n for n, p in runtime.items() if p.default is inspect.Parameter.empty}
    assert stub_required == runtime_required == {"model_class", "response_schema"}


def test_stub_names_exist_in_the_module() -> None:
    stub = importlib.resources.files("quillmere_core").joinpath("controller", "table_controller.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    declared = [a.asname or a.name for n in tree.body if isinstance(n, ast.ImportFrom) for a in n.names]
    declared += [n.name for n in tree.body if isinstance(n, ast.ClassDef)]
    assert [name for name in declared if not hasattr(table_controller, name)] == []
