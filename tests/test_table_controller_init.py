"""Import-time behaviour of the native module, each case in a fresh interpreter."""

from __future__ import annotations

from pathlib import Path

import pytest
from tc_support.expected import INIT
from tc_support.trees import installed_extension, make_tree, run_json

REINIT = ("Module 'table_controller' has already been imported. "
          "Re-initialisation is not supported.")
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.")
NO_ROUTER_CONFIG = """
    import sys
    sys.modules.setdefault("router_config_runs", []).append(1)
    NOT_THE_CONFIG = 1
"""


def test_reimport_and_reload_give_the_same_objects() -> None:
    r = run_json(
        """
        m = importlib.import_module(NAME)
        cls = m.AuthController
        func = cls.__dict__["create"].__func__
        kept = {k: v for k, v in vars(m).items()
                if not k.startswith("__") or k in ("__test__", "__builtins__", "__doc__")}
        del sys.modules[NAME]
        m2 = importlib.import_module(NAME)
        reimport = [m2 is m, m2.AuthController is cls,
                    m2.AuthController.__dict__["create"].__func__ is func]
        m3 = importlib.reload(m)
        reload = [m3 is m, m.AuthController is cls, m.AuthController.__dict__["create"].__func__ is func,
                  [k for k, v in kept.items() if vars(m).get(k) is not v]]
        emit(reimport=reimport, reload=reload, key=sys.modules.get("table_controller") is m,
             dotted=sys.modules[NAME] is m)
        """
    )
    assert r == {"reimport": [True, True, True], "reload": [True, True, True, []],
                 "key": True, "dotted": True}


def test_second_module_object_from_one_spec_is_refused() -> None:
    r = run_json(
        """
        spec = importlib.util.find_spec(NAME)
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            refused = [type(exc).__name__, str(exc), module_entries(exc)]
        else:
            refused = None
        again = importlib.import_module(NAME)
        emit(distinct=first is not second, refused=refused,
             second_untouched=[k for k in ("__builtins__", "Type", "AuthController", "__test__")
                               if k in vars(second)],
             key=sys.modules["table_controller"] is first, imported=again is first)
        """
    )
    assert r == {"distinct": True, "refused": ["RuntimeError", REINIT, []],
                 "second_untouched": [], "key": True, "imported": True}


def test_successful_import_adds_the_plain_key() -> None:
    r = run_json(
        """
        m = importlib.import_module(NAME)
        emit(plain=sys.modules["table_controller"] is m, dotted=sys.modules[NAME] is m,
             name=m.__name__)
        """
    )
    assert r == {"plain": True, "dotted": True, "name": "quillmere_core.controller.table_controller"}


@pytest.mark.parametrize("broken", [pytest.param(False, id="import-succeeds"),
                                    pytest.param(True, id="import-fails")])
def test_plain_key_taken_before_is_left_alone(tmp_path: Path, broken: bool) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": NO_ROUTER_CONFIG}
                     if broken else None)
    r = run_json(
        """
        taken = object()
        sys.modules["table_controller"] = taken
        try:
            importlib.import_module(NAME)
        except ImportError:
            pass
        emit(kept=sys.modules["table_controller"] is taken)
        """,
        tree=tree,
    )
    assert r == {"kept": True}


def test_failed_exec_removes_its_plain_key_and_a_later_import_starts_afresh(tmp_path: Path) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": NO_ROUTER_CONFIG})
    r = run_json(
        """
        try:
            import quillmere_core.controller.table_controller
        except ImportError as exc:
            first = [type(exc).__name__, str(exc), module_entries(exc)]
        else:
            first = None
        after_failure = ["table_controller" in sys.modules, NAME in sys.modules]
        # Repair the collaborator; the next import must run the module's exec again.
        import quillmere_core.controller.router_config as rc
        class RouterConfig: pass
        rc.RouterConfig = RouterConfig
        m = importlib.import_module(NAME)
        emit(first=first, after_failure=after_failure, repaired=m.RouterConfig is RouterConfig,
             key=sys.modules["table_controller"] is m, has_class=hasattr(m, "AuthController"))
        """,
        tree=tree,
    )
    assert r == {
        "first": ["ImportError", "cannot import name RouterConfig", [[INIT, 12]]],
        "after_failure": [False, False],
        "repaired": True, "key": True, "has_class": True,
    }


