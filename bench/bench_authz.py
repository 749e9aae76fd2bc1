"""A cached authorisation decision against pycasbin's uncached ``enforce``.

For 10, 1,100 and 11,000 policies, the package's decision (``quillmere_core.auth.policy.
is_allowed``: freshness check, then the per-version decision cache) is timed against a plain
``casbin.Enforcer`` holding the same rules with the same model, asked the same question each time
(a subject whose role grants the last rule). Both answer "allowed".

    python bench/bench_authz.py [--quick]

Prints one line ``RESULT <name> <value> <goal>`` per figure.
"""

from __future__ import annotations

import sys
import tempfile
import timeit
from importlib import resources

import casbin
import sqlalchemy as sa
from casbin.model import Model

from quillmere_core.auth import policy
from quillmere_core.db import engines

SIZES = (10, 1100, 11000)
ROLES = 10


def rules(n: int) -> list[tuple[str, ...]]:
    """``n`` permission rules spread over ten roles, and the subject's one role."""
    p = [("p", policy.role_key(f"role{i % ROLES}"), f"shop.t{i}",
          ("read", "create", "update")[i % 3]) for i in range(n)]
    return [*p, ("g", policy.subject_key("alice"), policy.role_key(f"role{(n - 1) % ROLES}"))]


def question(n: int) -> tuple[str, str, str]:
    return "alice", f"shop.t{n - 1}", ("read", "create", "update")[(n - 1) % 3]


def per_call_us(func: object, quick: bool) -> float:
    timer = timeit.Timer(func)  # type: ignore[arg-type]
    number, _ = timer.autorange()
    best = min(timer.repeat(repeat=3 if quick else 7, number=number))
    return best / number * 1e6


def main() -> None:
    quick = "--quick" in sys.argv
    text = resources.files("quillmere_core.auth").joinpath("rbac_model.conf").read_text("utf-8")
    ratios = {}
    cached_us = {}
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            name = f"authz{n}"
            engines.configure(name, f"sqlite:///{tmp}/{name}.db")
            store = policy.get_store(name)  # makes the rule and version tables
            with engines.get_engine(name).begin() as conn:
                conn.execute(sa.text("INSERT INTO casbin_rule (ptype, v0, v1, v2) VALUES "
                                     "(:ptype, :v0, :v1, :v2)"),
                             [dict(zip(("ptype", "v0", "v1", "v2"), (*r, None)[:4])) for r in rules(n)])
                conn.execute(sa.text("UPDATE quillmere_policy_version SET version = version + 1"))
            store.refresh(force=True)
            subject, obj, act = question(n)
            assert policy.is_allowed(subject, (), obj, act, db_config_name=name)

            model = Model()
            model.load_model_from_text(text)
            enforcer = casbin.Enforcer(model)
            for r in rules(n):
                (enforcer.add_named_policy if r[0] == "p" else enforcer.add_named_grouping_policy)(
                    r[0], *r[1:])
            assert enforcer.enforce(policy.subject_key(subject), obj, act)

            def cached(subject: str = subject, obj: str = obj, act: str = act,
                       name: str = name) -> bool:
                return policy.is_allowed(subject, (), obj, act, db_config_name=name)

            def uncached_enforce(e: casbin.Enforcer = enforcer, subject: str = subject,
                                 obj: str = obj, act: str = act) -> bool:
                return bool(e.enforce(policy.subject_key(subject), obj, act))

            cached_us[n] = per_call_us(cached, quick)
            uncached = per_call_us(uncached_enforce, quick)
            ratios[n] = cached_us[n] / uncached
            print(f"# {n:5} policies: cached decision {cached_us[n]:.2f} us, pycasbin enforce "
                  f"{uncached:.1f} us, ratio {ratios[n]:.4f}", flush=True)
    print(f"RESULT authz_cached_us {max(cached_us.values()):.4g} <=5")
    # The cache must never cost more than the uncached decision, at any size.
    print(f"RESULT authz_cached_vs_enforce {max(ratios.values()):.4g} <=1.0")


if __name__ == "__main__":
    main()
