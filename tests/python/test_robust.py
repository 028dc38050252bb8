"""The decisions of the robust labelling (jitter, tolerance, rotation) and the recorded-like
paths and scores they are measured with."""

import fractions
import math
import re

import numpy as np
import pytest
import stripemark
from stripemark_cli import robust

import estimate_model
import recorded_like as rl
import reference
import sliced_like as sl
from scan_paths import serpentine, serpentine_ids

UM = 1e-3
EPS64 = float(np.finfo(np.float64).eps)
EPS32 = float(np.finfo(np.float32).eps)

needs_layers = pytest.mark.skipif(
    not rl.layer_path(rl.LAYER_NAMES[0]).exists(), reason=f"the real layers are not in {rl.LAYER_DIR}")


def exact_labeller(x, y, tolerance):
    assert tolerance == float(np.finfo(x.dtype).eps)
    return stripemark.annotate_scanlines(x, y)


# --- the jitter estimate and the tolerance -------------------------------------------------------


@pytest.mark.parametrize("sigma", [0.1 * UM, 1 * UM, 3 * UM])
@pytest.mark.parametrize("angle", [0.0, 30.0, 90.0, 175.0])
def test_jitter_estimate_recovers_gaussian_jitter(sigma, angle):
    path = rl.raster(angle, sigma=sigma, seed=3)
    assert robust.estimate_jitter(path.x, path.y) == pytest.approx(sigma, rel=0.05)


@pytest.mark.parametrize("grid", [None, rl.GALVO_GRID])
def test_long_paths_are_judged_from_evenly_spaced_stretches(grid):
    path = rl.raster(5.0, hatches=1000, sigma=1 * UM, seed=9, grid=grid)
    assert len(path.x) > robust.SAMPLED_POINTS
    decision = robust.decide(path.x, path.y)
    if grid is None:
        assert decision.jitter == pytest.approx(1 * UM, rel=0.05)
    assert decision.grid == (None if grid is None else pytest.approx(grid, rel=1e-6))
    assert decision.direction_deg == pytest.approx(5.0, abs=0.05)
    assert decision.rotation_deg != 0.0


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("angle", [0.0, 5.0, 30.0, 45.0, 90.0, 123.0])
def test_ideal_paths_have_no_jitter_and_auto_is_exact(dtype, angle):
    path = rl.raster(angle)
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    assert robust.estimate_jitter(x, y) == 0.0
    assert robust.grid_step(x, y) is None
    decision = robust.decide(x, y, rotate="none")
    assert decision.tolerance == float(np.finfo(dtype).eps)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_an_integer_lattice_path_is_ideal(dtype):
    # Long hatches: the corners are a small share of the points, as on any real path.
    x, y = (np.array(v, dtype) for v in serpentine(40, points_per_line=50))
    decision = robust.decide(x, y)
    assert decision.grid == 1.0
    assert (decision.jitter, decision.tolerance, decision.rotation_deg) == (0.0, float(np.finfo(dtype).eps), 0.0)
    ids = robust.label(x, y, decision, exact_labeller)
    np.testing.assert_array_equal(ids, serpentine_ids(40, points_per_line=50))


def test_jitter_below_float32_rounding_is_not_told_from_it():
    # At 150 mm a float32 coordinate is rounded to 15 nm: a jitter of 1 nm is lost in it.
    path = rl.raster(30.0, sigma=1e-6, seed=1)
    assert robust.estimate_jitter(path.x.astype(np.float32), path.y.astype(np.float32)) == 0.0
    assert robust.estimate_jitter(path.x, path.y) == pytest.approx(1e-6, rel=0.05)


@pytest.mark.parametrize("offset", [0.0, 0.3 * rl.GALVO_GRID])
@pytest.mark.parametrize("sigma", [0.0, 1 * UM])
def test_positions_on_a_grid_report_their_step(sigma, offset):
    path = rl.raster(30.0, sigma=sigma, seed=2, grid=rl.GALVO_GRID)
    x, y = path.x + offset, path.y - offset
    assert robust.grid_step(x, y) == pytest.approx(rl.GALVO_GRID, rel=1e-6)
    tolerance = robust.decide(x, y).tolerance
    assert tolerance >= robust.GRID_FACTOR * rl.GALVO_GRID * (1 - 1e-12)


@pytest.mark.parametrize(
    "x, y",
    [
        ([], []),
        ([1.0], [2.0]),
        ([1.0, 2.0], [2.0, 3.0]),
        ([np.nan] * 5, [1.0, 2.0, 3.0, 4.0, 5.0]),
    ],
    ids=["empty", "one", "two", "all NaN"],
)
def test_short_or_empty_paths_have_no_jitter(x, y):
    x, y = np.array(x, np.float64), np.array(y, np.float64)
    assert robust.estimate_jitter(x, y) == 0.0
    decision = robust.decide(x, y)
    assert decision.tolerance == EPS64 and decision.rotation_deg == 0.0


def test_nan_and_jumps_do_not_move_the_estimate():
    path = rl.raster(30.0, sigma=1 * UM, seed=4)
    x, y = path.x.copy(), path.y.copy()
    x[::1000] = np.nan
    y[500::1000] = np.inf
    assert robust.estimate_jitter(x, y) == pytest.approx(1 * UM, rel=0.05)