def test_failed_exec_leaves_a_plain_key_that_no_longer_refers_to_it(tmp_path: Path) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": """
        import sys
        sys.modules["table_controller"] = "replaced by the collaborator"
    """})
    r = run_json(
        """
        try:
            importlib.import_module(NAME)
        except ImportError as exc:
            msg = str(exc)
        emit(msg=msg, key=sys.modules.get("table_controller"))
        """,
        tree=tree,
    )
    assert r == {"msg": "cannot import name RouterConfig", "key": "replaced by the collaborator"}


def test_failed_module_keeps_the_names_stored_before_the_failure(tmp_path: Path) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": NO_ROUTER_CONFIG})
    r = run_json(
        """
        import builtins, typing
        import quillmere_core.controller.generic_controller as gc
        spec = importlib.util.find_spec(NAME)
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except ImportError as exc:
            entries = module_entries(exc)
            tb, frames = exc.__traceback__, []
            while tb is not None:
                if tb.tb_frame.f_code.co_name == "init table_controller":
                    frames.append(tb.tb_frame.f_globals is vars(m))
                tb = tb.tb_next
        emit(entries=entries, globals=frames,
             stored=[vars(m).get("Type") is typing.Type,
                     vars(m).get("Optional") is typing.Optional,
                     vars(m).get("GenericController") is gc.GenericController,
                     vars(m).get("__builtins__") is builtins],
             absent=[k for k in ("RouterConfig", "AuthRouter", "AuthController", "__test__")
                     if k in vars(m)])
        """,
        tree=tree,
    )
    assert r == {"entries": [[INIT, 12]], "globals": [True], "stored": [True] * 4, "absent": []}


@pytest.mark.parametrize(
    ("router_config", "fallback", "expected"),
    [
        pytest.param(NO_ROUTER_CONFIG, True, "fallback", id="sys-modules-fallback"),
        pytest.param("""
            SENTINEL = object()
            def __getattr__(name):
                if name == "RouterConfig":
                    return SENTINEL
                raise AttributeError(name)
        """, False, "getattr", id="module-getattr"),
    ],
)
def test_name_found_other_than_as_plain_attribute(tmp_path: Path, router_config: str,
                                                  fallback: bool, expected: str) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": router_config})
    r = run_json(
        f"""
        fallback = object()
        if {fallback!r}:
            sys.modules["quillmere_core.controller.router_config.RouterConfig"] = fallback
        m = importlib.import_module(NAME)
        import quillmere_core.controller.router_config as rc
        found = {{"fallback": fallback, "getattr": getattr(rc, "SENTINEL", None)}}
        emit(same=m.RouterConfig is found[{expected!r}], has_class=hasattr(m, "AuthController"))
        """,
        tree=tree,
    )
    assert r == {"same": True, "has_class": True}


@pytest.mark.parametrize("fallback", [pytest.param(False, id="no-fallback-entry"),
                                      pytest.param(True, id="fallback-entry-not-consulted")])
def test_lookup_failure_other_than_attribute_error_becomes_import_error(
        tmp_path: Path, fallback: bool) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": """
        def __getattr__(name):
            if name == "RouterConfig":
                raise KeyError(name)
            raise AttributeError(name)
    """})
    r = run_json(
        f"""
        if {fallback!r}:
            sys.modules["quillmere_core.controller.router_config.RouterConfig"] = object()
        try:
            importlib.import_module(NAME)
        except ImportError as exc:
            got = [type(exc).__name__, str(exc), module_entries(exc), exc.__context__,
                   exc.__cause__]
        emit(got=got)
        """,
        tree=tree,
    )
    assert r == {"got": ["ImportError", "cannot import name RouterConfig", [[INIT, 12]], None,
                         None]}


def test_names_of_one_row_are_stored_one_by_one(tmp_path: Path) -> None:
    tree = make_tree(tmp_path, overrides={"type/var.py": """
        class SQLModelDB: pass
        class SQLModelCreate: pass
        class SQLModelResponse: pass
    """})
    r = run_json(
        """
        spec = importlib.util.find_spec(NAME)
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except ImportError as exc:
            got = [str(exc), module_entries(exc)]
        emit(got=got, stored=[k for k in ("AuthRouter", "SQLModelDB", "SQLModelCreate",
                                          "SQLModelUpdate", "SQLModelResponse") if k in vars(m)])
        """,
        tree=tree,
    )
    assert r == {"got": ["cannot import name SQLModelUpdate", [[INIT, 14]]],
                 "stored": ["AuthRouter", "SQLModelDB", "SQLModelCreate"]}


def test_missing_collaborator_module_fails_with_the_import_systems_error(tmp_path: Path) -> None:
    tree = make_tree(tmp_path)
    (tree / "quillmere_core" / "auth" / "auth_router.py").unlink()
    r = run_json(
        """
        try:
            importlib.import_module(NAME)
        except ImportError as exc:
            got = [type(exc).__name__, exc.name, module_entries(exc)]
        emit(got=got)
        """,
        tree=tree,
    )
    assert r == {"got": ["ModuleNotFoundError", "quillmere_core.auth.auth_router", [[INIT, 13]]]}


def test_collaborator_importing_the_module_sees_it_partly_filled(tmp_path: Path) -> None:
    tree = make_tree(tmp_path, overrides={"controller/router_config.py": """
        import sys
        from . import table_controller as _tc
        import table_controller as _plain
        import importlib.util
        # A create step now returns the module being filled, and its exec returns at once.
        _spec = importlib.util.find_spec("quillmere_core.controller.table_controller")
        _again = importlib.util.module_from_spec(_spec)
        _spec.loader.exec_module(_again)
        SEEN = [_plain is _tc, _again is _tc, "GenericController" in vars(_tc),
                "RouterConfig" in vars(_tc), "AuthController" in vars(_tc)]
        class RouterConfig: pass
    """})
    r = run_json(
        """
        m = importlib.import_module(NAME)
        import quillmere_core.controller.router_config as rc
        emit(seen=rc.SEEN, same=rc._tc is m, has_class=hasattr(m, "AuthController"))
        """,
        tree=tree,
    )
    assert r == {"seen": [True, True, True, False, False], "same": True, "has_class": True}


def test_extension_file_loaded_as_top_level_module() -> None:
    r = run_json(
        f"""
        import typing
        spec = importlib.util.spec_from_file_location("table_controller",
                                                      {str(installed_extension())!r})
        m = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(m)
        except ImportError as exc:
            got = [type(exc).__name__, str(exc), module_entries(exc)]
        else:
            got = None
        emit(got=got, parent=spec.parent,
             stored=[vars(m).get("Type") is typing.Type, vars(m).get("Optional") is typing.Optional],
             absent=[k for k in ("GenericController", "RouterConfig", "AuthController")
                     if k in vars(m)],
             key="table_controller" in sys.modules)
        """
    )
    assert r == {
        "got": ["ImportError", "attempted relative import with no known parent package",
                [[INIT, 11]]],
        "parent": "", "stored": [True, True], "absent": [], "key": False,
    }


SUB_IMPORT = """
import sys, json, re, traceback
sys.path.insert(0, {tree!r})
sys.modules.pop("quillmere_core.controller.table_controller", None)
try:
    import quillmere_core.controller.table_controller as m
    r = m.AuthController.create(model_class=1, response_schema=2)
    result = ["ok", type(r).__name__, r.kwargs["prefix"]]
