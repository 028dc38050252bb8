"""The page of a layer in the browser: its palette, what it carries, its size limit, how it is
written (by the library and the command), and a real headless Chromium that opens it offline,
draws it, shows a scanline's numbers under the pointer and recolours it."""

import base64
import colorsys
import html
import json
import os
import re
import shutil
import sys

import numpy as np
import pytest

import stripemark_cli
from stripemark_cli import palette, scanline_table
from stripemark_cli.cli import main

sys.path.insert(0, os.path.dirname(__file__))
import browser  # noqa: E402

from stripemark_cli import viewer  # noqa: E402

try:
    import plotly
except ImportError:
    plotly = None
needs_plotly = pytest.mark.skipif(plotly is None, reason="plotly is not installed (the view extra)")

HATCHES = 20
PER_HATCH = 200
JUMP = 15


def hatch_layer():
    """Hatches along x, 10 mm long and 0.5 mm apart, drawn alternately left and right, joined by
    laser-off jumps; hatch k carries id k + 1, a power of 200 W and a diode level of 10 k."""
    xs, ys, ids, power, diode = [], [], [], [], []
    for k in range(HATCHES):
        along = np.linspace(0.0, 10.0, PER_HATCH)
        xs.append(along if k % 2 == 0 else along[::-1])
        ys.append(np.full(PER_HATCH, 0.5 * k))
        ids.append(np.full(PER_HATCH, k + 1))
        power.append(np.full(PER_HATCH, 200.0))
        diode.append(np.full(PER_HATCH, 10.0 * k))
        if k + 1 < HATCHES:
            end = 10.0 if k % 2 == 0 else 0.0
            xs.append(np.full(JUMP, end))
            ys.append(np.linspace(0.5 * k, 0.5 * (k + 1), JUMP + 2)[1:-1])
            ids.append(np.full(JUMP, -1))
            power.append(np.zeros(JUMP))
            diode.append(np.zeros(JUMP))
    join = np.concatenate
    return (join(xs), join(ys), join(ids).astype(np.int32),
            {"power": join(power), "diode": join(diode)})


def planned_hatches():
    """The plan of hatch_layer, each hatch 2 µm per index off the recorded one."""
    return np.array([[0.0, 0.5 * k + 0.002 * k, 10.0, 0.5 * k + 0.002 * k]
                     for k in range(HATCHES)])


def page_data(text):
    found = re.search(r'<script type="application/json" id="stripemark-data">(.*?)</script>',
                      text, re.S)
    return json.loads(found.group(1))


def decoded(spec):
    kinds = {"f4": np.float32, "i4": np.int32, "i1": np.int8}
    kind = np.dtype(kinds[spec["dtype"]]).newbyteorder("<")
    return np.frombuffer(base64.b64decode(spec["bdata"]), dtype=kind)


# --- the palette ---------------------------------------------------------------------------

def test_neighbouring_ids_lie_far_apart_in_hue():
    colours = palette.SCANLINE_COLOURS
    assert len(colours) >= 12 and len(set(colours)) == len(colours)

    def hls(colour):
        return colorsys.rgb_to_hls(*(int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5)))

    hues = [hls(colour)[0] * 360 for colour in colours]
    for k in range(len(hues)):  # k and k + 1, the last and the first too
        apart = abs(hues[k] - hues[(k + 1) % len(hues)]) % 360
        assert min(apart, 360 - apart) >= 90
    # None reads as the grey of "on no scanline".
    assert all(hls(colour)[2] > 0.5 for colour in colours)
    ids = np.array([-1, 0, 1, 2, 12, 13], dtype=np.int32)
    np.testing.assert_array_equal(palette.scanline_colour_index(ids), [-1, -1, 0, 1, 11, 0])


def test_the_picture_takes_the_same_palette():
    pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    from matplotlib.colors import to_hex

    from stripemark_cli import plotting

    assert [to_hex(row) for row in plotting._palette()] == list(palette.SCANLINE_COLOURS)


# --- what the page carries -----------------------------------------------------------------

