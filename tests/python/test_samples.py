"""The sample generators: exact sizes, determinism, the geometry each promises, and that the
annotator numbers their lines."""

import numpy as np
import pytest
import stripemark
from stripemark_cli import samples

GENERATORS = {
    "oblique": samples.oblique_raster,
    "oblique-steep": lambda n: samples.oblique_raster(n, angle_deg=120.0),
    "quantised": samples.quantised_raster,
    "islands": samples.island_raster,
}

TRUTH = {
    "oblique": lambda n: samples._oblique_path(n, 30.0, 10.0, 0.1, samples.DEFAULT_STEP),
    "quantised": lambda n: samples._quantised_path(
        n, 10.0, 0.1, samples.DEFAULT_STEP, samples.ENCODER_GRID),
    "islands": lambda n: samples._island_path(
        n, 4.0, samples.DEFAULT_ISLAND_ANGLES, 0.1, samples.DEFAULT_STEP),
    "sample-layer": lambda n: samples._sample_layer_path(),
}


@pytest.mark.parametrize("name", GENERATORS)
@pytest.mark.parametrize("n", [0, 1, 2, 1283, 50_000])
def test_exact_size_dtype_and_determinism(name, n):
    x, y = GENERATORS[name](n)
    again_x, again_y = GENERATORS[name](n)
    for array in (x, y):
        assert array.shape == (n,)
        assert array.dtype == np.float64
        assert array.flags.c_contiguous
    np.testing.assert_array_equal(x, again_x)
    np.testing.assert_array_equal(y, again_y)


@pytest.mark.parametrize("name", GENERATORS)
def test_a_longer_path_starts_with_the_shorter_one(name):
    # Benchmarks compare sizes of one family: the points must not depend on n.
    short_x, short_y = GENERATORS[name](10_000)
    long_x, long_y = GENERATORS[name](40_000)
    np.testing.assert_allclose(long_x[:10_000], short_x, rtol=0, atol=1e-9)
    np.testing.assert_allclose(long_y[:10_000], short_y, rtol=0, atol=1e-9)


@pytest.mark.parametrize("name", ["oblique", "islands"])
def test_points_are_a_fixed_step_apart_along_hatches(name):
    path = TRUTH[name](20_000)
    step = np.hypot(np.diff(path.x), np.diff(path.y))
    within = (path.hatch[:-1] >= 0) & (path.hatch[:-1] == path.hatch[1:])
    np.testing.assert_allclose(step[within], samples.DEFAULT_STEP, rtol=1e-6)
    # No step anywhere is longer: jumps are sampled too, corners only cut short.
    assert step.max() <= samples.DEFAULT_STEP * (1 + 1e-6)


def test_oblique_points_almost_all_have_their_own_x():
    x, _ = samples.oblique_raster(20_000)
    assert len(np.unique(x)) > 0.99 * len(x)


def test_quantised_lines_keep_one_x_on_the_grid():
    path = TRUTH["quantised"](20_000)
    on_grid = path.x / samples.ENCODER_GRID
    np.testing.assert_array_equal(on_grid, np.rint(on_grid))
    for line in np.unique(path.hatch[path.hatch >= 0]):
        assert len(np.unique(path.x[path.hatch == line])) == 1
    assert len(np.unique(path.x)) < len(path.x) / 100


def test_islands_change_angle_and_jump_between_islands():
    path = TRUTH["islands"](120_000)
    angles = []
    for line in np.unique(path.hatch[path.hatch >= 0]):
        points = path.hatch == line
        dx, dy = path.x[points][-1] - path.x[points][0], path.y[points][-1] - path.y[points][0]
        angles.append(round(np.degrees(np.arctan2(dy, dx)) % 180))
    assert set(angles) >= {30, 97, 164, 51}
    step = np.hypot(np.diff(path.x), np.diff(path.y))
    assert step.max() <= samples.DEFAULT_STEP * (1 + 1e-6)


def test_sample_layer_is_a_few_islands_of_a_few_ten_thousand_points():
    x, y = samples.sample_layer()
    assert 20_000 <= len(x) <= 100_000
    assert len(x) == len(y)
    np.testing.assert_array_equal(x, samples.sample_layer()[0])


@pytest.mark.parametrize("name", TRUTH)
def test_the_annotator_numbers_almost_every_line(name):
    path = TRUTH[name](60_000)
    ids = stripemark.annotate_scanlines(path.x, path.y)
    lines = len(np.unique(path.hatch[path.hatch >= 0]))
    found = np.unique(ids[ids > 0])
    assert 0.85 * lines <= len(found) <= lines
    # A scanline ends in the middle of a turn, so it may take in a few points of the next line
    # (many, relatively, for the short lines in an island's corner); over the whole path
    # almost every hatch point shares its scanline with the rest of its line.
    on_majority = 0
    for scanline in found:
        hatches = path.hatch[(ids == scanline) & (path.hatch >= 0)]
        on_majority += np.bincount(hatches).max()
    assert on_majority >= 0.99 * np.count_nonzero((ids > 0) & (path.hatch >= 0))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: samples.oblique_raster(-1), "n must not be negative"),
        (lambda: samples.oblique_raster(10, step=0.0), "step must be a positive"),
        (lambda: samples.quantised_raster(10, grid=float("nan")), "grid must be a positive"),
        (lambda: samples.island_raster(10, angles_deg=()), "at least one angle"),
    ],
    ids=["negative-n", "zero-step", "nan-grid", "no-angles"],
)
def test_bad_arguments(call, message):
    with pytest.raises(ValueError, match=message):
        call()
