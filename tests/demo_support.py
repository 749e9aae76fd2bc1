"""Starting the demo as a user does, for the tests that talk to it over HTTP."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

STARTUP_TIMEOUT = 60.0


def demo_env(**extra: str) -> dict[str, str]:
    """The environment of a demo process: none of the caller's key or database settings."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLMERE_") and k != "PORT"}
    env.update(extra)
    return env


@dataclass
class Demo:
    process: subprocess.Popen[str]
    base: str
    tokens: dict[str, str]
    lines: list[str]

    def request(self, method: str, path: str, token: str | None = None,
                body: dict[str, Any] | None = None) -> tuple[int, Any]:
        headers = {"Authorization": f"Bearer {token}"} if token else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            payload = error.read()
            return error.code, json.loads(payload) if payload else None

    def stop(self) -> tuple[int, str, str]:
        """Ctrl-C, as a user would press it; the exit status and what the process printed."""
        self.process.send_signal(signal.SIGINT)
        out, err = self.process.communicate(timeout=20)
        return self.process.returncode, "".join(self.lines) + out, err


@contextmanager
def running_demo(data_dir: Path, **env: str) -> Iterator[Demo]:
    process = subprocess.Popen(
        [sys.executable, "-m", "quillmere_core.demo", "--data-dir", str(data_dir)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=demo_env(PORT="0", **env),
    )
    try:
        lines: list[str] = []
        deadline = time.monotonic() + STARTUP_TIMEOUT
        assert process.stdout is not None
        # The banner ends with the line about Ctrl-C; the server listens from then on.
        while not lines or "Press Ctrl-C to stop." not in lines[-1]:
            line = process.stdout.readline()
            if not line:
                _, err = process.communicate(timeout=10)
                pytest.fail(f"the demo exited early ({process.returncode}):\n{''.join(lines)}{err}")
            lines.append(line)
            assert time.monotonic() < deadline, "the demo did not start in time"
        banner = "".join(lines)
        docs = re.search(r"API docs:\s+(http://127\.0\.0\.1:\d+)/docs", banner)
        assert docs, banner
        tokens = dict(re.findall(r"export (\w+)_TOKEN=(\S+)", banner))
        yield Demo(process, docs.group(1), {k.lower(): v for k, v in tokens.items()}, lines)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=10)


def quillmere(*args: str, **env: str) -> subprocess.CompletedProcess[str]:
    script = Path(sys.executable).with_name("quillmere")
    return subprocess.run([str(script), *args], check=False, capture_output=True, text=True,
                          timeout=120, env=demo_env(**env))


def run_demo_briefly(data_dir: Path, **env: str) -> subprocess.CompletedProcess[str]:
    """The demo run to its end, for the cases where it refuses to start."""
    return subprocess.run([sys.executable, "-m", "quillmere_core.demo", "--data-dir", str(data_dir)],
                          check=False, capture_output=True, text=True, timeout=60,
                          env=demo_env(**env))
