"""Values the native module's tests hand it where it must tell exact types from subclasses."""

from __future__ import annotations

from typing import Any


class StandInError(Exception):
    """What the stand-ins made to fail raise."""


class StrSub(str):
    pass


class ListSub(list[Any]):
    pass


class Touchy(str):
    """A keyword name whose equality fails."""

    def __eq__(self, other: object) -> bool:
        raise StandInError(f"no comparing {str.__str__(self)}")

    __hash__ = str.__hash__


def fresh(text: str) -> str:
    """A new str object equal to ``text`` (not interned, not immortal), so that identity tells a
    passed-on value from a copy and its reference count tells a leak."""
    return (text + "\x00")[:-1] if len(text) > 1 else text
