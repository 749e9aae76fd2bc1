"""Keeps the garbage collector's full passes short in a process that serves requests."""

from __future__ import annotations

import gc
import threading
from collections.abc import Callable

_lock = threading.Lock()
_collected = False


def freeze_start_up_objects() -> None:
    """Move every object made so far into the collector's permanent generation.

    What an application builds at start (routes, schemas and their validators, engines,
    policies) lives as long as the process, yet each full collection walks all of it: under
    load such a pass took 40-90 ms with one table mounted, and every request in flight waited.
    Frozen, those objects are skipped. The first call collects first, so that no garbage left
    from start is kept for good; later calls (one per router started) only freeze.
    """
    global _collected
    with _lock:
        if not _collected:
            gc.collect()
            _collected = True
        gc.freeze()


def build_then_freeze(build: Callable[[], None]) -> None:
    """Run ``build`` with the collector paused, then collect once and freeze what it made.

    Everything older is frozen already, so each full pass the build would trigger walks only
    its own objects, over and over as they grow (a seventh of the build's time at 500 tables);
    one collection at its end examines them once, garbage included, before they are frozen.
    """
    with _lock:
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            build()
        finally:
            if was_enabled:
                gc.enable()
        gc.collect()
        gc.freeze()