@pytest.mark.parametrize(
    "jitter, grid, dtype, expected",
    [
        (0.0, None, np.float64, EPS64),
        (0.0, None, np.float32, EPS32),
        (1e-20, None, np.float64, EPS64),
        (1 * UM, None, np.float64, robust.JITTER_FACTOR * UM),
        # An ideal path on a lattice is still ideal: the grid counts only where there is jitter.
        (0.0, 4 * UM, np.float64, EPS64),
        (0.1 * UM, 4 * UM, np.float64, robust.GRID_FACTOR * 4 * UM),
        (10 * UM, 1 * UM, np.float64, robust.JITTER_FACTOR * 10 * UM),
    ],
)
def test_tolerance_rule(jitter, grid, dtype, expected):
    assert robust.choose_tolerance(jitter, grid, dtype) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("jitter", [-1.0, math.nan, math.inf])
def test_tolerance_rule_refuses_a_jitter_that_is_none(jitter):
    with pytest.raises(ValueError, match="jitter"):
        robust.choose_tolerance(jitter, None, np.float64)


# --- the native estimates against their NumPy model ---------------------------------------------


def _walk(n, seed=0, lost=0):
    rng = np.random.default_rng(seed)
    x, y = rng.normal(size=n).cumsum(), rng.normal(size=n).cumsum()
    if lost:
        x[rng.integers(0, n, lost)] = np.nan
        y[rng.integers(0, n, lost)] = -np.inf
    return x, y


#: Paths that reach every branch: jitter, grids, axes, rows too short for a difference,
#: points that are not finite, samples of one row and of stretches.
MODEL_CASES = {
    "raster 30": lambda: (rl.raster(30.0).x, rl.raster(30.0).y),
    "raster 0 + 1 um": lambda: (rl.raster(0.0, sigma=1 * UM).x, rl.raster(0.0, sigma=1 * UM).y),
    "raster 90 grid": lambda: (rl.raster(90.0, grid=rl.GALVO_GRID).x, rl.raster(90.0, grid=rl.GALVO_GRID).y),
    "raster 100 grid + 1 um": lambda: (rl.raster(100.0, sigma=1 * UM, grid=rl.GALVO_GRID).x,
                                       rl.raster(100.0, sigma=1 * UM, grid=rl.GALVO_GRID).y),
    "raster 45, 160000 points": lambda: (rl.raster(45.0, hatches=400, points=400, sigma=3 * UM).x,
                                         rl.raster(45.0, hatches=400, points=400, sigma=3 * UM).y),
    "islands + 3 um": lambda: (sl.checkerboard(sigma=3 * UM, seed=2).recorded.x,
                               sl.checkerboard(sigma=3 * UM, seed=2).recorded.y),
    **{f"walk {n}": (lambda n=n: _walk(n)) for n in (0, 1, 2, 3, 9, 100)},
    "walk 200 with dropouts": lambda: _walk(200, 1, lost=5),
    "walk 70000 with dropouts": lambda: _walk(70000, 2, lost=50),
}


def _same(native, model):
    return all((a is None and b is None) or (a is not None and b is not None and
                                             (a == b or (math.isnan(a) and math.isnan(b))))
               for a, b in zip(native, model))


@pytest.mark.parametrize("sampled", [robust.SAMPLED_POINTS, robust.REGION_SAMPLED])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("case", MODEL_CASES)
def test_native_estimates_are_the_models(case, dtype, sampled):
    x, y = (values.astype(dtype) for values in MODEL_CASES[case]())
    native = estimate_model.Estimated(*robust._tolerant.estimates(x, y, sampled, True, True, None))
    model = estimate_model.estimates(x, y, sampled)
    # Bit for bit but for the jitter's trimmed sum, whose order NumPy's selection sets.
    assert _same(native._replace(jitter=0.0), model._replace(jitter=0.0)), (native, model)
    assert native.jitter == pytest.approx(model.jitter, rel=4e-16, abs=0.0)
    given = 37.0 if not math.isfinite(model.direction) else (model.direction + 90.0) % 180.0
    assert robust._tolerant.estimates(x, y, sampled, False, True, given)[5] == \
        estimate_model.estimates(x, y, sampled, given).across


def test_strided_arrays_are_estimated_as_their_copies():
    path = rl.raster(30.0, sigma=1 * UM)
    both = np.stack([path.x, path.y], axis=1)
    strided = robust._tolerant.estimates(both[:, 0], both[:, 1], robust.SAMPLED_POINTS, True, True, None)
    assert strided == robust._tolerant.estimates(path.x, path.y, robust.SAMPLED_POINTS, True, True, None)


@pytest.mark.parametrize("seed", range(6))
def test_one_family_is_every_pair_within_the_cut(seed):
    rng = np.random.default_rng(seed)
    centre = rng.uniform(0.0, 180.0)
    for spread in (4.0, 9.9, 10.0, 10.1, 30.0):
        directions = centre + rng.uniform(-spread / 2, spread / 2, 20) + 180.0 * rng.integers(-1, 2, 20)
        directions[rng.integers(0, 20, 2)] = np.nan
        assert robust._tolerant.one_family(directions, 10.0) == estimate_model.one_family(directions, 10.0)
    assert robust._tolerant.one_family(np.array([np.nan, 3.0]), 10.0)
    assert not robust._tolerant.one_family(np.array([0.0, 60.0, 120.0]), 59.0)


