"""The picture: what each colour's path holds, that it stays a few paths for any number of
points, its labels and title, and the three file formats."""

import numpy as np
import pytest
from stripemark_cli import plotting

matplotlib = pytest.importorskip("matplotlib", reason="matplotlib is not installed")
from matplotlib.path import Path  # noqa: E402

MOVE, LINE = Path.MOVETO, Path.LINETO


def drawn_paths(figure):
    """The paths drawn, bottom first: the grey one, then one for each colour."""
    axes = figure.axes[0]
    return [path for collection in axes.collections for path in collection.get_paths()]


def test_each_path_holds_its_segments():
    # Index:      0    1    2    3    4    5    6    7     8    9
    x = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, np.nan, 8.0, 9.0])
    y = np.zeros(10)
    ids = np.array([-1, 1, 1, 1, -1, 2, 2, 2, 2, 20], dtype=np.int32)
    grey, first, second, *others = drawn_paths(plotting.figure(x, y, ids, "t"))
    colours = len(plotting._palette())
    # Grey: the jumps 0-1, 3-4, 4-5 and 8-9, in two pieces; id 20 alone has no segment, and
    # takes the colour of id 20 - colours, which then draws only id 2.
    np.testing.assert_array_equal(grey.vertices[:, 0], [0, 1, 3, 4, 5, 8, 9])
    np.testing.assert_array_equal(grey.codes, [MOVE, LINE, MOVE, LINE, LINE, MOVE, LINE])
    np.testing.assert_array_equal(first.vertices[:, 0], [1, 2, 3])
    np.testing.assert_array_equal(first.codes, [MOVE, LINE, LINE])
    # The segments that touch the NaN point are left out; the pieces either side remain.
    np.testing.assert_array_equal(second.vertices[:, 0], [5, 6])
    assert len(others) == colours - 2 and all(len(path.vertices) == 0 for path in others)


def test_the_picture_is_a_few_paths_whatever_the_number_of_points():
    from stripemark_cli import samples

    x, y = samples.island_raster(30_000)
    ids = np.repeat(np.arange(1, 301, dtype=np.int32), 100)
    ids[::7] = -1
    paths = drawn_paths(plotting.figure(x, y, ids, "t"))
    assert len(paths) == 1 + len(plotting._palette())
    assert sum(len(path.vertices) for path in paths) < 2 * len(x)


def test_axes_title_and_legend():
    ids = np.array([-1, 1, 1, -1, 2, 2], dtype=np.int32)
    figure = plotting.figure(np.arange(6.0), np.arange(6.0), ids, "layer 7")
    axes = figure.axes[0]
    assert (axes.get_xlabel(), axes.get_ylabel(), axes.get_title()) == ("x (mm)", "y (mm)", "layer 7")
    legend = [text.get_text() for text in figure.legends[0].get_texts()]
    assert legend == ["2 scanlines, one colour each (the colours repeat)",
                      "grey: 2 points on no scanline"]
    # The limits are those of the points: the aspect is kept by widening, never by cutting.
    x_low, x_high = axes.get_xlim()
    assert x_low <= 0 and x_high >= 5


@pytest.mark.parametrize("label, title", [
    ("/data/build 12/layers/0000050.txt", "0000050.txt"),
    ("layers/scan.csv", "scan.csv"),
    ("sample layer", "sample layer"),
])
def test_png_title_is_the_file_name(monkeypatch, label, title):
    titles = []
    original = plotting.figure

    def spy(x, y, ids, given):
        titles.append(given)
        return original(x, y, ids, given)

    monkeypatch.setattr(plotting, "figure", spy)
    plotting.render_png(np.zeros(2), np.zeros(2), np.ones(2, np.int32), label)
    assert titles == [title]


@pytest.mark.parametrize("file_format, magic", [
    ("png", b"\x89PNG\r\n\x1a\n"),
    ("svg", b"<?xml"),
    ("pdf", b"%PDF-"),
])
def test_formats(file_format, magic):
    from stripemark_cli import samples

    x, y = samples.oblique_raster(5_000)
    ids = np.repeat(np.arange(1, 51, dtype=np.int32), 100)
    picture = plotting.render(x, y, ids, "t", file_format=file_format)
    assert picture.startswith(magic)
    # The same path gives the same file (no dates, no random ids), and the vector formats hold
    # the path as one or two images (matplotlib may merge the grey and the colour one), not as
    # thousands of vertices.
    assert plotting.render(x, y, ids, "t", file_format=file_format) == picture
    if file_format == "svg":
        assert picture.count(b"<image") in (1, 2)
    if file_format == "pdf":
        assert picture.count(b"/Subtype /Image") in (1, 2)


@pytest.mark.parametrize("x, ids", [
    ([], []),
    ([1.0], [1]),
    ([np.nan, np.nan, np.inf], [-1, 1, 1]),
], ids=["no points", "one point", "nothing finite"])
def test_degenerate_paths_still_give_a_picture(x, ids):
    x = np.array(x, dtype=np.float64)
    picture = plotting.render(x, x.copy(), np.array(ids, dtype=np.int32), "t")
    assert picture.startswith(b"\x89PNG")


def test_bad_arguments():
    with pytest.raises(ValueError, match=r"cannot draw a picture as 'jpg'; the formats are png, svg, pdf"):
        plotting.render(np.zeros(2), np.zeros(2), np.ones(2, np.int32), "t", file_format="jpg")
    with pytest.raises(ValueError, match=r"equal lengths, not of shapes \(3,\), \(2,\) and \(2,\)"):
        plotting.figure(np.zeros(3), np.zeros(2), np.ones(2, np.int32), "t")


@pytest.mark.parametrize("span_x, span_y", [(100.0, 5.0), (5.0, 100.0), (10.0, 10.0)],
                         ids=["long", "tall", "square"])
def test_the_frame_follows_the_part(span_x, span_y):
    # A part's outline: the axes show it at equal scales, filling the frame along its length.
    x = np.array([0.0, span_x, span_x, 0.0, 0.0])
    y = np.array([0.0, 0.0, span_y, span_y, 0.0])
    figure = plotting.plot(x, y, np.full(5, -1, dtype=np.int32), "part")
    figure.canvas.draw()
    box = figure.axes[0].get_window_extent()
    assert box.width / box.height == pytest.approx(span_x / span_y, rel=0.02)
    # The figure, too, is long where the part is long.
    width, height = figure.get_size_inches()
    assert (width > 1.5 * height, height > 1.5 * width) == (span_x > span_y * 2, span_y > span_x * 2)
    x_low, x_high = figure.axes[0].get_xlim()
    y_low, y_high = figure.axes[0].get_ylim()
    assert (x_high - x_low) <= 1.1 * span_x and (y_high - y_low) <= 1.1 * span_y
