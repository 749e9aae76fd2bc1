"""Keeps the garbage collector's full passes short in a process that serves requests."""

from __future__ import annotations

import gc
import threading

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
