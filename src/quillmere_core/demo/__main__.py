"""``python -m quillmere_core.demo`` (``make demo``): serve the demo shop on 127.0.0.1.

The port is ``PORT`` (default 8000; 0 picks a free one). The banner gives the docs address and
two bearer tokens; Ctrl-C stops the server.
"""

from __future__ import annotations

import argparse
import errno
import os
import socket
import sys

TOKEN_LIFETIME = 8 * 3600
HOST = "127.0.0.1"
LIMIT_CONNECTIONS = 200
KEEP_ALIVE_SECONDS = 5


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid port {text!r}: give a number") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"invalid port {port}: give 0 to 65535")
    return port


def _listen(port: int) -> socket.socket:
    # Bound before the banner is printed, so the addresses in it answer at once.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((HOST, port))
    except OSError as exc:
        sock.close()
        if exc.errno == errno.EADDRINUSE:
            raise SystemExit(f"error: port {port} on {HOST} is in use: run with PORT=<another port>"
                             ) from None
        raise SystemExit(f"error: cannot listen on {HOST}:{port}: {exc.strerror}") from None
    sock.listen(2048)
    sock.set_inheritable(True)
    return sock


def _banner(base: str, data: str, member_token: str, outsider_token: str) -> str:
    from .app import DEMO_ROLE, MEMBER, ORDERS_PREFIX, OUTSIDER, PRODUCTS_PREFIX

    hours = TOKEN_LIFETIME // 3600
    return f"""
Quillmere demo shop
  API docs:  {base}/docs
  Data:      {data}

Bearer tokens, valid {hours} hours (in the docs page: Authorize, then paste one):
  {MEMBER} holds the role "{DEMO_ROLE}":
    export {MEMBER.upper()}_TOKEN={member_token}
  {OUTSIDER} holds no permission:
    export {OUTSIDER.upper()}_TOKEN={outsider_token}

Try:
  curl {base}{PRODUCTS_PREFIX}
  curl -H "Authorization: Bearer ${MEMBER.upper()}_TOKEN" {base}{ORDERS_PREFIX}    # 200
  curl -H "Authorization: Bearer ${OUTSIDER.upper()}_TOKEN" {base}{ORDERS_PREFIX}    # 403

Press Ctrl-C to stop.
"""


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillmere_core.demo", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=_port, default=None,
                        help="port on 127.0.0.1 (default: $PORT, else 8000; 0 picks a free one)")
    parser.add_argument("--data-dir", default=None,
                        help="folder of the database and the signing key "
                             "(default: $QUILLMERE_DEMO_DATA, else ./.demo-data)")
    args = parser.parse_args(argv)
    if args.port is None:
        try:
            args.port = _port(os.environ.get("PORT") or "8000")
        except argparse.ArgumentTypeError as exc:
            parser.error(f"PORT: {exc}")

    try:
        return _serve(args.port, args.data_dir)
    except KeyboardInterrupt:
        print("\nStopped.", flush=True)
        return 0


def _serve(port: int, data_dir: str | None) -> int:
    import uvicorn
    from sqlalchemy.exc import SQLAlchemyError

    from ..auth.settings import AuthConfigurationError
    from ..auth.tokens import issue_token
    from . import _data
    from .app import MEMBER, OUTSIDER, create_app, start

    # The port first: when it is taken, say so before any other work.
    sock = _listen(port)
    try:
        directory = _data.data_dir(data_dir)
        app = create_app(directory)
        start(app)  # here, so that a failure is reported in one line before serving
        try:
            member_token = issue_token(MEMBER, expires_in=TOKEN_LIFETIME)
            outsider_token = issue_token(OUTSIDER, expires_in=TOKEN_LIFETIME)
        except ValueError as exc:  # QUILLMERE_JWT_MAX_LIFETIME below the demo's token lifetime
            raise AuthConfigurationError(str(exc)) from None
    except (_data.DemoDataError, AuthConfigurationError) as exc:
        sock.close()
        print(f"error: {exc}", file=sys.stderr)
        return 1
    except SQLAlchemyError as exc:
        sock.close()
        # The driver's own message (unreachable server, refused login) without the SQL around it.
        reason = str(getattr(exc, "orig", None) or exc).strip().splitlines()[0]
        print(f"error: the database cannot be used: {reason}", file=sys.stderr)
        return 1
    except BaseException:
        sock.close()
        raise

    base = f"http://{HOST}:{sock.getsockname()[1]}"
    where = str(directory)
    if os.environ.get("QUILLMERE_DATABASE_URL"):
        where += " (database from QUILLMERE_DATABASE_URL)"
    if os.environ.get("QUILLMERE_SECRET_KEY"):
        where += " (key from QUILLMERE_SECRET_KEY)"
    print(_banner(base, where, member_token, outsider_token), flush=True)

    # What slow or idle clients can hold is bounded: beyond LIMIT_CONNECTIONS open connections
    # new requests get an immediate 503, and an idle keep-alive connection is closed after
    # KEEP_ALIVE_SECONDS. (Timeouts for half-sent headers and bodies are a reverse proxy's job.)
    config = uvicorn.Config(app, host=HOST, port=port, log_level="info",
                            limit_concurrency=LIMIT_CONNECTIONS,
                            timeout_keep_alive=KEEP_ALIVE_SECONDS)
    server = uvicorn.Server(config)
    try:
        server.run(sockets=[sock])
    finally:
        sock.close()
    print("Stopped.", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
