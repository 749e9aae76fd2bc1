"""Servers on loopback for the HTTP tests and benchmarks: uvicorn (or granian) in a process of
its own."""

from __future__ import annotations

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO

import httpx

# The applications the tests and benchmarks serve live beside the benchmarks.
APPS = Path(__file__).resolve().parents[2] / "bench"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@dataclass
class Server:
    process: subprocess.Popen[bytes]
    url: str
    log: Path
    out: IO[bytes]

    def kill(self) -> None:
        """SIGKILL to the server and its workers: no shutdown, no flushing, as when a machine
        loses the processes."""
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(10)
        self.out.close()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.out.close()


def start(app: str, *, env: dict[str, str], log: Path, workers: int = 1,
          cpus: Sequence[int] | None = None, port: int | None = None,
          app_dir: Path = APPS, server: str = "uvicorn", wrapper: Sequence[str] = (),
          wait: float = 60) -> Server:
    """Start ``uvicorn app`` (or ``granian``, ASGI) on 127.0.0.1 and wait until it answers,
    at most ``wait`` seconds; ``wrapper`` is a command that runs the server (valgrind, say)."""
    port = port or free_port()
    if server == "granian":
        command = [sys.executable, "-m", "granian", "--interface", "asgi", app,
                   "--working-dir", str(app_dir), "--host", "127.0.0.1", "--port", str(port),
                   "--workers", str(workers), "--log-level", "warning", "--no-access-log"]
        env = {"PYTHONPATH": str(app_dir)} | env
    else:
        command = [sys.executable, "-m", "uvicorn", app, "--app-dir", str(app_dir),
                   "--host", "127.0.0.1", "--port", str(port), "--workers", str(workers),
                   "--log-level", "warning", "--no-access-log"]
    command = [*wrapper, *command]
    if cpus:
        command = ["taskset", "-c", ",".join(map(str, cpus)), *command]
    out = log.open("ab")
    # A process group of its own, so that kill() reaches every worker.
    process = subprocess.Popen(command, env=os.environ | env, stdout=out, stderr=subprocess.STDOUT,
                               start_new_session=True)
    url = f"http://127.0.0.1:{port}"
    server = Server(process, url, log, out)
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        if process.poll() is not None:
            out.close()
            raise RuntimeError(f"server exited with {process.returncode}:\n{log.read_text()[-3000:]}")
        with contextlib.suppress(httpx.HTTPError):
            if httpx.get(f"{url}/openapi.json", timeout=2).status_code == 200:
                return server
        time.sleep(0.1)
    server.stop()
    raise RuntimeError(f"server did not answer within {wait:.0f} s:\n{log.read_text()[-3000:]}")


@contextlib.contextmanager
def running(app: str, **kwargs: object) -> Iterator[Server]:
    server = start(app, **kwargs)  # type: ignore[arg-type]
    try:
        yield server
    finally:
        server.stop()
