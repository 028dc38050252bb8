"""Deterministic scan paths for examples, tests and benchmarks.

Every generator returns ``(x, y)``: two C-contiguous float64 arrays of positions in millimetres,
taken at a fixed step along the path (by default 7.8 µm, what a 100 kHz recorder sees at
0.78 m/s). A recorder samples the galvo position whether the laser is on or off, so the jumps
between lines and between islands are sampled like the hatches and appear in the output as
ordinary points; they belong to no scanline.

The annotator groups consecutive points of equal x and numbers the stretches between reversals
of the path's direction in y, so a raster whose lines run along x (an angle of 0 or 180 degrees)
has nothing for it to number; every generator here uses lines that rise or fall in y.

The same arguments always give the same arrays: there is no randomness anywhere.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from .layer import check_positive
from .sampling import sample_moves

__all__ = ["island_raster", "oblique_raster", "quantised_raster", "sample_layer"]

FloatArray = npt.NDArray[np.float64]

#: Distance between two recorded positions: 0.78 m/s sampled at 100 kHz.
DEFAULT_STEP = 0.0078
#: Distance between neighbouring hatch lines.
DEFAULT_HATCH_SPACING = 0.1
#: One step of a 16-bit encoder over a 300 mm field.
ENCODER_GRID = 300.0 / 2**16


class SampledPath(NamedTuple):
    """Sampled positions with the index of the hatch line each one lies on (-1 on a jump)."""

    x: FloatArray
    y: FloatArray
    hatch: npt.NDArray[np.int32]


def oblique_raster(
    n: int,
    angle_deg: float = 30.0,
    *,
    line_length: float = 10.0,
    hatch_spacing: float = DEFAULT_HATCH_SPACING,
    step: float = DEFAULT_STEP,
) -> tuple[FloatArray, FloatArray]:
    """A serpentine raster of straight lines at ``angle_deg`` to the x axis, n points long.

    Lines of ``line_length`` follow each other at ``hatch_spacing`` and are joined by short
    jumps at right angles to them. Away from 90 degrees almost every point has an x of its own.
    """
    path = _oblique_path(n, angle_deg, line_length, hatch_spacing, step)
    return path.x, path.y


def quantised_raster(
    n: int,
    *,
    line_length: float = 10.0,
    hatch_spacing: float = DEFAULT_HATCH_SPACING,
    step: float = DEFAULT_STEP,
    grid: float = ENCODER_GRID,
) -> tuple[FloatArray, FloatArray]:
    """A serpentine raster of lines along y whose positions are rounded to an encoder grid.

    Every line keeps one x for its whole length (``line_length / step`` points), so x repeats in
    long runs, as it does in a recording from an encoder-read galvo that hatches along y.
    """
    path = _quantised_path(n, line_length, hatch_spacing, step, grid)
    return path.x, path.y


#: Hatch angles of successive islands: a rotation of 67 degrees from one island to the next, as
#: layers are commonly rotated, with none closer than 5 degrees to the x axis.
DEFAULT_ISLAND_ANGLES = (30.0, 97.0, 164.0, 51.0, 118.0, 5.0)


def island_raster(
    n: int,
    *,
    island_size: float = 4.0,
    angles_deg: Sequence[float] = DEFAULT_ISLAND_ANGLES,
    hatch_spacing: float = DEFAULT_HATCH_SPACING,
    step: float = DEFAULT_STEP,
) -> tuple[FloatArray, FloatArray]:
    """Square islands, each filled by a serpentine raster at its own angle, n points long.

    The islands lie on a grid four to a row; the hatch angle cycles through ``angles_deg``, and
    a long jump leads from the last line of one island to the first line of the next.
    """
    path = _island_path(n, island_size, angles_deg, hatch_spacing, step)
    return path.x, path.y


def sample_layer() -> tuple[FloatArray, FloatArray]:
    """The built-in sample layer: four 3 mm islands at four angles, on the encoder grid.

    About 48 000 points: the whole layer, from the first line of the first island to the end of
    the last line of the last one.
    """
    path = _sample_layer_path()
    return path.x, path.y


# --- construction ---------------------------------------------------------------------------


def _oblique_path(
    n: int, angle_deg: float, line_length: float, hatch_spacing: float, step: float
) -> SampledPath:
    _check_common(n, hatch_spacing, step)
    check_positive("line_length", line_length)
    theta = math.radians(angle_deg)
    direction = np.array([math.cos(theta), math.sin(theta)])
    advance = np.array([-math.sin(theta), math.cos(theta)]) * hatch_spacing
    lines = _lines_needed(n, step, line_length + hatch_spacing)
    vertices = _serpentine(np.zeros(2), direction * line_length, advance, lines)
    return _sample(vertices, _alternating_hatches(lines), step, n)


def _quantised_path(
    n: int, line_length: float, hatch_spacing: float, step: float, grid: float
) -> SampledPath:
    _check_common(n, hatch_spacing, step)
    check_positive("line_length", line_length)
    check_positive("grid", grid)
    lines = _lines_needed(n, step, line_length + hatch_spacing)
    vertices = _serpentine(
        np.zeros(2), np.array([0.0, line_length]), np.array([hatch_spacing, 0.0]), lines
    )
    return _sample(vertices, _alternating_hatches(lines), step, n, grid)


def _island_path(
    n: int, island_size: float, angles_deg: Sequence[float], hatch_spacing: float, step: float
) -> SampledPath:
    _check_common(n, hatch_spacing, step)
    check_positive("island_size", island_size)
    if len(angles_deg) == 0:
        raise ValueError("angles_deg must name at least one angle")
    needed = (n - 1) * step
    parts: list[npt.NDArray[np.float64]] = []
    hatch_parts: list[npt.NDArray[np.bool_]] = []
    length = 0.0
    island = 0
    while length < needed or island == 0:
        vertices = _island_vertices(island, island_size, angles_deg, hatch_spacing)
        if parts:
            length += float(np.hypot(*(vertices[0] - parts[-1][-1])))
            hatch_parts.append(np.array([False]))
        length += float(np.sum(np.hypot(*np.diff(vertices, axis=0).T)))
        parts.append(vertices)
        hatch_parts.append(_alternating_hatches(len(vertices) // 2))
        island += 1
    return _sample(np.concatenate(parts), np.concatenate(hatch_parts), step, n)


def _sample_layer_path() -> SampledPath:
    angles = (30.0, 97.0, 164.0, 51.0)
    size, spacing, step = 3.0, DEFAULT_HATCH_SPACING, DEFAULT_STEP
    parts = [_island_vertices(i, size, angles, spacing, columns=2) for i in range(len(angles))]
    hatch_parts: list[npt.NDArray[np.bool_]] = []
    for i, part in enumerate(parts):
        if i:
            hatch_parts.append(np.array([False]))
        hatch_parts.append(_alternating_hatches(len(part) // 2))
    vertices = np.concatenate(parts)
    total = float(np.sum(np.hypot(*np.diff(vertices, axis=0).T)))
    return _sample(vertices, np.concatenate(hatch_parts), step, int(total / step) + 1,
                   ENCODER_GRID)


def _island_vertices(
    index: int,
    size: float,
    angles_deg: Sequence[float],
    hatch_spacing: float,
    columns: int = 4,
) -> npt.NDArray[np.float64]:
    """Start and end of every hatch line of island ``index``, in scan order, as (2k, 2)."""
    pitch = size * 1.25
    centre = np.array([(index % columns) * pitch, (index // columns) * pitch])
    theta = math.radians(angles_deg[index % len(angles_deg)])
    direction = np.array([math.cos(theta), math.sin(theta)])
    normal = np.array([-math.sin(theta), math.cos(theta)])
    half = size / 2
    # Offsets of the lines along the normal: the square's corners project onto [-reach, reach].
    reach = half * (abs(normal[0]) + abs(normal[1]))
    count = max(1, int((2 * reach) / hatch_spacing))
    offsets = (np.arange(count) - (count - 1) / 2) * hatch_spacing
    # Clip each line c + o*normal + t*direction to the square, one axis at a time.
    t_low = np.full(count, -np.inf)
    t_high = np.full(count, np.inf)
    for axis in range(2):
        base = offsets * normal[axis]
        if abs(direction[axis]) > 1e-12:
            a = (-half - base) / direction[axis]
            b = (half - base) / direction[axis]
            t_low = np.maximum(t_low, np.minimum(a, b))
            t_high = np.minimum(t_high, np.maximum(a, b))
    keep = t_high - t_low > hatch_spacing
    offsets, t_low, t_high = offsets[keep], t_low[keep], t_high[keep]
    # Serpentine: every other line is scanned backwards.
    backwards = (np.arange(len(offsets)) % 2) == 1
    t_start = np.where(backwards, t_high, t_low)
    t_end = np.where(backwards, t_low, t_high)
    base_points = centre + offsets[:, None] * normal
    starts = base_points + t_start[:, None] * direction
    ends = base_points + t_end[:, None] * direction
    return np.stack([starts, ends], axis=1).reshape(-1, 2)


def _serpentine(
    origin: npt.NDArray[np.float64],
    line: npt.NDArray[np.float64],
    advance: npt.NDArray[np.float64],
    lines: int,
) -> npt.NDArray[np.float64]:
    """Vertices of ``lines`` serpentine lines: start and end of each, as (2*lines, 2)."""
    index = np.arange(lines)
    backwards = (index % 2 == 1)[:, None]
    base = origin + index[:, None] * advance
    starts = np.where(backwards, base + line, base)
    ends = np.where(backwards, base, base + line)
    return np.stack([starts, ends], axis=1).reshape(-1, 2)


def _alternating_hatches(lines: int) -> npt.NDArray[np.bool_]:
    """Segment kinds of a polyline of ``lines`` hatch lines joined by jumps: hatch, jump, ..."""
    kinds: npt.NDArray[np.bool_] = (np.arange(2 * lines - 1) % 2) == 0
    return kinds


def _sample(
    vertices: npt.NDArray[np.float64], is_hatch: npt.NDArray[np.bool_], step: float, n: int,
    grid: float | None = None,
) -> SampledPath:
    """n positions at ``step`` apart along the polyline, from its first vertex on: the path
    walked at 1 mm per unit of time, sampled every ``step`` units."""
    lengths = np.hypot(*np.diff(vertices, axis=0).T)
    # Zero-length segments carry no samples.
    real = lengths > 0
    kinds = is_hatch[real]
    hatch = np.where(kinds, np.cumsum(kinds) - 1, -1).astype(np.int32)
    x, y, kind = sample_moves(vertices[:-1][real], vertices[1:][real], lengths[real], hatch,
                              rate_hz=1.0 / step, grid=grid, rest=tuple(vertices[0]))
    if len(x) < n:
        raise AssertionError("the path was built too short for the requested points")
    return SampledPath(np.ascontiguousarray(x[:n]), np.ascontiguousarray(y[:n]), kind[:n].copy())


def _lines_needed(n: int, step: float, period: float) -> int:
    return max(2, math.ceil((n - 1) * step / period) + 1)


def _check_common(n: int, hatch_spacing: float, step: float) -> None:
    if n < 0:
        raise ValueError(f"n must not be negative, got {n}")
    check_positive("hatch_spacing", hatch_spacing)
    check_positive("step", step)
