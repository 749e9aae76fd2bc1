"""Policy decisions: a casbin enforcer per database, cached, kept fresh across processes.

The rules live in the ``casbin_rule`` table of the same database as the data (the casbin
SQLAlchemy adapter's table). A one-row table ``quillmere_policy_version`` counts changes: every
change bumps it in the same transaction, and every process compares it with the version it
holds at most once per ``policy_refresh_seconds`` (one second by default), reloading the rules
and dropping its decision cache when it moved. A change is therefore seen by every worker
within that interval, without a restart.

Subjects and roles are kept apart in the stored rules: a subject is stored as ``subject:NAME``
and a role as ``role:NAME`` (``p, role:shop, shop.order, read``; ``g, subject:alice, role:shop``;
``g, role:shop.manager, role:shop``), so a subject never holds a role's rights by sharing its
name. Rules written before names were kept apart are converted once, at start (see
``_convert_bare_rules``); the table ``quillmere_policy_format`` records that it was done.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from importlib import resources

import casbin  # type: ignore[import-untyped]
from casbin.model import Model  # type: ignore[import-untyped]
from sqlalchemy import (
    BigInteger,
    Column,
    Connection,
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
from ..db.faults import DatabaseUnavailable, is_unavailable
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
# The form of the stored names: 2 when subjects and roles carry their prefixes; a database
# without a row holds bare names, the form before.
_format_table = Table(
    "quillmere_policy_format",
    _metadata,
    Column("id", Integer, primary_key=True, autoincrement=False),
    Column("format", Integer, nullable=False),
)
_FORMAT = 2
SUBJECT_PREFIX = "subject:"
ROLE_PREFIX = "role:"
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
# starts again (decisions are cheap to redo compared with the memory of a leak). Bounded in the
# characters its keys hold as well: tokens of an identity provider may carry a hundred long
# group names each, and 100,000 such keys held about 1.4 GB.
_CACHE_LIMIT = 100_000
_CACHE_CHARS = 16 << 20
# A question longer than this is answered without being kept: it alone would fill the cache.
_CACHE_ENTRY_CHARS = _CACHE_CHARS >> 6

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


def subject_key(subject: str) -> str:
    """How ``subject`` is stored in a rule and asked about in a decision."""
    return SUBJECT_PREFIX + subject


def role_key(role: str) -> str:
    """How ``role`` is stored in a rule and asked about in a decision."""
    return ROLE_PREFIX + role


def _convert_bare_rules(rows: list[dict[str, str | None]], default_roles: set[str]
                        ) -> list[dict[str, str | None]]:
    """The rules of bare-name ``rows`` (``ptype``, ``v0``..``v5``) with subjects and roles apart.

    A bare name could be a subject or a role. A name the old rules show to be a role (someone
    holds it through a ``g`` row, or it is a default role) is read as a role only, so that a
    subject of that name loses what it had by the name alone. A name that holds roles through
    ``g`` rows and is never shown to be a role keeps both readings, which is what its rows
    meant before. Any other name in a ``p`` row is read as a role, the documented meaning of a
    permission: a subject that had a permission of its own but no role loses it (it fails
    closed) and is granted it again with ``grant_subject_permission``.
    """
    links = [row for row in rows if row["ptype"] == "g"]
    roles = {row["v1"] for row in links} | default_roles
    subjects = {row["v0"] for row in links} - roles
    converted: dict[tuple[str | None, ...], dict[str, str | None]] = {}

    def add(row: dict[str, str | None], **values: str) -> None:
        new = {**row, **values}
        converted.setdefault(tuple(new.values()), new)

    for row in rows:
        name = row["v0"]
        if row["ptype"] not in ("p", "g") or name is None:
            add(row)  # not ours: left as it is
            continue
        parent = {"v1": role_key(row["v1"])} if row["ptype"] == "g" and row["v1"] else {}
        add(row, v0=role_key(name), **parent)
        if name in subjects:
            add(row, v0=subject_key(name), **parent)
    return list(converted.values())


def _serialising(engine: Engine) -> Connection:
    """A connection for a change of the rules. Its bump of the version row serialises changes
    from every process by waiting for the row's lock, which holds at READ COMMITTED: where a
    PostgreSQL server, database or role defaults to REPEATABLE READ or SERIALIZABLE, all but
    the first of concurrent changes were rolled back instead (workers starting together on a
    new database: one failed its start, and with it the whole server)."""
    conn = engine.connect()
    if engine.dialect.name == "postgresql":
        conn.execution_options(isolation_level="READ COMMITTED")
    return conn


def _upgrade_rules(engine: Engine) -> None:
    """Convert rules stored with bare names, once (idempotent; concurrent starts serialised)."""
    current = select(_format_table.c.format).where(_format_table.c.id == 1)
    with _serialising(engine) as conn:
        if conn.scalar(current) == _FORMAT:
            return  # the common case at every start: read only, nothing locked
        # As in change(): the version row serialises concurrent starts, and the bump makes
        # running processes reload.
        conn.execute(update(_version_table).where(_version_table.c.id == 1)
                     .values(version=_version_table.c.version + 1))
        found = conn.scalar(current)
        if found == _FORMAT:
            conn.rollback()
            return
        columns = [_rule_table.c.ptype, *(_rule_table.c[f"v{i}"] for i in range(6))]
        rows = [dict(row._mapping) for row in conn.execute(select(*columns)
                                                           .order_by(_rule_table.c.id))]
        default_roles = set(conn.scalars(select(_default_grant_table.c.role)))
        converted = _convert_bare_rules(rows, default_roles)
        conn.execute(delete(_rule_table))
        if converted:
            conn.execute(insert(_rule_table), converted)
        if found is None:
            conn.execute(insert(_format_table).values(id=1, format=_FORMAT))
        else:
            conn.execute(update(_format_table).where(_format_table.c.id == 1)
                         .values(format=_FORMAT))
        conn.commit()


def _ensure_schema(engine: Engine) -> None:
    # Several workers may start at once: creating a table that another just created fails on
    # some databases, so try again after a short pause before giving up.
    for attempt in range(3):
        try:
            _rule_table.create(engine, checkfirst=True)
            _version_table.create(engine, checkfirst=True)
            _default_grant_table.create(engine, checkfirst=True)
            _format_table.create(engine, checkfirst=True)
            with engine.begin() as conn:
                row = conn.execute(select(_version_table.c.id).where(_version_table.c.id == 1))
                if row.first() is None:
                    conn.execute(insert(_version_table).values(id=1, version=0))
            _upgrade_rules(engine)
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
    cache_chars: int = 0  # the characters of the cache's keys (about: threads may race)
    named: frozenset[str] | None = None  # the names the rules mention, found on first use

    def compute(self, subject: str, roles: tuple[str, ...], obj: str, act: str,
                role: str | None) -> bool:
        names = (subject_key(subject), *map(role_key, roles))
        named = self.named
        if named is None:
            named = self.named = frozenset(
                [*self.enforcer.get_all_subjects(),
                 *(name for rule in self.enforcer.get_grouping_policy() for name in rule[:2])])
        if role is not None:
            links = self.enforcer.get_role_manager()
            # has_link follows role inheritance and is true for the role itself (a token role).
            # A name no rule mentions holds no role but itself; asked about, the role manager
            # would keep an entry for it until the next reload, one per name tokens carry.
            required = role_key(role)
            if not any(name == required or (name in named and links.has_link(name, required))
                       for name in names):
                return False
        # A name no rule mentions is allowed nothing: a token's roles may be many, and each
        # evaluation costs a fraction of a millisecond.
        return any(self.enforcer.enforce(name, obj, act) for name in names if name in named)


class PolicyStore:
    """The policy of one named database, as this process currently knows it."""

    def __init__(self, db_config_name: str | None) -> None:
        self.db_config_name = db_config_name
        self.engine = engines.get_engine(db_config_name)
        self._reader = engines.reader(self.engine)
        _ensure_schema(self.engine)
        self._adapter = Adapter(self.engine, create_table=False)
        self._lock = threading.Lock()
        # Checks ended, and whether the last one found the database unable to answer.
        self._checks = 0
        self._unavailable = False
        started = time.monotonic()
        self._snapshot = self._load(self._read_version())
        self._next_check = started + get_settings().policy_refresh_seconds

    def _read_version(self) -> int:
        with self._reader.connect() as conn:
            version = conn.scalar(select(_version_table.c.version).where(_version_table.c.id == 1))
        return int(version or 0)

    def _load(self, version: int) -> _Snapshot:
        # The version is read before the rules: rules newer than the version only cause one
        # needless reload later, never a missed change.
        model = Model()
        model.load_model_from_text(_MODEL_TEXT)
        enforcer = casbin.Enforcer(model, self._adapter)
        # casbin follows inheritance through 10 links and, past them, answers no in silence;
        # no chain without a cycle is longer than the names the role links mention.
        linked = {name for rule in enforcer.get_grouping_policy() for name in rule[:2]}
        enforcer.get_role_manager().max_hierarchy_level = max(10, len(linked) + 1)
        return _Snapshot(version, enforcer)

    @property
    def version(self) -> int:
        return self._snapshot.version

    def due(self) -> bool:
        """Whether the database version must be checked before the next decision."""
        return time.monotonic() >= self._next_check

    def refresh(self, *, force: bool = False) -> None:
        """Check the database version (when due, or now if ``force``) and reload if it moved."""
        checks = self._checks
        with self._lock:
            if not force and not self.due():
                return  # another thread has just done it
            if not force and self._checks != checks and self._unavailable:
                # The check another thread made while this one waited found the database
                # unable to answer (after a connect or pool timeout, perhaps): trying again
                # would make every waiting request wait a timeout of its own, one by one.
                raise DatabaseUnavailable("the policy's database could not be read just now")
            # The interval counts from before the read, so a change committed after the read
            # is still seen within one interval.
            started = time.monotonic()
            try:
                version = self._read_version()
            except Exception as exc:
                self._unavailable = is_unavailable(exc)
                raise
            else:
                self._unavailable = False
            finally:
                self._checks += 1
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
            chars = len(subject) + sum(map(len, roles)) + len(obj) + len(act) + len(role or "")
            if chars > _CACHE_ENTRY_CHARS:
                return allowed
            if len(snapshot.cache) >= _CACHE_LIMIT or snapshot.cache_chars + chars > _CACHE_CHARS:
                snapshot.cache.clear()
                snapshot.cache_chars = 0
            snapshot.cache[key] = allowed
            snapshot.cache_chars += chars
        return allowed

    def has_rule(self, ptype: str, *values: str) -> bool:
        """Whether the rules held now contain exactly this ``p`` or ``g`` rule (names as stored,
        ``subject_key``/``role_key``)."""
        return bool(self._snapshot.enforcer.get_model().has_policy(ptype[0], ptype, list(values)))

    def grant_default(self, role: str, obj: str, act: str) -> bool:
        """Grant ``(role, obj, act)`` unless it was granted by default before; ``True`` if new."""
        return self.grant_defaults([(role, obj, act)]) == 1

    def grant_defaults(self, grants: Sequence[tuple[str, str, str]]) -> int:
        """Grant each ``(role, obj, act)`` unless it was granted by default before, all in one
        transaction; the number of new grants.

        A grant is made once, so that one an administrator revoked stays revoked. A database
        that has the rule but no record of granting it (made before such records were kept)
        only gets the record.
        """
        wanted = list(dict.fromkeys(grants))
        if not wanted:
            return 0
        grant = _default_grant_table.c
        # Only the rows of these objects: an application's start reads its own grants, not
        # every other table's once per router.
        objects = sorted({obj for _role, obj, _act in wanted})
        recorded = select(grant.role, grant.obj, grant.act).where(grant.obj.in_(objects))
        with self._reader.connect() as conn:
            if not set(wanted) - {tuple(row) for row in conn.execute(recorded)}:
                # The common case at every start: read only, nothing locked. Another process
                # (a worker started beside this one) may have made them after this one's rules
                # were read: checked at the next decision, not only at the next period's.
                self._next_check = 0.0
                return 0
        with engines.writing(self.engine), _serialising(self.engine) as conn:
            # As in change(): the version row serialises concurrent starts.
            conn.execute(update(_version_table).where(_version_table.c.id == 1)
                         .values(version=_version_table.c.version + 1))
            done = {tuple(row) for row in conn.execute(recorded)}
            missing = [g for g in wanted if g not in done]
            if not missing:
                conn.rollback()
                self._next_check = 0.0  # made by another process meanwhile, as above
                return 0
            conn.execute(insert(_default_grant_table),
                         [{"role": role, "obj": obj, "act": act} for role, obj, act in missing])
            rules = select(_rule_table.c.v0, _rule_table.c.v1, _rule_table.c.v2).where(
                _rule_table.c.ptype == "p", _rule_table.c.v1.in_(objects))
            present = {tuple(row) for row in conn.execute(rules)}
            new_rules = [{"ptype": "p", "v0": role_key(role), "v1": obj, "v2": act}
                         for role, obj, act in missing
                         if (role_key(role), obj, act) not in present]
            if new_rules:
                conn.execute(insert(_rule_table), new_rules)
            conn.commit()
        # Reload lazily, at the next decision: the rules are read once for all the grants.
        self._next_check = 0.0
        return len(missing)

    def change(self, ptype: str, values: tuple[str, ...], *, add: bool) -> bool:
        """Add or remove one rule in the database; ``True`` if the rules changed.

        The version bump comes first: it locks the version row (PostgreSQL) or the database
        (SQLite) until commit, so concurrent changes from any process run one after another
        and "add if absent" never writes a duplicate.
        """
        columns = [_rule_table.c[f"v{i}"] for i in range(len(values))]
        match = [_rule_table.c.ptype == ptype, *(c == v for c, v in zip(columns, values))]
        with engines.writing(self.engine), _serialising(self.engine) as conn:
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


def _forget(db_config_name: str) -> None:
    # The name now points at another database: its policy is that database's, read anew.
    with _stores_lock:
        _stores.pop(db_config_name, None)


engines.on_reconfigure(_forget)


def is_allowed(subject: str, roles: tuple[str, ...], obj: str, act: str,
               role: str | None = None, *, db_config_name: str | None = None) -> bool:
    """Whether ``subject`` (with the token ``roles``) may do ``act`` on ``obj``.

    Allowed when a permission of the subject's own allows (obj, act), or one of the roles it
    holds (granted to it, inherited, or in ``roles``) does; and, when ``role`` is given, the
    subject holds that role (by a grant or in ``roles``). A subject never counts as the role
    of its name. The policy is at most ``policy_refresh_seconds`` old, and a repeated question
    is answered from a cache.
    """
    if type(roles) is not tuple:
        # The decisions' cache keys by the roles: a list could be no part of a key, and one
        # role's name would be read as its letters.
        if isinstance(roles, str):
            raise TypeError(f"roles must be a collection of role names (a tuple, say), not the "
                            f"str {roles!r}")
        roles = tuple(roles)
    store = _stores.get(db_config_name or engines.DEFAULT_NAME) or get_store(db_config_name)
    if store.due():
        store.refresh()
    return store.decide(subject, roles, obj, act, role)
