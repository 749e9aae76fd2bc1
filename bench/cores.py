"""What a server's cores did besides serving, while one of its measurements ran, and what the
server itself spent.

A latency window can be spoilt by work that is not the server's: another process on its core,
the hypervisor's (steal), interrupts. Read from ``/proc`` before and after the window: the
cores' time by kind (``/proc/stat``, in clock ticks, usually 10 ms) and the server's own CPU
time, over its processes. The server's CPU time per request is what a request costs it whatever
the machine took away meanwhile: steal and other processes lower the requests per second, not
that.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

_TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")
# Fields of a core's line in /proc/stat.
_IDLE, _IOWAIT, _IRQ, _SOFTIRQ, _STEAL = 3, 4, 5, 6, 7


def _processes(root: int) -> list[int]:
    """``root`` and its descendants (uvicorn's workers, granian's)."""
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo += children.get(pid, [])
    return found


def _cores(cpus: Sequence[int]) -> list[int]:
    wanted = {f"cpu{cpu}" for cpu in cpus}
    totals = [0] * 10
    for line in Path("/proc/stat").read_text().splitlines():
        name, *values = line.split()
        if name in wanted:
            totals = [a + int(b) for a, b in zip(totals, values, strict=False)]
    return totals


def _server(pids: Sequence[int]) -> int:
    """CPU ticks of ``pids``, every thread counted."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue  # a process that ended meanwhile
        ticks += int(fields[11]) + int(fields[12])
    return ticks


@dataclass(frozen=True)
class Snapshot:
    cpus: tuple[int, ...]
    pids: tuple[int, ...]
    cores: list[int]
    ticks: int


def server_cpu(server_pid: int) -> tuple[tuple[int, ...], int]:
    """The server's processes and the CPU ticks they have used so far."""
    pids = tuple(_processes(server_pid))
    return pids, _server(pids)


def cpu_ms_since(before: tuple[tuple[int, ...], int]) -> float:
    """Milliseconds of CPU the processes of ``before`` used since, every thread counted."""
    pids, ticks = before
    return (_server(pids) - ticks) * _TICK_MS


def snapshot(cpus: Sequence[int] | None, server_pid: int) -> Snapshot | None:
    """The counters now; None when the server has no cores of its own to look at."""
    if not cpus or not Path("/proc/stat").exists():
        return None
    pids, ticks = server_cpu(server_pid)
    return Snapshot(tuple(cpus), pids, _cores(cpus), ticks)


def since(before: Snapshot | None) -> dict[str, float]:
    """Milliseconds the cores gave to others than the server since ``before``: other
    processes, interrupts, the hypervisor (steal)."""
    if before is None:
        return {}
    cores = [b - a for a, b in zip(before.cores, _cores(before.cpus), strict=True)]
    ticks = _server(before.pids)
    # user, nice, system, interrupts (guest time is counted in user already)
    busy = sum(cores[:_STEAL]) - cores[_IDLE] - cores[_IOWAIT]
    interrupts = cores[_IRQ] + cores[_SOFTIRQ]
    return {"others_ms": max(0, busy - interrupts - (ticks - before.ticks)) * _TICK_MS,
            "interrupts_ms": interrupts * _TICK_MS, "steal_ms": cores[_STEAL] * _TICK_MS}
