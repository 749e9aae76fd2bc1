"""The quillmere command: tokens, grants and an application's route permissions.

    quillmere token SUBJECT [--role ROLE ...] [--expires SECONDS] [--secret-file FILE]
    quillmere grant role SUBJECT ROLE                        the subject holds the role
    quillmere grant inherited-role ROLE INHERITED            holders of ROLE hold INHERITED too
    quillmere grant permission ROLE OBJECT ACTION            for holders of the role
    quillmere grant subject-permission SUBJECT OBJECT ACTION for the subject itself
    quillmere revoke role|inherited-role|permission|subject-permission ...
    quillmere routes APP

The key and the database come from the same settings as the application's
(QUILLMERE_SECRET_KEY, QUILLMERE_DATABASE_URL, ...), or from each command's options
(quillmere COMMAND --help). grant and revoke say which database they work on (on stderr,
password masked) and refuse to make a new SQLite file unless given --create. routes only
imports the application: it touches no database.
Exit status: 0 done, 1 the work failed (configuration, database, application), 2 bad input.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn

PROG = "quillmere"


class CommandError(Exception):
    """A failure to report in one line, with its exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of seconds") from None
    if value <= 0:
        raise argparse.ArgumentTypeError(f"{value} is not a positive number of seconds")
    return value


# --- token ------------------------------------------------------------------------------------


def _read_secret_file(path: str) -> str:
    file = Path(path)
    try:
        mode = file.stat().st_mode
        key = file.read_text(encoding="utf-8").strip()
    except FileNotFoundError:
        raise CommandError(f"secret file {path} does not exist", 2) from None
    except (OSError, UnicodeDecodeError) as exc:
        raise CommandError(f"cannot read secret file {path}: {exc}", 2) from None
    if mode & 0o077:
        raise CommandError(f"secret file {path} can be read by others: run `chmod 600 {path}`", 2)
    if not key:
        raise CommandError(f"secret file {path} is empty", 2)
    return key


def _cmd_token(args: argparse.Namespace) -> None:
    from .auth import settings
    from .auth.tokens import issue_token

    if args.secret_file is not None:
        settings.configure(secret_key=_read_secret_file(args.secret_file))
    try:
        token = issue_token(args.subject, roles=tuple(args.role), expires_in=args.expires)
    except ValueError as exc:
        # The command's option, with the value it had (perhaps its default), not the function's
        # argument.
        raise CommandError(str(exc).replace("expires_in", f"--expires {args.expires}", 1),
                           2) from None
    except settings.AuthConfigurationError as exc:
        message = str(exc)
        if args.secret_file is not None:
            # The key came from the file, not from the variable the message names.
            message = message.replace("QUILLMERE_SECRET_KEY", f"the key in {args.secret_file}")
        raise CommandError(message) from None
    print(token)


# --- grant and revoke -------------------------------------------------------------------------


def _open_database(db_config: str | None, *, create: bool) -> None:
    """Say which database the command works on; refuse to make a new SQLite file unasked.

    Run from another folder, the default ``sqlite:///./quillmere.db`` names a new, empty file
    there: a grant written to it would reach no application.
    """
    from .db import engines

    try:
        shown = engines.describe(db_config)
        file = engines.sqlite_file(db_config)
    except LookupError as exc:  # no such database configuration
        raise CommandError(str(exc).strip("'\"")) from None
    except ValueError as exc:  # a URL that cannot be read
        raise CommandError(str(exc), 2) from None
    print(f"{PROG}: database {shown}", file=sys.stderr)
    if file is not None and not create and not Path(file).exists():
        raise CommandError(
            f"the database file {os.path.abspath(file)} does not exist: name the application's "
            "database (--database-url, QUILLMERE_DATABASE_URL), or give --create to make a "
            "new one")


