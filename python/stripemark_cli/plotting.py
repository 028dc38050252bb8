"""A picture of an annotated scan path: each scanline in a colour, points on no scanline grey.

matplotlib is imported only here and only when a picture is asked for, so the command line
starts fast and runs without it.
"""

from __future__ import annotations

import io

import numpy as np
import numpy.typing as npt

UNASSIGNED_COLOUR = "#b4b4b4"


def render_png(
    x: npt.NDArray[np.floating], y: npt.NDArray[np.floating], ids: npt.NDArray[np.int32], title: str
) -> bytes:
    """The PNG image of the path, as bytes, so that a failure never leaves half a file."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.figure import Figure

    figure = Figure(figsize=(8, 8), dpi=120)
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    # The path as segments between consecutive points: a segment inside one scanline takes that
    # scanline's colour, every other one (jumps, turns, rejected stretches) is grey.
    points = np.column_stack([x, y])
    segments = np.stack([points[:-1], points[1:]], axis=1)
    inside = (ids[:-1] == ids[1:]) & (ids[:-1] > 0)
    # NaN and infinite positions have no place in the picture.
    drawable = np.isfinite(segments).all(axis=(1, 2))
    segments, inside, starts = segments[drawable], inside[drawable], ids[:-1][drawable]
    palette = _palette()
    colours = np.empty((len(segments), 4))
    colours[:] = to_rgba(UNASSIGNED_COLOUR)
    # 20 qualitative colours in turn: neighbouring scanlines always differ.
    colours[inside] = palette[(starts[inside] - 1) % len(palette)]
    # Grey below, colour on top, so that the scanlines stay visible where the path crosses itself.
    order = np.argsort(inside, kind="stable")
    axes.add_collection(LineCollection(segments[order], colors=colours[order], linewidths=1.2,
                                       rasterized=True))
    axes.autoscale_view()
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_title(title)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    return buffer.getvalue()


def _palette() -> npt.NDArray[np.float64]:
    from matplotlib import colormaps

    qualitative = colormaps["tab20"]
    return np.asarray(qualitative(np.arange(qualitative.N)), dtype=np.float64).reshape(-1, 4)