@needs_plotly
def test_the_page_carries_the_packages_table_and_registration():
    x, y, ids, channels = hatch_layer()
    shown = stripemark_cli.view((x, y, ids), channels=channels, plan=planned_hatches(),
                                title="hatches <b>")
    data = page_data(shown.html)
    table = scanline_table(x, y, ids, channels=channels, rate=viewer.DEFAULT_RATE_HZ)
    for name in ("scanline_id", "first", "last", "count"):
        np.testing.assert_array_equal(decoded(data["rows"][name]), table[name])
    for name in ("length", "angle_deg", "duration", "mean_speed", "diode_mean"):
        np.testing.assert_allclose(decoded(data["rows"][name]), table[name], rtol=1e-6)
    np.testing.assert_array_equal(decoded(data["rows"]["planned_index"]), np.arange(HATCHES))
    np.testing.assert_allclose(decoded(data["rows"]["distance_mean"]),
                               0.002 * np.arange(HATCHES), atol=1e-6)
    assert [c["name"] for c in data["colourings"]] == [
        "scanline id", "mean power", "mean diode", "deviation from the plan"]
    # Laser-off samples are apart from the others, whatever their id; none is dropped.
    counts = {kind: data["samples"][kind]["count"] for kind in ("lased", "unassigned", "off")}
    assert counts == {"lased": HATCHES * PER_HATCH, "unassigned": 0,
                      "off": (HATCHES - 1) * JUMP}
    assert shown.note == ""
    # The title is text, never markup, and nothing closes the data's script early.
    assert "hatches &lt;b&gt;" in shown.html and "<b>" not in shown.html.split("<script>")[0]


@needs_plotly
def test_segments_run_along_the_lased_points():
    # The scanlines take in the laser-off jump after their hatch, as the labeller's do from
    # turn to turn: their segments still end where the hatch does.
    x, y, ids, channels = hatch_layer()
    ids = np.maximum.accumulate(ids)
    data = page_data(stripemark_cli.view((x, y, ids), channels=channels).html)
    table = scanline_table(x, y, ids)
    segments = {name: decoded(data["segments"][name]) for name in data["segments"]}
    hatch = 5  # from (10, 2.5) to (0, 2.5), then up the jump at x = 0
    assert table["y_end"][hatch] > 0.5 * hatch  # the table's end is in the jump
    ends = [segments[name][hatch] for name in ("x_start", "y_start", "x_end", "y_end")]
    np.testing.assert_allclose(ends, [10.0, 2.5, 0.0, 2.5], atol=1e-6)


@needs_plotly
def test_the_page_is_self_contained():
    x, y, ids, channels = hatch_layer()
    text = stripemark_cli.view((x, y, ids), channels=channels).html
    assert not re.search(r'<script[^>]+src=|<link[^>]+href=|@import|url\(https?:', text)
    assert "default-src 'none'" in text  # the page may fetch nothing, should a library try


