"""What one ``AuthController.create`` call costs, against its floor and against ``create_py``.

The floor is the seven collaborator calls alone, with the same keywords and values: what any
implementation has to pay. ``create_py`` is the same behaviour written in Python. Both are timed
with cheap native stand-ins for the collaborators (``types.SimpleNamespace``), where the module's
own work shows, and with the package's real collaborators, where it should vanish. A refused call
(a misspelt keyword) is timed against the same refusal of ``create_py``. The timed ratios come
from the kinds timed in turn within each round (pyperf's medians, each kind a run of its own
minutes apart, are printed beside them). Instructions per call
come from callgrind, the figure that does not depend on the machine, each kind counted under the
same three hash seeds.

    python bench/bench_create.py [--quick] [pyperf options]

Prints one line ``RESULT <name> <value> <goal>`` per figure.
"""

from __future__ import annotations

import os
import re
import secrets
import statistics
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Callable
from pathlib import Path
from time import perf_counter
from types import SimpleNamespace
from typing import Any

import pyperf

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The harness the tests share: support.servers, support.mixed_load, support.create_py.
sys.path.insert(0, str(HERE.parent / "tests"))

# The real GenericController makes the model's table: keep it in a scratch SQLite file.
_DB_DIR = Path(os.environ.get("QUILLMERE_BENCH_DIR", tempfile.gettempdir()))
os.environ.setdefault("QUILLMERE_DATABASE_URL", f"sqlite:///{_DB_DIR / 'bench_create.db'}")
# Guarded routes need a token key to register; each process makes its own, used by nobody.
os.environ.setdefault("QUILLMERE_SECRET_KEY", secrets.token_urlsafe(48))

from sqlmodel import Field, SQLModel
from support.create_py import make_create_py

from quillmere_core.controller import table_controller as tc
from quillmere_core.type.var import (
    SQLModelCreate,
    SQLModelDB,
    SQLModelResponse,
    SQLModelUpdate,
)

NAMESPACE = vars(tc)
REAL = {name: NAMESPACE[name] for name in ("AuthRouter", "RouterConfig", "GenericController")}
STAND_INS = dict.fromkeys(REAL, SimpleNamespace)


class BenchItemBase(SQLModel):
    name: str = Field(max_length=40)
    qty: int = 0


class BenchItem(SQLModelDB, BenchItemBase, table=True):
    __tablename__ = "bench_item"


class BenchItemCreate(SQLModelCreate, BenchItemBase):
    pass


class BenchItemUpdate(SQLModelUpdate, BenchItemBase):
    pass


class BenchItemPublic(SQLModelResponse, BenchItemBase):
    pass


class PyAuthController:
    create = classmethod(make_create_py(NAMESPACE))


def use(collaborators: dict[str, Any]) -> None:
    NAMESPACE.update(collaborators)


# Calls are written with literal keywords, as users write them (no ** mapping to unpack).
def time_create(loops: int, create: Any, collaborators: dict[str, Any]) -> float:
    use(collaborators)
    M, C, U, R = BenchItem, BenchItemCreate, BenchItemUpdate, BenchItemPublic
    start = perf_counter()
    for _ in range(loops):
        create(model_class=M, create_schema=C, update_schema=U, response_schema=R,
               schema_name="shop", table_name="bench_item")
    return perf_counter() - start


def time_refused(loops: int, create: Any, collaborators: dict[str, Any]) -> float:
    use(collaborators)
    M, C, U, R = BenchItem, BenchItemCreate, BenchItemUpdate, BenchItemPublic
    start = perf_counter()
    for _ in range(loops):
        try:
            create(model_class=M, create_schema=C, update_schema=U, response_schema=R,
                   schema_name="shop", tabel_name="bench_item")
        except TypeError:
            pass
    return perf_counter() - start


def time_floor(loops: int, collaborators: dict[str, Any]) -> float:
    """The seven collaborator calls with create's keywords and values, nothing else."""
    AuthRouter = collaborators["AuthRouter"]
    RouterConfig = collaborators["RouterConfig"]
    GenericController = collaborators["GenericController"]
    M, C, U, R = BenchItem, BenchItemCreate, BenchItemUpdate, BenchItemPublic
    prefix, tags, role, obj = "/v1/shop/bench_item", ["shop.table"], "shop", "shop.bench_item"
    start = perf_counter()
    for _ in range(loops):
        router = AuthRouter(prefix=prefix, tags=tags, db_config_name=None, default_role=role,
                            auth_role=None, auth_obj=obj, auth_act=None)
        c1 = RouterConfig(enabled=True, message="创建成功", summary="create - 创建", auth=True,
                          auth_role=None, auth_obj=None, auth_act="create")
        c2 = RouterConfig(enabled=True, message="更新成功", summary="update - 更新", auth=True,
                          auth_role=None, auth_obj=None, auth_act="update")
        c3 = RouterConfig(enabled=True, message="获取成功", summary="read - 读取 ", auth=True,
                          auth_role=None, auth_obj=None, auth_act="read")
        c4 = RouterConfig(enabled=True, message="删除成功", summary="delete - 删除", auth=True,
                          auth_role=None, auth_obj=None, auth_act="delete")
        c5 = RouterConfig(enabled=True, message="查询成功", summary="query - 查询", auth=True,
                          auth_role=None, auth_obj=None, auth_act="query")
        GenericController(auth_router=router, model_class=M, create_schema=C, update_schema=U,
                          response_schema=R, create_router=c1, update_router=c2, read_router=c3,
                          delete_router=c4, query_router=c5)
    return perf_counter() - start


