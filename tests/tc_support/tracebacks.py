"""Reading the synthetic traceback entries that the native module adds to exceptions."""

from __future__ import annotations

import re
import traceback

# The module names its own source file, with or without an extension, never a directory.
MODULE_FILE = re.compile(r"table_controller(\.[A-Za-z0-9_+]+)?")


def entries(exc: BaseException) -> list[tuple[str, str, int | None]]:
    """Every traceback entry of ``exc`` as (file, function, line), most recent call last."""
    return [(f.filename, f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]


def module_entries(exc: BaseException) -> list[tuple[str, int | None]]:
    """The entries that the native module added, as (function, line)."""
    return [(name, line) for file, name, line in entries(exc) if MODULE_FILE.fullmatch(file)]


def is_module_file(file: str) -> bool:
    return MODULE_FILE.fullmatch(file) is not None
