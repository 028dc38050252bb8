"""A picture of an annotated scan path: each scanline in a colour, points on no scanline grey.

matplotlib is imported only here and only when a picture is asked for, so the command line
starts fast and runs without it.

A layer has hundreds of thousands of points. Drawn as one short line per pair of points, the
renderer spends seconds on the per-line overhead; here the segments that share a colour are
joined into one path (pieces separated by moves), so the picture is 13 paths, whatever the
number of points: grey for everything on no scanline, and one path for each of the 12 colours
that the scanlines take in turn (:mod:`stripemark_cli.palette`).
"""

from __future__ import annotations

import io
import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .palette import SCANLINE_COLOURS, UNASSIGNED_COLOUR, drawn_path, scanline_colour_index
from .scanlines import scanline_count

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.path import Path

__all__ = ["FORMATS", "UNASSIGNED_COLOUR", "figure", "plot", "render", "render_png"]

#: The file formats a picture can be written in, by the output's suffix (without the dot).
FORMATS = ("png", "svg", "pdf")
_LINE_WIDTH = 1.2
# The frame of the data, in inches: its longer side, and the least its shorter side may be so
# that a long, narrow part is still seen as a line of hatches.
_FRAME_INCHES = 8.0
_LEAST_FRAME_INCHES = 1.5
# Room around the frame for the axes' labels, the title and the legend.
_MARGIN_INCHES = (1.3, 1.7)


def render(
    x: npt.NDArray[np.floating],
    y: npt.NDArray[np.floating],
    ids: npt.NDArray[np.int32],
    title: str,
    *,
    file_format: str = "png",
) -> bytes:
    """The picture of the path, in ``file_format`` (one of ``FORMATS``), as bytes.

    Returned rather than written, so that a failure never leaves half a file.
    """
    if file_format not in FORMATS:
        raise ValueError(f"cannot draw a picture as {file_format!r}; "
                         f"the formats are {', '.join(FORMATS)}")
    from matplotlib import rc_context

    buffer = io.BytesIO()
    # No creation date in the vector formats and a fixed salt for the SVG element ids: the same
    # path gives the same file.
    metadata: dict[str, str | None] = {} if file_format == "png" else (
        {"Date": None} if file_format == "svg" else {"CreationDate": None})
    with rc_context({"svg.hashsalt": "stripemark"}):
        figure(x, y, ids, title).savefig(buffer, format=file_format, metadata=metadata)
    return buffer.getvalue()


def figure(
    x: npt.NDArray[np.floating], y: npt.NDArray[np.floating], ids: npt.NDArray[np.int32],
    title: str,
) -> Figure:
    """The matplotlib figure of the path, not attached to pyplot (nothing global changes).

    Positions are taken to be in millimetres; NaN and infinite positions are left out.
    ``title`` is shown as it is given.
    """
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.legend_handler import HandlerTuple
    from matplotlib.lines import Line2D

    x64, y64, ids = drawn_path(x, y, ids)
    finite = np.isfinite(x64) & np.isfinite(y64)
    width, height = _frame(x64[finite], y64[finite])
    result = Figure(figsize=(width + _MARGIN_INCHES[0], height + _MARGIN_INCHES[1]), dpi=120,
                    layout="constrained")
    FigureCanvasAgg(result)
    axes = result.add_subplot()
    palette = _palette()
    grey, colour_paths = _paths(x64, y64, ids, len(palette))
    _draw(axes, [grey], [UNASSIGNED_COLOUR])
    # Grey below, colour on top, so that the scanlines stay visible where the path crosses
    # itself (a jump across an island, a turn overlapping the next line).
    _draw(axes, colour_paths, list(palette))
    if finite.any():
        xs, ys = x64[finite], y64[finite]
        axes.update_datalim([(xs.min(), ys.min()), (xs.max(), ys.max())])
        axes.autoscale_view()
    # Equal scales, the axes shrunk to the data: with the figure sized to the part, the frame
    # follows it.
    axes.set_aspect("equal", adjustable="box")
    axes.set_xlabel("x (mm)")
    axes.set_ylabel("y (mm)")
    axes.set_title(title)

    scanlines = scanline_count(ids)
    unassigned = int(np.count_nonzero(ids <= 0))
    # A few colours side by side stand for all of them (a tuple handle, drawn by HandlerTuple).
    sample: Any = tuple(Line2D([], [], color=colour, linewidth=3) for colour in palette[[0, 2, 4]])
    result.legend(
        [sample, Line2D([], [], color=UNASSIGNED_COLOUR, linewidth=3)],
        [f"{_count(scanlines, 'scanline')}, one colour each (the colours repeat)",
         f"grey: {_count(unassigned, 'point')} on no scanline"],
        handler_map={tuple: HandlerTuple(ndivide=None, pad=0)},
        loc="outside lower center", ncols=2, frameon=False, handlelength=3)
    return result