# --- Instructions per call, under callgrind -------------------------------------------------

# Stand-in collaborator modules go into sys.modules before the native module is imported, so the
# run under callgrind does not pay for importing FastAPI and SQLModel.
_CALLGRIND_SCRIPT = textwrap.dedent("""
    import sys, types
    from types import SimpleNamespace
    for name, attrs in {
        "quillmere_core.controller.generic_controller": ["GenericController"],
        "quillmere_core.controller.router_config": ["RouterConfig"],
        "quillmere_core.auth.auth_router": ["AuthRouter"],
        "quillmere_core.type.var": ["SQLModelDB", "SQLModelCreate", "SQLModelUpdate",
                                    "SQLModelResponse"],
    }.items():
        module = types.ModuleType(name)
        for attr in attrs:
            setattr(module, attr, SimpleNamespace)
        sys.modules[name] = module
    sys.path.insert(0, sys.argv[3])
    from quillmere_core.controller import table_controller as tc
    from support.create_py import make_create_py
    class Py:
        create = classmethod(make_create_py(vars(tc)))
    kind, n = sys.argv[1], int(sys.argv[2])
    M = type("M", (), {})
    if kind == "floor":
        AR = RC = GC = SimpleNamespace
        for _ in range(n):
            r = AR(prefix="/v1/shop/bench_item", tags=["shop.table"], db_config_name=None,
                   default_role="shop", auth_role=None, auth_obj="shop.bench_item", auth_act=None)
            c1 = RC(enabled=True, message="m1", summary="s1", auth=True, auth_role=None,
                    auth_obj=None, auth_act="create")
            c2 = RC(enabled=True, message="m2", summary="s2", auth=True, auth_role=None,
                    auth_obj=None, auth_act="update")
            c3 = RC(enabled=True, message="m3", summary="s3", auth=True, auth_role=None,
                    auth_obj=None, auth_act="read")
            c4 = RC(enabled=True, message="m4", summary="s4", auth=True, auth_role=None,
                    auth_obj=None, auth_act="delete")
            c5 = RC(enabled=True, message="m5", summary="s5", auth=True, auth_role=None,
                    auth_obj=None, auth_act="query")
            GC(auth_router=r, model_class=M, create_schema=M, update_schema=M, response_schema=M,
               create_router=c1, update_router=c2, read_router=c3, delete_router=c4,
               query_router=c5)
    else:
        create = (tc.AuthController if kind == "native" else Py).create
        for _ in range(n):
            create(model_class=M, create_schema=M, update_schema=M, response_schema=M,
                   schema_name="shop", table_name="bench_item")
""")


# The interpreter's string hashes move a call's count by about 1% from one process to the next
# (its dicts probe differently); every kind is counted under the same seeds, so that the ratios
# compare like with like and a rerun gives the same figure.
HASH_SEEDS = ("0", "1", "2")


def in_turn(timers: dict[str, Callable[[int], float]], rounds: int, loops: int) -> dict[str, float]:
    """Per call: the timers run in turn within each round (the order rotating), each giving the
    median of its rounds.

    The ratios compare differences of microseconds (or, with the real collaborators, a few
    microseconds in milliseconds of the collaborators' work); each timed in a run of its own,
    minutes apart as pyperf's benchmarks are, carries the machine's drift in between instead.
    """
    names = list(timers)
    times: dict[str, list[float]] = {name: [] for name in names}
    for round_ in range(rounds):
        turn = round_ % len(names)
        for name in names[turn:] + names[:turn]:
            times[name].append(timers[name](loops) / loops)
    return {name: statistics.median(values) for name, values in times.items()}


def creates(collaborators: dict[str, Any]) -> dict[str, Callable[[int], float]]:
    """The timers of create, create_py and the floor with ``collaborators``."""
    native, python = tc.AuthController.create, PyAuthController.create
    return {"create": lambda loops: time_create(loops, native, collaborators),
            "create_py": lambda loops: time_create(loops, python, collaborators),
            "floor": lambda loops: time_floor(loops, collaborators)}


def instructions(kind: str, calls: int, seed: str) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "callgrind.out"
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable,
             "-c", _CALLGRIND_SCRIPT, kind, str(calls), str(HERE.parent / "tests")],
            capture_output=True, text=True, check=True,
            env=os.environ | {"PYTHONHASHSEED": seed},
        )
        found = re.search(r"Collected\s*:\s*(\d+)", proc.stderr)
        if not found:
            raise RuntimeError(f"no instruction count from callgrind:\n{proc.stderr[-2000:]}")
        return int(found.group(1))


