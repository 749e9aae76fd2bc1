"""The error a refused request raises inside the authentication modules."""

from __future__ import annotations

from fastapi import HTTPException


class AuthError(HTTPException):
    """A refused request: 401 (who are you?) or 403 (not allowed); the message is for the client."""

    def __init__(self, status_code: int, message: str, *, challenge: str | None = None) -> None:
        headers = {"WWW-Authenticate": challenge} if challenge is not None else None
        super().__init__(status_code, detail=message, headers=headers)