def plot(
    x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike, title: str = "",
) -> Figure:
    """A picture of an annotated scan path: each scanline in a colour, points on no scanline grey.

    Parameters
    ----------
    x, y : array_like
        Positions in mm, one-dimensional; NaN and infinite positions are left out.
    ids : array_like of int
        One scanline id per point, as ``stripemark.annotate_scanlines`` gives them; 0 or less
        is "on no scanline".
    title : str
        Shown above the path as given.

    Returns
    -------
    matplotlib.figure.Figure
        Not attached to pyplot (nothing global changes); its frame follows the path's aspect.

    Examples
    --------
    >>> import stripemark, stripemark_cli
    >>> from stripemark_cli.samples import sample_layer
    >>> x, y = sample_layer()
    >>> figure = stripemark_cli.plot(x, y, stripemark.annotate_scanlines(x, y), "sample")
    >>> figure.savefig("sample.png")
    """
    return figure(np.asarray(x), np.asarray(y), np.asarray(ids), title)


def _frame(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> tuple[float, float]:
    """Width and height in inches of a frame that shows the points at equal scales."""
    if not len(x):
        return _FRAME_INCHES, _FRAME_INCHES
    span_x = float(x.max() - x.min())
    span_y = float(y.max() - y.min())
    if not (span_x > 0 or span_y > 0):
        return _FRAME_INCHES, _FRAME_INCHES
    if span_x >= span_y:
        return _FRAME_INCHES, max(_LEAST_FRAME_INCHES, _FRAME_INCHES * span_y / span_x)
    return max(_LEAST_FRAME_INCHES, _FRAME_INCHES * span_x / span_y), _FRAME_INCHES


def render_png(
    x: npt.NDArray[np.floating], y: npt.NDArray[np.floating], ids: npt.NDArray[np.int32],
    label: str,
) -> bytes:
    """The PNG picture of the path, titled with the file name of ``label`` (an input's path)."""
    return render(x, y, ids, os.path.basename(label) or label, file_format="png")


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}" if number == 1 else f"{number} {noun}s"


def _paths(
    x: npt.NDArray[np.float64], y: npt.NDArray[np.float64], ids: npt.NDArray[np.integer],
    colours: int,
) -> tuple[Path, list[Path]]:
    """The grey path and the path of each colour, each one compound path of all its pieces."""
    from matplotlib.path import Path

    # The class of each segment (point i to point i + 1): the colour of its scanline when both
    # ends lie on it, grey otherwise (jumps, turns, rejected stretches); -1 when not drawable.
    grey = colours
    inside = (ids[:-1] == ids[1:]) & (ids[:-1] > 0)
    kind = np.where(inside, scanline_colour_index(ids[:-1]), grey)
    finite = np.isfinite(x) & np.isfinite(y)
    kind[~(finite[:-1] & finite[1:])] = -1
    points = np.column_stack([x, y])

    def path_of(selected: npt.NDArray[np.bool_]) -> Path:
        # A point is a vertex when the segment before or after it is drawn; it starts a new
        # piece (a move, not a line) when the segment before it is not.
        before = np.zeros(len(x), dtype=np.bool_)
        after = np.zeros(len(x), dtype=np.bool_)
        before[1:] = selected
        after[:-1] = selected
        vertex = before | after
        codes = np.where(before[vertex], Path.LINETO, Path.MOVETO).astype(Path.code_type)
        return Path(points[vertex], codes)

    return path_of(kind == grey), [path_of(kind == colour) for colour in range(colours)]


def _draw(axes: Axes, paths: list[Path], colours: Any) -> None:
    from matplotlib.collections import PathCollection

    # Rasterised in the vector formats too: a layer's hundreds of thousands of vertices would
    # make an SVG or PDF file slow to open, for nothing that can be seen.
    collection = PathCollection(paths, facecolors="none", edgecolors=colours,
                                linewidths=_LINE_WIDTH, rasterized=True)
    axes.add_collection(collection, autolim=False)


def _palette() -> npt.NDArray[np.float64]:
    """The scanlines' colours as RGBA rows."""
    from matplotlib.colors import to_rgba_array

    return np.asarray(to_rgba_array(SCANLINE_COLOURS), dtype=np.float64)
