"""A throw-away PostgreSQL server for the tests: initdb in a temporary folder, 127.0.0.1 only."""

from __future__ import annotations

import glob
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path


def find_bindir() -> str | None:
    """The newest installed PostgreSQL's binary folder, or None."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(p.split("/")[4]) if p.split("/")[4].isdigit() else 0)
    return os.path.dirname(found[-1]) if found else None


def _ephemeral_ports() -> range:
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    return range(low, high + 1)


def _free_port() -> int:
    """A free port outside the range the kernel gives outgoing connections: a client that
    connects while the server is down may be given the server's own port, connect to itself
    and hold it, and the server could not listen there again."""
    ephemeral = _ephemeral_ports()
    ports = [port for port in range(10_000, 65_536) if port not in ephemeral]
    for port in random.sample(ports, min(len(ports), 500)):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:  # every port outside the range taken: any free one
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def _run_as() -> list[str]:
    # initdb and postgres refuse to run as root; run them as the unprivileged server account.
    if os.geteuid() != 0:
        return []
    return ["runuser", "-u", "postgres", "--"]


class PostgresServer:
    """A server in a folder of its own, which a test may stop and start again on its port."""

    def __init__(self, bindir: str, max_connections: int = 200) -> None:
        self.bindir = bindir
        self.max_connections = max_connections
        self.root = tempfile.mkdtemp(prefix="quillmere-pg-")
        self.data = os.path.join(self.root, "data")
        self.log = os.path.join(self.root, "server.log")
        self.port = _free_port()
        self.url = f"postgresql+psycopg://postgres@127.0.0.1:{self.port}/postgres"
        self._prefix = _run_as()
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.root, pw.pw_uid, pw.pw_gid)
        try:
            _run([*self._prefix, f"{bindir}/initdb", "-D", self.data, "-U", "postgres", "-A",
                  "trust", "--no-sync", "-E", "UTF8", "--locale=C"], self.log)
        except BaseException:
            shutil.rmtree(self.root, ignore_errors=True)
            raise

    def start(self) -> None:
        # No durability needed for a test server; listen on loopback only, socket in our folder.
        options = f"-h 127.0.0.1 -p {self.port} -k {self.root} -F -c max_connections={self.max_connections}"
        _run([*self._prefix, f"{self.bindir}/pg_ctl", "-D", self.data, "-l", self.log, "-o",
              options, "-w", "-t", "60", "start"], self.log)
        _wait_ready(self.url)

    def stop(self, mode: str = "fast") -> None:
        """Stop the server; ``fast`` ends every session as an administrator's restart does."""
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            subprocess.run([*self._prefix, f"{self.bindir}/pg_ctl", "-D", self.data, "-m", mode,
                            "-w", "stop"], capture_output=True, check=False)

    def remove(self) -> None:
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)


@contextmanager
def postgres_instance(bindir: str, max_connections: int = 200) -> Iterator[PostgresServer]:
    """Run a server for the duration of the block; yields it, to be stopped and started."""
    server = PostgresServer(bindir, max_connections)
    try:
        server.start()
        yield server
    finally:
        server.remove()


@contextmanager
def postgres_server(bindir: str, max_connections: int = 200) -> Iterator[str]:
    """Run a server for the duration of the block; yields its SQLAlchemy URL."""
    with postgres_instance(bindir, max_connections) as server:
        yield server.url


def _run(command: list[str], log: str) -> None:
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        server_log = Path(log).read_text() if os.path.exists(log) else ""
        raise RuntimeError(f"{' '.join(command)} failed ({done.returncode}):\n"
                           f"{done.stdout}{done.stderr}{server_log}")


def _wait_ready(url: str, timeout: float = 30.0) -> None:
    import psycopg

    conninfo = url.replace("postgresql+psycopg://", "postgresql://")
    deadline = time.monotonic() + timeout
    while True:
        try:
            psycopg.connect(conninfo).close()
            return
        except psycopg.OperationalError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


@contextmanager
def pgbouncer(server: PostgresServer, *, pool_mode: str,
              pool_size: int) -> Iterator[str]:
    """pgbouncer (Debian's) on loopback in front of ``server``'s ``postgres`` database, for the
    duration of the block; yields its SQLAlchemy URL. Each database/user pair gets
    ``pool_size`` server connections, shared by every client connection."""
    root = Path(server.root) / "pgbouncer"
    root.mkdir(exist_ok=True)
    port = _free_port()
    (root / "users.txt").write_text('"postgres" ""\n')
    (root / "pgbouncer.ini").write_text(f"""[databases]
postgres = host=127.0.0.1 port={server.port} dbname=postgres
[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {port}
unix_socket_dir = {root}
auth_type = trust
auth_file = {root}/users.txt
pool_mode = {pool_mode}
default_pool_size = {pool_size}
max_client_conn = 1000
logfile = {root}/pgbouncer.log
pidfile = {root}/pgbouncer.pid
""")
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        for path in (root, *root.iterdir()):
            os.chown(path, pw.pw_uid, pw.pw_gid)
    _run([*_run_as(), "pgbouncer", "-d", str(root / "pgbouncer.ini")], str(root / "pgbouncer.log"))
    url = f"postgresql+psycopg://postgres@127.0.0.1:{port}/postgres"
    try:
        _wait_ready(url)
        yield url
    finally:
        pid = root / "pgbouncer.pid"
        if pid.exists():
            os.kill(int(pid.read_text()), signal.SIGTERM)
            deadline = time.monotonic() + 10
            while pid.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
