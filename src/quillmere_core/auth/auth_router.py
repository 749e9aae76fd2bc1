"""The router that ``AuthController.create`` builds and returns."""

from __future__ import annotations

import logging
import re
import threading
import time
import weakref
from collections.abc import AsyncIterator, Callable, Iterable, Iterator, Sequence
from contextlib import AbstractAsyncContextManager, ExitStack, asynccontextmanager
from typing import Any

from fastapi import APIRouter, Depends
from fastapi.dependencies.utils import get_parameterless_sub_dependant
from sqlalchemy import Engine, Table
from starlette.concurrency import run_in_threadpool

from .._heap import build_then_freeze, freeze_start_up_objects
from .._route import (
    DeferredRoute,
    OneStepRoute,
    OwnBodyRoute,
    build_application_views,
    error_responses_by_reference,
    included_routers,
    repeated_routes,
)
from ..db import engines
from ..db.faults import DatabaseUnavailable, is_unavailable, refuses_by_name
from ..db.tables import ensure_tables
from ..envelope import EnvelopeRoute, error_responses
from ..settings import get_settings
from . import guard, policy, tokens
from .requirement import Requirement

_log = logging.getLogger(__name__)

# The most default grants written in one transaction when routers start together.
_GRANTS_AT_ONCE = 1000
# Seconds after a router's start found its database unavailable during which its requests are
# answered so at once instead of each trying again (and waiting for the database's timeout).
_START_TRIED_AGAIN_AFTER = 1.0

# Characters no request path can hold where a route prefix needs them.
_BAD_PREFIX_CHARS = re.compile(r"[\s?#{}]")


def check_prefix(prefix: str) -> str:
    """``prefix`` itself when it can prefix routes, else a ``ValueError`` naming it."""
    if not isinstance(prefix, str):
        raise TypeError(f"route prefix must be a str, got {type(prefix).__name__}")
    reason = None
    if not prefix.startswith("/"):
        reason = "it must start with '/'"
    elif prefix != "/" and prefix.endswith("/"):
        reason = "it must not end with '/' (an empty table or schema name leaves one)"
    elif prefix == "/":
        reason = "it must name at least one path segment"
    elif "//" in prefix:
        reason = "it has an empty path segment"
    elif _BAD_PREFIX_CHARS.search(prefix):
        reason = "it must not contain blanks, '?', '#', '{' or '}'"
    if reason:
        raise ValueError(f"invalid route prefix {prefix!r}: {reason}")
    return prefix


