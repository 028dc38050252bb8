"""Labels on every hatch strategy: regions of their own direction, dropouts, the laser's edges.

The layers are generated with the hatch of every sample known (:mod:`sliced_like`): island
checkerboards whose two families run at right angles, parts each hatched at its own angle, and
single rasters; each clean, with jitter, and on a galvo's grid with jitter, at 100 kHz and
1000 mm/s. Bigger sweeps are in benchmarks/regions_study.py.
"""

from __future__ import annotations

import math

import numpy as np
import pytest

import recorded_like as rl
import sliced_like as sl
import stripemark
import stripemark_cli
from stripemark_cli import regions, robust

UM = rl.UM

TWELVE = (0.0, 90.0, 45.0, 20.0, 135.0, 70.0, 10.0, 100.0, 160.0, 30.0, 80.0, 5.0)
STRATEGIES = {
    "islands 0/90": lambda **s: sl.checkerboard(island=4.0, columns=3, rows=3, **s),
    "islands 30/120": lambda **s: sl.checkerboard(island=5.0, angle_deg=30.0, columns=3, rows=3, **s),
    "islands 67/157": lambda **s: sl.checkerboard(island=5.0, angle_deg=67.0, columns=3, rows=3, **s),
    "small islands 2 mm, 0/90": lambda **s: sl.checkerboard(island=2.0, columns=4, rows=4, **s),
    "parts 0/90/45/20": lambda **s: sl.square_parts(size=5.0, **s),
    # Corner hatches of 30 to 50 samples, and slow jumps between the hatches that hold nearly
    # half of the samples.
    "small islands 2 mm, 30/120": lambda **s: sl.checkerboard(island=2.0, angle_deg=30.0, columns=5, rows=5, **s),
    "small islands 2 mm, 45/135": lambda **s: sl.checkerboard(island=2.0, angle_deg=45.0, columns=5, rows=5, **s),
    "small islands 2 mm, 75/165": lambda **s: sl.checkerboard(island=2.0, angle_deg=75.0, columns=5, rows=5, **s),
    # Twelve directions that no one turn keeps off the axes, and edges nearly along the hatches.
    "12 parts, 3 mm, own angles": lambda **s: sl.square_parts(angles=TWELVE, size=3.0, gap=2.0, **s),
    # Straight contour sides that run the hatches' way, before the hatches of every part.
    "islands 0/90, 2 contours": lambda **s: sl.checkerboard(island=4.0, columns=3, rows=3, contours=2, **s),
    "parts 0/90/45/20, 2 contours": lambda **s: sl.square_parts(size=5.0, contours=2, **s),
}
VARIANTS = sl.VARIANTS


def truth(hatch):
    """The ideal ids: every hatch its own, in path order."""
    return np.where(hatch >= 0, hatch + 1, -1).astype(np.int32)


def check_ids(ids):
    """Ids are -1 or at least 1, and each scanline is one stretch numbered in path order."""
    assert ids.dtype == np.int32
    assert not np.any((ids < -1) | (ids == 0))
    numbered = ids[ids >= 1]
    starts = numbered[np.r_[True, numbered[1:] != numbered[:-1]]]
    assert np.all(np.diff(starts) > 0), "a scanline comes back, or ids run backwards"


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("strategy", STRATEGIES)
def test_every_strategy_keeps_its_hatches(strategy, variant):
    path = STRATEGIES[strategy](**VARIANTS[variant]).recorded
    ids = stripemark_cli.annotate(path.x, path.y)
    check_ids(ids)
    s = rl.score(ids, path.hatch, truth(path.hatch))
    assert s.agreement >= 0.99, s
    assert s.whole_all >= 0.97 * s.hatches, s


