"""The docs page in a real browser: Debian's headless Chromium, driven through chromium-driver."""

from __future__ import annotations

import json
import os
import shutil
from collections.abc import Iterator
from pathlib import Path

import pytest
from demo_support import running_demo

IN_CI = os.environ.get("CI", "").lower() in ("1", "true", "yes")
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
WAIT = 30


@pytest.fixture(scope="module")
def browser(tmp_path_factory: pytest.TempPathFactory) -> Iterator[object]:
    if CHROMIUM is None or CHROMEDRIVER is None:
        message = "Debian's chromium and chromium-driver are not installed: no browser test"
        if IN_CI:
            pytest.fail(message)
        pytest.skip(message)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in (
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        "--window-size=1400,2000", f"--user-data-dir={tmp_path_factory.mktemp('chromium')}",
        # Every host but this machine is unreachable, as on a machine without internet: the
        # page must find all it needs at 127.0.0.1.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-default-apps",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The driver path is given, so Selenium never looks for (or downloads) a driver of its own.
    driver = webdriver.Chrome(options=options, service=Service(executable_path=CHROMEDRIVER))
    try:
        yield driver
    finally:
        driver.quit()


def test_docs_page_authorises_and_runs_the_query(browser: object, tmp_path: Path) -> None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.remote.webdriver import WebDriver
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import WebDriverWait

    assert isinstance(browser, WebDriver)
    driver = browser
    wait = WebDriverWait(driver, WAIT)

    with running_demo(tmp_path / "data") as demo:
        driver.get(f"{demo.base}/docs")
        wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, ".swagger-ui .opblock")))
        assert driver.title == "Quillmere demo shop - Swagger UI"

        # Authorize: the bearer scheme's dialog takes the token.
        driver.find_element(By.CSS_SELECTOR, ".auth-wrapper button.authorize").click()
        field = wait.until(ec.visibility_of_element_located(
            (By.CSS_SELECTOR, ".modal-ux .auth-container input")))
        field.send_keys(demo.tokens["alice"])
        driver.find_element(By.CSS_SELECTOR, ".modal-ux .auth-btn-wrapper button.authorize").click()
        wait.until(ec.presence_of_element_located(
            (By.CSS_SELECTOR, '.modal-ux button[aria-label="Remove authorization"]')))
        driver.find_element(By.CSS_SELECTOR, ".modal-ux button.btn-done").click()

        # The query operation of the orders: open it, try it out, execute.
        operation = next(
            block for block in driver.find_elements(By.CSS_SELECTOR, ".opblock.opblock-get")
            if block.find_element(By.CSS_SELECTOR, ".opblock-summary-path")
            .get_attribute("data-path") == "/v1/shop/orders"
        )
        operation.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
        wait.until(lambda _: operation.find_elements(By.CSS_SELECTOR, "button.try-out__btn"))
        operation.find_element(By.CSS_SELECTOR, "button.try-out__btn").click()
        wait.until(lambda _: operation.find_elements(By.CSS_SELECTOR, "button.execute"))
        operation.find_element(By.CSS_SELECTOR, "button.execute").click()

        status = wait.until(lambda _: operation.find_elements(
            By.CSS_SELECTOR, ".live-responses-table .response .response-col_status"))
        assert status[0].text.strip() == "200"
        body = operation.find_element(
            By.CSS_SELECTOR, ".live-responses-table .response-col_description pre").text
        rows = json.loads(body)["data"]["items"]
        assert [row["customer"] for row in rows] == ["Ada", "Grace", "Ada"]
        # The request the page sent carried the token.
        curl = operation.find_element(By.CSS_SELECTOR, ".curl-command").text
        assert f"Authorization: Bearer {demo.tokens['alice']}" in curl

        # Nothing the page needed failed to load, though other hosts were unreachable.
        errors = [entry["message"] for entry in driver.get_log("browser")
                  if entry["level"] == "SEVERE"]
        assert errors == []
