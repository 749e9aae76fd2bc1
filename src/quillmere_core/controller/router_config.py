"""Per-operation route configuration."""

from __future__ import annotations

from dataclasses import dataclass

from .operations import BY_NAME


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

    @classmethod
    def defaults(cls, operation: str) -> RouterConfig:
        """The configuration ``AuthController.create`` gives ``operation`` when none is set:
        enabled, guarded, the operation's own action and its default texts."""
        try:
            op = BY_NAME[operation]
        except KeyError:
            raise ValueError(
                f"unknown operation {operation!r}; expected one of {', '.join(BY_NAME)}"
            ) from None
        return cls(enabled=True, message=op.message, summary=op.summary, auth=True,
                   auth_act=op.name)