except ImportError as exc:
    pattern = re.compile(r"table_controller(\\.[A-Za-z0-9_+]+)?")
    result = [type(exc).__name__, str(exc),
              [f.name for f in traceback.extract_tb(exc.__traceback__)
               if pattern.fullmatch(f.filename)]]
with open({out!r}, "w") as fh:
    json.dump(result, fh)
"""


@pytest.mark.parametrize("main_first", [pytest.param(True, id="main-interpreter-first"),
                                        pytest.param(False, id="sub-interpreter-first")])
def test_module_loads_into_one_interpreter_only(tmp_path: Path, main_first: bool) -> None:
    tree = make_tree(tmp_path / "tree")
    outs = [str(tmp_path / f"sub{i}.json") for i in range(2)]
    r = run_json(
        f"""
        import _xxsubinterpreters as interpreters
        sub = interpreters.create(isolated=False)

        def in_sub(i):
            interpreters.run_string(sub, {SUB_IMPORT!r}.format(tree={str(tree)!r}, out={outs!r}[i]))
            with open({outs!r}[i]) as fh:
                return json.load(fh)

        def in_main():
            try:
                m = importlib.import_module(NAME)
                return ["ok", type(m.AuthController.create(model_class=1, response_schema=2)).__name__,
                        importlib.import_module(NAME) is m]
            except ImportError as exc:
                return [type(exc).__name__, str(exc), [n for n, _ in module_entries(exc)]]

        if {main_first!r}:
            first = in_main()
            other = in_sub(0)
            sys.modules.pop(NAME)
            again = in_main()
        else:
            first = in_sub(0)
            other = in_main()
            again = in_sub(1)
        emit(first=first, other=other, again=again)
        """,
        tree=tree,
    )
    refused = ["ImportError", INTERPRETER_CHANGE, []]
    if main_first:
        assert r == {"first": ["ok", "AuthRouter", True], "other": refused,
                     "again": ["ok", "AuthRouter", True]}
    else:
        assert r == {"first": ["ok", "AuthRouter", "/v1/None"], "other": refused,
                     "again": ["ok", "AuthRouter", "/v1/None"]}


def test_matching_interpreter_version_issues_no_warning() -> None:
    r = run_json(
        """
        import warnings
        # The collaborators first, so that only the module's own warnings are seen below.
        import quillmere_core.controller.generic_controller, quillmere_core.controller.router_config
        import quillmere_core.auth.auth_router, quillmere_core.type.var
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            importlib.import_module(NAME)
        emit(seen=[str(w.message) for w in seen])
        """,
        options=("-W", "error::RuntimeWarning"),
    )
    assert r == {"seen": []}


def test_create_step_copies_the_spec() -> None:
    r = run_json(
        """
        import _imp
        origin = importlib.util.find_spec(NAME).origin

        class Bare:  # no loader, no parent, a package's search locations
            name = "elsewhere.table_controller"
            submodule_search_locations = ["somewhere"]
            def __init__(self, origin):
                self.origin = origin
            def __getattribute__(self, attr):
                if attr in ("loader", "parent"):
                    raise AttributeError(attr)
                return object.__getattribute__(self, attr)

        class NoneLoader:
            name = "elsewhere.table_controller"
            loader = None
            parent = None
            submodule_search_locations = None
            def __init__(self, origin):
                self.origin = origin

        class BrokenParent(NoneLoader):
            @property
            def parent(self):
                raise KeyError("parent")

        bare_spec = Bare(origin)
        bare = _imp.create_dynamic(bare_spec)
        nones = _imp.create_dynamic(NoneLoader(origin))
        try:
            _imp.create_dynamic(BrokenParent(origin))
        except KeyError as exc:
            broken = [type(exc).__name__, str(exc)]
        emit(
            bare=[bare.__name__, "ORIGIN" if bare.__file__ == origin else bare.__file__,
                  bare.__path__ is bare_spec.submodule_search_locations,
                  bare.__doc__, bare.__package__, bare.__spec__, bare.__loader__],
            nones=[nones.__loader__, nones.__package__, "__path__" in vars(nones),
                   nones.__file__ == origin],
            distinct=bare is not nones, broken=broken,
        )
        """
    )
    assert r == {
        "bare": ["elsewhere.table_controller", "ORIGIN", True, None, None, None, None],
        "nones": [None, None, False, True],
        "distinct": True, "broken": ["KeyError", "'parent'"],
    }


def test_replaced_import_function_takes_no_part() -> None:
    r = run_json(
        """
        import builtins
        # Collaborators loaded first: their own import statements do use __import__.
        import quillmere_core.controller.generic_controller, quillmere_core.controller.router_config
        import quillmere_core.auth.auth_router, quillmere_core.type.var
        asked = []
        def refuse(name, *args, **kwargs):
            asked.append(name)
            raise ImportError(f"the replaced __import__ was asked for {name}")
        original, builtins.__import__ = builtins.__import__, refuse
        try:
            m = importlib.import_module(NAME)
            got = [hasattr(m, "AuthController"), m.__builtins__ is builtins]
        except ImportError as exc:
            got = [type(exc).__name__, str(exc)]
        finally:
            builtins.__import__ = original
        emit(got=got, asked=asked)
        """
    )
    assert r == {"got": [True, True], "asked": []}