def _cmd_access(args: argparse.Namespace) -> None:
    from sqlalchemy.exc import DBAPIError, SQLAlchemyError

    from .auth import access, policy
    from .db import engines
    from .db.faults import DatabaseBusy, cannot_connect, is_unavailable

    if args.database_url is not None:
        engines.configure(args.db_config or engines.DEFAULT_NAME, args.database_url)
    granting = args.command == "grant"
    to = "to" if granting else "from"
    kind = _ACCESS_KINDS[args.kind]
    holder, *rest = names = [getattr(args, name.lower()) for name in kind.names]
    try:
        for label, name in zip(kind.names, names):
            policy.check_name(label.lower(), name)
    except ValueError as exc:
        raise CommandError(str(exc), 2) from None
    _open_database(args.db_config, create=args.create)
    if kind.permission:
        what = f"permission {rest[1]!r} on {rest[0]!r} {to} {kind.holder} {holder!r}"
    else:
        what = f"role {rest[0]!r} {to} {kind.holder} {holder!r}"
    change = getattr(access, f"{'grant' if granting else 'revoke'}_{kind.function}")
    try:
        changed = change(*names, db_config_name=args.db_config)
    except ValueError as exc:
        raise CommandError(str(exc), 2) from None
    except ModuleNotFoundError as exc:  # the URL's driver is not installed
        raise CommandError(str(exc)) from None
    except LookupError as exc:  # no such database configuration
        raise CommandError(str(exc).strip("'\"")) from None
    except (SQLAlchemyError, DatabaseBusy) as exc:
        reason = f"{type(exc).__name__}: {exc.args[0] if exc.args else exc}"
        # One line, as every error of the command: drivers' texts run over several.
        reason = " ".join(reason.split())
        if is_unavailable(exc):
            # Locked by a writer, unreachable, out of space: a state to wait out, not a fault.
            # A server that refused the connection may also have been given the wrong name or
            # password: the driver says which only in its text.
            check = ("check the URL's host, port, database, user and password, or "
                     if isinstance(exc, DBAPIError) and cannot_connect(exc) else "")
            raise CommandError(f"database unavailable ({reason}): nothing was changed; "
                               f"{check}try again once it answers") from None
        raise CommandError(f"database error: {reason}") from None
    verb = "granted" if granting else "revoked"
    if changed:
        print(f"{verb} {what}")
    else:
        print(f"nothing to do: {what} was {'already granted' if granting else 'not granted'}")


# --- routes -----------------------------------------------------------------------------------


def load_app(spec: str) -> Any:
    """The application that ``module:attribute`` names; a callable attribute is called first."""
    from starlette.applications import Starlette

    module_name, sep, attribute = spec.partition(":")
    if not sep or not module_name or not attribute:
        raise CommandError(f"APP must be given as module:attribute (e.g. myapp.main:app), "
                           f"got {spec!r}", 2)
    # Like uvicorn: the application's own folder is importable.
    if os.getcwd() not in sys.path and "" not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name and module_name.startswith(exc.name):
            raise CommandError(f"cannot import {module_name!r}: no module named {exc.name!r}", 2
                               ) from None
        raise CommandError(f"importing {module_name!r} failed: {exc}") from None
    except Exception as exc:  # noqa: BLE001 - whatever the user's module raises, said in one line
        raise CommandError(f"importing {module_name!r} failed: {type(exc).__name__}: {exc}"
                           ) from None
    target: Any = module
    for part in attribute.split("."):
        try:
            target = getattr(target, part)
        except AttributeError:
            raise CommandError(f"module {module_name!r} has no attribute {attribute!r}", 2
                               ) from None
    if not isinstance(target, Starlette) and callable(target):
        try:
            target = target()
        except Exception as exc:  # noqa: BLE001 - as above, for the user's factory
            raise CommandError(f"{spec}() failed: {type(exc).__name__}: {exc}") from None
    if not isinstance(target, Starlette):
        raise CommandError(f"{spec} is not a FastAPI application (got {type(target).__name__})", 2)
    return target


_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def route_rows(app: Any, prefix: str = "") -> list[tuple[str, str, str, str, str, str]]:
    """(method, path, access, role, object, action) of each operation in ``app``'s OpenAPI
    document, and in those of the applications it mounts (``app.mount``), under their paths.

    The document is the application's own account of its routes, however its routers are
    nested; protected operations carry their requirement as ``x-permission``. A mounted
    application keeps a document of its own, which its parent's leaves out: a listing made
    for an audit must not.
    """
    from starlette.routing import Mount

    rows: list[tuple[str, str, str, str, str, str]] = []
    for path, item in app.openapi().get("paths", {}).items():
        path = prefix + path
        for method in _METHODS:
            operation = item.get(method)
            if operation is None:
                continue
            permission = operation.get("x-permission")
            if permission is None:
                rows.append((method.upper(), path, "public", "-", "-", "-"))
            else:
                role, obj, action = (str(permission.get(key) or "-")
                                     for key in ("role", "object", "action"))
                rows.append((method.upper(), path, "protected", role, obj, action))
    for route in app.routes:
        if isinstance(route, Mount) and callable(getattr(route.app, "openapi", None)):
            rows += route_rows(route.app, prefix + route.path)
    return rows