class StartUp:
    """The database work of one router's registration, done once before its routes serve.

    Registration checks everything it can without a database and writes nothing, so that
    importing an application (or listing its routes) leaves its database alone. What it queued
    here (tables to create, policy rules to load, default grants to make) runs at application
    start (the router's lifespan) or at the router's first request, whichever comes first. At
    application start, the first of its routers to start does the work of all of them at once
    (``run_together``); should that fail, each router then does its own and names what failed.
    """

    def __init__(self) -> None:
        self.done = False
        self._lock = threading.Lock()
        # One try of ``run`` at a time, and when the last one found the database unavailable.
        self._trying = threading.Lock()
        self._unavailable_at: float | None = None
        self._tables: list[tuple[Engine, Table]] = []
        # Per database name: the default grants to make (the policy is loaded even without).
        self._grants: dict[str | None, list[tuple[str, str, str]]] = {}

    def add_table(self, engine: Engine, table: Table) -> None:
        with self._lock:
            self._tables.append((engine, table))
            self.done = False

    def tables(self) -> list[tuple[Engine, Table]]:
        """The tables queued for creation, with their engines."""
        with self._lock:
            return list(self._tables)

    def add_policy(self, db_config_name: str | None,
                   grant: tuple[str, str, str] | None = None) -> None:
        with self._lock:
            grants = self._grants.setdefault(db_config_name, [])
            if grant is not None:
                grants.append(grant)
            self.done = False

    def run(self) -> None:
        """Do the queued work, once (later calls return at once; concurrent ones wait).

        Within a second after a try found the database unavailable, a call raises
        ``DatabaseUnavailable`` at once: the requests that queued behind that try would each
        have waited for the database's timeout in turn.
        """
        if self.done:
            return
        # Once a try has failed, a request does not wait for another one in progress (up to
        # the database's timeout): it is answered as that try will most likely be.
        if not self._trying.acquire(blocking=self._unavailable_at is None):
            raise DatabaseUnavailable("the routes' start is waiting for the database")
        try:
            if self.done:
                return
            failed = self._unavailable_at
            if failed is not None and time.monotonic() - failed < _START_TRIED_AGAIN_AFTER:
                raise DatabaseUnavailable("the routes' start found the database unavailable "
                                          "a moment ago")
            try:
                StartUp.run_together([self])
            except Exception as exc:
                if is_unavailable(exc):
                    self._unavailable_at = time.monotonic()
                raise
        finally:
            self._trying.release()

    @staticmethod
    def run_together(start_ups: Sequence[StartUp]) -> None:
        """Do the queued work of several routers at once: each database's tables in one pass
        and its default grants in few transactions, not one router's after another's (an
        application with many tables starts in a fraction of the time, on PostgreSQL above
        all). When something fails, the error is raised and none of them is marked done.
        """
        pending = [start_up for start_up in dict.fromkeys(start_ups) if not start_up.done]
        with ExitStack() as locks:
            # One order for every caller, so that two starts never wait for each other.
            for start_up in sorted(pending, key=id):
                locks.enter_context(start_up._lock)
            pending = [start_up for start_up in pending if not start_up.done]
            tables: dict[Engine, list[Table]] = {}
            grants: dict[str | None, list[tuple[str, str, str]]] = {}
            for start_up in pending:
                for engine, table in start_up._tables:
                    tables.setdefault(engine, []).append(table)
                for name, wanted in start_up._grants.items():
                    grants.setdefault(name, []).extend(wanted)
            for engine, wanted_tables in tables.items():
                ensure_tables(engine, wanted_tables)
            for name, wanted in grants.items():
                store = policy.get_store(name)
                # Each transaction names its objects in one IN list: bounded, as databases
                # bound the parameters of a statement.
                for first in range(0, len(wanted), _GRANTS_AT_ONCE):
                    store.grant_defaults(wanted[first:first + _GRANTS_AT_ONCE])
            for start_up in pending:
                start_up.done = True

    def databases(self) -> list[str | None]:
        """The configuration names of the policies to load."""
        return list(self._grants)


# The applications whose view of the routers' routes has been built (once per application).
_views_built: weakref.WeakSet[Any] = weakref.WeakSet()
# The applications whose routers' start steps were tried together (once per application).
_started_together: weakref.WeakSet[Any] = weakref.WeakSet()
# Per application, the database configurations it started without
# (QUILLMERE_START_WITHOUT_DATABASE): its other routers on them do not try them again at
# start, each waiting up to the connect timeout.
_started_without: weakref.WeakKeyDictionary[Any, set[str | None]] = (
    weakref.WeakKeyDictionary())


def _is_auth_router(router: Any) -> bool:
    return isinstance(router, AuthRouter)