@pytest.mark.parametrize("arguments, error", [
    ((np.zeros(3), np.zeros(4), 10, True, True, None), ValueError),
    ((np.zeros(3), np.zeros(3), 0, True, True, None), ValueError),
    ((np.zeros(3), np.zeros(3), 10, 1, True, None), TypeError),
    ((np.zeros(3, np.int64), np.zeros(3), 10, True, True, None), TypeError),
])
def test_estimates_refuse_bad_arguments(arguments, error):
    with pytest.raises(error):
        robust._tolerant.estimates(*arguments)


@pytest.mark.parametrize("begins, stops", [([0, 2], [2, 5]), ([0, -1], [2, 4]), ([0, 3], [3, 2]), ([0], [4, 4])])
def test_region_estimates_refuse_regions_beyond_the_path(begins, stops):
    x = np.arange(4.0)
    with pytest.raises(ValueError):
        robust._tolerant.region_estimates(x, x, np.array(begins), np.array(stops), np.zeros(len(begins)), 10,
                                          True, True)


# --- direction and rotation ----------------------------------------------------------------------


@pytest.mark.parametrize("sigma", [0.0, 3 * UM])
@pytest.mark.parametrize("angle", [0.0, 5.0, 30.0, 90.0, 135.0, 175.0, 270.0])
def test_hatch_direction(angle, sigma):
    path = rl.raster(angle, sigma=sigma, seed=5)
    found = robust.hatch_direction(path.x, path.y)
    difference = (found - angle % 180.0 + 90.0) % 180.0 - 90.0
    assert abs(difference) < 0.05


@pytest.mark.parametrize(
    "angle, sigma, turned",
    [
        # Ideal paths are turned only where the hatches lie along x bit for bit.
        (0.0, 0.0, True),
        (180.0, 0.0, True),
        (90.0, 0.0, False),
        (270.0, 0.0, False),
        (0.5, 0.0, False),
        (5.0, 0.0, False),
        (30.0, 0.0, False),
        (87.0, 0.0, False),
        # With jitter, hatches near an axis are turned too; oblique ones are left alone.
        (0.0, 1 * UM, True),
        (5.0, 1 * UM, True),
        (87.0, 1 * UM, True),
        (45.0, 1 * UM, False),
        (60.0, 1 * UM, False),
    ],
)
def test_rotation_rule(angle, sigma, turned):
    path = rl.raster(angle, sigma=sigma, seed=6)
    decision = robust.decide(path.x, path.y)
    assert (decision.rotation_deg != 0.0) == turned
    if turned:
        after = (decision.direction_deg + decision.rotation_deg) % 180.0
        assert after == pytest.approx(robust.TARGET_DEG, abs=1e-9)
        assert -90.0 <= decision.rotation_deg < 90.0


def test_rotate_turns_about_the_mean_and_keeps_the_dtype():
    x = np.array([1.0, 3.0], np.float32)
    y = np.array([0.0, 0.0], np.float32)
    tx, ty = robust.rotate(x, y, 90.0)
    assert tx.dtype == np.float32 and ty.dtype == np.float32
    np.testing.assert_allclose(tx, [2.0, 2.0], atol=1e-6)
    np.testing.assert_allclose(ty, [-1.0, 1.0], atol=1e-6)
    same_x, same_y = robust.rotate(x, y, 0.0)
    assert same_x is x and same_y is y


# --- decide and label ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "choices, message",
    [
        (dict(tolerance="loose"), "tolerance must be 'auto', 'exact' or a number, got 'loose'"),
        (dict(tolerance=None), "tolerance must be 'auto', 'exact' or a number, got None"),
        (dict(tolerance=True), "tolerance must be 'auto', 'exact' or a number"),
        (dict(tolerance=-1.0), "tolerance must be a finite, non-negative number"),
        (dict(tolerance=math.nan), "tolerance must be a finite, non-negative number, got nan"),
        (dict(tolerance=math.inf), "tolerance must be a finite, non-negative number, got inf"),
        (dict(rotate="sideways"), "rotate must be 'auto', 'none' or a number"),
        (dict(rotate=math.inf), "rotate must be a finite number"),
        (dict(rotate=10**400), "rotate must be a finite number, got 1000"),
    ],
)
def test_decide_names_a_bad_choice(choices, message):
    x = np.arange(10.0)
    with pytest.raises(ValueError, match=message):
        robust.decide(x, x, **choices)


MODULE_TYPE_ERROR = "x and y must both be 1D numpy arrays of float64 or float32 type"