@needs_plotly
@pytest.mark.parametrize("points, limit_mb, decimated", [
    (200_000, 20, False),  # fits: every sample
    (400_000, 7, True),  # 4.8 MB of plotly.js leaves room for some of them
    (400_000, 6, True),
])
def test_samples_are_decimated_below_the_limit(points, limit_mb, decimated):
    x = np.linspace(0.0, 10.0, points)
    y = np.repeat(np.arange(points // 100, dtype=np.float64), 100)[:points] * 0.01
    ids = (np.arange(points) // 100 + 1).astype(np.int32)
    limit = limit_mb * 1_000_000
    shown = stripemark_cli.view((x, y, ids), limit=limit)
    size = len(shown.html.encode())
    assert size <= limit
    data = page_data(shown.html)
    kept = data["samples"]["lased"]["count"]
    assert len(decoded(data["rows"]["scanline_id"])) == points // 100  # rows stay complete
    if not decimated:
        assert shown.note == "" and kept == points
        return
    step = int(re.search(r"every ([0-9,]+)(?:st|nd|rd|th) of", shown.note).group(1))
    assert step > 1 and kept == -(-points // step)
    assert f"of {points:,} is drawn ({kept:,})" in shown.note
    assert html.escape(shown.note) in shown.html
    # No more is left out than the limit asks: a sample more in every step would not fit.
    assert size + kept * 8 * 4 / 3 / (step - 1) > limit - 300_000


@needs_plotly
def test_non_finite_positions_are_named_not_drawn():
    x, y, ids, _ = hatch_layer()
    x = x.copy()
    x[[3, 4]] = np.nan
    shown = stripemark_cli.view((x, y, ids))
    assert shown.note == "2 points with positions that are not finite are not drawn"
    assert page_data(shown.html)["samples"]["lased"]["count"] == HATCHES * PER_HATCH - 2


@needs_plotly
def test_a_layer_is_annotated_when_no_ids_are_given():
    from stripemark_cli.samples import sample_layer

    x, y = sample_layer()
    data = page_data(stripemark_cli.view((x, y)).html)
    assert data["counts"]["scanlines"] == stripemark_cli.annotate(x, y).max()


@needs_plotly
@pytest.mark.parametrize("arrays, problem", [
    ((np.zeros(3),), "give a Layer, (x, y) or (x, y, ids), not 1 arrays"),
    ((np.zeros(3), np.zeros(2), np.ones(3, dtype=np.int32)), "equal lengths"),
])
def test_wrong_arrays_are_refused(arrays, problem):
    with pytest.raises(ValueError, match=re.escape(problem)):
        stripemark_cli.view(arrays)


# --- writing it ----------------------------------------------------------------------------

@needs_plotly
def test_save_writes_one_html_file_and_nothing_else(tmp_path):
    x, y, ids, _ = hatch_layer()
    shown = stripemark_cli.view((x, y, ids), title="t")
    target = shown.save(tmp_path / "layer.html")
    assert target.read_text(encoding="utf-8") == shown.html
    assert sorted(os.listdir(tmp_path)) == ["layer.html"]
    assert shown._repr_html_().startswith("<iframe srcdoc=")
    scan = tmp_path / "scan.csv"
    scan.write_text("x,y\n")
    for wrong in (scan, tmp_path / "layer"):
        with pytest.raises(ValueError, match="an .html file"):
            shown.save(wrong)
    assert scan.read_text() == "x,y\n"
    with pytest.raises(OSError, match="cannot write"):
        shown.save(tmp_path / "missing" / "layer.html")


@needs_plotly
def test_the_command_writes_one_page_per_layer(tmp_path, capsys):
    x, y, ids, channels = hatch_layer()
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        np.savez(tmp_path / folder / "scan.npz", x=x, y=y, **channels)
    np.savez(tmp_path / "other.npz", x=x, y=y)
    single = tmp_path / "one.html"
    assert main([str(tmp_path / "a" / "scan.npz"), "--view", str(single)]) == 0
    assert page_data(single.read_text(encoding="utf-8"))["counts"]["points"] == len(x)
    pages = tmp_path / "pages"
    # Two inputs of one name: the second would replace the first's page, and fails.
    code = main([str(tmp_path / "a" / "scan.npz"), str(tmp_path / "other.npz"),
                 str(tmp_path / "b" / "scan.npz"), "--view", f"{pages}/"])
    assert code == 1
    assert sorted(os.listdir(pages)) == ["other.html", "scan.html"]
    assert "would overwrite that of" in capsys.readouterr().err


@needs_plotly
def test_the_command_shows_the_registration_to_its_plan(tmp_path):
    from recorded_like import _layer_dir

    real = _layer_dir() / "0000050.txt"
    if not real.is_file():
        pytest.skip(f"the real layers are absent: {real}")
    plan = tmp_path / "plan.txt"
    shutil.copy(real, plan)
    assert main([str(real), "--plan", str(plan), "--view", str(tmp_path / "layer.html")]) == 0
    data = page_data((tmp_path / "layer.html").read_text(encoding="utf-8"))
    assert data["colourings"][-1] == {"name": "deviation from the plan", "column": "distance_mean"}
    matched = decoded(data["rows"]["planned_index"])
    assert np.count_nonzero(matched >= 0) == 162  # as its summary line says
    assert np.isfinite(decoded(data["rows"]["distance_mean"])[matched >= 0]).all()


@needs_plotly
@pytest.mark.parametrize("arguments, problem", [
    (["--view", "x.png"], "--view x.png: cannot write '.png' files; use .html"),
    (["--view", "x.html", "--workers", "2"], "leave out --workers and --scheduler"),
])
def test_the_command_refuses_wrong_views(tmp_path, capsys, monkeypatch, arguments, problem):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as raised:
        main(arguments)
    assert raised.value.code == 2
    assert problem in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_the_command_names_the_extra_without_plotly(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "plotly", None)
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as raised:
        main(["--view", "layer.html"])
    assert raised.value.code == 2
    assert "--view needs plotly, which is not installed: pip install 'stripemark[view]'" in (
        capsys.readouterr().err)
    assert os.listdir(tmp_path) == []


# --- in a real browser ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def driver():
    if plotly is None:
        pytest.skip("plotly is not installed (the view extra)")
    reason = browser.missing()
    if reason is not None:
        if os.environ.get("CI") == "true" and not os.environ.get("STRIPEMARK_NO_BROWSER"):
            pytest.fail(f"CI needs the browser test: {reason}")
        pytest.skip(os.environ.get("STRIPEMARK_NO_BROWSER") or reason)
    started = browser.start()
    yield started
    started.quit()


def pointer_at(driver, x, y):
    """Moves the pointer over the plot's point (x, y) in mm."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    left, top = driver.execute_script(
        "var gd = document.getElementById('stripemark-plot'), box = gd.getBoundingClientRect();"
        "var xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis;"
        "return [box.left + xa._offset + xa.l2p(arguments[0]),"
        "        box.top + ya._offset + ya.l2p(arguments[1])];", x, y)
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(left) - 3, int(top) - 3)
    actions.pointer_action.move_to_location(int(left), int(top))
    actions.perform()
    ActionChains(driver).pause(0.3).perform()


def plot_pixels(driver):
    """How many pixels of the plot differ from its background (read from a screenshot: a WebGL
    canvas reads back blank)."""
    from io import BytesIO

    image = pytest.importorskip("PIL.Image", reason="pillow is not installed")
    element = driver.find_element("id", "stripemark-plot")
    shot = np.asarray(image.open(BytesIO(element.screenshot_as_png)).convert("RGB"), dtype=np.int16)
    background = np.array([255, 255, 255])
    inside = shot[60:-60, 80:-40]  # within the axes, away from labels and the mode bar
    return int(np.count_nonzero(np.abs(inside - background).sum(axis=2) > 60))


@needs_plotly
def test_the_browser_draws_hovers_and_recolours(driver, tmp_path):
    x, y, ids, channels = hatch_layer()
    target = stripemark_cli.view((x, y, ids), channels=channels, plan=planned_hatches(),
                                 title="hatches").save(tmp_path / "layer.html")
    driver.get_log("browser")  # what earlier pages left
    browser.load(driver, target)
    assert plot_pixels(driver) > 2000
    # Hatch 7 (id 8) runs along y = 3.5; its middle, away from both ends.
    pointer_at(driver, 5.0, 3.5)
    tooltip = driver.find_element("id", "stripemark-tooltip")
    text = tooltip.text
    assert "scanline 8" in text and f"count: {PER_HATCH}" in text, text
    assert "planned hatch: 7" in text and "mean diode: 70" in text, text
    colour = "return document.getElementById('stripemark-plot').data[0].line.color"
    first = driver.execute_script(colour)
    from selenium.webdriver.support.ui import Select

    Select(driver.find_element("id", "stripemark-colour")).select_by_visible_text("mean diode")
    browser.wait_drawn(driver)
    scale = driver.find_element("id", "stripemark-scale").text
    assert scale.startswith("0 ") and "190 in 12 steps" in scale, scale
    assert driver.execute_script(colour) != first
    assert plot_pixels(driver) > 2000
    assert browser.console_errors(driver) == []
    assert browser.outside_requests(driver) == []
