"""The browser for the page tests."""

import os
import shutil
from collections.abc import Iterator
from typing import Any

import pytest

CHROMIUM = "/usr/bin/chromium"


@pytest.fixture(scope="session")
def browser() -> Iterator[Any]:
    """A headless Chromium driven by Playwright: the system's browser, never a downloaded one."""
    if os.environ.get("QUORIN_UNDER_ASAN") == "1":
        pytest.skip("the browser does not run with the sanitizer runtime preloaded")
    if not (os.access(CHROMIUM, os.X_OK) or shutil.which("chromium")):
        pytest.skip("Chromium is not installed (scripts/test.sh installs the Debian package)")
    sync_api = pytest.importorskip(
        "playwright.sync_api", reason="Playwright is not installed (scripts/test.sh installs it)"
    )
    with sync_api.sync_playwright() as playwright:
        launched = playwright.chromium.launch(
            executable_path=CHROMIUM if os.access(CHROMIUM, os.X_OK) else shutil.which("chromium"),
            headless=True,
        )
        try:
            yield launched
        finally:
            launched.close()


class PageRecorder:
    """A browser page that keeps what went to its console and every script error."""

    def __init__(self, page: Any) -> None:
        self.page = page
        self.errors: list[str] = []
        page.on(
            "console", lambda message: message.type == "error" and self.errors.append(message.text)
        )
        page.on("pageerror", lambda error: self.errors.append(str(error)))
        page.on(
            "dialog",
            lambda dialog: (self.errors.append(f"dialog: {dialog.message}"), dialog.dismiss()),
        )


@pytest.fixture
def page(browser: Any) -> Iterator[PageRecorder]:
    context = browser.new_context(viewport={"width": 1200, "height": 900})
    try:
        yield PageRecorder(context.new_page())
    finally:
        context.close()
