"""Fresh interpreters, throw-away package trees and one-off builds of the native module.

Import state (the module initialises once per process) can only be observed in a new process, so
these tests run small scripts in a subprocess of the test interpreter. A script reports what it
saw as one JSON line, and the test asserts on that, so a failure shows both sides.
"""

from __future__ import annotations

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path
from typing import Any

from .expected import MODULE_NAME

REPO = Path(__file__).resolve().parents[2]
SOURCE = REPO / "src" / "quillmere_core" / "controller" / "table_controller.cpp"
EXT_SUFFIX: str = sysconfig.get_config_var("EXT_SUFFIX")

# Helpers every script gets: the traceback entries of an exception, and the result line.
PRELUDE = textwrap.dedent(
    f"""
    import importlib, importlib.util, json, re, sys, traceback
    NAME = {MODULE_NAME!r}
    _MODULE_FILE = re.compile(r"table_controller(\\.[A-Za-z0-9_+]+)?")

    def tb_entries(exc):
        return [[f.filename, f.name, f.lineno] for f in traceback.extract_tb(exc.__traceback__)]

    def module_entries(exc):
        return [[n, ln] for fn, n, ln in tb_entries(exc) if _MODULE_FILE.fullmatch(fn)]

    def emit(**result):
        print("RESULT " + json.dumps(result), flush=True)
    """
)

# Stand-ins for the four collaborator modules: what the native module imports and calls, with no
# third-party imports (sub-interpreters cannot load pydantic's extension) and no ties between them,
# so one can be broken without breaking the others.
STUB_GENERIC_CONTROLLER = """
class GenericController:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
"""
STUB_ROUTER_CONFIG = """
class RouterConfig:
    def __init__(self, *, enabled=None, message=None, summary=None, auth=None, auth_role=None,
                 auth_obj=None, auth_act=None):
        self.enabled, self.message, self.summary, self.auth = enabled, message, summary, auth
        self.auth_role, self.auth_obj, self.auth_act = auth_role, auth_obj, auth_act
"""
STUB_AUTH_ROUTER = """
class AuthRouter:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
"""
STUB_VAR = """
class SQLModelDB: pass
class SQLModelCreate: pass
class SQLModelUpdate: pass
class SQLModelResponse: pass
"""
STUBS = {
    "controller/generic_controller.py": STUB_GENERIC_CONTROLLER,
    "controller/router_config.py": STUB_ROUTER_CONFIG,
    "auth/auth_router.py": STUB_AUTH_ROUTER,
    "type/var.py": STUB_VAR,
}


def installed_package() -> Path:
    spec = importlib.util.find_spec("quillmere_core")
    assert spec is not None and spec.submodule_search_locations
    return Path(next(iter(spec.submodule_search_locations)))


def installed_extension() -> Path:
    spec = importlib.util.find_spec(MODULE_NAME)
    assert spec is not None and spec.origin, "the native module is not installed"
    return Path(spec.origin)


def make_tree(root: Path, *, extension: Path | None = None,
              overrides: dict[str, str] | None = None, stubs: bool = True) -> Path:
    """Copy the installed package's Python files and an extension file into ``root``.

    The four collaborator modules are replaced by stand-ins unless ``stubs`` is false;
    ``overrides`` then replaces (or adds) files by path relative to the package. Returns ``root``,
    the directory to put first on ``sys.path``.
    """
    package = root / "quillmere_core"
    shutil.copytree(installed_package(), package,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.cpp"))
    shutil.copy2(extension or installed_extension(),
                 package / "controller" / f"table_controller{EXT_SUFFIX}")
    for rel, text in {**(STUBS if stubs else {}), **(overrides or {})}.items():
        target = package / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(textwrap.dedent(text))
    return root


def run_python(code: str, *, tree: Path | None = None, options: tuple[str, ...] = (),
               cwd: Path | None = None, timeout: float = 120) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    if tree is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(tree), *filter(None, [env.get("PYTHONPATH")])])
    script = PRELUDE + "\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, *options, "-c", script], env=env,
                          cwd=cwd or tree or REPO / "tests", capture_output=True, text=True,
                          timeout=timeout, check=False)


def run_json(code: str, **kwargs: Any) -> dict[str, Any]:
    """Run ``code`` in a fresh interpreter; it must exit cleanly and ``emit`` exactly once."""
    proc = run_python(code, **kwargs)
    detail = f"exit status {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"
    assert proc.returncode == 0, detail
    lines = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
    assert len(lines) == 1, detail
    result: dict[str, Any] = json.loads(lines[0].removeprefix("RESULT "))
    return result


def python_includes() -> list[str]:
    """``python3.12-config --includes`` of the test interpreter's installation."""
    config = Path(sys.base_prefix) / "bin" / f"python{sys.version_info[0]}.{sys.version_info[1]}-config"
    if config.exists():
        out = subprocess.run([str(config), "--includes"], capture_output=True, text=True,
                             check=True).stdout
        return out.split()
    paths = sysconfig.get_paths()
    return sorted({f"-I{paths['include']}", f"-I{paths['platinclude']}"})


def compile_command(output: Path, *, defines: tuple[str, ...] = (), source: Path = SOURCE,
                    werror: bool = True) -> list[str]:
    """The documented one-line build, optionally with warnings as errors and extra definitions."""
    warnings = ["-Wall", "-Wextra", "-Werror"] if werror else []
    return ["c++", "-std=c++20", "-O2", "-shared", "-fPIC", *warnings, *python_includes(),
            *(f"-D{d}" for d in defines), str(source), "-o", str(output)]


def build_extension(directory: Path, *, defines: tuple[str, ...] = ()) -> Path:
    """Compile the module into ``directory``; fails the calling test with the compiler's output."""
    output = directory / f"table_controller{EXT_SUFFIX}"
    proc = subprocess.run(compile_command(output, defines=defines), capture_output=True,
                          text=True, check=False, timeout=280)
    assert proc.returncode == 0 and not proc.stderr, proc.stderr
    return output
