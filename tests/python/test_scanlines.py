"""The per-scanline table: rows computed by hand on small paths, agreement with a plain per-id
computation on generated and real layers whatever the order of the ids, and the argument
checks."""

import math
from pathlib import Path

import numpy as np
import pytest
import stripemark
from stripemark_cli import read_layers, samples
from stripemark_cli.layer import DEFAULT_RATE_HZ
from stripemark_cli.scanlines import SCANLINE_TABLE_DTYPE, SCANLINE_TABLE_FIELDS, scanline_table

REAL_LAYERS = Path(__file__).resolve().parents[2].parent / "shared" / "data" / "peregrine-layers"
INTEGER_FIELDS = ("scanline_id", "first", "last", "count")
FLOAT_FIELDS = SCANLINE_TABLE_FIELDS[len(INTEGER_FIELDS):]
NAN = math.nan


def assert_tables_equal(got, want, rtol=0.0):
    assert got.dtype.names == SCANLINE_TABLE_FIELDS
    assert len(got) == len(want)
    for field in INTEGER_FIELDS:
        np.testing.assert_array_equal(got[field], want[field], err_msg=field)
    for field in FLOAT_FIELDS:
        np.testing.assert_allclose(got[field], want[field], rtol=rtol, atol=0, err_msg=field)


def rows(*values):
    return np.array(list(values), dtype=SCANLINE_TABLE_DTYPE)


def reference(x, y, ids):
    """The table the slow way: one id at a time, straight from the definitions."""
    x, y, ids = np.asarray(x, np.float64), np.asarray(y, np.float64), np.asarray(ids)
    result = []
    for scanline in np.unique(ids[ids > 0]):
        where = np.flatnonzero(ids == scanline)
        first, last = where[0], where[-1]
        follows = where[:-1][np.diff(where) == 1]
        steps = np.hypot(x[follows + 1] - x[follows], y[follows + 1] - y[follows])
        dx, dy = x[last] - x[first], y[last] - y[first]
        angle = math.degrees(math.atan2(dy, dx)) if (dx, dy) != (0, 0) else NAN
        result.append((scanline, first, last, len(where), x[first], y[first], x[last], y[last],
                       steps.sum(), 180.0 if angle == -180.0 else angle,
                       steps.mean() if len(steps) else NAN))
    return rows(*result)


# Index:        0     1    2    3     4     5    6     7    8    9    10
HAND_X = [0.0, 1.0, 4.0, 4.0, 5.0, 7.0, 7.0, 9.0, 6.0, 3.0, 1.0]
HAND_Y = [0.0, 0.0, 4.0, 10.0, 10.0, 7.0, 8.0, 8.0, 4.0, 0.0, -0.0]
HAND_CASES = {
    # As the annotator numbers them: one stretch per id, -1 between. Id 2 has a single point;
    # id 4 runs along -x with a negative zero dy, which is +180 degrees, not -180.
    "contiguous": (
        [-1, 1, 1, 1, -1, 2, -1, 3, 3, 4, 4],
        rows((1, 1, 3, 3, 1.0, 0.0, 4.0, 10.0, 5.0 + 6.0, math.degrees(math.atan2(10, 3)), 5.5),
             (2, 5, 5, 1, 7.0, 7.0, 7.0, 7.0, 0.0, NAN, NAN),
             (3, 7, 8, 2, 9.0, 8.0, 6.0, 4.0, 5.0, math.degrees(math.atan2(-4, -3)), 5.0),
             (4, 9, 10, 2, 3.0, 0.0, 1.0, -0.0, 2.0, 180.0, 2.0)),
    ),
    # Labels from elsewhere: id 7 in two stretches (the jump between them is no part of its
    # length), id 3 on two separate points (no steps at all), ids out of order, 0 as "none".
    "stretches out of order": (
        [7, 7, 7, 0, 3, 0, 3, 7, 7, 1, 1],
        rows((1, 9, 10, 2, 3.0, 0.0, 1.0, -0.0, 2.0, 180.0, 2.0),
             (3, 4, 6, 2, 5.0, 10.0, 7.0, 8.0, 0.0, math.degrees(math.atan2(-2, 2)), NAN),
             (7, 0, 8, 5, 0.0, 0.0, 6.0, 4.0, 1 + 5 + 5, math.degrees(math.atan2(4, 6)),
              11 / 3)),
    ),
}


@pytest.mark.parametrize("ids, want", HAND_CASES.values(), ids=HAND_CASES.keys())
def test_rows_computed_by_hand(ids, want):
    assert_tables_equal(scanline_table(np.array(HAND_X), np.array(HAND_Y), np.array(ids)), want,
                        rtol=1e-15)


@pytest.mark.parametrize("ids", [[], [-1, 0, -5]], ids=["no points", "no scanline"])
def test_no_scanline_gives_an_empty_table(ids):
    table = scanline_table(np.zeros(len(ids)), np.zeros(len(ids)), np.array(ids, np.int64))
    assert table.shape == (0,)
    assert table.dtype.names == SCANLINE_TABLE_FIELDS


def test_field_types():
    table = scanline_table(HAND_X, HAND_Y, HAND_CASES["contiguous"][0])
    assert [table.dtype[name] for name in SCANLINE_TABLE_FIELDS] == (
        [np.dtype(np.int32)] + [np.dtype(np.int64)] * 3 + [np.dtype(np.float64)] * 7)


@pytest.fixture(scope="module")
def raster():
    x, y = samples.island_raster(40_000)
    ids = stripemark.annotate_scanlines(x, y)
    assert len(np.unique(ids[ids > 0])) > 50
    return x, y, ids


