"""What a protected route requires of a request."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Requirement:
    """The permission one route checks: the route's values, else its router's."""

    obj: str | None
    act: str | None
    role: str | None
    default_role: str | None
    db_config_name: str | None
