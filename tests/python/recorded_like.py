"""Scan paths that look like what a machine records, with the hatch of every sample known, and
the scores of a labelling against them. Shared by the tests and the benchmarks.

A recorder sees the galvo position, not the plan: every sample jitters by a micrometre or so,
an encoder rounds it to its step, and a layer's hatches may run along one of the machine's
axes. The generators start from a path whose hatch per sample is known (a planned layer
sampled by the package's own reader, or a serpentine raster) and add exactly those changes,
each one chosen and seeded by the caller:

- ``align``: rotate the layer so that its hatches lie exactly along x (``"x"``) or along y
  (``"y"``). The path is turned by minus its dominant hatch angle, and every hatch's across
  coordinate is then set to its mean, so that along x each hatch has one y, bit for bit.
- ``sigma``: independent Gaussian jitter of that standard deviation on x and on y.
- ``grid``: positions rounded to that step, as an encoder reads them (after the jitter).

Each sample also carries what a recorder logs beside the position: the laser on or off (from
the plan) and a sensor signal with a level of its own for every hatch, zero with the laser off.

Units are those of the path, millimetres for the layers: 1 µm is ``1e-3``.
"""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import NamedTuple

import numpy as np

from stripemark_cli.formats.planned import read_layer
from stripemark_cli.layer import KIND_HATCH

#: 300 mm over a 16-bit encoder.
GALVO_GRID = 300.0 / 2**16


#: The variable that names the folder of the real layers, for a clone anywhere.
LAYERS_VARIABLE = "STRIPEMARK_LAYERS"


def _layer_dir() -> Path:
    # Where the variable says; else beside the repository (../shared/data), or beside the
    # folder of its worktrees.
    named = os.environ.get(LAYERS_VARIABLE)
    if named:
        return Path(named)
    for folder in Path(__file__).resolve().parents[2].parents:
        candidate = folder / "shared" / "data" / "peregrine-layers"
        if candidate.is_dir():
            return candidate
    return Path(__file__).resolve().parents[3] / "shared" / "data" / "peregrine-layers"


#: Where the real layers are kept; absent on machines without the shared data.
LAYER_DIR = _layer_dir()
LAYER_NAMES = ("0000050", "0000051", "0000052", "0000053", "0000054")

UM = 1e-3  # the layers are in millimetres

#: The recorded-like variants of a planned layer that the studies and tests measure, by name:
#: the changes recorded_layer is given.
LAYER_CASES = {
    "clean": {},
    "jitter 0.1 um": dict(sigma=0.1 * UM),
    "jitter 1 um": dict(sigma=1 * UM),
    "jitter 3 um": dict(sigma=3 * UM),
    "grid": dict(grid=GALVO_GRID),
    "grid + 1 um": dict(grid=GALVO_GRID, sigma=1 * UM),
    "along x": dict(align="x"),
    "along y": dict(align="y"),
    "along x + 1 um": dict(align="x", sigma=1 * UM),
    "along y + 1 um": dict(align="y", sigma=1 * UM),
    "along x + 3 um": dict(align="x", sigma=3 * UM),
    "along y + 3 um": dict(align="y", sigma=3 * UM),
}
#: The variants the robust labelling must recover (jitter, a grid with jitter, hatches along an
#: axis with and without jitter).
RECORDED_CASES = ("jitter 1 um", "jitter 3 um", "grid + 1 um", "along x", "along y", "along x + 1 um",
                  "along y + 1 um")


class Recorded(NamedTuple):
    """A recorded-like path: positions, the planned hatch of each sample (-1 on jumps and
    dwells), the laser channel and the sensor signal."""

    x: np.ndarray
    y: np.ndarray
    hatch: np.ndarray
    laser: np.ndarray
    signal: np.ndarray


def layer_path(name: str) -> Path:
    return LAYER_DIR / f"{name}.txt"


def layers_missing(names=LAYER_NAMES) -> str | None:
    """Why some of the named layers cannot be had here, or None."""
    missing = [name for name in names if not layer_path(name).exists()]
    if missing:
        return (f"layers {', '.join(missing)} not found in {LAYER_DIR} (name the folder with "
                f"{LAYERS_VARIABLE}=DIR or the script's --data DIR)")
    return None


def hatch_of(layer) -> np.ndarray:
    """The hatch of each sample of a planned layer, counted from 0 in file order, -1 on jumps,
    dwells and other vectors (for a .txt layer, whose vectors are its hatches)."""
    on_hatch = layer.channels["kind"] == KIND_HATCH
    return np.where(on_hatch, layer.channels["planned_index"], -1).astype(np.int32)


def recorded_layer(
    path: Path | str,
    *,
    sigma: float = 0.0,
    seed: int = 0,
    grid: float | None = None,
    align: str | None = None,
    rate_hz: float = 100_000.0,
) -> Recorded:
    """A planned ``.txt`` layer as a recorder at ``rate_hz`` would see it (see the module)."""
    planned = read_layer(path, rate=rate_hz)
    hatch = hatch_of(planned)
    x, y = planned.x, planned.y
    if align is not None:
        x, y = _aligned(x, y, hatch, align)
    return _recorded(x, y, hatch, sigma=sigma, seed=seed, grid=grid)


