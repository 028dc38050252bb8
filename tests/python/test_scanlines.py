"""The per-scanline table: rows computed by hand on small paths, agreement with a plain per-id
computation on generated and real layers whatever the order of the ids, per-hatch statistics of
channels checked exactly, and the argument checks."""

import math
from pathlib import Path

import numpy as np
import pytest
import stripemark
from recorded_like import hatch_of
from stripemark_cli import read_layers, samples
from stripemark_cli.layer import DEFAULT_RATE_HZ
from stripemark_cli.scanlines import (SCANLINE_TABLE_DTYPE, SCANLINE_TABLE_FIELDS, scanline_count,
                                      scanline_table)

REAL_LAYERS = Path("/work/shared/data/peregrine-layers")
INTEGER_FIELDS = ("scanline_id", "first", "last", "count")
# The geometry of each scanline; the time columns follow them.
GEOMETRY_FIELDS = SCANLINE_TABLE_FIELDS[:SCANLINE_TABLE_FIELDS.index("duration")]
NAN = math.nan


def assert_tables_equal(got, want, rtol=0.0):
    assert got.dtype.names[:len(SCANLINE_TABLE_FIELDS)] == SCANLINE_TABLE_FIELDS
    assert len(got) == len(want)
    for field in want.dtype.names:
        if field in INTEGER_FIELDS:
            np.testing.assert_array_equal(got[field], want[field], err_msg=field)
        else:
            np.testing.assert_allclose(got[field], want[field], rtol=rtol, atol=0, err_msg=field)


def rows(*values):
    """Rows of the geometry fields alone."""
    dtype = np.dtype([(name, SCANLINE_TABLE_DTYPE[name]) for name in GEOMETRY_FIELDS])
    return np.array(list(values), dtype=dtype)


def reference(x, y, ids, channels=None, rate=None):
    """The table the slow way: one id at a time, straight from the definitions."""
    x, y, ids = np.asarray(x, np.float64), np.asarray(y, np.float64), np.asarray(ids)
    channels = dict(channels or {})
    t = channels.pop("t", None)
    power = channels.get("power")
    result, ends = [], []
    for scanline in np.unique(ids[ids > 0]):
        where = np.flatnonzero(ids == scanline)
        first, last = where[0], where[-1]
        follows = where[:-1][np.diff(where) == 1]
        steps = np.hypot(x[follows + 1] - x[follows], y[follows + 1] - y[follows])
        dx, dy = x[last] - x[first], y[last] - y[first]
        angle = math.degrees(math.atan2(dy, dx)) if (dx, dy) != (0, 0) else NAN
        if t is not None:
            duration = float(np.sum(t[follows + 1] - t[follows]))
        else:
            duration = len(follows) / rate if rate else NAN
        lit = where if power is None else where[power[where] > 0]
        row = [scanline, first, last, len(where), x[first], y[first], x[last], y[last],
               steps.sum(), 180.0 if angle == -180.0 else angle,
               steps.mean() if len(steps) else NAN, duration,
               steps.sum() / duration if duration > 0 else NAN, NAN, NAN]
        if power is not None:
            row.append(len(lit) / len(where))
        for values in channels.values():
            picked = values[lit].astype(np.float64)
            row.extend([picked.mean(), picked.std(), picked.min(), picked.max()] if len(lit)
                       else [NAN] * 4)
        result.append(row)
        ends.append((lit[0], lit[-1]) if len(lit) else None)
    for row, here, following in zip(result, ends, ends[1:]):
        if here is not None and following is not None:
            leave, land = here[1], following[0]
            row[13] = math.hypot(x[land] - x[leave], y[land] - y[leave])
            row[14] = (t[land] - t[leave]) if t is not None else (
                (land - leave) / rate if rate else NAN)
    names = list(SCANLINE_TABLE_FIELDS) + (["laser_on_share"] if power is not None else []) + [
        f"{name}_{statistic}" for name in channels for statistic in ("mean", "std", "min", "max")]
    dtype = np.dtype([(name, SCANLINE_TABLE_DTYPE[name] if name in SCANLINE_TABLE_FIELDS
                       else np.float64) for name in names])
    return np.array([tuple(row) for row in result], dtype=dtype)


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


@pytest.mark.parametrize("ids", [[], [-1, 0, -5], [3, 3, 1, 1, 3, -1, 7, 0],
                                 [2_000_000_000, 5, 5, 2_000_000_000]],
                         ids=["no points", "no scanline", "unsorted and repeated",
                              "sparse, far beyond the count of points"])
def test_scanline_count_counts_distinct_ids_above_zero(ids):
    ids = np.array(ids, np.int32)
    assert scanline_count(ids) == len(np.unique(ids[ids > 0]))


def test_field_types():
    table = scanline_table(HAND_X, HAND_Y, HAND_CASES["contiguous"][0])
    assert [table.dtype[name] for name in SCANLINE_TABLE_FIELDS] == (
        [np.dtype(np.int32)] + [np.dtype(np.int64)] * 3 + [np.dtype(np.float64)] * 11)