@pytest.mark.parametrize("strategy", ["islands 0/90", "parts 0/90/45/20", "12 parts, 3 mm, own angles"])
def test_regions_follow_the_hatch_direction(strategy):
    path = STRATEGIES[strategy]().recorded
    decision = stripemark_cli.decide(path.x, path.y)
    hatch = path.hatch
    # Every region holds the hatches of one island or part: none is cut across.
    for region in decision.regions:
        inside = hatch[region.start:region.stop]
        inside = inside[inside >= 0]
        assert not np.isin(inside, hatch[:region.start]).any()
    count = 9 if strategy.startswith("islands") else 12 if strategy.startswith("12") else 4
    assert len(decision.regions) == count
    assert (decision.regions[0].start, decision.regions[-1].stop) == (0, len(path.x))
    assert all(a.stop == b.start for a, b in zip(decision.regions, decision.regions[1:]))
    # The ids of the whole path are those the regions' decisions give it.
    assert np.array_equal(robust.label(path.x, path.y, decision), stripemark_cli.annotate(path.x, path.y))


def test_one_turn_lifts_two_perpendicular_families_off_the_axes():
    turn = robust.one_turn([0.0, 90.0], [0.01, 0.01], [5e-3, 5e-3])
    assert abs(turn) == pytest.approx(45.0)
    # Four parts at 0, 90, 45 and 20 degrees: at best 22.5 degrees off an axis.
    turn = robust.one_turn([0.0, 90.0, 45.0, 20.0], [0.01] * 4, [5e-3] * 4)
    folded = (np.array([0.0, 45.0, 20.0]) + turn) % 90.0
    assert np.min(np.minimum(folded, 90.0 - folded)) == pytest.approx(22.5)
    # Under a jitter that needs more room, no one turn serves.
    assert robust.one_turn([0.0, 90.0, 45.0, 20.0], [0.01] * 4, [15e-3] * 4) is None


def test_where_no_one_turn_serves_each_region_takes_its_own():
    path = STRATEGIES["12 parts, 3 mm, own angles"](sigma=3 * UM).recorded
    decision = stripemark_cli.decide(path.x, path.y)
    assert math.isnan(decision.rotation_deg)
    assert len({region.rotation_deg for region in decision.regions}) > 2
    for region, angle in zip(decision.regions, TWELVE):
        assert float(regions._angle_apart(np.array(region.direction_deg), np.array(angle))) < 1.0
        # Turned or not, every part's hatches lie well off both axes.
        folded = (region.direction_deg + region.rotation_deg) % 90.0
        assert min(folded, 90.0 - folded) > 9.0, (angle, region)


def test_a_single_raster_is_decided_as_one_layer():
    path = rl.raster(0.0, hatches=60, points=300, sigma=1 * UM)
    decision = stripemark_cli.decide(path.x, path.y)
    assert {r.rotation_deg for r in decision.regions} == {decision.rotation_deg}
    assert decision.rotation_deg != 0