def _cmd_routes(args: argparse.Namespace) -> None:
    rows = route_rows(load_app(args.app))
    header = ("METHOD", "PATH", "ACCESS", "ROLE", "OBJECT", "ACTION")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    for row in [header, *rows]:
        print("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())


# --- the parser -------------------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {message}\n")


@dataclass(frozen=True, slots=True)
class _AccessKind:
    """One kind of grant: its word on the command line and its functions in ``access``."""

    word: str
    function: str  # grant_<function> and revoke_<function>
    holder: str  # who receives it: "subject" or "role"
    names: tuple[str, ...]  # the positional arguments
    permission: bool
    help: str


_ACCESS_KINDS = {kind.word: kind for kind in (
    _AccessKind("role", "role", "subject", ("SUBJECT", "ROLE"), False,
                "ROLE {to} the subject SUBJECT"),
    _AccessKind("inherited-role", "inherited_role", "role", ("ROLE", "INHERITED"), False,
                "INHERITED {to} the role ROLE: its holders {hold}"),
    _AccessKind("permission", "permission", "role", ("ROLE", "OBJECT", "ACTION"), True,
                "the right to do ACTION on OBJECT {to} holders of the role ROLE"),
    _AccessKind("subject-permission", "subject_permission", "subject",
                ("SUBJECT", "OBJECT", "ACTION"), True,
                "the right to do ACTION on OBJECT {to} the subject SUBJECT itself"),
)}


def _access_parser(sub: Any, command: str) -> None:
    verb = "give" if command == "grant" else "take away"
    parser = sub.add_parser(command, help=f"{verb} a role or a permission")
    kinds = parser.add_subparsers(dest="kind", required=True,
                                  metavar="{" + ",".join(_ACCESS_KINDS) + "}",
                                  parser_class=_Parser)
    to = "to" if command == "grant" else "from"
    for kind in _ACCESS_KINDS.values():
        text = kind.help.format(to=to, hold="hold INHERITED too" if command == "grant"
                                else "no longer hold INHERITED by it")
        if kind.permission:
            text += " (OBJECT and ACTION may be glob patterns; names are taken literally)"
        one = kinds.add_parser(kind.word, help=f"{verb} {text}",
                               description=f"{verb.capitalize()} {text}.")
        for name in kind.names:
            one.add_argument(name.lower(), metavar=name)
        one.add_argument("--db-config", metavar="NAME", default=None,
                         help="named database configuration (default: default)")
        one.add_argument("--database-url", metavar="URL", default=None,
                         help="database URL of that configuration, instead of "
                              "QUILLMERE_DATABASE_URL[_NAME]")
        one.add_argument("--create", action="store_true",
                         help="make the SQLite database file if it does not exist (otherwise "
                              "refused: a new file is no application's database)")
        one.set_defaults(run=_cmd_access)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description=__doc__,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True,
                                metavar="{token,grant,revoke,routes}", parser_class=_Parser)

    token = sub.add_parser("token", help="print a bearer token for SUBJECT")
    token.add_argument("subject", metavar="SUBJECT")
    token.add_argument("--role", action="append", default=[], metavar="ROLE",
                       help="a role the token carries (repeat for several)")
    token.add_argument("--expires", type=_positive_int, default=3600, metavar="SECONDS",
                       help="lifetime in seconds (default: 3600)")
    token.add_argument("--secret-file", metavar="FILE", default=None,
                       help="read the HMAC key from FILE (mode 600) instead of "
                            "QUILLMERE_SECRET_KEY, e.g. .demo-data/secret.key")
    token.set_defaults(run=_cmd_token)

    _access_parser(sub, "grant")
    _access_parser(sub, "revoke")

    routes = sub.add_parser("routes", help="list the routes of APP (those in its OpenAPI "
                                           "document and in those of the applications it "
                                           "mounts) and what each requires")
    routes.add_argument("app", metavar="APP",
                        help="module:attribute of a FastAPI application, or of a function "
                             "returning one (e.g. quillmere_core.demo:create_app)")
    routes.set_defaults(run=_cmd_routes)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
    except CommandError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return exc.status
    return 0


if __name__ == "__main__":
    sys.exit(main())
