"""The shapes of recorded paths that the benchmarks time beside the three sample paths: the same
generators for benchmarks/run.py and benchmarks/numba_peer.py, so that both time one input.

Every generator takes a point count n and returns (x, y) as C-contiguous float64 arrays in
millimetres; the same n always gives the same arrays (the jitter of the real layers is seeded).

- two serpentines at 67 degrees of 1,000-point hatches 10 mm long and 0.1 mm apart (n // 1000
  hatches, 10,000 at n = 10^7), the hatches joined with no samples between them, rounded to the
  grid of a 16-bit and of a 12-bit galvo over 300 mm;
- rasters of 100 hatches of 600 points along x, and of 40 points at 30 degrees, side by side;
- islands of 20 hatches, from 10 points at their two edges to 60 across the middle, at eight
  angles that include 0 and 90;
- the five real layers read at 100 kHz, with 1 µm of Gaussian jitter on x and on y, copied side
  by side until there are n points; labelled at a tolerance of 3 µm.

The generated rasters take a sample every 7.8125 µm along their hatches (0.78 m/s at 100 kHz,
rounded to a power of two, so that positions along a hatch on an axis are exact) and sample the
jumps between hatches and between islands at the same step. At 0 and 90 degrees the direction
is exactly (1, 0) or (0, 1), never a rounded cosine, so that a hatch along an axis keeps one
coordinate bit for bit.
"""

from __future__ import annotations

import math
import os
import sys
from typing import Callable, NamedTuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if os.path.join(HERE, "..", "tests", "python") not in sys.path:
    sys.path.append(os.path.join(HERE, "..", "tests", "python"))

import recorded_like as rl  # noqa: E402  (where the real layers are kept)

#: A sample every 7.8125 µm: 0.78 m/s at 100 kHz, to a power of two.
STEP = 2.0**-7
SPACING = 0.1
GRID_16 = 300.0 / 2**16
GRID_12 = 300.0 / 2**12
#: The middle of a 300 mm field.
CENTRE = (150.0, 150.0)
UM = 1e-3


class Shape(NamedTuple):
    """One row of the table: its label, its generator, and the tolerance it is labelled at
    (None: annotate_scanlines itself)."""

    label: str
    make: Callable[[int], tuple[np.ndarray, np.ndarray]]
    tolerance: float | None = None


def _direction(angle_deg):
    """(cos, sin) of the angle, exact at multiples of 90 degrees."""
    quarter = angle_deg / 90.0
    if quarter == round(quarter):
        return ((1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0))[int(round(quarter)) % 4]
    theta = math.radians(angle_deg)
    return math.cos(theta), math.sin(theta)


def _hatches(start_x, start_y, step_x, step_y, points, jumps, n):
    """The first n samples of hatches walked in order: hatch k starts at (start_x[k],
    start_y[k]) and takes points[k] samples (step_x[k], step_y[k]) apart; with ``jumps`` the
    straight jump from each hatch's last sample to the next hatch's first is sampled every
    STEP, else it has no samples."""
    points = np.asarray(points, dtype=np.int64)
    end_x = start_x + (points - 1) * step_x
    end_y = start_y + (points - 1) * step_y
    if jumps:
        gap = np.hypot(start_x[1:] - end_x[:-1], start_y[1:] - end_y[:-1])
        parts = np.maximum(np.ceil(gap / STEP).astype(np.int64), 1)
        jump_dx = (start_x[1:] - end_x[:-1]) / parts
        jump_dy = (start_y[1:] - end_y[:-1]) / parts
        # Segments in path order, hatch, jump, hatch, ...: a jump's samples are its inner points.
        seg_x = np.empty(2 * len(points) - 1)
        seg_y = np.empty_like(seg_x)
        seg_dx = np.empty_like(seg_x)
        seg_dy = np.empty_like(seg_x)
        seg_n = np.empty(len(seg_x), dtype=np.int64)
        seg_x[0::2], seg_y[0::2], seg_dx[0::2], seg_dy[0::2], seg_n[0::2] = start_x, start_y, step_x, step_y, points
        seg_x[1::2], seg_y[1::2] = end_x[:-1] + jump_dx, end_y[:-1] + jump_dy
        seg_dx[1::2], seg_dy[1::2], seg_n[1::2] = jump_dx, jump_dy, parts - 1
    else:
        seg_x, seg_y, seg_dx, seg_dy, seg_n = start_x, start_y, step_x, step_y, points
    total = int(seg_n.sum())
    if total < n:
        raise AssertionError("the path was built too short for the requested points")
    # Only the segments that reach into the first n samples.
    used = int(np.searchsorted(np.cumsum(seg_n), n)) + 1
    seg_x, seg_y, seg_dx, seg_dy, seg_n = (a[:used] for a in (seg_x, seg_y, seg_dx, seg_dy, seg_n))
    offsets = np.cumsum(seg_n) - seg_n
    which = np.repeat(np.arange(used), seg_n)[:n]
    i = np.arange(n) - offsets[which]
    x = seg_x[which] + i * seg_dx[which]
    y = seg_y[which] + i * seg_dy[which]
    return x, y


