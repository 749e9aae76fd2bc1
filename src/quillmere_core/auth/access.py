"""Granting and revoking access, for administration code and the command line.

Six changes, each on the policy of one named database (``None`` is ``default``)::

    grant_role("alice", "editor")                      # the subject alice holds the role editor
    grant_inherited_role("editor", "staff")            # the role editor inherits the role staff
    grant_permission("editor", "shop.order", "update") # holders of editor may update orders
    grant_subject_permission("alice", "shop.order", "read")  # alice herself may read orders
    revoke_permission("editor", "shop.order", "update")      # and revoke_role,
    revoke_role("alice", "editor")                           # revoke_inherited_role,
                                                             # revoke_subject_permission

Objects and actions of a permission may be glob patterns (``"shop.*"``, ``"*"``); subject and
role names are taken literally. Subjects and roles are apart: a subject named like a role
holds none of that role's rights, and a role named like a subject none of that subject's.

Each function returns ``True`` when it changed the policy and ``False`` when there was nothing
to do (granting what is already granted, revoking what is not). A change is stored in the
database at once; this process sees it immediately and every other process within a second.
"""

from __future__ import annotations

from .policy import check_name, get_store, role_key, subject_key

__all__ = [
    "grant_inherited_role",
    "grant_permission",
    "grant_role",
    "grant_subject_permission",
    "revoke_inherited_role",
    "revoke_permission",
    "revoke_role",
    "revoke_subject_permission",
]


def _link(holder: str, role: str) -> tuple[str, str]:
    return holder, role_key(check_name("role", role))


def _permission(holder: str, obj: str, act: str) -> tuple[str, str, str]:
    return holder, check_name("object", obj), check_name("action", act)


def grant_role(subject: str, role: str, *, db_config_name: str | None = None) -> bool:
    """Give the subject ``subject`` the role ``role``."""
    rule = _link(subject_key(check_name("subject", subject)), role)
    return get_store(db_config_name).change("g", rule, add=True)


def revoke_role(subject: str, role: str, *, db_config_name: str | None = None) -> bool:
    """Take the role ``role`` from ``subject`` (roles in its tokens are not affected)."""
    rule = _link(subject_key(check_name("subject", subject)), role)
    return get_store(db_config_name).change("g", rule, add=False)


def grant_inherited_role(role: str, inherited: str, *, db_config_name: str | None = None) -> bool:
    """Let holders of ``role`` hold ``inherited`` too (its permissions and requirements)."""
    rule = _link(role_key(check_name("role", role)), inherited)
    return get_store(db_config_name).change("g", rule, add=True)


def revoke_inherited_role(role: str, inherited: str, *, db_config_name: str | None = None
                          ) -> bool:
    """Stop ``role`` inheriting ``inherited``."""
    rule = _link(role_key(check_name("role", role)), inherited)
    return get_store(db_config_name).change("g", rule, add=False)


def grant_permission(role: str, obj: str, act: str, *, db_config_name: str | None = None) -> bool:
    """Allow holders of the role ``role`` to do ``act`` on ``obj``."""
    rule = _permission(role_key(check_name("role", role)), obj, act)
    return get_store(db_config_name).change("p", rule, add=True)


def revoke_permission(role: str, obj: str, act: str, *, db_config_name: str | None = None) -> bool:
    """Withdraw the permission of ``role`` to do ``act`` on ``obj`` (exactly that rule)."""
    rule = _permission(role_key(check_name("role", role)), obj, act)
    return get_store(db_config_name).change("p", rule, add=False)


def grant_subject_permission(subject: str, obj: str, act: str, *,
                             db_config_name: str | None = None) -> bool:
    """Allow the subject ``subject`` itself, whatever its roles, to do ``act`` on ``obj``."""
    rule = _permission(subject_key(check_name("subject", subject)), obj, act)
    return get_store(db_config_name).change("p", rule, add=True)


def revoke_subject_permission(subject: str, obj: str, act: str, *,
                              db_config_name: str | None = None) -> bool:
    """Withdraw the permission of ``subject`` itself to do ``act`` on ``obj`` (exactly that rule)."""
    rule = _permission(subject_key(check_name("subject", subject)), obj, act)
    return get_store(db_config_name).change("p", rule, add=False)
