"""A headless Chromium driven by Selenium, for the pages of stripemark_cli.viewer: the tests and
benchmarks/view.py share it.

The browser and its driver are Debian's (chromium, chromium-driver): the Service names the
driver, so Selenium Manager never runs and nothing is downloaded. The network is off: every
request goes to a proxy on a dead address, and the performance log names every request made,
so that a page reaching for anything but its own file is caught. WebGL runs on SwiftShader
where there is no GPU.
"""

from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

DRIVER = "/usr/bin/chromedriver"
BROWSER_NAMES = ("chromium", "chromium-browser")
# Variables of the run that must not reach the browser: a sanitizer's runtime preloaded into the
# test interpreter would be preloaded into every process of the browser too.
_KEPT_OUT = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
             "PYTHONMALLOC")


def missing() -> str | None:
    """Why no browser can be driven here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (tools/requirements-extras.txt)"
    if not os.access(DRIVER, os.X_OK):
        return f"{DRIVER} is missing (Debian: apt-get install chromium-driver)"
    if not any(shutil.which(name) for name in BROWSER_NAMES):
        return "chromium is not installed (Debian: apt-get install chromium)"
    return None


def start(width: int = 1280, height: int = 900):  # -> selenium WebDriver
    """A headless Chromium with the network off."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    os.environ["SE_OFFLINE"] = "true"  # never Selenium Manager, whatever else happens
    options = webdriver.ChromeOptions()
    binary = next(path for path in map(shutil.which, BROWSER_NAMES) if path)
    options.binary_location = binary
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     f"--window-size={width},{height}", "--proxy-server=127.0.0.1:9",
                     "--proxy-bypass-list=<-loopback>", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
                     "--hide-scrollbars"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    env = {name: value for name, value in os.environ.items() if name not in _KEPT_OUT}
    service = Service(executable_path=DRIVER, env=env)
    return webdriver.Chrome(service=service, options=options)


def load(driver, page: Path, timeout: float = 120.0) -> float:
    """Opens ``page`` from its file URL; the seconds until its plot is drawn."""
    from selenium.webdriver.support.ui import WebDriverWait

    started = time.perf_counter()
    driver.get(page.resolve().as_uri())
    WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: d.execute_script(
            "var p = document.getElementById('stripemark-plot');"
            "return p !== null && p.getAttribute('data-drawn') === '1';"))
    return time.perf_counter() - started


def page_seconds(driver) -> float:
    """The seconds from the start of the navigation to the plot's first drawing, by the page's
    own clock (the driver's figure adds the switch of renderer and its own round trips)."""
    return float(driver.execute_script(
        "var m = performance.getEntriesByName('stripemark-drawn');"
        "return m.length ? m[0].startTime / 1000 : NaN;"))


def main_thread_seconds(driver) -> float:
    """The CPU time of the page's main thread so far (from the DevTools metrics, after
    ``Performance.enable``): on a busy machine a steadier figure than the wall clock's."""
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return float(next((m["value"] for m in metrics if m["name"] == "ThreadTime"), float("nan")))


def wait_drawn(driver, timeout: float = 60.0) -> None:
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: d.execute_script(
            "return document.getElementById('stripemark-plot').getAttribute('data-drawn')"
            " === '1';"))


def console_errors(driver) -> list[str]:
    return [entry["message"] for entry in driver.get_log("browser")
            if entry.get("level") == "SEVERE"]


def outside_requests(driver) -> list[str]:
    """The URLs the page asked for that are neither its file nor data it carries."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            url = message["params"]["request"]["url"]
            if not url.startswith(("file:", "data:", "blob:", "about:")):
                urls.append(url)
    return urls