def _placed(count, pitch_x, pitch_y):
    """Centres of ``count`` parts on a near-square grid of the given pitches, centred on the
    field, walked row by row, every other row backwards, so that each jump is one pitch."""
    columns = max(1, math.ceil(math.sqrt(count * pitch_y / pitch_x)))
    i = np.arange(count)
    row, col = i // columns, i % columns
    col = np.where(row % 2 == 0, col, columns - 1 - col)
    rows = (count - 1) // columns + 1
    return (CENTRE[0] + (col - (columns - 1) / 2) * pitch_x, CENTRE[1] + (row - (rows - 1) / 2) * pitch_y)


def _parts(n, angles, points, count, *, step, jumps, gap=0.5):
    """Serpentine parts, as many as n samples take: each of len(points) hatches of points[k]
    samples ``step`` apart, SPACING apart and centred on the part's axis, at the part's angle
    (cycling through ``angles``); ``count`` parts placed by _placed, ``gap`` mm clear."""
    hatches = len(points)
    part = np.repeat(np.arange(count), hatches)
    k = np.tile(np.arange(hatches), count)
    pts = np.tile(np.asarray(points, dtype=np.int64), count)
    cs = np.array([_direction(a) for a in angles])[part % len(angles)]
    c, s = cs[:, 0], cs[:, 1]
    forward = k % 2 == 0
    length = (pts - 1) * step
    u = np.where(forward, -length / 2, length / 2)
    v = (k - (hatches - 1) / 2) * SPACING
    # The largest extent of a part at any of its angles, along x and along y.
    along, across = float(np.max(points) - 1) * step, (hatches - 1) * SPACING
    extent = max(abs(a) * along + abs(b) * across for a, b in (_direction(a) for a in angles))
    extent = max(extent, max(abs(b) * along + abs(a) * across for a, b in (_direction(a) for a in angles)))
    if count == 1:
        centre_x, centre_y = np.full(count, CENTRE[0]), np.full(count, CENTRE[1])
    else:
        centre_x, centre_y = _placed(count, extent + gap, extent + gap)
    sign = np.where(forward, 1.0, -1.0)
    return _hatches(centre_x[part] + (u * c - v * s), centre_y[part] + (u * s + v * c), sign * step * c,
                    sign * step * s, pts, jumps, n)


def _jump_samples(step):
    return math.ceil(SPACING / step) - 1


def _parts_for(n, per_part):
    # Each part and the jump to the next take at least per_part samples.
    return max(2, math.ceil(n / per_part) + 1)


def serpentine(n, angle_deg, points, *, step=STEP, grid=None, jumps=True):
    """One serpentine at ``angle_deg`` of hatches of ``points`` samples ``step`` apart,
    SPACING apart, as many as n samples take, centred on the field; with ``grid`` positions
    are rounded to that step."""
    per_hatch = points + (_jump_samples(step) if jumps else 0)
    hatches = max(2, math.ceil(n / per_hatch) + 1)
    x, y = _parts(n, (angle_deg,), np.full(hatches, points), 1, step=step, jumps=jumps)
    if grid is not None:
        x = np.rint(x / grid) * grid
        y = np.rint(y / grid) * grid
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


RASTER_HATCHES = 100


def rasters(n, angle_deg, points, *, hatches=RASTER_HATCHES):
    """Rasters of ``hatches`` serpentine hatches of ``points`` samples each at ``angle_deg``,
    side by side on the field, as many as n samples take."""
    per_part = hatches * (points + _jump_samples(STEP))
    x, y = _parts(n, (angle_deg,), np.full(hatches, points), _parts_for(n, per_part), step=STEP, jumps=True)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