def permuted(ids):
    """The same stretches under shuffled id values: the ids no longer rise along the path."""
    relabel = np.random.default_rng(7).permutation(ids.max()) + 1
    return np.where(ids > 0, relabel[ids - 1], ids)


RELABELLINGS = {
    "as annotated": lambda ids: ids,
    "ids shuffled": permuted,
    # Far more ids than points apart: grouped by sorting rather than by a table of ids.
    "sparse ids": lambda ids: np.where(ids > 0, ids.astype(np.int64) * 10_000_019, ids),
    # Several stretches per id, with other ids and gaps between them.
    "ids shared": lambda ids: np.where(ids > 0, ids % 7 + 1, ids),
    "unsigned ids": lambda ids: np.where(ids > 0, ids, 0).astype(np.uint16),
}


@pytest.mark.parametrize("relabel", RELABELLINGS.values(), ids=RELABELLINGS.keys())
def test_generated_raster_agrees_with_per_id_reference(raster, relabel):
    x, y, ids = raster
    ids = relabel(ids)
    assert_tables_equal(scanline_table(x, y, ids), reference(x, y, ids), rtol=1e-12)


def test_float32_positions_are_summed_in_float64(raster):
    x, y, ids = raster
    x32, y32 = x.astype(np.float32), y.astype(np.float32)
    assert_tables_equal(scanline_table(x32, y32, ids),
                        scanline_table(x32.astype(np.float64), y32.astype(np.float64), ids))


def test_non_finite_positions_stay_in_their_rows():
    x = np.array([0.0, 1.0, np.nan, 5.0, 6.0, np.inf, 8.0, 9.0])
    ids = np.array([1, 1, -1, 2, 2, -1, 3, 3])
    table = scanline_table(x, np.zeros(8), ids)
    np.testing.assert_array_equal(table["length"], [1.0, 1.0, 1.0])
    x[1] = np.nan
    table = scanline_table(x, np.zeros(8), ids)
    np.testing.assert_array_equal(table["length"], [NAN, 1.0, 1.0])
    assert np.isnan(table["angle_deg"][0]) and np.isnan(table["mean_step"][0])


BAD_ARGUMENTS = {
    "x two-dimensional": ((np.zeros((2, 2)), np.zeros(2), np.ones(2, np.int32)), ValueError,
                          "x must be one-dimensional, not of shape (2, 2)"),
    "ids scalar": ((np.zeros(1), np.zeros(1), np.int32(1)), ValueError,
                   "ids must be one-dimensional, not of shape ()"),
    "unequal lengths": ((np.zeros(3), np.zeros(3), np.ones(2, np.int32)), ValueError,
                        "x, y and ids must have equal lengths, not 3, 3 and 2"),
    "float ids": ((np.zeros(2), np.zeros(2), np.ones(2)), TypeError,
                  "ids must be an array of integers, not float64"),
    "bool ids": ((np.zeros(2), np.zeros(2), np.ones(2, bool)), TypeError,
                 "ids must be an array of integers, not bool"),
    "complex y": ((np.zeros(2), np.zeros(2, complex), np.ones(2, np.int32)), TypeError,
                  "y must be an array of real numbers, not complex128"),
    "text x": ((np.array(["a", "b"]), np.zeros(2), np.ones(2, np.int32)), TypeError,
               "x must be an array of real numbers, not <U1"),
    "id beyond int32": ((np.zeros(2), np.zeros(2), np.array([1, 2**31])), ValueError,
                        "ids must fit in int32; 2147483648 does not"),
}


@pytest.mark.parametrize("arguments, error, message", BAD_ARGUMENTS.values(),
                         ids=BAD_ARGUMENTS.keys())
def test_bad_arguments(arguments, error, message):
    with pytest.raises(error) as raised:
        scanline_table(*arguments)
    assert str(raised.value) == message


@pytest.mark.skipif(not REAL_LAYERS.is_dir(), reason=f"the real layer files are not in {REAL_LAYERS}")
@pytest.mark.parametrize("name", ["0000050.txt", "0000054.txt"])
def test_real_layer(name):
    source = REAL_LAYERS / name
    (scan,) = read_layers(source)
    ids = stripemark.annotate_scanlines(scan.x, scan.y)
    table = scanline_table(scan.x, scan.y, ids)
    assert_tables_equal(table, reference(scan.x, scan.y, ids), rtol=1e-12)
    assert table["count"].sum() == np.count_nonzero(ids > 0)
    # Every scanline runs along the layer's hatches, one way or the other.
    segments = [line.split() for line in source.read_text().splitlines()[1:]]
    hatches = [(segments[i - 1], row) for i, row in enumerate(segments)
               if row[0] == "0" and row[4] == "1"]
    # The direction of the longest hatch: the short ones at the part's edge are too short to
    # give it precisely.
    start, end = max(hatches, key=lambda pair: math.dist(
        map(float, pair[0][1:3]), map(float, pair[1][1:3])))
    hatch = math.degrees(math.atan2(float(end[2]) - float(start[2]),
                                    float(end[1]) - float(start[1])))
    off = (table["angle_deg"] - hatch + 90.0) % 180.0 - 90.0
    assert np.abs(off).max() < 5.0
    # Along a scanline the points lie at most the fastest hatch's speed over the rate apart.
    fastest = max(float(row[5]) for _, row in hatches)
    assert (table["mean_step"] <= fastest * 1e3 / DEFAULT_RATE_HZ).all()
    assert (table["mean_step"] > 0.5 * fastest * 1e3 / DEFAULT_RATE_HZ).all()
