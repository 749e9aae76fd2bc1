"""``http_app``'s application for counting instructions under callgrind
(``bench_guard.py``), with the policy's version check taken out of the count.

The guard checks the policy's version in the database at most once a second. Under callgrind a
request takes about fifty times as long, so that check would fall every few dozen requests
instead of every few thousand, and be counted as part of each guarded request many times over.
"""

from __future__ import annotations

from http_app import app

from quillmere_core.auth import policy

# The store was read in full when it was made; only the later once-a-second checks go.
policy.PolicyStore.due = lambda self: False  # type: ignore[method-assign]

__all__ = ["app"]