@pytest.mark.parametrize(
    "x, y, error, message",
    [
        (np.zeros(3), np.zeros(4), ValueError, "Input x and y length mismatch: 3 vs 4"),
        (np.zeros(6)[::2], np.zeros(3), ValueError, "x array must be contiguous"),
        (np.zeros((2, 2)), np.zeros((2, 2)), TypeError, MODULE_TYPE_ERROR),
        (np.zeros(3), np.zeros(3, np.float32), TypeError, MODULE_TYPE_ERROR),
        (np.zeros(3, np.int64), np.zeros(3, np.int64), TypeError, MODULE_TYPE_ERROR),
        ([0.0, 1.0], [0.0, 1.0], TypeError, MODULE_TYPE_ERROR),
    ],
)
@pytest.mark.parametrize("entry", [robust.decide, robust.annotate, robust.estimate_jitter])
def test_arrays_are_refused_as_the_module_refuses_them(entry, x, y, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        stripemark.annotate_scanlines(x, y)
    with pytest.raises(error, match=f"^{message}$"):
        entry(x, y)


def test_explicit_choices_are_taken_as_given():
    path = rl.raster(30.0, sigma=1 * UM, seed=7)
    assert robust.decide(path.x, path.y, tolerance="exact").tolerance == EPS64
    assert robust.decide(path.x, path.y, tolerance=0.0).tolerance == 0.0
    assert robust.decide(path.x, path.y, tolerance=5 * UM).tolerance == 5 * UM
    assert robust.decide(path.x, path.y, rotate=12.5).rotation_deg == 12.5
    assert robust.decide(rl.raster(0.0).x, rl.raster(0.0).y, rotate="none").rotation_deg == 0.0


def test_label_hands_an_exact_decision_the_callers_arrays():
    path = rl.raster(30.0)
    seen = []

    def labeller(x, y, tolerance):
        seen.append((x, y, tolerance))
        return stripemark.annotate_scanlines(x, y)

    decision = robust.decide(path.x, path.y)
    ids = robust.label(path.x, path.y, decision, labeller)
    assert seen[0][0] is path.x and seen[0][1] is path.y and seen[0][2] == EPS64
    np.testing.assert_array_equal(ids, stripemark.annotate_scanlines(path.x, path.y))


def test_label_turns_hatches_along_x_so_that_they_get_ids():
    path = rl.raster(0.0)
    assert stripemark.annotate_scanlines(path.x, path.y).max() < 1
    ids = robust.label(path.x, path.y, robust.decide(path.x, path.y), exact_labeller)
    reference = stripemark.annotate_scanlines(*rl.raster(30.0)[:2])
    score = rl.score(ids, path.hatch, reference)
    assert score.agreement > 0.99 and score.whole >= score.counted - 1


@needs_layers
@pytest.mark.parametrize("name", rl.LAYER_NAMES)
def test_auto_is_exact_on_the_clean_real_layers(name):
    path = rl.recorded_layer(rl.layer_path(name))
    for x, y in ((path.x, path.y), (path.x.astype(np.float32), path.y.astype(np.float32))):
        decision = robust.decide(x, y)
        eps = float(np.finfo(x.dtype).eps)
        assert (decision.jitter, decision.grid, decision.tolerance, decision.rotation_deg) == (0.0, None, eps, 0.0)
        exact = stripemark.annotate_scanlines(x, y)
        np.testing.assert_array_equal(robust.annotate(x, y, ends="exact"), exact)
        # The default acceptance keeps every exact scanline and numbers the part's ends too.
        ids = robust.annotate(x, y)
        kept, scanlines = rl.scanlines_kept(ids, exact, path.hatch)
        assert kept == scanlines
        score = rl.score(ids, path.hatch, exact)
        assert score.whole_all >= 0.97 * score.hatches, score


@needs_layers
@pytest.mark.parametrize("sigma", [0.1 * UM, 1 * UM, 3 * UM])
def test_jitter_estimate_on_a_real_layer(sigma):
    path = rl.recorded_layer(rl.layer_path("0000052"), sigma=sigma, seed=8)
    assert robust.estimate_jitter(path.x, path.y) == pytest.approx(sigma, rel=0.05)


# --- the recorded-like paths ---------------------------------------------------------------------


def _per_hatch_values(values, hatch):
    on = hatch >= 0
    return {h: np.unique(values[on][hatch[on] == h]) for h in np.unique(hatch[on])}


def test_raster_shape_and_exact_axes():
    path = rl.raster(0.0)
    counts = np.bincount(path.hatch[path.hatch >= 0])
    assert len(counts) == 200 and (counts == 600).all()
    assert all(len(v) == 1 for v in _per_hatch_values(path.y, path.hatch).values())
    along_y = rl.raster(90.0)
    assert all(len(v) == 1 for v in _per_hatch_values(along_y.x, along_y.hatch).values())
    # Along y every hatch has one mean y, bit for bit: what merges a whole layer into one group.
    means = {float(np.mean(along_y.y[along_y.hatch == h])) for h in range(200)}
    assert len(means) == 1
    assert rl.hatch_angle(*rl.raster(60.0)[:3]) == pytest.approx(60.0, abs=1e-9)


def test_channels_and_noise_are_seeded():
    a = rl.raster(30.0, sigma=1 * UM, seed=1)
    b = rl.raster(30.0, sigma=1 * UM, seed=1)
    c = rl.raster(30.0, sigma=1 * UM, seed=2)
    np.testing.assert_array_equal(a.x, b.x)
    assert not np.array_equal(a.x, c.x)
    np.testing.assert_array_equal(a.laser, a.hatch >= 0)
    assert (a.signal[~a.laser] == 0).all()
    levels = _per_hatch_values(a.signal, a.hatch)
    assert all(len(v) == 1 for v in levels.values())
    assert len({float(v[0]) for v in levels.values()}) == len(levels)
    gridded = rl.raster(30.0, sigma=1 * UM, seed=1, grid=rl.GALVO_GRID)
    cells = gridded.x / rl.GALVO_GRID
    np.testing.assert_allclose(cells, np.rint(cells), atol=1e-6)


@needs_layers
@pytest.mark.parametrize("align, across", [("x", "y"), ("y", "x")])
def test_aligned_layer_has_each_hatch_exactly_on_one_line(align, across):
    path = rl.recorded_layer(rl.layer_path("0000050"), align=align)
    values = path.y if across == "y" else path.x
    assert all(len(v) == 1 for v in _per_hatch_values(values, path.hatch).values())
    expected = 0.0 if align == "x" else 90.0
    assert abs((rl.hatch_angle(path.x, path.y, path.hatch) - expected + 90) % 180 - 90) < 1e-6


# --- the scores ----------------------------------------------------------------------------------


# Three hatches of four points with jumps of one point between them; the clean labelling gives
# each hatch its own id.
HATCH = np.array([0, 0, 0, 0, -1, 1, 1, 1, 1, -1, 2, 2, 2, 2])
CLEAN = np.array([1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3])


@pytest.mark.parametrize(
    "ids, agreement, whole",
    [
        (CLEAN, 1.0, 3),
        # Another numbering of the same scanlines scores the same.
        (np.array([7, 7, 7, 7, -1, 9, 9, 9, 9, -1, 4, 4, 4, 4]), 1.0, 3),
        # Two hatches on one id: the id stands for one of them; neither is whole.
        (np.array([1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3]), 8 / 12, 1),
        # A hatch cut in two keeps its points but is not whole.
        (np.array([1, 1, 5, 5, 5, 2, 2, 2, 2, 2, 3, 3, 3, 3]), 1.0, 2),
        # One point astray: 3 of 4 is below 95 %.
        (np.array([1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3]), 11 / 12, 2),
        (np.full(14, -1), 0.0, 0),
    ],
    ids=["clean", "renumbered", "merged", "split", "astray", "none"],
)
def test_scores(ids, agreement, whole):
    score = rl.score(ids, HATCH, CLEAN)
    assert score.agreement == pytest.approx(agreement)
    assert (score.whole, score.counted, score.whole_all, score.hatches) == (whole, 3, whole, 3)


def test_scores_count_only_the_hatches_the_clean_labelling_labels():
    clean = CLEAN.copy()
    clean[:4] = -1
    score = rl.score(CLEAN, HATCH, clean)
    assert (score.agreement, score.whole, score.counted, score.whole_all, score.hatches) == (1.0, 2, 2, 3, 3)


# --- the robust labelling --------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize(
    "path",
    [rl.raster(30.0, hatches=8, points=120, sigma=1 * UM, seed=4),
     rl.raster(30.0, hatches=8, points=120, sigma=1 * UM, seed=4, grid=rl.GALVO_GRID),
     rl.raster(0.0, hatches=8, points=120),
     # Along y, where x repeats exactly: at a tolerance of 0 every slope along a hatch is taken
     # over a zero dx.
     rl.raster(90.0, hatches=8, points=120)],
    ids=["jitter", "grid", "along-x", "along-y"],
)
@pytest.mark.parametrize("tolerance", [0.0, EPS32, 1 * UM, 10 * UM])
def test_an_explicit_tolerance_gives_the_stages_compared_at_it(path, dtype, tolerance):
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    # The default ends also move the boundaries between scanlines to the hatch edges.
    ids = robust.annotate(x, y, tolerance=tolerance, rotate="none", ends="exact")
    assert ids.dtype == np.int32
    np.testing.assert_array_equal(ids, reference.annotate(x, y, tolerance=tolerance))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_at_tolerance_zero_a_slope_over_equal_x_divides_by_the_zero(dtype):
    # Points 4 and 5 share x = 1 and y rises from 1 to 5: no slope is carried at 0, and the
    # stages' slope there is -4 / +0, heading down, where the sign of dy heads up.
    x = np.array([5, 6, 0, 0.001, 1, 1, 6], dtype)
    y = np.array([0.001, 0.002, 0, 4, 1, 5, 0], dtype)
    expected = reference.annotate(x, y, tolerance=0.0)
    np.testing.assert_array_equal(expected, np.full(7, -1))
    np.testing.assert_array_equal(robust.annotate(x, y, tolerance=0, rotate="none", ends="exact"), expected)