def _lifespan(router: AuthRouter) -> Callable[[Any], AbstractAsyncContextManager[None]]:
    @asynccontextmanager
    async def lifespan(app: Any) -> AsyncIterator[None]:
        if not router.start_up.done and app is not None and app not in _started_together:
            # The first of the application's routers to start does the work of all of them.
            _started_together.add(app)
            repeated = repeated_routes(app, _is_auth_router)
            if repeated:
                _log.warning("two routers declare %s: the one included first answers them, and "
                             "the OpenAPI document describes the other's; give each table its "
                             "own schema_name and table_name (or prefix)", ", ".join(repeated))
            routers = included_routers(app, _is_auth_router)
            for obj, prefixes in shared_objects(routers):
                _log.warning("the routes under %s are tables of their own, but share the "
                             "permission object %s, named after each one's schema and table "
                             "names: a grant on one opens the others; give each its own "
                             "auth_obj (or names without '.')", " and ".join(prefixes), obj)
            start_ups = [r.start_up for r in routers]
            if len(start_ups) > 1:
                try:
                    await run_in_threadpool(StartUp.run_together, start_ups)
                except Exception:  # noqa: BLE001  (each router's own start below names it)
                    _log.debug("the routers of %r could not start together", app, exc_info=True)
        names = {router.db_config_name, *router.start_up.databases()}
        try:
            # Done already (by the first router, for all): no trip to a thread for each router.
            if not router.start_up.done and not names <= _without(app):
                await run_in_threadpool(router.start_up.run)
        except Exception as exc:
            where = ", ".join(sorted({engines.describe(name) for name in names}))
            reason = exc.args[0] if exc.args else exc
            failure = (f"the routes under {router.prefix} cannot start: database {where}: "
                       f"{type(exc).__name__}: {reason}")
            if not (get_settings().start_without_database and is_unavailable(exc)
                    and not refuses_by_name(exc) and app is not None):
                raise RuntimeError(failure) from exc
            # A server stops when one of its workers fails to start (uvicorn and gunicorn
            # both): a worker replaced during an outage would take the others down with it.
            # Each route does the start's work before its first request instead, answering
            # 503 until the database answers.
            _started_without.setdefault(app, set()).update(names)
            _log.error("%s; started without it (QUILLMERE_START_WITHOUT_DATABASE): the routes "
                       "answer 503 until it answers", failure)
        if get_settings().gc_freeze:
            freeze_start_up_objects()
            # The first router to start builds the application's view of every one of ours,
            # after the freeze so that the collection closing the build walks only what it made.
            if app is not None and app not in _views_built:
                build_then_freeze(lambda: build_application_views(app, _is_auth_router))
                _views_built.add(app)
        yield
        # Closed at the end, so that an SQLite file holds every answered write by itself
        # (a copy of it, a volume of that one file) once the application has stopped.
        await run_in_threadpool(engines.close_connections)

    return lifespan


def _named_after(prefix: str, obj: str) -> bool:
    # As the factory names both when given neither: /v1/{schema}/{table} and {schema}.{table}.
    return prefix.startswith("/v1/") and prefix[4:].replace("/", ".", 1) == obj


def shared_objects(routers: Iterable[AuthRouter]) -> list[tuple[str, list[str]]]:
    """The permission objects that routers of different tables share only because their
    derived names meet (schema ``shop`` with table ``a.b``, and ``shop.a`` with ``b``), each
    with the routers' prefixes. An object given to several tables on purpose is not named."""
    owners: dict[tuple[str | None, str], dict[str, str]] = {}
    for router in routers:
        obj = router.auth_obj
        if not obj or not _named_after(router.prefix, obj):
            continue
        tables = owners.setdefault((router.db_config_name, obj), {})
        for _engine, table in router.start_up.tables():
            tables.setdefault(table.fullname, router.prefix)
    return [(obj, list(tables.values())) for (_name, obj), tables in owners.items()
            if len(tables) > 1]


def _without(app: Any) -> set[str | None]:
    try:
        return _started_without.get(app, set())
    except TypeError:  # no application, or one that cannot be weakly referenced
        return set()


