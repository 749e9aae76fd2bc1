"""Per-operation route configuration."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(kw_only=True, slots=True)
class RouterConfig:
    """How one operation's route behaves; ``None`` means "not set, use the default".

    ``enabled=False`` (the object itself) switches the operation off. ``auth_role``,
    ``auth_obj`` and ``auth_act`` given here take precedence over the router's.
    """

    enabled: bool | None = None
    message: str | None = None
    summary: str | None = None
    auth: bool | None = None
    auth_role: str | None = None
    auth_obj: str | None = None
    auth_act: str | None = None
