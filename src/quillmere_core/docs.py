"""API docs pages that work without internet.

FastAPI's own ``/docs`` and ``/redoc`` pages load Swagger UI and ReDoc from a CDN. These serve
the same pages with the scripts and styles of the ``fastapi-offline`` package instead::

    app = FastAPI(docs_url=None, redoc_url=None)
    mount_offline_docs(app)
"""

from __future__ import annotations

import importlib.resources
from pathlib import Path

from fastapi import FastAPI, Request
from fastapi.openapi.docs import (
    get_redoc_html,
    get_swagger_ui_html,
    get_swagger_ui_oauth2_redirect_html,
)
from fastapi.staticfiles import StaticFiles
from starlette.responses import HTMLResponse

__all__ = ["ASSETS", "mount_offline_docs"]

# The files the two pages load; checked at mount time so a broken install fails at start-up.
ASSETS = ("swagger-ui-bundle.js", "swagger-ui.css", "redoc.standalone.js", "favicon.png")


def _assets_dir() -> Path:
    directory = Path(str(importlib.resources.files("fastapi_offline").joinpath("static")))
    missing = [name for name in ASSETS if not (directory / name).is_file()]
    if missing:
        raise RuntimeError(
            f"the offline docs assets are incomplete in {directory} (missing {', '.join(missing)}):"
            " reinstall the fastapi-offline package"
        )
    return directory


def mount_offline_docs(
    app: FastAPI,
    *,
    docs_url: str | None = "/docs",
    redoc_url: str | None = "/redoc",
    static_url: str = "/docs-static",
) -> None:
    """Serve Swagger UI at ``docs_url`` and ReDoc at ``redoc_url`` from local files.

    ``app`` must be made with ``docs_url=None`` and ``redoc_url=None``, so that FastAPI's CDN
    pages do not stand in front of these. The Swagger UI OAuth2 redirect page is served at the
    application's ``swagger_ui_oauth2_redirect_url``.
    """
    if app.docs_url is not None or app.redoc_url is not None:
        raise ValueError(
            "mount_offline_docs needs an application made with docs_url=None and redoc_url=None; "
            f"this one serves docs_url={app.docs_url!r}, redoc_url={app.redoc_url!r}"
        )
    if app.openapi_url is None:
        raise ValueError("mount_offline_docs needs an application with an openapi_url")
    openapi_url = app.openapi_url
    static_url = static_url.rstrip("/")
    app.mount(static_url, StaticFiles(directory=_assets_dir()), name="offline-docs-static")
    redirect_url = app.swagger_ui_oauth2_redirect_url

    if docs_url is not None:

        async def swagger_ui(request: Request) -> HTMLResponse:
            root = request.scope.get("root_path", "")
            return get_swagger_ui_html(
                openapi_url=f"{root}{openapi_url}",
                title=f"{app.title} - Swagger UI",
                oauth2_redirect_url=f"{root}{redirect_url}" if redirect_url else None,
                swagger_js_url=f"{root}{static_url}/swagger-ui-bundle.js",
                swagger_css_url=f"{root}{static_url}/swagger-ui.css",
                swagger_favicon_url=f"{root}{static_url}/favicon.png",
                init_oauth=app.swagger_ui_init_oauth,
                # No badge from the online validator: the page makes no request to another host.
                swagger_ui_parameters={"validatorUrl": None, **(app.swagger_ui_parameters or {})},
            )

        app.add_api_route(docs_url, swagger_ui, methods=["GET"], include_in_schema=False)

        if redirect_url:

            async def swagger_ui_redirect() -> HTMLResponse:
                return get_swagger_ui_oauth2_redirect_html()

            app.add_api_route(redirect_url, swagger_ui_redirect, methods=["GET"],
                              include_in_schema=False)

    if redoc_url is not None:

        async def redoc(request: Request) -> HTMLResponse:
            root = request.scope.get("root_path", "")
            return get_redoc_html(
                openapi_url=f"{root}{openapi_url}",
                title=f"{app.title} - ReDoc",
                redoc_js_url=f"{root}{static_url}/redoc.standalone.js",
                redoc_favicon_url=f"{root}{static_url}/favicon.png",
                with_google_fonts=False,
            )

        app.add_api_route(redoc_url, redoc, methods=["GET"], include_in_schema=False)