class AuthRouter(APIRouter):
    """An ``APIRouter`` that carries the permission values of one table's routes.

    Its routes answer in the package's envelope, errors included, on any application that
    mounts it.
    """

    def __init__(
        self,
        *,
        prefix: str = "",
        tags: list[str] | None = None,
        db_config_name: str | None = None,
        default_role: str | None = None,
        auth_role: str | None = None,
        auth_obj: str | None = None,
        auth_act: str | None = None,
    ) -> None:
        # Refused here with its name, not later by an assertion deep inside FastAPI.
        check_prefix(prefix)
        self.start_up = StartUp()
        # Routes of this router run its start step before their first request, in case the
        # application was started without its lifespan.
        route_class = type("AuthRoute", (EnvelopeRoute, OneStepRoute, OwnBodyRoute, DeferredRoute),
                           {"start_step": self.start_up})
        super().__init__(prefix=prefix, tags=tags or None,  # type: ignore[arg-type]
                         route_class=route_class, lifespan=_lifespan(self))
        self.db_config_name = db_config_name
        # Whether a documented route of this router carries the error envelope as its model.
        self._errors_documented = False
        self.default_role = default_role
        self.auth_role = auth_role
        self.auth_obj = auth_obj
        self.auth_act = auth_act

    def _iter_dependency_roots(self) -> Iterator[Any]:
        # An application that starts looks for lifespan-scoped dependencies among its routes'
        # dependencies; the routes this router has not built yet give theirs unbuilt (an
        # application builds its own view of each route anyway).
        if not all(isinstance(route, DeferredRoute) for route in self.routes):
            yield from super()._iter_dependency_roots()
            return
        for depends in self.dependencies:
            yield get_parameterless_sub_dependant(depends=depends, path=self.prefix)
        for route in self.routes:
            yield from route.dependency_roots()  # type: ignore[attr-defined]

    def requirement(self, config: Any) -> Requirement:
        """What a route with ``config`` requires: the route's values, else the router's."""
        return Requirement(
            obj=config.auth_obj if config.auth_obj is not None else self.auth_obj,
            act=config.auth_act if config.auth_act is not None else self.auth_act,
            role=config.auth_role if config.auth_role is not None else self.auth_role,
            default_role=self.default_role,
            db_config_name=self.db_config_name,
        )

    def start(self) -> None:
        """Create the router's tables, load its policy and make its default grants, once.

        Done by the application's start (the router's lifespan) or the router's first request;
        call it to have it done earlier (before seeding a table, say).
        """
        self.start_up.run()

    def authorisation(self, requirement: Requirement) -> None:
        """The registration step of a protected route.

        Everything that can be wrong with the route's authorisation and needs no database
        fails here, at registration, rather than at the first request: a missing object or
        action, a name no rule can hold, a missing or weak token key, an unknown database
        configuration. The router's default role is granted the route's permission at start,
        once: subjects given that role can use its routes, and a grant an administrator
        revoked stays revoked.
        """
        obj, act, role = requirement.obj, requirement.act, requirement.role
        # Without an object or an action no policy could ever name the route, so it would be
        # closed to everyone (or, read as a wildcard, open to anyone with any permission).
        # Neither is what its author meant.
        if obj is None or act is None:
            missing = "auth_obj" if obj is None else "auth_act"
            raise ValueError(
                f"a protected route needs an object and an action, but {missing} is not set on "
                "the route configuration or the router; set it, or make the route public with "
                "auth=False"
            )
        for kind, value in (("object", obj), ("action", act)):
            policy.check_name(kind, value)
        if role is not None:
            policy.check_name("role", role)
        tokens.check_configuration()
        engines.database_url(requirement.db_config_name)  # an unknown name fails now
        grant = None
        if requirement.default_role:
            grant = (policy.check_name("default role", requirement.default_role), obj, act)
        self.start_up.add_policy(requirement.db_config_name, grant)

    def add_guarded_route(
        self,
        path: str,
        endpoint: Callable[..., Any],
        *,
        config: Any,
        methods: Sequence[str],
        **route_kwargs: Any,
    ) -> None:
        """Add a route; unless ``config.auth`` is ``False`` it runs the guard before ``endpoint``.

        The route is registered in ``authorisation``; its guard comes from ``guard.build_guard``,
        looked up now, once per route.
        """
        if config.auth is not False:
            requirement = self.requirement(config)
            self.authorisation(requirement)
            dependencies = [*(route_kwargs.pop("dependencies", None) or ()),
                            Depends(guard.build_guard(requirement, None))]
            openapi_extra = dict(route_kwargs.pop("openapi_extra", None) or {})
            openapi_extra["x-permission"] = {
                "role": requirement.role,
                "object": requirement.obj,
                "action": requirement.act,
            }
            # The guard's policy check needs the database too: 503 while it cannot serve.
            responses = {**error_responses(401, 403, 503),
                         **(route_kwargs.pop("responses", None) or {})}
            route_kwargs.update(dependencies=dependencies, openapi_extra=openapi_extra,
                                responses=responses)
        if "responses" in route_kwargs:
            # One documented route of the router brings the error envelope's schema in.
            # Listed by status, as a reader looks them up, whoever added which.
            responses = dict(sorted(route_kwargs["responses"].items(), key=lambda e: str(e[0])))
            route_kwargs["responses"], kept = error_responses_by_reference(
                responses, keep_model=not self._errors_documented
                and route_kwargs.get("include_in_schema", True) is not False)
            self._errors_documented = self._errors_documented or kept
        self.add_api_route(path, endpoint, methods=list(methods), **route_kwargs)