def test_a_tolerance_above_the_jitter_recovers_the_hatches():
    # Nearly along y, a sample moves on in x by less than the jitter: at machine epsilon every
    # point is a run of its own and the path reverses in y at random.
    path = rl.raster(87.0, hatches=8, points=120, sigma=1 * UM, seed=4)
    reference = stripemark.annotate_scanlines(*rl.raster(30.0, hatches=8, points=120)[:2])
    agreement = {t: rl.score(robust.annotate(path.x, path.y, tolerance=t, rotate="none"), path.hatch,
                             reference).agreement for t in ("exact", 1 * UM, 5 * UM)}
    assert agreement["exact"] < 0.1 and 0.1 < agreement[1 * UM] < 0.9 and agreement[5 * UM] == 1.0


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("angle", [30.0, 90.0, 175.0])
def test_exact_without_rotation_is_the_module(angle, dtype):
    path = rl.raster(angle, hatches=40, sigma=1 * UM, seed=2)
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    np.testing.assert_array_equal(robust.annotate(x, y, tolerance="exact", rotate="none"),
                                  stripemark.annotate_scanlines(x, y))


def test_a_decision_reused_gives_the_same_ids():
    path = rl.raster(0.0, hatches=40, sigma=1 * UM, seed=2)
    decision = robust.decide(path.x, path.y)
    assert decision.tolerance > EPS64 and decision.rotation_deg != 0
    again = robust.annotate(path.x, path.y, tolerance=decision.tolerance, rotate=decision.rotation_deg)
    np.testing.assert_array_equal(again, robust.annotate(path.x, path.y))