def raster(
    angle_deg: float,
    *,
    hatches: int = 200,
    points: int = 600,
    step: float = 2.0**-7,
    spacing: float = 0.1,
    centre: tuple[float, float] = (150.0, 150.0),
    sigma: float = 0.0,
    seed: int = 0,
    grid: float | None = None,
) -> Recorded:
    """A serpentine raster of ``hatches`` hatches of ``points`` samples ``step`` apart, at
    ``angle_deg`` to the x axis, ``spacing`` apart and joined by jumps sampled at the same step.

    At multiples of 90 degrees the hatches lie exactly along an axis: the coordinates are
    swapped and negated, never multiplied by a rounded cosine. The default step, 7.8125 µm
    (0.78 m/s at 100 kHz, rounded to a power of two), keeps the positions along the hatches
    and their sums exact, so that hatches along y share their mean y bit for bit.
    """
    along = np.arange(points) * step
    jump = np.arange(1, math.ceil(spacing / step)) * step
    us, vs, kinds = [], [], []
    for k in range(hatches):
        u = along if k % 2 == 0 else along[::-1]
        us.append(u)
        vs.append(np.full(points, k * spacing))
        kinds.append(np.full(points, k, np.int32))
        if k + 1 < hatches:
            us.append(np.full(len(jump), u[-1]))
            vs.append(k * spacing + jump)
            kinds.append(np.full(len(jump), -1, np.int32))
    u = np.concatenate(us) - along[-1] / 2
    v = np.concatenate(vs) - (hatches - 1) * spacing / 2
    hatch = np.concatenate(kinds)
    quarter = angle_deg / 90.0
    if quarter == round(quarter):
        turns = int(round(quarter)) % 4
        for _ in range(turns):
            u, v = -v, u
        x, y = u, v
    else:
        theta = math.radians(angle_deg)
        c, s = math.cos(theta), math.sin(theta)
        x, y = u * c - v * s, u * s + v * c
    x = x + centre[0]
    y = y + centre[1]
    return _recorded(x, y, hatch, sigma=sigma, seed=seed, grid=grid)


def hatch_angle(x: np.ndarray, y: np.ndarray, hatch: np.ndarray) -> float:
    """The dominant hatch direction in degrees, in [0, 180), from the planned hatches: the mean
    of the doubled angles of the hatches' chords, weighted by their squared length."""
    on = hatch >= 0
    h = hatch[on]
    order = np.argsort(h, kind="stable")
    h, xs, ys = h[order], x[on][order], y[on][order]
    starts = np.flatnonzero(np.r_[True, h[1:] != h[:-1]])
    ends = np.r_[starts[1:], len(h)] - 1
    dx = xs[ends] - xs[starts]
    dy = ys[ends] - ys[starts]
    # (dx + i dy)^2 doubles the angle and weighs by the squared length: direction, not sense.
    doubled = np.sum((dx * dx - dy * dy) + 2j * dx * dy)
    return math.degrees(np.angle(doubled) / 2) % 180.0


def _aligned(x, y, hatch, align):
    if align not in ("x", "y"):
        raise ValueError(f"align must be None, 'x' or 'y', got {align!r}")
    theta = math.radians(hatch_angle(x, y, hatch))
    c, s = math.cos(theta), math.sin(theta)
    cx, cy = float(np.mean(x)), float(np.mean(y))
    u = (x - cx) * c + (y - cy) * s
    v = -(x - cx) * s + (y - cy) * c
    # One across coordinate per hatch, so that the hatch lies along the axis bit for bit.
    on = hatch >= 0
    sums = np.bincount(hatch[on], weights=v[on])
    counts = np.bincount(hatch[on])
    means = np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0)
    v = np.where(on, means[np.maximum(hatch, 0)], v)
    if align == "x":
        return u + cx, v + cy
    return -v + cx, u + cy


def _recorded(x, y, hatch, *, sigma, seed, grid):
    x = np.array(x, dtype=np.float64)
    y = np.array(y, dtype=np.float64)
    if sigma:
        rng = np.random.default_rng(seed)
        x += rng.normal(0.0, sigma, len(x))
        y += rng.normal(0.0, sigma, len(y))
    if grid is not None:
        x = np.rint(x / grid) * grid
        y = np.rint(y / grid) * grid
    laser = hatch >= 0
    signal = np.where(laser, signal_level(hatch), 0.0)
    return Recorded(x, y, hatch.astype(np.int32), laser, signal)


def signal_level(hatch):
    """The sensor level of hatch ``hatch``: one of its own for every hatch."""
    return 1.0 + 0.001 * np.asarray(hatch, dtype=np.float64)


# --- scores ---------------------------------------------------------------------------------


class Score(NamedTuple):
    """How a labelling keeps the hatches.

    ``agreement``: the share of the counted hatches' points whose id stands for their hatch (an
    id stands for the counted hatch most of its points there lie on). ``whole``: how many
    counted hatches have at least 95 % of their points on one id that is no other hatch's main
    id. ``whole_all``: the same over every sampled hatch, ``hatches`` of them.
    """

    agreement: float
    whole: int
    counted: int
    whole_all: int
    hatches: int


