"""Package settings, read from the environment (prefix ``QUILLMERE_``)."""

from __future__ import annotations

from typing import Self

from pydantic import Field, model_validator
from pydantic_settings import BaseSettings, SettingsConfigDict


class Settings(BaseSettings):
    """Settings that shape the generated routes; read when a controller registers its routes."""

    model_config = SettingsConfigDict(env_prefix="QUILLMERE_", extra="ignore")

    #: Rows per page of a query when the client sends no ``size``.
    page_size: int = Field(default=20, ge=1)
    #: The largest ``size`` a client may ask for; a larger one is refused with 422.
    max_page_size: int = Field(default=100, ge=1)
    #: The largest request body the create and update routes read; a larger one is refused
    #: with 413, unread.
    max_body_bytes: int = Field(default=1024 * 1024, ge=1)

    @model_validator(mode="after")
    def _default_within_maximum(self) -> Self:
        if self.page_size > self.max_page_size:
            raise ValueError(
                f"QUILLMERE_PAGE_SIZE ({self.page_size}) exceeds "
                f"QUILLMERE_MAX_PAGE_SIZE ({self.max_page_size})"
            )
        return self


def get_settings() -> Settings:
    """The settings as the environment gives them now."""
    return Settings()