@pytest.mark.parametrize(
    "tolerance, error, message",
    [
        (-1.0, ValueError, "tolerance must be a finite, non-negative number"),
        (math.nan, ValueError, "tolerance must be a finite, non-negative number"),
        (math.inf, ValueError, "tolerance must be a finite, non-negative number"),
        (10**400, ValueError, "tolerance must be a finite, non-negative number"),
        ("1", TypeError, "tolerance must be a real number, not str"),
    ],
)
def test_the_native_entry_refuses_a_bad_tolerance(tolerance, error, message):
    from stripemark_cli import _tolerant

    x = np.arange(5.0)
    with pytest.raises(error, match=message):
        _tolerant.annotate(x, x, tolerance, None, "exact")


def test_a_tolerance_beyond_float32_is_refused_for_float32_only():
    from stripemark_cli import _tolerant

    x = np.arange(5.0)
    assert _tolerant.annotate(x, x, 1e300, None, "exact").dtype == np.int32
    with pytest.raises(ValueError, match="tolerance must be a finite, non-negative number"):
        _tolerant.annotate(x.astype(np.float32), x.astype(np.float32), 1e300, None, "exact")


def _native_entry(x, tolerance):
    from stripemark_cli import _tolerant

    return _tolerant.annotate(x, x[::-1].copy(), tolerance, None, "exact")


#: The ways a tolerance enters, all taking it by the one rule: the native labeller, annotate,
#: and decide alone.
TOLERANCE_ENTRIES = {
    "native": _native_entry,
    "annotate": lambda x, tolerance: robust.annotate(x, x[::-1].copy(), tolerance=tolerance, rotate="none",
                                                      ends="exact"),
    "decide": lambda x, tolerance: robust.decide(x, x[::-1].copy(), tolerance=tolerance, rotate="none"),
}
BOTH = (np.float64, np.float32)
FINITE = "a finite, non-negative number"
UNDER_32 = r"0 or stay above 0 in float32, whose least positive value is 1\.401298464324817e-45"
UNDER_64 = r"0 or stay above 0 in float64, whose least positive value is 5e-324"
OVER_32 = rf"{FINITE} in float32 \(at most 3\.4028234663852886e\+38\)"
WORDS = "'auto', 'exact' or a number"

# Each refused tolerance, the dtypes that refuse it, and what its message says it must be (before
# ", got" and the value).
BAD_TOLERANCES = [
    (True, BOTH, f"({FINITE}|{WORDS})"),
    (np.True_, BOTH, f"({FINITE}|{WORDS})"),
    (math.nan, BOTH, FINITE),
    (math.inf, BOTH, FINITE),
    (-math.inf, BOTH, FINITE),
    (10**400, BOTH, FINITE),
    (-10**400, BOTH, FINITE),
    (-1.0, BOTH, FINITE),
    # Negative, though float32 rounds both to -0.
    (-1e-46, BOTH, FINITE),
    (-5e-324, BOTH, FINITE),
    (np.longdouble("-1e-400"), BOTH, FINITE),
    # Real numbers the native labeller reads through a double (annotate takes no fractions).
    (fractions.Fraction(-1, 10**400), BOTH, f"({FINITE}|{WORDS})"),
    (fractions.Fraction(1, 10**400), BOTH, f"({UNDER_64}|{UNDER_32}|{WORDS})"),
    # Positive, but 0 in the dtype: they would join nothing.
    (1e-46, (np.float32,), UNDER_32),
    (7e-46, (np.float32,), UNDER_32),
    (5e-324, (np.float32,), UNDER_32),
    # Below even float64's least positive value, which the value goes through on its way to float32.
    (np.longdouble("1e-400"), BOTH, f"({UNDER_64}|{UNDER_32})"),
    # Beyond the dtype's range.
    (1e39, (np.float32,), OVER_32),
    (np.float64(3.5e38), (np.float32,), OVER_32),
]


@pytest.mark.parametrize("entry", TOLERANCE_ENTRIES)
@pytest.mark.parametrize("dtype", BOTH)
@pytest.mark.parametrize("value, refusing, must", BAD_TOLERANCES, ids=[repr(b[0])[:24] for b in BAD_TOLERANCES])
def test_every_entry_refuses_a_bad_tolerance_naming_it(entry, dtype, value, refusing, must):
    x = rl.raster(30.0, hatches=8, points=40).x.astype(dtype)
    if dtype not in refusing:
        # A dtype that holds it takes it.
        TOLERANCE_ENTRIES[entry](x, value)
        return
    with pytest.raises(ValueError, match=rf"^tolerance must be {must}, got {re.escape(repr(value))}$"):
        TOLERANCE_ENTRIES[entry](x, value)


# Tolerances at the edges of what is taken, with a dtype that takes them: 0 in its forms, the
# least positive values (7.1e-46 rounds up to float32's), machine epsilon and the largest values.
GOOD_TOLERANCES = [
    *[(value, dtype) for value in (0, 0.0, -0.0, np.float32(0), 1.401298464324817e-45, 7.1e-46, EPS64, EPS32,
                                   3.4028234663852886e38) for dtype in BOTH],
    (5e-324, np.float64), (1e300, np.float64), (10**300, np.float64),
]