def per_call(kind: str, quick: bool) -> float:
    small, large = (200, 2200) if quick else (1000, 21000)
    return sum(instructions(kind, large, seed) - instructions(kind, small, seed)
               for seed in HASH_SEEDS) / len(HASH_SEEDS) / (large - small)


def main() -> None:
    quick = "--quick" in sys.argv
    if quick:
        # The same figures from fewer, shorter runs: a smoke test, minutes not tens of minutes.
        sys.argv.remove("--quick")
        sys.argv += ["--processes=4", "--values=3", "--warmups=1", "--min-time=0.05"]
    runner = pyperf.Runner()
    runner.metadata["description"] = "AuthController.create against its floor and create_py"
    native, python = tc.AuthController.create, PyAuthController.create
    b: dict[str, Any] = {}
    for label, coll in (("standins", STAND_INS), ("real", REAL)):
        b[f"create_{label}"] = runner.bench_time_func(f"create_{label}", time_create, native, coll)
        b[f"create_py_{label}"] = runner.bench_time_func(f"create_py_{label}", time_create, python, coll)
        b[f"floor_{label}"] = runner.bench_time_func(f"floor_{label}", time_floor, coll)
    b["refused"] = runner.bench_time_func("refused", time_refused, native, STAND_INS)
    b["refused_py"] = runner.bench_time_func("refused_py", time_refused, python, STAND_INS)
    if runner.args.worker or any(v is None for v in b.values()):
        return  # a worker process, or only some benchmarks were selected
    t = {k: v.median() for k, v in b.items()}
    # In turn: the ratios below. pyperf's own medians (printed) are minutes apart.
    standins = in_turn({**creates(STAND_INS),
                        "refused": lambda loops: time_refused(loops, native, STAND_INS),
                        "refused_py": lambda loops: time_refused(loops, python, STAND_INS)},
                       *((12, 500) if quick else (60, 2000)))
    real = in_turn(creates(REAL), *((12, 20) if quick else (60, 50)))
    results = [
        # Timed, this ratio moves by 0.2 with the load of a shared machine (1.10-1.29 for one
        # build): shown for information; the instruction count below decides.
        ("create_vs_floor", standins["create"] / standins["floor"], "info"),
        ("create_vs_python", standins["create"] / standins["create_py"], "<=0.8"),
        ("create_overhead_vs_python",
         (standins["create"] - standins["floor"]) / (standins["create_py"] - standins["floor"]),
         "<=0.2"),
        ("create_refused_vs_python", standins["refused"] / standins["refused_py"], "<=1.5"),
        # With the real collaborators their cost dominates; the module must not add to it.
        ("create_real_vs_python", real["create"] / real["create_py"], "<=1.0"),
        ("create_real_vs_floor", real["create"] / real["floor"], "<=1.15"),
    ]
    print(f"# per call: create {t['create_standins'] * 1e9:.0f} ns, create_py "
          f"{t['create_py_standins'] * 1e9:.0f} ns, floor {t['floor_standins'] * 1e9:.0f} ns "
          f"(stand-ins); create {t['create_real'] * 1e6:.1f} us, create_py "
          f"{t['create_py_real'] * 1e6:.1f} us, floor {t['floor_real'] * 1e6:.1f} us (real); "
          f"refused {t['refused'] * 1e9:.0f} ns, refused_py {t['refused_py'] * 1e9:.0f} ns")
    print(f"# timed in turn: create {standins['create'] * 1e9:.0f} ns, create_py "
          f"{standins['create_py'] * 1e9:.0f} ns, floor {standins['floor'] * 1e9:.0f} ns, refused "
          f"{standins['refused'] * 1e9:.0f} ns, refused_py {standins['refused_py'] * 1e9:.0f} ns "
          f"(stand-ins); create {real['create'] * 1e6:.1f} us, create_py "
          f"{real['create_py'] * 1e6:.1f} us, floor {real['floor'] * 1e6:.1f} us (real)")
    try:
        ir = {kind: per_call(kind, quick) for kind in ("native", "python", "floor")}
    except (OSError, subprocess.CalledProcessError, RuntimeError) as exc:
        print(f"# callgrind unavailable: {exc}")
    else:
        print(f"# instructions per call: create {ir['native']:.0f}, create_py {ir['python']:.0f}, "
              f"floor {ir['floor']:.0f}")
        # The figure that decides against the floor: no more instructions than the seven bare
        # collaborator calls, whatever the machine's load.
        results.append(("create_instructions_vs_floor", ir["native"] / ir["floor"], "<=1.0"))
        results.append(("create_instructions", ir["native"], "info"))
    for name, value, goal in results:
        print(f"RESULT {name} {value:.4g} {goal}")


if __name__ == "__main__":
    main()
