"""The page of a layer in the browser (stripemark_cli.view), printed as figures: for generated
layers of 10^5, 10^6 and 10^7 points and a real planned layer sampled at 100 kHz, the time to
make and write the page, its size, and the time until a headless Chromium has drawn it (from
opening the file to the plot's first drawing, WebGL on SwiftShader where there is no GPU; by the
driver's clock, and in brackets by the page's own, from the start of its navigation; and the
CPU time of the page's main thread until then, steadier than either on a busy machine).

Targets: at most 2 s to write the page of 10^6 points; at most 3 s to draw the real layer and
5 s at 10^6; every page at most 20 MB (where the samples would make it larger they are
decimated, which the last column says).

    python benchmarks/view.py [--quick]     (--quick: 10^5 points and the real layer)
    python benchmarks/view.py --screenshot docs/view-layer.png
                                             the real layer's page, a scanline under the pointer
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python")]

import stripemark_cli  # noqa: E402
from stripemark_cli import samples  # noqa: E402

import browser  # noqa: E402
from recorded_like import _layer_dir  # noqa: E402

REAL_LAYER = _layer_dir() / "0000050.txt"


FLOOR = "floor: plotly.js alone"


def floor_page() -> str:
    """A page of plotly.js and nothing else, marked drawn once it has run: what every page
    costs before its layer."""
    from stripemark_cli.viewer import _plotly_js

    return ("<!DOCTYPE html><html><body><div id='stripemark-plot'></div><script>"
            + _plotly_js() + "</script><script>performance.mark('stripemark-drawn');"
            "document.getElementById('stripemark-plot').setAttribute('data-drawn', '1');"
            "</script></body></html>")


def layers(quick: bool):
    """(name, x, y, ids) of each layer measured."""
    yield FLOOR, None, None, None
    for points in (10**5,) if quick else (10**5, 10**6, 10**7):
        x, y = samples.oblique_raster(points)
        yield f"generated, {points:.0e} points", x, y, stripemark_cli.annotate(x, y)
    if REAL_LAYER.is_file():
        layer = next(iter(stripemark_cli.read_layers(REAL_LAYER, rate=100e3)))
        yield f"real layer {REAL_LAYER.stem}, {len(layer.x):,} points", layer, None, None
    else:
        print(f"(the real layer {REAL_LAYER} is absent: skipped)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^5 points and the real layer")
    parser.add_argument("--screenshot", type=Path, metavar="PNG",
                        help="only take the picture of the real layer's page")
    args = parser.parse_args()
    if args.screenshot is not None:
        return screenshot(args.screenshot)
    reason = browser.missing()
    if reason is not None:
        print(f"(no browser: {reason}; the drawing times are not measured)")
    try:
        import plotly  # noqa: F401
    except ImportError:
        print("the view benchmark needs plotly: pip install 'stripemark[view]'; skipped")
        return 0
    load = os.getloadavg()[0]
    print(f"page of a layer in the browser; {os.cpu_count()} CPUs, load average {load:.1f}")
    print(f"{'layer':<38} {'write s':>8} {'MB':>6} {'draw s':>7} {'(page)':>7} {'CPU s':>6}  decimated")
    driver = None if reason is not None else browser.start()
    try:
        with tempfile.TemporaryDirectory() as folder:
            for number, (name, x, y, ids) in enumerate(layers(args.quick)):
                target = Path(folder, f"{number}.html")
                started = time.perf_counter()
                if name == FLOOR:
                    target.write_text(floor_page(), encoding="utf-8")
                    note = "-"
                else:
                    shown = (stripemark_cli.view(x) if ids is None
                             else stripemark_cli.view((x, y, ids), title=name))
                    shown.save(target)
                    note = shown.note.split(";")[0] or "no"
                written = time.perf_counter() - started
                size = target.stat().st_size / 1e6
                drawn = own = cpu = float("nan")
                if driver is not None:
                    driver.get("about:blank")
                    driver.execute_cdp_cmd("Performance.enable", {})
                    drawn = browser.load(driver, target)
                    own = browser.page_seconds(driver)
                    cpu = browser.main_thread_seconds(driver)
                print(f"{name:<38} {written:>8.2f} {size:>6.1f} {drawn:>7.2f} {own:>7.2f} "
                      f"{cpu:>6.2f}  {note}", flush=True)
    finally:
        if driver is not None:
            driver.quit()
    return 0


def screenshot(target: Path) -> int:
    """The real layer's page as a reader sees it, the pointer on a hatch in the middle."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    layer = next(iter(stripemark_cli.read_layers(REAL_LAYER, rate=100e3)))
    driver = browser.start(1280, 820)
    try:
        with tempfile.TemporaryDirectory() as folder:
            page = stripemark_cli.view(layer, title=f"{REAL_LAYER.name} at 100 kHz").save(
                Path(folder, "layer.html"))
            browser.load(driver, page)
            # The middle of the scanline nearest the middle of the layer.
            left, top = driver.execute_script("""
                var gd = document.getElementById('stripemark-plot'), box = gd.getBoundingClientRect();
                var xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis;
                var r = xa.range, s = ya.range, x = (r[0] + r[1]) / 2, y = (s[0] + s[1]) / 2;
                return [box.left + xa._offset + xa.l2p(x), box.top + ya._offset + ya.l2p(y)];""")
            actions = ActionBuilder(driver)
            actions.pointer_action.move_to_location(int(left), int(top))
            actions.perform()
            time.sleep(0.5)
            driver.save_screenshot(str(target))
    finally:
        driver.quit()
    print(f"{target}: the page of {REAL_LAYER.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