@pytest.mark.parametrize("value, dtype", GOOD_TOLERANCES,
                         ids=[f"{value!r:.24}-{np.dtype(dtype).name}" for value, dtype in GOOD_TOLERANCES])
def test_every_entry_takes_a_tolerance_at_the_edges_alike(value, dtype):
    x = rl.raster(30.0, hatches=8, points=40).x.astype(dtype)
    ids = TOLERANCE_ENTRIES["native"](x, value)
    assert ids.dtype == np.int32
    np.testing.assert_array_equal(TOLERANCE_ENTRIES["annotate"](x, value), ids)
    decided = TOLERANCE_ENTRIES["decide"](x, value).tolerance
    assert decided == float(value) and math.copysign(1.0, decided) == 1.0




@needs_layers
@pytest.mark.parametrize("case", rl.RECORDED_CASES)
@pytest.mark.parametrize("name", rl.LAYER_NAMES)
def test_the_defaults_recover_the_hatches_of_recorded_layers(name, case):
    clean = rl.recorded_layer(rl.layer_path(name))
    clean_ids = stripemark.annotate_scanlines(clean.x, clean.y)
    path = rl.recorded_layer(rl.layer_path(name), seed=11, **rl.LAYER_CASES[case])
    for ends in ("exact", "label"):
        score = rl.score(robust.annotate(path.x, path.y, ends=ends), path.hatch, clean_ids)
        assert score.agreement >= 0.97 and score.whole >= 0.95 * score.counted, (ends, score)
    # With the ends of the part labelled too, whole hatches of all the planned ones.
    assert score.whole_all >= 0.95 * score.hatches, score


@pytest.mark.parametrize("angle", [0.0, 30.0, 90.0, 175.0])
def test_the_default_ends_keep_every_exact_scanline_of_a_raster(angle):
    path = rl.raster(angle, hatches=60, points=300)
    exact = stripemark.annotate_scanlines(path.x, path.y)
    ids = robust.annotate(path.x, path.y, rotate="none")
    kept, scanlines = rl.scanlines_kept(ids, exact, path.hatch)
    assert kept == scanlines


@pytest.mark.parametrize("make", [
    lambda: sl.contour_layer(),
    lambda: sl.contour_layer(seams="staggered", clockwise=True),
    lambda: sl.thin_walls(),
    lambda: sl.small_circles(),
    lambda: sl.support_layer("block"),
    lambda: sl.support_layer("pins"),
], ids=["contours", "staggered-contours", "thin-walls", "small-circles", "block-supports", "pin-supports"])
def test_the_default_ends_add_no_ids_to_contours_and_supports(make):
    layer = make().recorded
    exact = len(np.unique(robust.annotate(layer.x, layer.y, ends="exact")))
    assert len(np.unique(robust.annotate(layer.x, layer.y))) <= exact


@pytest.mark.parametrize("ends", [None, "both", 1])
def test_a_bad_ends_is_named(ends):
    x = np.arange(10.0)
    with pytest.raises(ValueError, match="ends must be 'label' or 'exact'"):
        robust.annotate(x, x, ends=ends)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("degrees", [-80.0, 10.0, 33.3])
def test_rotate_is_the_float64_turn_rounded_once(dtype, degrees):
    # Long enough for the turn to be shared among workers where there are several.
    path = rl.raster(10.0, hatches=900, points=600, sigma=1 * UM, seed=7)
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    x[3], y[5] = np.nan, -np.inf
    turned_x, turned_y = robust.rotate(x, y, degrees)
    # About the mean of the finite points the estimates look at.
    c, s, cx, cy = robust._turn(x, y, degrees)
    xs, ys = (estimate_model.sample(values, robust.SAMPLED_POINTS) for values in (x, y))
    finite = np.isfinite(xs) & np.isfinite(ys)
    assert (cx, cy) == (float(np.mean(xs[finite])), float(np.mean(ys[finite])))
    assert (c, s) == (math.cos(math.radians(degrees)), math.sin(math.radians(degrees)))
    u, v = x.astype(np.float64) - cx, y.astype(np.float64) - cy
    assert len(x) > 500_000 and turned_x.dtype == dtype and turned_y.dtype == dtype
    np.testing.assert_array_equal(turned_x, ((u * c - v * s) + cx).astype(dtype))
    np.testing.assert_array_equal(turned_y, ((u * s + v * c) + cy).astype(dtype))


@pytest.mark.parametrize(
    "x, y, turn, error, message",
    [
        ([1.0, 2.0], np.zeros(2), (1.0, 0.0, 0.0, 0.0), TypeError, "x and y must both be 1D numpy arrays"),
        (np.zeros(3), np.zeros(2), (1.0, 0.0, 0.0, 0.0), ValueError, "^Input x and y length mismatch: 3 vs 2$"),
        (np.zeros(4)[::2], np.zeros(2), (1.0, 0.0, 0.0, 0.0), ValueError, "^x array must be contiguous$"),
        (np.zeros(2), np.zeros(2), None, TypeError, "turn must be a tuple"),
        (np.zeros(2), np.zeros(2), (1.0, "0", 0.0, 0.0), TypeError, "^turn must be a tuple"),
    ],
)
def test_the_native_turn_refuses_what_the_labeller_refuses(x, y, turn, error, message):
    from stripemark_cli import _tolerant

    with pytest.raises(error, match=message):
        _tolerant.turn(x, y, turn)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("degrees", [-80.0, 10.0, 33.3])