#: Hatch angles of successive islands.
ISLAND_ANGLES = (0.0, 67.0, 134.0, 90.0, 21.0, 155.0, 45.0, 112.0)
ISLAND_HATCHES = 20


def islands(n, *, angles=ISLAND_ANGLES, hatches=ISLAND_HATCHES, shortest=10, longest=60):
    """Islands of ``hatches`` serpentine hatches each, from ``shortest`` points at the two
    edges to ``longest`` across the middle, each hatch centred on its island's axis, the hatch
    angle cycling through ``angles``."""
    k = np.arange(hatches)
    points = np.rint(shortest + (longest - shortest) * np.sin(np.pi * (k + 0.5) / hatches)).astype(np.int64)
    per_part = int(points.sum()) + hatches * _jump_samples(STEP)
    x, y = _parts(n, angles, points, _parts_for(n, per_part), step=STEP, jumps=True)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


def real_layers_missing():
    """Why the real layers cannot be had here, or None."""
    return rl.layers_missing()


_LAYERS = []


def _clean_layers():
    if not _LAYERS:
        for name in rl.LAYER_NAMES:
            layer = rl.recorded_layer(rl.layer_path(name), rate_hz=100_000.0)
            _LAYERS.append((layer.x, layer.y))
    return _LAYERS


TILE_COLUMNS = 10
TILE_GAP = 1.0


def real_layers(n, *, sigma=1 * UM, seed=1):
    """The five real layers in turn, each copy shifted onto a grid of TILE_COLUMNS tiles to a
    row, TILE_GAP mm clear of its neighbours, until there are n samples; then Gaussian jitter of
    ``sigma`` on x and y. From one copy to the next the path jumps with no samples between."""
    layers = _clean_layers()
    low_x = min(float(x.min()) for x, _ in layers)
    low_y = min(float(y.min()) for _, y in layers)
    pitch_x = max(float(x.max()) for x, _ in layers) - low_x + TILE_GAP
    pitch_y = max(float(y.max()) for _, y in layers) - low_y + TILE_GAP
    xs, ys, total, tile = [], [], 0, 0
    while total < n:
        x, y = layers[tile % len(layers)]
        xs.append(x + (tile % TILE_COLUMNS) * pitch_x)
        ys.append(y + (tile // TILE_COLUMNS) * pitch_y)
        total += len(x)
        tile += 1
    x = np.concatenate(xs)[:n]
    y = np.concatenate(ys)[:n]
    rng = np.random.default_rng(seed)
    x = x + rng.normal(0.0, sigma, n)
    y = y + rng.normal(0.0, sigma, n)
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


REAL_TOLERANCE = 3 * UM
REAL = "real layers"

SHAPES = (
    Shape("67° 16-bit", lambda n: serpentine(n, 67.0, 1000, step=10.0 / 999, grid=GRID_16, jumps=False)),
    Shape("67° 12-bit", lambda n: serpentine(n, 67.0, 1000, step=10.0 / 999, grid=GRID_12, jumps=False)),
    Shape("600 pt 0°", lambda n: rasters(n, 0.0, 600)),
    Shape("40 pt 30°", lambda n: rasters(n, 30.0, 40)),
    Shape("islands", islands),
    Shape(REAL, real_layers, REAL_TOLERANCE),
)


def inputs(shape, n, dtype):
    x, y = shape.make(n)
    return np.ascontiguousarray(x, dtype=dtype), np.ascontiguousarray(y, dtype=dtype)


NOTES = (
    "67° 16-bit / 12-bit: one serpentine of 1000-point hatches 10 mm long, 0.1 mm apart, at 67°, no",
    "  samples between hatches, rounded to 300/2^16 mm and 300/2^12 mm;",
    "600 pt 0°, 40 pt 30°: rasters of 100 hatches of 600 and 40 points at 0° and 30°, side by side;",
    "islands: islands of 20 hatches of 10 to 60 points at 0, 67, 134, 90, 21, 155, 45, 112°;",
    "  (rasters and islands: a sample every 7.8125 µm, on the jumps too)",
    "real layers: the five real layers at 100 kHz, copied side by side, 1 µm jitter (seeded), labelled",
    "  by the tolerant entry at 3 µm (floor and x floor on the same input).",
)