# Two scanlines of three steps each, 1 mm apart; times in steps of 1/8 s, exact in binary.
TIMED_X = np.array([0.0, 1.0, 2.0, 3.0, 3.0, 2.0, 1.0, 0.0])
TIMED_Y = np.array([0.0, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, 1.0])
TIMED_IDS = np.array([1, 1, 1, 1, 2, 2, 2, 2])
TIMED_T = np.array([0.0, 0.125, 0.25, 0.375, 0.625, 0.75, 0.875, 1.125])
TIMED_POWER = np.array([0.0, 200.0, 200.0, 0.0, 0.0, 180.0, 180.0, 180.0])
TIMED_DIODE = np.array([9.0, 1.0, 3.0, 9.0, 9.0, 2.0, 4.0, 6.0])
TIMED_CASES = {
    # From the times; the jump from the last point of one to the first of the next.
    "times": (dict(t=TIMED_T), [
        dict(duration=0.375, mean_speed=8.0, jump_distance=1.0, jump_duration=0.25),
        dict(duration=0.5, mean_speed=6.0, jump_distance=NAN, jump_duration=NAN)]),
    "times as a channel": (dict(channels={"t": TIMED_T}), [
        dict(duration=0.375, mean_speed=8.0, jump_distance=1.0, jump_duration=0.25),
        dict(duration=0.5, mean_speed=6.0, jump_distance=NAN, jump_duration=NAN)]),
    "rate": (dict(rate=8.0), [
        dict(duration=0.375, mean_speed=8.0, jump_distance=1.0, jump_duration=0.125),
        dict(duration=0.375, mean_speed=8.0, jump_distance=NAN, jump_duration=NAN)]),
    "no time base": (dict(), [
        dict(duration=NAN, mean_speed=NAN, jump_distance=1.0, jump_duration=NAN),
        dict(duration=NAN, mean_speed=NAN, jump_distance=NAN, jump_duration=NAN)]),
    # The laser is off at the turn: the jump leaves from point 2 and lands on point 5, and the
    # statistics take the points with the laser on.
    "power": (dict(t=TIMED_T, channels={"power": TIMED_POWER, "diode": TIMED_DIODE}), [
        dict(duration=0.375, jump_distance=1.0, jump_duration=0.5, laser_on_share=0.5,
             power_mean=200.0, power_std=0.0, diode_mean=2.0, diode_std=1.0, diode_min=1.0,
             diode_max=3.0),
        dict(duration=0.5, jump_distance=NAN, laser_on_share=0.75, power_min=180.0,
             diode_mean=4.0, diode_std=math.sqrt(8 / 3), diode_min=2.0, diode_max=6.0)]),
    # A 0/1 laser state does the same; without power every point counts.
    "laser state": (dict(rate=8.0, channels={"power": TIMED_POWER > 0, "diode": TIMED_DIODE}), [
        dict(jump_distance=1.0, jump_duration=3 / 8, laser_on_share=0.5, power_mean=1.0,
             diode_mean=2.0), dict(laser_on_share=0.75, diode_max=6.0)]),
    "no power": (dict(rate=8.0, channels={"diode": TIMED_DIODE}), [
        dict(jump_duration=1 / 8, diode_mean=5.5, diode_min=1.0, diode_max=9.0),
        dict(diode_mean=5.25, diode_min=2.0)]),
    "no laser on a scanline": (dict(channels={"power": np.r_[TIMED_POWER[:4], [0.0] * 4],
                                              "diode": TIMED_DIODE}), [
        dict(jump_distance=NAN, laser_on_share=0.5, diode_mean=2.0),
        dict(laser_on_share=0.0, diode_mean=NAN, diode_std=NAN, diode_min=NAN)]),
}


@pytest.mark.parametrize("keywords, want", TIMED_CASES.values(), ids=TIMED_CASES.keys())
def test_time_jump_and_channel_columns_by_hand(keywords, want):
    table = scanline_table(TIMED_X, TIMED_Y, TIMED_IDS, **keywords)
    channels = keywords.get("channels", {})
    assert table.dtype.names == SCANLINE_TABLE_FIELDS + (
        ("laser_on_share",) if "power" in channels else ()) + tuple(
        f"{name}_{statistic}" for name in channels if name != "t"
        for statistic in ("mean", "std", "min", "max"))
    np.testing.assert_array_equal(table["length"], [3.0, 3.0])
    for row, values in zip(table, want):
        for field, value in values.items():
            np.testing.assert_allclose(row[field], value, rtol=1e-15, atol=0, err_msg=field)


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
    # In order along the path, but with holes inside the stretches.
    "holes in stretches": lambda ids: np.where(np.arange(len(ids)) % 50 == 7, -1, ids),
}


@pytest.mark.parametrize("relabel", RELABELLINGS.values(), ids=RELABELLINGS.keys())
def test_generated_raster_agrees_with_per_id_reference(raster, relabel):
    x, y, ids = raster
    ids = relabel(ids)
    assert_tables_equal(scanline_table(x, y, ids), reference(x, y, ids), rtol=1e-12)


