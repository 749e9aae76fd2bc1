"""The demo shop served by ``make demo`` (``python -m quillmere_core.demo``)."""

from .app import DEMO_ROLE, MANAGER_ROLE, MEMBER, OUTSIDER, create_app

__all__ = ["DEMO_ROLE", "MANAGER_ROLE", "MEMBER", "OUTSIDER", "create_app"]
