"""Granting and revoking access, for administration code and the command line.

Four changes, each on the policy of one named database (``None`` is ``default``)::

    grant_role("alice", "editor")                      # alice holds the role editor
    grant_permission("editor", "shop.order", "update") # holders of editor may update orders
    revoke_permission("editor", "shop.order", "update")
    revoke_role("alice", "editor")

Objects and actions of a permission may be glob patterns (``"shop.*"``, ``"*"``). A role may
itself be granted a role, and then inherits that role's permissions. A permission can also be
granted to a subject directly, by passing the subject as ``role``. Subjects and roles share one
name space, so do not give a role the name of a user.

Each function returns ``True`` when it changed the policy and ``False`` when there was nothing
to do (granting what is already granted, revoking what is not). A change is stored in the
database at once; this process sees it immediately and every other process within a second.
"""

from __future__ import annotations

from .policy import check_name, get_store

__all__ = ["grant_permission", "grant_role", "revoke_permission", "revoke_role"]


def grant_role(subject: str, role: str, *, db_config_name: str | None = None) -> bool:
    """Give ``subject`` the role ``role``."""
    rule = (check_name("subject", subject), check_name("role", role))
    return get_store(db_config_name).change("g", rule, add=True)


def revoke_role(subject: str, role: str, *, db_config_name: str | None = None) -> bool:
    """Take the role ``role`` from ``subject`` (roles in its tokens are not affected)."""
    rule = (check_name("subject", subject), check_name("role", role))
    return get_store(db_config_name).change("g", rule, add=False)


def grant_permission(role: str, obj: str, act: str, *, db_config_name: str | None = None) -> bool:
    """Allow holders of ``role`` to do ``act`` on ``obj``."""
    rule = (check_name("role", role), check_name("object", obj), check_name("action", act))
    return get_store(db_config_name).change("p", rule, add=True)


def revoke_permission(role: str, obj: str, act: str, *, db_config_name: str | None = None) -> bool:
    """Withdraw the permission of ``role`` to do ``act`` on ``obj`` (exactly that rule)."""
    rule = (check_name("role", role), check_name("object", obj), check_name("action", act))
    return get_store(db_config_name).change("p", rule, add=False)