def hatch_majority(ids, hatch):
    """(main id, its share of the points) per hatch number; the main id is the one most of the
    hatch's points carry, -1 included, and -1 with share 0 for a number that has no sample."""
    on = hatch >= 0
    h = hatch[on].astype(np.int64)
    count = int(h.max()) + 1 if len(h) else 0
    keys, main_of, tally = _majority(h, ids[on].astype(np.int64))
    main = np.full(count, -1, np.int64)
    share = np.zeros(count)
    main[keys] = main_of
    share[keys] = tally / np.bincount(h, minlength=count)[keys]
    return main, share


def score(ids, hatch, clean_ids):
    """The score of ``ids`` on a path whose samples lie on ``hatch``; the hatches counted are
    those whose points the exact labelling of the clean path (``clean_ids``) mostly gives an id."""
    clean_main, _ = hatch_majority(clean_ids, hatch)
    main, share = hatch_majority(ids, hatch)
    sampled = np.bincount(hatch[hatch >= 0], minlength=len(main)) > 0
    counted = clean_main >= 1
    whole = _whole(main, share)
    on = (hatch >= 0) & counted[np.maximum(hatch, 0)]
    h = hatch[on].astype(np.int64)
    v = ids[on].astype(np.int64)
    # Each id stands for the counted hatch that most of its points lie on; -1 for none.
    labelled, stands_for, _ = _majority(v, h)
    where = np.minimum(np.searchsorted(labelled, v), max(len(labelled) - 1, 0))
    agrees = (v >= 1) & (labelled[where] == v) & (stands_for[where] == h) if len(labelled) else v < -1
    return Score(
        agreement=float(np.mean(agrees)) if len(h) else math.nan,
        whole=int(np.sum(whole & counted)),
        counted=int(np.sum(counted)),
        whole_all=int(np.sum(whole & sampled)),
        hatches=int(np.sum(sampled)),
    )


def _majority(keys, values):
    """For every distinct key, in increasing order: the value most of its entries carry (the
    largest of those tied) and how many carry it."""
    if not len(keys):
        empty = np.empty(0, np.int64)
        return empty, empty, empty
    low = int(values.min())
    span = int(values.max()) - low + 1
    if (int(keys.max()) + 1) * span < 2**62:
        # One integer per (key, value) pair, in the order of the pairs: a 1-D unique, far
        # quicker than one over the stacked pairs.
        combined, tally = np.unique(keys * span + (values - low), return_counts=True)
        pair_keys, pair_values = combined // span, combined % span + low
    else:
        pairs, tally = np.unique(np.stack([keys, values]), axis=1, return_counts=True)
        pair_keys, pair_values = pairs
    order = np.lexsort((tally, pair_keys))
    last = np.r_[pair_keys[order][1:] != pair_keys[order][:-1], True]
    best = order[last]
    return pair_keys[best], pair_values[best], tally[best]


def scanlines_kept(ids, clean_ids, hatch, *, share=0.01, points=2):
    """(kept, scanlines): how many of the scanlines of ``clean_ids`` (ids >= 1) keep their hatch
    points in ``ids``, out of how many. A scanline is kept when its hatch points are those of
    one scanline of ``ids``, the one most of them carry, but for at most ``share`` of its
    points or ``points`` points, whichever is more: the runs of the two turns that bound a
    scanline, a point each on most paths, change hands when a turn is accepted or rejected."""
    on = hatch >= 0
    clean = clean_ids[on].astype(np.int64)
    new = ids[on].astype(np.int64)
    labelled = clean >= 1
    scanlines, main, tally = _majority(clean[labelled], new[labelled])
    size = np.bincount(clean[labelled])[scanlines]
    values, counts = np.unique(new, return_counts=True)
    main_size = counts[np.searchsorted(values, main)]
    moved = (size - tally) + (main_size - tally)
    kept = (main >= 1) & (moved <= np.maximum(share * size, points))
    return int(np.sum(kept)), len(scanlines)


def _whole(main, share):
    # A main id shared by two hatches makes neither whole.
    valid = main >= 1
    values, counts = np.unique(main[valid], return_counts=True)
    shared = np.isin(main, values[counts > 1])
    return valid & (share >= 0.95) & ~shared


def check_against_module(names, label, title):
    """Prints, under ``title``, whether ``label(x, y)`` gives the ids of
    ``stripemark.annotate_scanlines`` on each clean layer of ``names``, float64 and float32;
    True where it does on every one."""
    import stripemark

    print(f"## {title}")
    same = True
    for name in names:
        clean = recorded_layer(layer_path(name))
        row = []
        for dtype in (np.float64, np.float32):
            x, y = clean.x.astype(dtype), clean.y.astype(dtype)
            equal = np.array_equal(label(x, y), stripemark.annotate_scanlines(x, y))
            same &= equal
            row.append(f"{np.dtype(dtype).name} {'equal' if equal else 'DIFFER'}")
        print(f"{name}: {', '.join(row)}")
    return same