def test_channels_agree_with_per_id_reference(raster):
    x, y, ids = raster
    rng = np.random.default_rng(3)
    channels = {"t": np.cumsum(rng.uniform(5e-6, 15e-6, len(x))),
                "power": np.where(rng.random(len(x)) < 0.8, 250.0, 0.0),
                "diode": rng.normal(1.0, 0.1, len(x)).astype(np.float32),
                "counts": rng.integers(0, 4096, len(x), dtype=np.int16)}
    for labels in (ids, permuted(ids), np.where(ids > 0, ids % 7 + 1, ids),
                   RELABELLINGS["holes in stretches"](ids)):
        assert_tables_equal(scanline_table(x, y, labels, channels=channels),
                            reference(x, y, labels, channels), rtol=1e-9)
    without_power = {name: channels[name] for name in ("diode", "counts")}
    assert_tables_equal(scanline_table(x, y, ids, channels=without_power, rate=1e5),
                        reference(x, y, ids, without_power, rate=1e5), rtol=1e-9)


@pytest.mark.skipif(not REAL_LAYERS.is_dir(), reason=f"the real layer files are not in {REAL_LAYERS}")
def test_a_signal_level_per_hatch_comes_back_exactly():
    """Real positions with 10 nm of jitter, the plan's laser state as power and a sensor level of its own
    on each hatch (garbage on the jumps): every scanline whose lased points lie on one hatch
    reads that hatch's level exactly, with no spread."""
    (plan,) = read_layers(REAL_LAYERS / "0000050.txt")
    hatch = hatch_of(plan)
    rng = np.random.default_rng(50)
    x = plan.x + rng.normal(0, 1e-5, len(plan.x))
    y = plan.y + rng.normal(0, 1e-5, len(plan.y))
    power = (hatch >= 0).astype(np.int8)
    level = np.where(hatch >= 0, 100.0 + 0.25 * hatch, rng.uniform(-1e3, 1e3, len(hatch)))
    ids = stripemark.annotate_scanlines(x, y)
    table = scanline_table(x, y, ids, channels={"power": power, "diode": level},
                           rate=DEFAULT_RATE_HZ)
    one_hatch = []
    for row in table:
        lit = np.flatnonzero((ids == row["scanline_id"]) & (power > 0))
        planned = np.unique(hatch[lit])
        if len(planned) == 1:
            one_hatch.append((row, planned[0]))
    assert len(one_hatch) >= 0.9 * len(table)
    for row, planned in one_hatch:
        assert row["diode_mean"] == row["diode_min"] == row["diode_max"] == 100.0 + 0.25 * planned
        assert row["diode_std"] == 0.0
    assert_tables_equal(table, reference(x, y, ids, {"power": power, "diode": level},
                                         rate=DEFAULT_RATE_HZ), rtol=1e-12)


@pytest.mark.parametrize("dtype", [np.bool_, np.int16, np.uint64, np.float16, np.float32,
                                   np.longdouble])
@pytest.mark.parametrize("power", [True, False], ids=["with power", "without power"])
def test_channels_of_any_type_read_as_their_float64_values(raster, dtype, power):
    """A channel of any real type gives the table of its values taken as float64, bit for bit,
    along stretches as annotated and along ids with holes."""
    x, y, ids = raster
    rng = np.random.default_rng(11)
    signal = rng.normal(3.0, 2.0, len(x)).astype(dtype)
    lit = {"power": np.where(rng.random(len(x)) < 0.8, 250.0, 0.0)} if power else {}
    for labels in (ids, RELABELLINGS["holes in stretches"](ids)):
        got = scanline_table(x, y, labels, channels={**lit, "signal": signal}, rate=1e5)
        want = scanline_table(x, y, labels, channels={**lit, "signal": signal.astype(np.float64)},
                              rate=1e5)
        assert got.tobytes() == want.tobytes()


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
    "short channel": ((np.zeros(2), np.zeros(2), np.ones(2, np.int32), {"p": [1.0]}),
                      ValueError, "channel 'p' has 1 values for 2 points"),
    "text channel": ((np.zeros(2), np.zeros(2), np.ones(2, np.int32), {"p": ["a", "b"]}),
                     TypeError, "channel 'p' must be an array of real numbers, not <U1"),
    "channels not a mapping": ((np.zeros(2), np.zeros(2), np.ones(2, np.int32), [1.0, 2.0]),
                               TypeError, "channels must be a mapping of names to arrays, not list"),
    "zero rate": ((np.zeros(2), np.zeros(2), np.ones(2, np.int32), None, 0.0), ValueError,
                  "rate must be a positive finite number, got 0.0"),
}


@pytest.mark.parametrize("arguments, error, message", BAD_ARGUMENTS.values(),
                         ids=BAD_ARGUMENTS.keys())
def test_bad_arguments(arguments, error, message):
    x, y, ids, channels, rate = (*arguments, None, None)[:5]
    with pytest.raises(error) as raised:
        scanline_table(x, y, ids, channels=channels, rate=rate)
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
