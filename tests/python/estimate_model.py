"""An independent NumPy model of the decision's native estimates (the companion module's
``estimates``), for the tests to hold them against: the same sample and the same arithmetic,
formed the way NumPy forms it (np.sum, np.median, np.partition).

The jitter's trimmed sum of squares is the one figure that may differ, by a rounding: NumPy
sums the kept values in the order its selection leaves them, the native code with a
compensated sum.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

STRETCH = 1024
ROUNDING_ULPS = 8.0
KEPT_SHARE = 0.9
LAG = 8
_Q = 1.6448536269514722
_TRIMMED_RMS = math.sqrt(1.0 - 2.0 * _Q * math.exp(-_Q * _Q / 2.0) / math.sqrt(2.0 * math.pi) / KEPT_SHARE)
_SECOND_DIFFERENCE = math.sqrt(6.0)


class Estimated(NamedTuple):
    floor: float
    jitter: float
    grid: float | None
    direction: float
    advance: float
    across: float


def sample(values, sampled):
    n = len(values)
    if n <= sampled:
        return values.astype(np.float64).reshape(1, n)
    starts = np.linspace(0, n - STRETCH, sampled // STRETCH).astype(np.int64)
    return values[starts[:, None] + np.arange(STRETCH)].astype(np.float64)


def _finite(values):
    return values[np.isfinite(values)]


def _median(values):
    return float(np.median(values)) if len(values) else 0.0


def _weighted_median(values):
    """The smallest value at which the sorted values, summed in order, reach half their sum."""
    if not len(values):
        return 0.0
    values = np.sort(values)
    total = np.cumsum(values)
    return float(values[np.argmax(total >= total[-1] / 2.0)])


def _trimmed_scale(xs):
    if xs.shape[1] < 3:
        return 0.0
    second = _finite(np.abs(np.diff(np.diff(xs, axis=1), axis=1)).ravel())
    if not len(second):
        return 0.0
    kept = max(1, int(KEPT_SHARE * len(second)))
    second.partition(kept - 1)
    smallest = second[:kept]
    return float(np.sqrt(np.mean(smallest * smallest))) / _TRIMMED_RMS / _SECOND_DIFFERENCE


def _nearer_x(direction):
    folded = direction % 180.0
    return folded <= 45.0 or folded >= 135.0


def estimates(x, y, sampled, direction=None):
    xs, ys = sample(x, sampled), sample(y, sampled)
    largest = max(float(np.max(np.abs(xs), where=np.isfinite(xs), initial=0.0)),
                  float(np.max(np.abs(ys), where=np.isfinite(ys), initial=0.0)))
    floor = ROUNDING_ULPS * float(np.spacing(x.dtype.type(largest)))
    dx, dy = np.diff(xs, axis=1), np.diff(ys, axis=1)

    scale = max(_trimmed_scale(xs), _trimmed_scale(ys))
    jitter = scale if scale > floor else 0.0

    changes = _finite(np.abs(np.concatenate([dx.ravel(), dy.ravel()])))
    moved = changes[changes > 0]
    grid = None
    if len(moved) and float(np.min(moved)) > 64 * floor:
        step = float(np.min(moved))
        cells = changes / step
        if np.mean(np.abs(cells - np.rint(cells)) <= 1e-3) >= 0.99:
            grid = step

    if direction is None:
        width = xs.shape[1]
        lag = max(1, min(LAG, width - 1)) if width > 1 else 1
        lx = (xs[:, lag:] - xs[:, :-lag]).ravel()
        ly = (ys[:, lag:] - ys[:, :-lag]).ravel()
        keep = np.isfinite(lx) & np.isfinite(ly)
        lx, ly = lx[keep], ly[keep]
        cos2, sin2 = float(np.sum(lx * lx - ly * ly)), float(np.sum(2.0 * lx * ly))
        direction = math.nan if cos2 == 0.0 and sin2 == 0.0 else math.degrees(math.atan2(sin2, cos2) / 2.0) % 180.0

    advance = _weighted_median(_finite(np.hypot(dx, dy).ravel())) if xs.shape[1] >= 2 else 0.0
    across = 0.0
    if math.isfinite(direction) and xs.shape[1] >= 2:
        direct = _median(_finite(np.abs(dy if _nearer_x(direction) else dx).ravel()))
        offset = direction % 90.0
        across = min(advance * math.sin(math.radians(min(offset, 90.0 - offset))), direct)
    return Estimated(floor, jitter, grid, direction, advance, across)


def one_family(directions, apart):
    finite = directions[np.isfinite(directions)]
    if len(finite) < 2:
        return True
    gaps = np.abs(finite[:, None] - finite[None, :]) % 180.0
    return bool(np.all(np.minimum(gaps, 180.0 - gaps) <= apart))
