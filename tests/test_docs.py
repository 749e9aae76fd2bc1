"""The docs pages load every script and style from the application itself."""

import re

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from quillmere_core.docs import mount_offline_docs


@pytest.fixture
def client() -> TestClient:
    app = FastAPI(title="Shop", docs_url=None, redoc_url=None)

    @app.get("/ping")
    def ping() -> dict[str, str]:
        return {"ping": "pong"}

    mount_offline_docs(app)
    return TestClient(app)


@pytest.mark.parametrize("page", [pytest.param("/docs", id="swagger-ui"),
                                  pytest.param("/redoc", id="redoc")])
def test_page_loads_only_local_assets(client: TestClient, page: str) -> None:
    response = client.get(page)
    assert response.status_code == 200
    html = response.text
    assert "Shop" in html
    urls = re.findall(r"""(?:src|href)=["']([^"']+)["']""", html)
    urls += re.findall(r"""url: ?['"]([^'"]+)['"]""", html)
    assert urls, html
    assert [u for u in urls if "//" in u] == []  # no other host: no CDN, no web font
    for url in urls:
        assert client.get(url).status_code == 200, url


def test_swagger_ui_page_names_openapi_and_oauth2_redirect(client: TestClient) -> None:
    html = client.get("/docs").text
    assert "'/openapi.json'" in html
    assert '"validatorUrl": null' in html
    assert "oauth2RedirectUrl: window.location.origin + '/docs/oauth2-redirect'" in html
    redirect = client.get("/docs/oauth2-redirect")
    assert redirect.status_code == 200
    assert "oauth2" in redirect.text.lower()


def test_pages_honour_root_path() -> None:
    # Behind a proxy that serves the application under /shop.
    app = FastAPI(docs_url=None, redoc_url=None)
    mount_offline_docs(app)
    html = TestClient(app, root_path="/shop").get("/docs").text
    assert "/shop/docs-static/swagger-ui-bundle.js" in html
    assert "'/shop/openapi.json'" in html


def test_docs_pages_stay_out_of_the_openapi_document(client: TestClient) -> None:
    assert set(client.get("/openapi.json").json()["paths"]) == {"/ping"}


@pytest.mark.parametrize("kwargs", [pytest.param({}, id="fastapi-default-docs"),
                                    pytest.param({"docs_url": None}, id="fastapi-default-redoc")])
def test_refuses_an_app_with_cdn_pages(kwargs: dict[str, None]) -> None:
    with pytest.raises(ValueError, match="docs_url=None and redoc_url=None"):
        mount_offline_docs(FastAPI(**kwargs))
