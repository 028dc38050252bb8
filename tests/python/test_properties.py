"""Generated scan paths, end to end: the shape of every result and agreement with the
plain-Python model, at machine epsilon and, through the tolerant entry, at tolerances of 0 and
near it.

The paths are small, so both stages run sequentially in the module and in the model, and the
two must agree bit for bit. The generators lean on the values where floating-point rules
decide the outcome: NaN, infinities, signed zeros, huge and subnormal magnitudes, and values
exactly one tolerance or 0.6 of it apart.
"""

import os

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference
import stripemark
from stripemark_cli import _tolerant

IN_CI = bool(os.environ.get("CI"))
DTYPES = (np.float64, np.float32)


def examples(count):
    ci = {"derandomize": True, "database": None} if IN_CI else {}
    return settings(max_examples=count, deadline=None, suppress_health_check=[HealthCheck.too_slow], **ci)


def palette(dtype):
    """Values at which the tolerance test, the slopes and the distances change behaviour."""
    t = np.dtype(dtype).type
    info = np.finfo(dtype)
    eps = info.eps
    huge = t(1e300) if dtype == np.float64 else t(3e38)
    subnormal = info.smallest_subnormal
    one = t(1)
    return [
        t(np.nan), t(np.inf), t(-np.inf), t(0.0), t(-0.0),
        huge, -huge, subnormal, -subnormal, info.smallest_normal,
        eps, t(2) * eps, t(-1) * eps,
        t(0.6) * eps, t(1.2) * eps, t(1.8) * eps,
        one, np.nextafter(one, t(2)), np.nextafter(one, t(0)), t(-0.6) * eps,
        t(0.5), t(2), t(-1), t(3), t(-7.25),
    ]


PALETTES = {dtype: palette(dtype) for dtype in DTYPES}


@st.composite
def random_walks(draw, dtype, max_points):
    """Steps on a grid whose zero steps repeat values; a scale of eps or 0.6 eps makes
    neighbours sit exactly one tolerance, or a drifting fraction of it, apart."""
    n = draw(st.integers(1, max_points))
    eps = float(np.finfo(dtype).eps)
    steps = st.lists(st.sampled_from([-2, -1, 0, 0, 1, 2]), min_size=n, max_size=n)
    scale_x, scale_y = (draw(st.sampled_from([1.0, 0.25, 1e-3, eps, 0.6 * eps])) for _ in range(2))
    x = np.cumsum(draw(steps)) * scale_x
    y = np.cumsum(draw(steps)) * scale_y
    return x.astype(dtype), y.astype(dtype)


@st.composite
def rasters(draw, dtype, max_lines, max_per_line):
    """Serpentine hatching at a few angles, axis-parallel ones included; samples may dwell
    (repeat a position) and may be snapped to a coarse grid, so that x and mean y values
    repeat exactly within and across lines."""
    # Trimming drops the first turns, so only rasters of about six lines or more get ids.
    lines = draw(st.sampled_from([2, 3, 5, *range(6, max_lines + 1)]))
    per_line = draw(st.integers(2, max_per_line))
    angle = np.deg2rad(draw(st.sampled_from([30.0, 45.0, 60.0, 120.0, 135.0, 0.0, 90.0])))
    step = draw(st.sampled_from([0.01, 0.1, 1.0]))
    # Lines much longer than their spacing turn by more than 150 degrees; short ones do not.
    spacing = step * (per_line - 1) / draw(st.sampled_from([2, 8, 20, 60]))
    dwell = draw(st.integers(1, 3))
    grid = draw(st.sampled_from([None, step / 4, spacing / 2]))
    offset = draw(st.sampled_from([0.0, 250.0, -3.5]))
    along = np.array([np.cos(angle), np.sin(angle)])
    across = np.array([-along[1], along[0]])
    t = step * np.arange(per_line)
    parts = [np.outer(t if k % 2 == 0 else t[::-1], along) + k * spacing * across for k in range(lines)]
    path = np.repeat(np.concatenate(parts), dwell, axis=0) + offset
    if grid is not None:
        path = np.round(path / grid) * grid
    return path[:, 0].astype(dtype), path[:, 1].astype(dtype)


@st.composite
def palette_paths(draw, dtype, max_points):
    n = draw(st.integers(0, max_points))
    values = st.lists(st.sampled_from(PALETTES[dtype]), min_size=n, max_size=n)
    return np.array(draw(values), dtype=dtype), np.array(draw(values), dtype=dtype)


@st.composite
def paths(draw, max_points=120, max_lines=12, max_per_line=24):
    """A pair of contiguous arrays of one dtype: a walk, a raster or palette values, with a
    few coordinates possibly overwritten by palette values."""
    dtype = draw(st.sampled_from(DTYPES))
    with np.errstate(all="ignore"):
        x, y = draw(
            st.one_of(
                random_walks(dtype, max_points),
                rasters(dtype, max_lines, max_per_line),
                palette_paths(dtype, max_points // 4),
            )
        )
    if len(x):
        spots = st.tuples(st.integers(0, len(x) - 1), st.booleans(), st.sampled_from(PALETTES[dtype]))
        for index, in_x, value in draw(st.lists(spots, max_size=4)):
            (x if in_x else y)[index] = value
    return x, y


def check_shape_of_ids(ids, n):
    assert type(ids) is np.ndarray
    assert ids.dtype == np.int32
    assert ids.shape == (n,)
    labelled = ids[ids != -1]
    assert np.all(labelled >= 1)
    assert np.all(np.diff(labelled) >= 0), "ids decrease along the path"
    # Each scanline is one stretch of consecutive points: no -1 inside it.
    for scanline in np.unique(labelled):
        where = np.flatnonzero(ids == scanline)
        assert where[-1] - where[0] + 1 == len(where), f"scanline {scanline} is interrupted"


@examples(300)
@given(paths())
def test_ids_match_the_model(path):
    x, y = path
    x_before, y_before = x.tobytes(), y.tobytes()
    ids = stripemark.annotate_scanlines(x, y)
    check_shape_of_ids(ids, len(x))
    np.testing.assert_array_equal(ids, reference.annotate(x, y))
    assert x.tobytes() == x_before and y.tobytes() == y_before


#: Tolerances of the tolerant entry, by the dtype's own values: 0, which carries no slope, so
#: that slopes over equal x divide by a zero; the least positive value, which carries only those;
#: and twice machine epsilon.
TOLERANCES = {
    "zero": lambda info: 0.0,
    "least": lambda info: float(info.smallest_subnormal),
    "2 eps": lambda info: 2 * float(info.eps),
}


@examples(300)
@given(paths(), st.sampled_from(list(TOLERANCES)))
def test_ids_at_a_tolerance_match_the_model(path, tolerance_name):
    x, y = path
    tolerance = TOLERANCES[tolerance_name](np.finfo(x.dtype))
    ids = _tolerant.annotate(x, y, tolerance, None, "exact")
    check_shape_of_ids(ids, len(x))
    np.testing.assert_array_equal(ids, reference.annotate(x, y, tolerance=tolerance))


@examples(60)
@given(paths(max_points=5000, max_lines=40, max_per_line=200))
def test_longer_paths_give_well_formed_ids(path):
    x, y = path
    check_shape_of_ids(stripemark.annotate_scanlines(x, y), len(x))
