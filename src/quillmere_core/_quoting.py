"""Validation errors made safe to send back: bounded, and always writable as JSON.

A validation error quotes the client's input. Quoted as it is, a 50 MB input comes back in full,
a lone surrogate cannot be encoded as UTF-8 and a value nested a thousand deep exhausts the
encoder's recursion: the answer would be huge, or a 500. Each quote is therefore cut to
``MAX_QUOTE`` characters (the error then says ``"input_cut": true``), lone surrogates become
U+FFFD, and the quote is written without recursion.
"""

from __future__ import annotations

import json
import math
import re
from collections.abc import Iterable, Mapping
from itertools import islice
from typing import Any

#: The most errors one answer lists.
MAX_ERRORS = 100
#: The most characters of the client's input one error quotes.
MAX_QUOTE = 200
CUT = "…"

_SURROGATES = re.compile("[\ud800-\udfff]")
_SCALARS = (bool, int, float, type(None))


def clean(text: str) -> str:
    """``text`` with every lone surrogate replaced by U+FFFD, so that it encodes as UTF-8."""
    return _SURROGATES.sub("\ufffd", text)


def _text(value: Any) -> str:
    if isinstance(value, bytes | bytearray):
        return bytes(value[: MAX_QUOTE * 4]).decode("utf-8", "replace")
    return clean(value if isinstance(value, str) else str(value))


def _scalar_json(value: Any) -> str:
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 600:
        # str() of a huge integer is refused (and slow); its size says enough.
        return json.dumps(f"an integer of {value.bit_length()} bits")
    if isinstance(value, float) and not math.isfinite(value):
        return json.dumps(str(value))
    return json.dumps(value)


def _bounded_json(value: Any, budget: int) -> tuple[str, bool]:
    """The JSON text of ``value``, cut after about ``budget`` characters; whether it was cut."""
    parts: list[str] = []
    size = 0
    # An explicit stack instead of recursion: depth costs nothing here.
    stack: list[tuple[bool, Any]] = [(False, value)]
    while stack and size <= budget:
        is_text, item = stack.pop()
        if is_text:
            piece = item
        elif isinstance(item, _SCALARS):
            piece = _scalar_json(item)
        elif isinstance(item, str | bytes | bytearray):
            piece = json.dumps(_text(item[: budget + 1]), ensure_ascii=False)
        elif isinstance(item, Mapping | list | tuple):
            is_map = isinstance(item, Mapping)
            source: Iterable[Any] = item.items() if isinstance(item, Mapping) else item
            entries = list(islice(source, budget))
            stack.append((True, "}" if is_map else "]"))
            if len(entries) < len(item):
                stack.append((True, ", " + json.dumps(CUT)))  # never reached: budget is smaller
            for index in range(len(entries) - 1, -1, -1):
                entry = entries[index]
                if is_map:
                    stack.append((False, entry[1]))
                    stack.append((True, json.dumps(_text(entry[0])[:budget],
                                                   ensure_ascii=False) + ": "))
                else:
                    stack.append((False, entry))
                if index:
                    stack.append((True, ", "))
            piece = "{" if is_map else "["
        else:
            piece = json.dumps(_text(item)[: budget + 1], ensure_ascii=False)
        parts.append(piece)
        size += len(piece)
    text = "".join(parts)
    return text, bool(stack) or size > budget


def _quote(value: Any) -> tuple[Any, bool]:
    """A JSON-ready quote of ``value`` and whether it had to be cut."""
    if isinstance(value, str | bytes | bytearray):
        text = _text(value)
        return (text[:MAX_QUOTE] + CUT, True) if len(text) > MAX_QUOTE else (text, False)
    if isinstance(value, _SCALARS):
        if isinstance(value, int | float) and not isinstance(value, bool):
            text = _scalar_json(value)
            if text.startswith('"'):
                return json.loads(text), False
        return value, False
    text, cut = _bounded_json(value, MAX_QUOTE)
    if cut:
        return text[:MAX_QUOTE] + CUT, True
    return json.loads(text), False


def _safe_value(value: Any) -> Any:
    if isinstance(value, _SCALARS):
        return value
    if isinstance(value, str):
        return clean(value)[:MAX_QUOTE]
    quoted, _ = _quote(value)
    return quoted


def safe_errors(errors: Iterable[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """At most ``MAX_ERRORS`` of ``errors``, each with its quotes made safe and bounded."""
    safe: list[dict[str, Any]] = []
    for error in islice(errors, MAX_ERRORS):
        entry: dict[str, Any] = {}
        for key, value in error.items():
            if key == "input":
                entry["input"], cut = _quote(value)
                if cut:
                    entry["input_cut"] = True
            elif key == "loc":
                entry["loc"] = [_safe_value(part) for part in value]
            elif key == "ctx" and isinstance(value, Mapping):
                entry["ctx"] = {str(k): _safe_value(v) for k, v in islice(value.items(), 20)}
            else:
                entry[key] = _safe_value(value)
        safe.append(entry)
    return safe