def test_the_stages_read_the_points_as_rotate_turns_them(dtype, degrees):
    from stripemark_cli import _tolerant

    path = rl.raster(0.0, hatches=30, sigma=1 * UM, seed=6)
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    x[17], y[40] = np.nan, np.inf
    decision = robust.decide(x, y, tolerance=5 * UM, rotate=degrees)
    # The points that are not finite are dropped before the turn.
    finite = np.isfinite(x) & np.isfinite(y)
    turned_x, turned_y = robust.rotate(x[finite], y[finite], degrees)
    expected = np.full(len(x), -1, np.int32)
    expected[finite] = _tolerant.annotate(turned_x, turned_y, 5 * UM, None, "exact")
    np.testing.assert_array_equal(robust.label(x, y, decision, ends="exact"), expected)


@pytest.mark.parametrize(
    "turn, message",
    [((1.0, 0.0, 0.0), "turn must be None or a tuple"), ([1.0, 0.0, 0.0, 0.0], "turn must be None or a tuple"),
     ((1.0, "0", 0.0, 0.0), "turn must be None or a tuple")],
)
def test_the_native_entry_refuses_a_bad_turn(turn, message):
    from stripemark_cli import _tolerant

    x = np.arange(5.0)
    with pytest.raises(TypeError, match=message):
        _tolerant.annotate(x, x, 1e-3, turn, "exact")


def test_a_turned_call_refuses_arrays_as_the_module_does():
    from stripemark_cli import _tolerant

    x = np.arange(10.0)
    with pytest.raises(ValueError, match="^x array must be contiguous$"):
        _tolerant.annotate(x[::2], x[:5], 1e-3, (1.0, 0.0, 0.0, 0.0), "exact")


def test_scanlines_kept_counts_the_scanlines_that_survive():
    path = rl.raster(30.0, hatches=20, points=50)
    ids = stripemark.annotate_scanlines(path.x, path.y)
    kept, total = rl.scanlines_kept(ids, ids, path.hatch)
    assert kept == total > 10
    # Two scanlines merged into one: neither keeps its points.
    merged = np.where(ids == 3, 2, ids)
    assert rl.scanlines_kept(merged, ids, path.hatch) == (total - 2, total)
    # Two points moved to the next scanline are the turns' share; a third is not.
    first = np.flatnonzero((ids == 5) & (path.hatch >= 0))
    shifted = ids.copy()
    shifted[first[-2:]] = 6
    assert rl.scanlines_kept(shifted, ids, path.hatch)[0] == total
    shifted[first[-3]] = 6
    assert rl.scanlines_kept(shifted, ids, path.hatch)[0] < total


# --- the sliced-like layers ----------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda **kw: sl.islands(count=6, **kw),
    lambda **kw: sl.round_parts(radii=(1.0, 0.5), dwell=1e-4, contours=1, **kw),
    lambda **kw: sl.contour_layer(offsets=2, seams="nearest", clockwise=True, **kw),
    lambda **kw: sl.support_layer("mixed", **kw),
], ids=["islands", "round parts", "contours", "supports"])
def test_sliced_layers_number_their_hatches_and_are_seeded(make):
    a, b, c = make(sigma=1 * UM, seed=1), make(sigma=1 * UM, seed=1), make(sigma=1 * UM, seed=2)
    np.testing.assert_array_equal(a.recorded.x, b.recorded.x)
    assert not np.array_equal(a.recorded.x, c.recorded.x)
    hatch, kind, vector = a.recorded.hatch, a.kind, a.vector
    np.testing.assert_array_equal(hatch >= 0, kind == sl.HATCH)
    np.testing.assert_array_equal(a.recorded.laser, hatch >= 0)
    # Samples follow the plan: moves in order, hatches numbered from 0 in scan order.
    assert (np.diff(vector) >= 0).all()
    numbers = hatch[hatch >= 0]
    assert (np.diff(numbers) >= 0).all() and (len(numbers) == 0 or numbers[0] == 0)


def test_offsets_move_every_edge_inwards():
    square = sl.rectangle((0.0, 0.0), 2.0, 2.0)
    np.testing.assert_allclose(sl.offset(square, 0.25), sl.rectangle((0.0, 0.0), 1.5, 1.5), atol=1e-12)
    # A circle's polygon keeps its vertices on a circle, its edges 0.1 nearer the centre.
    ring = sl.offset(sl.circle((0.0, 0.0), 1.0), 0.1)
    np.testing.assert_allclose(np.hypot(ring[:, 0], ring[:, 1]), 1.0 - 0.1 / np.cos(np.pi / len(ring)), rtol=1e-12)
    # An L's inner corner moves outwards along its diagonal, the outer ones inwards.
    l_moved = sl.offset(sl.l_shape((0.0, 0.0), 4.0, 1.0), 0.1)
    np.testing.assert_allclose(l_moved[0], (0.1, 0.1), atol=1e-12)
    np.testing.assert_allclose(l_moved[3], (0.9, 0.9), atol=1e-12)


def test_contour_and_support_layers_hold_no_hatches():
    for sliced in (sl.contour_layer(offsets=2), sl.thin_walls(offsets=2), sl.small_circles(count=3),
                   sl.support_layer("zigzag")):
        assert (sliced.recorded.hatch == -1).all()
        assert set(np.unique(sliced.kind)) <= {sl.CONTOUR, sl.SUPPORT, sl.JUMP}