@pytest.mark.parametrize("make", [
    pytest.param(lambda: rl.raster(30.0, hatches=40, points=300), id="raster"),
    pytest.param(lambda: rl.raster(120.0, hatches=40, points=300), id="raster at 120"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_where_the_exact_labeller_numbers_every_hatch_the_defaults_give_its_ids(make, dtype):
    path = make()
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    exact = stripemark.annotate_scanlines(x, y)
    main, _ = rl.hatch_majority(exact, path.hatch)
    # The stages never number the first two hatches of a path, nor its last.
    assert np.all(main[2:-1] >= 1)
    assert np.array_equal(stripemark_cli.annotate(x, y, ends="exact"), exact)


# --- dropouts -------------------------------------------------------------------------------


def _dropped(n, kind, seed=3):
    rng = np.random.default_rng(seed)
    lost = np.zeros(n, bool)
    if kind == "scattered":
        lost[rng.choice(n, n // 100, replace=False)] = True
    else:
        starts = rng.choice(n - 10, n // 1000, replace=False)
        lost[(starts[:, None] + np.arange(10)).ravel()] = True
    return lost


@pytest.mark.parametrize("kind", ["scattered", "bursts of 10"])
@pytest.mark.parametrize("make", [
    pytest.param(lambda: STRATEGIES["islands 0/90"](sigma=1 * UM).recorded, id="islands"),
    pytest.param(lambda: rl.recorded_layer(rl.layer_path("0000050"), sigma=1 * UM), id="real layer",
                 marks=pytest.mark.skipif(bool(rl.layers_missing(("0000050",))),
                                          reason=str(rl.layers_missing(("0000050",))))),
])
def test_dropouts_break_nothing(make, kind):
    path = make()
    lost = _dropped(len(path.x), kind)
    x, y = path.x.copy(), path.y.copy()
    x[lost] = np.nan
    y[lost & (np.arange(len(y)) % 2 == 0)] = np.inf
    ids = stripemark_cli.annotate(x, y)
    check_ids(ids)
    assert np.all(ids[lost] == -1)
    assert stripemark_cli.decide(x, y).dropouts == int(lost.sum())
    kept = ~lost
    hatch = path.hatch
    full = rl.score(stripemark_cli.annotate(path.x, path.y)[kept], hatch[kept], truth(hatch[kept]))
    dropped = rl.score(ids[kept], hatch[kept], truth(hatch[kept]))
    assert dropped.agreement >= full.agreement - 0.005, (dropped, full)
    # The stages label the finite points as if the lost ones were absent; the boundary move
    # counts the samples lost, so it may take a point or more further where a walk crosses one,
    # and nowhere but near a boundary.
    exact = stripemark_cli.annotate(x, y, ends="exact")[kept]
    assert np.array_equal(exact, stripemark_cli.annotate(path.x[kept], path.y[kept], ends="exact"))
    alone = stripemark_cli.annotate(path.x[kept], path.y[kept])
    differ = np.flatnonzero(ids[kept] != alone)
    boundaries = np.flatnonzero(alone[1:] != alone[:-1])
    if len(differ):
        near = np.abs(differ[:, None] - boundaries[None, :]).min(axis=1)
        assert near.max() <= regions.REACH, near.max()


def test_dropouts_are_counted_on_the_summary():
    x, y = sl.checkerboard(island=2.0, columns=2, rows=2).recorded[:2]
    x = x.copy()
    x[::100] = np.nan
    note = robust.decision_note(stripemark_cli.decide(x, y), x.dtype)
    assert f"{len(x[::100])} points not finite (-1)" in note
    assert "4 regions" in note


def test_the_module_keeps_its_nan_behaviour():
    path = rl.raster(30.0, hatches=20, points=200)
    x = path.x.copy()
    x[500] = np.nan
    assert not np.array_equal(stripemark.annotate_scanlines(x, path.y),
                              stripemark_cli.annotate(x, path.y, tolerance="exact", rotate="none",
                                                      ends="exact"))


# --- the laser signal -----------------------------------------------------------------------


@pytest.mark.parametrize("variant", ["clean", "3 um", "grid16 + 1 um"])
@pytest.mark.parametrize("strategy", ["islands 0/90", "parts 0/90/45/20"])
def test_the_laser_cuts_every_hatch_exactly(strategy, variant):
    path = STRATEGIES[strategy](**VARIANTS[variant]).recorded
    ids = stripemark_cli.annotate(path.x, path.y, laser=path.laser)
    assert np.array_equal(ids, truth(path.hatch))


def test_laser_off_points_keep_their_geometric_scanline_where_asked():
    path = rl.raster(30.0, hatches=20, points=200, sigma=1 * UM)
    geometric = stripemark_cli.annotate(path.x, path.y)
    kept = stripemark_cli.annotate(path.x, path.y, laser=path.laser, laser_off="keep")
    cut = stripemark_cli.annotate(path.x, path.y, laser=path.laser)
    assert np.array_equal(kept[path.laser], cut[path.laser])
    off = ~path.laser & (geometric >= 1)
    assert off.any() and np.all(kept[off] >= 1)
    check_ids(kept)


@pytest.mark.parametrize("laser, message", [
    (np.ones(3), "laser must be one boolean per point"),
    (np.ones(4, bool), "one flag per point"),
])
def test_a_bad_laser_is_refused(laser, message):
    x = np.arange(3.0)
    with pytest.raises(ValueError, match=message):
        stripemark_cli.annotate(x, x, laser=laser)


def test_a_bad_laser_off_is_named():
    x = np.arange(3.0)
    with pytest.raises(ValueError, match="laser_off must be 'none' or 'keep', got 'drop'"):
        stripemark_cli.annotate(x, x, laser=np.ones(3, bool), laser_off="drop")


def test_hatch_runs_find_each_hatch_once():
    path = sl.checkerboard(island=3.0, columns=2, rows=1, sigma=1 * UM).recorded
    runs = regions.hatch_runs(path.x, path.y)
    found = path.hatch[(runs.first + runs.last) // 2]
    assert np.array_equal(np.sort(found), np.arange(path.hatch.max() + 1))
    folded = runs.direction_deg % 90.0
    assert np.all(np.minimum(folded, 90.0 - folded) < 1.0)
    assert math.isfinite(float(np.mean(runs.direction_deg)))


def _boundary_errors(ids, hatch):
    """Per hatch, how many of its first or last points carry another id than most of it."""
    main, _ = rl.hatch_majority(ids, hatch)
    out = []
    for h in np.flatnonzero(main >= 1):
        on = np.flatnonzero(ids[hatch == h] == main[h])
        out.append(max(int(on[0]), int(np.count_nonzero(hatch == h)) - 1 - int(on[-1])))
    return np.array(out)


@pytest.mark.skipif(bool(rl.layers_missing()), reason=str(rl.layers_missing()))
@pytest.mark.parametrize("name", rl.LAYER_NAMES)
def test_boundaries_move_to_the_hatch_edges(name):
    path = rl.recorded_layer(rl.layer_path(name), sigma=2 * UM, seed=3)
    moved = _boundary_errors(stripemark_cli.annotate(path.x, path.y), path.hatch)
    staged = _boundary_errors(stripemark_cli.annotate(path.x, path.y, ends="exact"), path.hatch)
    assert np.percentile(moved, 99) <= 3
    assert moved.max() <= 5
    assert np.sum(moved) < np.sum(staged)


@pytest.mark.parametrize("lost", [False, True], ids=["whole", "1 % lost"])
def test_a_part_hatched_near_y_has_its_boundaries_at_the_hatch_edges(lost):
    # Turned to 100 degrees, its hatches advance in x by 1.3 µm a sample: the stages' runs at
    # its turns hold up to 20 points under 2 µm of jitter, and its slow jumps come in at an
    # angle (before the ends were fitted in time: 10 points at the 99th percentile, 13 at most).
    path = sl.round_parts(radii=(2.0,), angles=(87.0,), sigma=2 * UM, seed=2).recorded
    x, y = path.x.copy(), path.y.copy()
    kept = np.ones(len(x), bool)
    if lost:
        kept[np.random.default_rng(2).choice(len(x), len(x) // 100, replace=False)] = False
        x[~kept] = np.nan
    ids = stripemark_cli.annotate(x, y)
    errors = _boundary_errors(ids[kept], path.hatch[kept])
    assert np.percentile(errors, 99) <= 3 and errors.max() <= 5, (np.percentile(errors, 99), errors.max())


def _walked_into(ids, hatch, shifts):
    """``ids`` (every hatch its own) with its boundaries put where the stages may put them."""
    ids = ids.copy()
    for h, (start, end) in shifts.items():
        where = np.flatnonzero(hatch == h)
        # The hatch's first points on the id before it; its last ones on the id after it.
        before = ids[where[0] - 1]
        after = ids[where[-1] + 1]
        ids[where[:start]] = before
        if end:
            ids[where[-end:]] = after
    return ids


def test_the_boundary_move_takes_the_hatch_points_back_from_either_side():
    # Hatches at 100 degrees, 7.8 µm a sample, jumps at right angles; every jump point on the
    # scanline of the hatch before it, as the stages number them.
    path = rl.raster(100.0, hatches=6, points=200, sigma=2 * UM, seed=3)
    hatch = path.hatch
    ideal = np.maximum.accumulate(np.where(hatch >= 0, hatch + 1, 0)).astype(np.int32)
    ideal[ideal == 0] = -1
    # The first hatch's first points and the last one's last points on no scanline, where the
    # path's first and last turns leave them; the start of hatch 2 on the scanline before, the
    # end of hatch 3 on the one after, a longer stretch of hatch 4 on the one before.
    shifted = _walked_into(np.r_[-1, ideal, -1].astype(np.int32), np.r_[-2, hatch, -2],
                           {0: (10, 0), 2: (18, 0), 3: (0, 9), 4: (40, 0), 5: (0, 8)})[1:-1]
    moved = regions.tightened(path.x, path.y, shifted, 10 * UM)  # five jitters
    on = hatch >= 0
    np.testing.assert_array_equal(moved[on], ideal[on])
    # A lost sample in a stretch that moves: the line is fitted in time (the sample numbers
    # given), so the walk crosses it.
    first = np.flatnonzero(hatch == 2)[0]
    keep = np.ones(len(hatch), bool)
    keep[first + 9] = False
    samples = np.flatnonzero(keep)
    timed = regions.tightened(path.x[keep], path.y[keep], shifted[keep], 10 * UM, samples=samples)
    np.testing.assert_array_equal(timed[on[keep]], ideal[keep][on[keep]])


# --- what the labelling computes, and the estimates of many regions at once ---------------------


def _recording(calls, name, entry):
    def recorded(*args):
        calls.append((name, args[3:5] if name == "estimates" else args[6:8]))
        return entry(*args)
    return recorded


@pytest.mark.parametrize("tolerance, rotate, asked", [
    (3 * UM, 30.0, []),
    ("exact", "none", []),
    (3 * UM, "auto", [("estimates", (False, True)), ("region_estimates", (False, True))]),
    ("auto", "none", [("estimates", (True, False)), ("region_estimates", (True, False))]),
])
def test_annotate_estimates_only_what_the_call_leaves_open(monkeypatch, tolerance, rotate, asked):
    path = sl.checkerboard(sigma=1 * UM, seed=4).recorded
    # decide fills every field; labelled as it decided, the ids are those of annotate.
    decision = robust.decide(path.x, path.y, tolerance=tolerance, rotate=rotate)
    assert math.isfinite(decision.jitter) and math.isfinite(decision.direction_deg)
    expected = robust.label(path.x, path.y, decision)
    calls = []
    for name in ("estimates", "region_estimates"):
        monkeypatch.setattr(robust._tolerant, name, _recording(calls, name, getattr(robust._tolerant, name)))
    ids = robust.annotate(path.x, path.y, tolerance=tolerance, rotate=rotate)
    np.testing.assert_array_equal(ids, expected)
    assert calls == asked


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("make", [
    lambda: sl.checkerboard(island=2.0, columns=6, rows=6, sigma=3 * UM, seed=5),
    lambda: sl.square_parts(grid=rl.GALVO_GRID, sigma=1 * UM, seed=5),
])
def test_each_region_is_estimated_as_its_points_alone(make, dtype):
    path = make().recorded
    x, y = path.x.astype(dtype), path.y.astype(dtype)
    begins, directions = regions.find_regions(x, y)
    stops = np.r_[begins[1:], len(x)]
    jitters, steps, across = robust._tolerant.region_estimates(x, y, begins, stops, directions,
                                                               robust.REGION_SAMPLED, True, True)
    assert len(jitters) == len(begins) > 1
    for r, (a, b) in enumerate(zip(begins, stops)):
        _, jitter, _, _, step, alone = robust._tolerant.estimates(
            x[a:b], y[a:b], robust.REGION_SAMPLED, True, True, float(directions[r]))
        # Bit for bit: the tolerances and turns chosen from them must not move.
        assert (jitters[r], steps[r], across[r]) == (jitter, step, alone)


@pytest.mark.parametrize("n", [1, 2, 7, 8, 1023, 8184])
def test_weighted_medians_count_each_value_as_often_as_it_is_large(n):
    rng = np.random.default_rng(n)
    values = rng.integers(0, 12, size=(4, n)).astype(np.float64)  # ties too
    values[0] = 0.0
    expected = []
    for row in values:
        repeated = np.sort(np.repeat(row, row.astype(np.int64)))
        # The lower median of the values, each repeated as often as it is large.
        expected.append(repeated[(len(repeated) + 1) // 2 - 1] if len(repeated) else 0.0)
    # A path along x whose steps are the values: its advance is their weighted median.
    advances = []
    for row in values:
        x = np.r_[0.0, np.cumsum(row)]
        advances.append(robust._tolerant.estimates(x, np.zeros_like(x), robust.SAMPLED_POINTS, False, True, None)[4])
    np.testing.assert_array_equal(advances, expected)


def test_the_step_along_the_hatches_is_not_the_slow_jumps():
    # 2 mm islands at 100 kHz and 1000 mm/s: the slow jumps between the short hatches hold
    # nearly half of the samples, and the median step of 10 µm hatches under 3 µm of jitter
    # fell to 7.5 µm, which turned islands hatched 30 degrees off the axes.
    path = sl.checkerboard(island=2.0, angle_deg=30.0, columns=3, rows=3, sigma=3 * UM, seed=2).recorded
    assert robust._estimates(path.x, path.y, rotation=True).advance == pytest.approx(10 * UM, rel=0.1)
    assert robust.across_advance(path.x, path.y, 30.0) == pytest.approx(5 * UM, rel=0.2)


def test_moved_boundaries_in_place_are_the_copy():
    path = rl.raster(30.0, sigma=2 * UM, seed=3)
    tolerance = 10 * UM
    ids = robust.annotate(path.x, path.y, tolerance=tolerance, rotate="none", ends="exact")
    copied = regions.tightened(path.x, path.y, ids, tolerance)
    assert not np.array_equal(copied, ids)  # something moves here
    given = ids.copy()
    np.testing.assert_array_equal(regions.tightened(path.x, path.y, given, tolerance, in_place=True), copied)
    np.testing.assert_array_equal(given, copied)


def _numpy_look(x, y, min_run, chunk, window):
    """The look of :func:`regions.hatch_runs` written out in NumPy, step by step, as an oracle
    for the native pass: (first, last, cos2 sums, sin2 sums) of the stretches kept."""
    lag = window // chunk
    px, py = x[::chunk].astype(np.float64), y[::chunk].astype(np.float64)
    empty = (np.empty(0, np.int64),) * 2 + (np.empty(0),) * 2
    if len(px) <= lag + 1:
        return empty
    dx, dy = px[lag:] - px[:-lag], py[lag:] - py[:-lag]
    dx2, dy2 = dx * dx, dy * dy
    squared = dx2 + dy2
    length = np.sqrt(squared)
    seen = np.sort(length[::max(1, len(length) >> 16)])
    seen = seen[np.isfinite(seen)]
    if not len(seen):
        return empty
    weight = np.cumsum(seen)
    speed = float(seen[np.searchsorted(weight, weight[-1] / 2.0)])
    if not speed > 0:
        return empty
    usable = (length >= regions.SLOW * speed) & (length <= regions.FAST * speed)
    with np.errstate(invalid="ignore", divide="ignore"):
        cos2 = (dx2 - dy2) / squared
        sin2 = 2.0 * dx * dy / squared
    joined = (cos2[1:] * cos2[:-1] + sin2[1:] * sin2[:-1] >= math.cos(math.radians(2.0 * regions.BREAK_DEG)))
    joined &= usable[1:] & usable[:-1]
    opened, closed = usable.copy(), usable.copy()
    opened[1:] &= ~joined
    closed[:-1] &= ~joined
    starts, ends = np.flatnonzero(opened), np.flatnonzero(closed)
    first, last = starts * chunk, (ends + lag) * chunk
    kept = last - first + 1 >= min_run
    sums = []
    for values in (cos2, sin2):
        total = np.r_[0.0, np.cumsum(np.where(usable, values, 0.0))]
        sums.append(total[ends[kept] + 1] - total[starts[kept]])
    return first[kept], last[kept], sums[0], sums[1]


def _look_paths():
    islands = sl.checkerboard(island=3.0, columns=3, rows=2, sigma=2 * UM, seed=3).recorded
    gridded = sl.square_parts(size=3.0, grid=rl.GALVO_GRID, sigma=1 * UM, seed=4).recorded
    clean = sl.square_parts(angles=(0.0, 90.0), size=3.0).recorded
    holed = islands.x.copy()
    holed[::997] = np.nan
    return {
        "islands + 2 um": (islands.x, islands.y),
        "parts on the grid": (gridded.x, gridded.y),
        "clean parts along the axes": (clean.x, clean.y),
        "every other point (a strided view)": (islands.x[::2], islands.y[::2]),
        "with points not finite": (holed, islands.y),
        "standing still": (np.full(5000, 3.0), np.full(5000, 4.0)),
    }


@pytest.mark.parametrize("look", [(regions.MIN_RUN, regions.CHUNK, regions.WINDOW),
                                  (regions.MIN_EDGE_RUN, regions.EDGE_CHUNK, regions.EDGE_WINDOW)],
                         ids=["regions", "edges"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("path", list(_look_paths()))
def test_the_native_look_is_the_numpy_look_to_the_bit(path, dtype, look):
    x, y = (values.astype(dtype, copy=False) for values in _look_paths()[path])
    min_run, chunk, window = look
    first, last, c, s = _numpy_look(x, y, min_run, chunk, window)
    lag = window // chunk
    speed = regions._look_speed(x, y, (len(x) - 1) // chunk + 1 - lag, chunk, lag)
    if not speed > 0:
        assert not len(first) and not len(regions.hatch_runs(x, y, min_run, chunk=chunk, window=window).first)
        return
    native = regions._tolerant.hatch_stretches(x, y, chunk, lag, min_run, regions.SLOW * speed,
                                               regions.FAST * speed, math.cos(math.radians(2.0 * regions.BREAK_DEG)))
    for mine, theirs in zip(native, (first, last, c, s)):
        assert mine.dtype == theirs.dtype and mine.tobytes() == theirs.tobytes()
    runs = regions.hatch_runs(x, y, min_run, chunk=chunk, window=window)
    straight = np.hypot(c, s) >= regions.STRAIGHTNESS * ((last - first) // chunk - lag + 1)
    assert np.array_equal(runs.first, first[straight]) and np.array_equal(runs.last, last[straight])


@pytest.mark.parametrize("n", [0, 1, 2, 32, 33, 64, 65])
def test_a_look_at_a_short_path_finds_nothing_or_its_one_hatch(n):
    x = np.arange(n) * 0.01
    runs = regions.hatch_runs(x, np.zeros(n))
    expected = _numpy_look(x, np.zeros(n), regions.MIN_RUN, regions.CHUNK, regions.WINDOW)[0]
    assert np.array_equal(runs.first, expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("lost", [None, np.nan, np.inf, -np.inf])
def test_dropouts_are_told_from_the_points_whatever_their_sums(dtype, lost):
    # Finite values whose sums overflow are no dropouts; a NaN or infinity anywhere is one.
    big = np.finfo(dtype).max
    x = np.array([big, big, 1.0, -big, 2.0], dtype)
    y = np.array([3.0, big, big, 4.0, 5.0], dtype)
    if lost is not None:
        y[2] = lost
    finite = robust._finite(x, y)
    if lost is None:
        assert finite is None
    else:
        np.testing.assert_array_equal(finite, [True, True, False, True, True])
