"""The module's one-line build and its build settings, each variant compiled once per session."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest
from tc_support.trees import (
    build_extension,
    compile_command,
    installed_extension,
    make_tree,
    run_json,
)

pytestmark = pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler on PATH")

MISMATCH = ("compile time Python version 3.11 of module 'table_controller' does not match "
            "runtime version 3.12")


def version_tree(factory: pytest.TempPathFactory, version_hex: str) -> Path:
    root = factory.mktemp(f"version-{version_hex}")
    so = build_extension(root, defines=(f"QUILLMERE_COMPILED_VERSION_HEX={version_hex}",))
    return make_tree(root / "tree", extension=so)


@pytest.fixture(scope="session")
def old_version_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return version_tree(tmp_path_factory, "0x030B0000")


@pytest.fixture(scope="session")
def lenient_tree(tmp_path_factory: pytest.TempPathFactory) -> Path:
    root = tmp_path_factory.mktemp("strict-types-off")
    so = build_extension(root, defines=("QUILLMERE_STRICT_TYPES=0",))
    return make_tree(root / "tree", extension=so)


def test_documented_command_builds_without_warnings(tmp_path: Path) -> None:
    output = tmp_path / "table_controller.so"
    proc = subprocess.run(compile_command(output), capture_output=True, text=True, check=False,
                          timeout=280)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert exported_symbols(output) == ["PyInit_table_controller"]


def exported_symbols(library: Path) -> list[str]:
    """The names that the shared object defines in its dynamic symbol table."""
    proc = subprocess.run(["nm", "-D", "--defined-only", str(library)], capture_output=True,
                          text=True, check=False)
    assert proc.returncode == 0, proc.stderr
    return [line.split()[-1] for line in proc.stdout.splitlines() if line.strip()]


def test_installed_module_exports_its_init_function_alone() -> None:
    # Any other exported name could be bound to another library's object of the same name.
    assert exported_symbols(installed_extension()) == ["PyInit_table_controller"]


# Arrays named like the module's docstrings, as another library might export them; the first
# byte is not UTF-8, so reading either instead of the module's own fails the import.
CLASHING_LIBRARY = r"""
char kClassDoc[] = "\xff";
char kCreateDoc[] = "\xff";
"""


def test_library_loaded_first_with_the_same_names_changes_nothing(tmp_path: Path) -> None:
    source, library = tmp_path / "clash.cpp", tmp_path / "libclash.so"
    source.write_text(CLASHING_LIBRARY)
    subprocess.run(["c++", "-shared", "-fPIC", str(source), "-o", str(library)], check=True,
                   timeout=120)
    r = run_json(
        f"""
        import ctypes
        ctypes.CDLL({str(library)!r}, mode=ctypes.RTLD_GLOBAL)
        from tc_support import expected as ex
        m = importlib.import_module(NAME)
        f = m.AuthController.__dict__["create"].__func__
        emit(docs=[m.AuthController.__doc__ == ex.CLASS_DOC, f.__doc__ == ex.CREATE_DOC])
        """
    )
    assert r == {"docs": [True, True]}


def test_version_mismatch_warns_and_imports(old_version_tree: Path) -> None:
    r = run_json(
        """
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            m = importlib.import_module(NAME)
        emit(seen=[[w.category.__name__, str(w.message)] for w in seen
                   if "table_controller" in str(w.message)],
             imported=hasattr(m, "AuthController"))
        """,
        tree=old_version_tree,
    )
    assert r == {"seen": [["RuntimeWarning", MISMATCH]], "imported": True}


@pytest.mark.parametrize(("version_hex", "expected"), [
    pytest.param("0x030C09A1", [], id="other-micro-and-release-level"),
    pytest.param("0x040C0000", [["RuntimeWarning", MISMATCH.replace("3.11", "4.12")]],
                 id="newer-major"),
    pytest.param("0x030D0000", [["RuntimeWarning", MISMATCH.replace("3.11", "3.13")]],
                 id="newer-minor"),
])
def test_only_major_and_minor_are_compared(tmp_path_factory: pytest.TempPathFactory,
                                           version_hex: str, expected: list[list[str]]) -> None:
    r = run_json(
        """
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            importlib.import_module(NAME)
        emit(seen=[[w.category.__name__, str(w.message)] for w in seen
                   if "table_controller" in str(w.message)])
        """,
        tree=version_tree(tmp_path_factory, version_hex),
    )
    assert r == {"seen": expected}


def test_version_mismatch_as_error_fails_the_import(old_version_tree: Path) -> None:
    r = run_json(
        """
        # The collaborators first, so that their own warnings cannot interfere.
        import quillmere_core.controller.generic_controller, quillmere_core.controller.router_config
        import quillmere_core.auth.auth_router, quillmere_core.type.var
        got = []
        for attempt in range(2):
            try:
                importlib.import_module(NAME)
            except RuntimeWarning as exc:
                got.append([type(exc).__name__, str(exc), module_entries(exc)])
        emit(got=got, key="table_controller" in sys.modules)
        """,
        tree=old_version_tree,
        options=("-W", "error::RuntimeWarning"),
    )
    assert r == {"got": [["RuntimeWarning", MISMATCH, []]] * 2, "key": False}


def test_strict_types_off_accepts_subclasses(lenient_tree: Path) -> None:
    r = run_json(
        """
        m = importlib.import_module(NAME)
        seen = []
        m.AuthRouter = lambda **kw: seen.append(kw) or "router"
        class MyStr(str):
            pass
        class MyList(list):
            pass
        name, tags = MyStr("user"), MyList(["a"])
        result = m.AuthController.create(model_class=1, response_schema=2, schema_name=name,
                                         tags=tags)
        kw = seen[0]
        try:
            m.AuthController.create(model_class=1, response_schema=2, schema_name=1)
        except TypeError as exc:
            refused = str(exc)
        emit(result=result, same=[kw["default_role"] is name, kw["tags"] is tags],
             prefix=[type(kw["prefix"]).__name__, kw["prefix"]], refused=refused)
        """,
        tree=lenient_tree,
    )
    assert r == {
        "result": "router", "same": [True, True], "prefix": ["str", "/v1/user/None"],
        "refused": "Argument 'schema_name' has incorrect type (expected str, got int)",
    }
