"""Policy decisions: a casbin enforcer per database, cached, kept fresh across processes.

The rules live in the ``casbin_rule`` table of the same database as the data (the casbin
SQLAlchemy adapter's table). A one-row table ``quillmere_policy_version`` counts changes: every
change bumps it in the same transaction, and every process compares it with the version it
holds at most once per ``policy_refresh_seconds`` (one second by default), reloading the rules
and dropping its decision cache when it moved. A change is therefore seen by every worker
within that interval, without a restart.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field
from importlib import resources

import casbin  # type: ignore[import-untyped]
from casbin.model import Model  # type: ignore[import-untyped]
from sqlalchemy import (
    BigInteger,
    Column,
    Engine,
    Integer,
    MetaData,
    String,
    Table,
    delete,
    insert,
    select,
    update,
)
from sqlalchemy.exc import DBAPIError
from sqlalchemy_adapter import Adapter  # type: ignore[import-untyped]
from sqlalchemy_adapter.adapter import CasbinRule  # type: ignore[import-untyped]

from ..db import engines
from .settings import get_settings

_MODEL_TEXT = resources.files(__package__).joinpath("rbac_model.conf").read_text("utf-8")

_metadata = MetaData()
_version_table = Table(
    "quillmere_policy_version",
    _metadata,
    Column("id", Integer, primary_key=True, autoincrement=False),
    Column("version", BigInteger, nullable=False),
)
_rule_table: Table = CasbinRule.__table__
# The default grants registration has made: a grant is made once, so one an administrator
# revoked stays revoked when the application starts again.
_default_grant_table = Table(
    "quillmere_default_grant",
    _metadata,
    Column("role", String(255), primary_key=True),
    Column("obj", String(255), primary_key=True),
    Column("act", String(255), primary_key=True),
)

# A cache bounded so that a flood of distinct subjects cannot grow it without end; when full it
# starts again (decisions are cheap to redo compared with the memory of a leak).
_CACHE_LIMIT = 100_000

# Characters that the adapter's text form of a rule cannot carry (it is split on commas, with
# brackets and parentheses nesting).
_FORBIDDEN = frozenset(",[]()")


def check_name(kind: str, value: object) -> str:
    """``value`` if it can be stored in a rule, else ``ValueError`` naming ``kind``."""
    if not isinstance(value, str) or not value:
        raise ValueError(f"{kind} must be a non-empty string, got {value!r}")
    if value != value.strip() or _FORBIDDEN.intersection(value):
        raise ValueError(
            f"{kind} {value!r} cannot be stored in a policy rule: no commas, brackets, "
            "parentheses or surrounding blanks"
        )
    return value


def _ensure_schema(engine: Engine) -> None:
    # Several workers may start at once: creating a table that another just created fails on
    # some databases, so try again after a short pause before giving up.
    for attempt in range(3):
        try:
            _rule_table.create(engine, checkfirst=True)
            _version_table.create(engine, checkfirst=True)
            _default_grant_table.create(engine, checkfirst=True)
            with engine.begin() as conn:
                row = conn.execute(select(_version_table.c.id).where(_version_table.c.id == 1))
                if row.first() is None:
                    conn.execute(insert(_version_table).values(id=1, version=0))
            return
        except DBAPIError:
            if attempt == 2:
                raise
            time.sleep(0.1 * (attempt + 1))


@dataclass(slots=True)
class _Snapshot:
    """The rules of one policy version and the decisions already taken on them."""

    version: int
    enforcer: casbin.Enforcer
    cache: dict[tuple[object, ...], bool] = field(default_factory=dict)
    named: frozenset[str] | None = None  # the names the rules mention, found on first use

    def compute(self, subject: str, roles: tuple[str, ...], obj: str, act: str,
                role: str | None) -> bool:
        names = (subject, *roles)
        if role is not None:
            links = self.enforcer.get_role_manager()
            # has_link follows role inheritance and is true for the role itself (a token role).
            if not any(links.has_link(name, role) for name in names):
                return False
        if self.named is None:
            self.named = frozenset(
                [*self.enforcer.get_all_subjects(),
                 *(name for rule in self.enforcer.get_grouping_policy() for name in rule[:2])])
        # A name no rule mentions is allowed nothing: a token's roles may be many, and each
        # evaluation costs a fraction of a millisecond.
        return any(self.enforcer.enforce(name, obj, act) for name in names if name in self.named)


class PolicyStore:
    """The policy of one named database, as this process currently knows it."""

    def __init__(self, db_config_name: str | None) -> None:
        self.db_config_name = db_config_name
        self.engine = engines.get_engine(db_config_name)
        _ensure_schema(self.engine)
        self._adapter = Adapter(self.engine, create_table=False)
        self._lock = threading.Lock()
        started = time.monotonic()
        self._snapshot = self._load(self._read_version())
        self._next_check = started + get_settings().policy_refresh_seconds

    def _read_version(self) -> int:
        with self.engine.connect() as conn:
            version = conn.scalar(select(_version_table.c.version).where(_version_table.c.id == 1))
        return int(version or 0)

    def _load(self, version: int) -> _Snapshot:
        # The version is read before the rules: rules newer than the version only cause one
        # needless reload later, never a missed change.
        model = Model()
        model.load_model_from_text(_MODEL_TEXT)
        return _Snapshot(version, casbin.Enforcer(model, self._adapter))

    @property
    def version(self) -> int:
        return self._snapshot.version

    def due(self) -> bool:
        """Whether the database version must be checked before the next decision."""
        return time.monotonic() >= self._next_check

    def refresh(self, *, force: bool = False) -> None:
        """Check the database version (when due, or now if ``force``) and reload if it moved."""
        with self._lock:
            if not force and not self.due():
                return  # another thread has just done it
            # The interval counts from before the read, so a change committed after the read
            # is still seen within one interval.
            started = time.monotonic()
            version = self._read_version()
            if version != self._snapshot.version:
                self._snapshot = self._load(version)
            self._next_check = started + get_settings().policy_refresh_seconds

    def decide(self, subject: str, roles: tuple[str, ...], obj: str, act: str,
               role: str | None = None) -> bool:
        """The decision on the rules held now (no freshness check); cached per policy version."""
        snapshot = self._snapshot
        key = (subject, roles, obj, act, role)
        allowed = snapshot.cache.get(key)
        if allowed is None:
            allowed = snapshot.compute(subject, roles, obj, act, role)
            if len(snapshot.cache) >= _CACHE_LIMIT:
                snapshot.cache.clear()
            snapshot.cache[key] = allowed
        return allowed

    def has_rule(self, ptype: str, *values: str) -> bool:
        """Whether the rules held now contain exactly this ``p`` or ``g`` rule."""
        return bool(self._snapshot.enforcer.get_model().has_policy(ptype[0], ptype, list(values)))

    def grant_default(self, role: str, obj: str, act: str) -> bool:
        """Grant ``(role, obj, act)`` unless it was granted by default before; ``True`` if new.

        A database that has the rule but no record of granting it (made before such records
        were kept) only gets the record.
        """
        grant = _default_grant_table.c
        marked = (grant.role == role, grant.obj == obj, grant.act == act)
        with self.engine.connect() as conn:
            if conn.execute(select(grant.role).where(*marked)).first() is not None:
                return False  # the common case at every start: read only, nothing locked
            # As in change(): the version row serialises concurrent starts.
            conn.execute(update(_version_table).where(_version_table.c.id == 1)
                         .values(version=_version_table.c.version + 1))
            if conn.execute(select(grant.role).where(*marked)).first() is not None:
                conn.rollback()
                return False
            conn.execute(insert(_default_grant_table).values(role=role, obj=obj, act=act))
            rule = (_rule_table.c.ptype == "p", _rule_table.c.v0 == role,
                    _rule_table.c.v1 == obj, _rule_table.c.v2 == act)
            if conn.execute(select(_rule_table.c.id).where(*rule).limit(1)).first() is None:
                conn.execute(insert(_rule_table).values(ptype="p", v0=role, v1=obj, v2=act))
            conn.commit()
        # Reload lazily, at the next decision: registering many routes then reloads the rules
        # once instead of once per route (which made start-up quadratic in the number of routes).
        self._next_check = 0.0
        return True

    def change(self, ptype: str, values: tuple[str, ...], *, add: bool) -> bool:
        """Add or remove one rule in the database; ``True`` if the rules changed.

        The version bump comes first: it locks the version row (PostgreSQL) or the database
        (SQLite) until commit, so concurrent changes from any process run one after another
        and "add if absent" never writes a duplicate.
        """
        columns = [_rule_table.c[f"v{i}"] for i in range(len(values))]
        match = [_rule_table.c.ptype == ptype, *(c == v for c, v in zip(columns, values))]
        with self.engine.connect() as conn:
            conn.execute(update(_version_table).where(_version_table.c.id == 1)
                         .values(version=_version_table.c.version + 1))
            present = conn.execute(select(_rule_table.c.id).where(*match).limit(1)).first()
            if add and present is None:
                conn.execute(insert(_rule_table).values(
                    ptype=ptype, **{f"v{i}": v for i, v in enumerate(values)}))
            elif not add and present is not None:
                conn.execute(delete(_rule_table).where(*match))
            else:
                conn.rollback()  # nothing to do: leave the version alone, keep caches warm
                return False
            conn.commit()
        self.refresh(force=True)
        return True


_stores: dict[str, PolicyStore] = {}
_stores_lock = threading.Lock()


def get_store(db_config_name: str | None = None) -> PolicyStore:
    """The policy store of a named database, made (tables created, rules loaded) on first use."""
    key = db_config_name or engines.DEFAULT_NAME
    store = _stores.get(key)
    if store is None:
        with _stores_lock:
            store = _stores.get(key)
            if store is None:
                store = _stores[key] = PolicyStore(db_config_name)
    return store


def reset() -> None:
    """Forget every store (for tests that point a database name at a new database)."""
    with _stores_lock:
        _stores.clear()


def is_allowed(subject: str, roles: tuple[str, ...], obj: str, act: str,
               role: str | None = None, *, db_config_name: str | None = None) -> bool:
    """Whether ``subject`` (with the token ``roles``) may do ``act`` on ``obj``.

    Allowed when a policy allows (subject, obj, act) directly, through the subject's roles
    (``g`` rules, inherited) or through one of ``roles``; and, when ``role`` is given, the
    subject holds that role (by a ``g`` rule or in ``roles``). The policy is at most
    ``policy_refresh_seconds`` old, and a repeated question is answered from a cache.
    """
    store = _stores.get(db_config_name or engines.DEFAULT_NAME) or get_store(db_config_name)
    if store.due():
        store.refresh()
    return store.decide(subject, roles, obj, act, role)
