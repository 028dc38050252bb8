"""Scanline ids of small scan paths, computed by hand, through the whole call and for both element types.

Every coordinate here is exact in float32, so the two element types see the same path unless a case is
about the tolerance itself.
"""

import numpy as np
import pytest

import stripemark
from scan_paths import serpentine, serpentine_ids

NAN = float("nan")
INF = float("inf")


def spans(*pieces):
    """ids from (value, count) pieces: spans((-1, 2), (1, 3)) == [-1, -1, 1, 1, 1]."""
    return [value for value, count in pieces for _ in range(count)]


def annotate(x, y, dtype):
    return stripemark.annotate_scanlines(np.array(x, dtype), np.array(y, dtype)).tolist()


@pytest.fixture(params=[np.float64, np.float32], ids=["float64", "float32"])
def dtype(request):
    return request.param


# The dwell path: a zig-zag with short vertical dwells at its turns, whose ids are 1 to 4 over 24 points:
#   points 0 and 1 are -1, 2-6 are 1, 7-12 are 2, 13-17 are 3, 18-20 are 4, 21-23 are -1.
# The turns that count are the runs holding point 1, points 5-7, 11-13, 17-18 and 21-22, in this order.
# - Point 1 must be a kept turn, so the path dips there (19, 18, 19) before it climbs to 20 at point 3:
#   the first turn of the falling kind (point 3) is never kept, the first of the rising kind (point 1) is.
#   The first scanline begins after the run of the kept turn before it, and a turn is never the first
#   run, so point 1 alone is the only such run that lets it begin at point 2.
# - Points 5-7, 11-13 and 17-18 are short vertical stretches (equal x) at the bottom, top and bottom of
#   oblique hatches; each is one run whose mean y is 0 or 20, and a scanline ends at its middle point
#   (6, 12, and 17 for the two-point run).
# - The turn at 5-7 is measured from point 1, high up at y = 18, so the stretch from it points down while
#   the next hatch points up: the path reverses there.
# - After the jump to x = 40, the stretches into and out of the turn at points 17-18 meet at about 117
#   degrees, short of the 150 a reversal needs, so the turn at 21-22 is rejected; scanline 4 then ends
#   just before its run, and nothing follows.
DWELL_X = [0, 1, 2, 3, 4, 5, 5, 5, 5.5, 6, 6.5, 7, 7, 7, 7.5, 8, 8.5, 9, 9, 9.5, 10, 40, 40, 40.5]
DWELL_Y = [19, 18, 19, 20, 10, -0.5, 0, 0.5, 5, 10, 15, 19.5, 20, 20.5, 15, 10, 5, -0.5, 0.5, 7, 14, 19.5, 20.5, 10]
DWELL_IDS = spans((-1, 2), (1, 5), (2, 6), (3, 5), (4, 3), (-1, 3))


def dwell_with(x=None, y=None, **points):
    """The dwell path with some points replaced: x_21=11 sets x[21]."""
    xs, ys = list(DWELL_X if x is None else x), list(DWELL_Y if y is None else y)
    for name, value in points.items():
        axis, index = name.split("_")
        (xs if axis == "x" else ys)[int(index)] = value
    return xs, ys


SMALL_PATHS = [
    ("one point", [3.0], [4.0], [-1]),
    ("two points", [0, 1], [0, 1], [-1, -1]),
    ("one point repeated", [2, 2, 2, 2], [5, 5, 5, 5], [-1] * 4),
    ("straight oblique line", [0, 1, 2, 3, 4, 5], [0, 2, 4, 6, 8, 10], [-1] * 6),
    ("one V", [0, 1, 2, 3, 4, 5, 6], [9, 6, 3, 0, 3, 6, 9], [-1] * 7),
    # Points 1-5 are all turns; 1 is never kept and 2 only opens the count. Each later turn is 2 from the
    # one before it on its side and 12/sqrt(37) from the line through the last two, and the path reverses
    # by 161 degrees at each: every scanline is a single point.
    ("one zig-zag", [0, 1, 2, 3, 4, 5, 6], [0, 6, 0, 6, 0, 6, 0], [-1, -1, -1, 1, 2, 3, -1]),
    # Horizontal hatches: each becomes one run of its own y, y only ever grows, and nothing turns.
    ("horizontal serpentine", [0, 1, 2, 2, 1, 0, 0, 1, 2], [0, 0, 0, 1, 1, 1, 2, 2, 2], [-1] * 9),
    ("dwell path", DWELL_X, DWELL_Y, DWELL_IDS),
    # The last turn close by instead of after a jump: it now continues the reversals and is accepted, so
    # scanline 4 ends at its split index 21.
    ("dwell path, last turn accepted", *dwell_with(x_21=11, x_22=11, x_23=11.5),
     spans((-1, 2), (1, 5), (2, 6), (3, 5), (4, 4), (-1, 2))),
    # Stretched three times in x, consecutive hatches meet at about 147 degrees: no turn reverses the path.
    ("dwell path, shallow", [3 * v for v in DWELL_X], DWELL_Y, [-1] * 24),
    # Three hatches: one kept turn. Four hatches: two kept turns, and the second has no successor.
    ("serpentine of 3", *serpentine(3), serpentine_ids(3)),
    ("serpentine of 4", *serpentine(4), serpentine_ids(4)),
    ("serpentine of 6", *serpentine(6), [-1] * 10 + [-1, 1, 1, 1, 1] + [2] * 5 + [3] * 5 + [-1] * 5),
    ("serpentine of 9 with 4 points each", *serpentine(9, 4), serpentine_ids(9, 4)),
    ("serpentine of 40", *serpentine(40), serpentine_ids(40)),
]


@pytest.mark.parametrize(("x", "y", "expected"), [case[1:] for case in SMALL_PATHS], ids=[c[0] for c in SMALL_PATHS])
def test_small_paths(x, y, expected, dtype):
    assert annotate(x, y, dtype) == expected


def test_two_patches_joined_by_a_jump(dtype):
    # The turn at the jump (points 29-30) lies 49 units from the turn before it on its side; 49^2 is far
    # above the threshold, a hundred times the typical squared spacing of about 3.8. So it is rejected:
    # scanline 4 ends before its run and leaves point 29 at -1. The second patch's first turns are measured from the first patch's, so they are rejected too,
    # and the second patch starts its count over as a path of its own would, with the ids going on from 5.
    x1, y1 = serpentine(6)
    x2, y2 = serpentine(6, x0=100)
    expected = serpentine_ids(6)
    expected[25:29] = [4, 4, 4, 4]
    expected += serpentine_ids(6, first_id=5)
    assert annotate(x1 + x2, y1 + y2, dtype) == expected


# Tolerances in float32. The dwell path is moved so that its turn at points 5-7 sits at x = 1 and its turn
# at 11-13 at y = 1 (a shift by whole numbers changes no difference between its points). Near 1 the float32
# neighbours are 2^-24 below and 2^-23 above: only the one below is within the tolerance of 2^-23; in
# float64 both are far outside 2^-52.
ONE_BELOW = float(np.nextafter(np.float32(1), np.float32(0)))
ONE_ABOVE = float(np.nextafter(np.float32(1), np.float32(2)))
SHIFTED_X = [v - 4 for v in DWELL_X]
SHIFTED_Y = [v - 19 for v in DWELL_Y]
# The turn at 11-13 rebuilt as two runs: points 11-12 at (3, 1) and point 13 at x = 3.25 with the y given.
TOP_AS_TWO_RUNS = dict(y_11=1, y_12=1, x_13=3.25)
SPLIT_AT_5 = spans((-1, 2), (1, 4), (2, 7), (3, 5), (4, 3), (-1, 3))
SPLIT_AT_11 = spans((-1, 2), (1, 5), (2, 5), (3, 6), (4, 3), (-1, 3))
SPLIT_AT_13 = spans((-1, 2), (1, 5), (2, 7), (3, 4), (4, 3), (-1, 3))

TOLERANCE_CASES = [
    ("shifted path", {}, DWELL_IDS, DWELL_IDS),
    # Point 7 at x = 1 - 2^-24 stays in the run of points 5-6 in float32: the turn keeps its middle, 6. When
    # it is cut off, the turn is the run of points 5-6 alone (mean y -0.25) and its middle is 5.
    ("x 2^-24 apart", dict(x_7=ONE_BELOW), SPLIT_AT_5, DWELL_IDS),
    ("x 2^-23 apart", dict(x_7=ONE_ABOVE), SPLIT_AT_5, SPLIT_AT_5),
    # Equal y: the two runs of the top turn merge, and the middle of points 11-13 is 12 as before.
    ("y equal", dict(TOP_AS_TWO_RUNS, y_13=1), DWELL_IDS, DWELL_IDS),
    # y 2^-24 lower still merges in float32. Apart, the top is the run of points 11-12, whose middle is 11.
    ("y 2^-24 apart", dict(TOP_AS_TWO_RUNS, y_13=ONE_BELOW), SPLIT_AT_11, DWELL_IDS),
    # y 2^-23 higher never merges, and point 13 alone becomes the top.
    ("y 2^-23 apart", dict(TOP_AS_TWO_RUNS, y_13=ONE_ABOVE), SPLIT_AT_13, SPLIT_AT_13),
]


@pytest.mark.parametrize(
    ("points", "expected_float64", "expected_float32"),
    [case[1:] for case in TOLERANCE_CASES],
    ids=[case[0] for case in TOLERANCE_CASES],
)
def test_tolerance_shows_in_the_ids(points, expected_float64, expected_float32):
    x, y = dwell_with(SHIFTED_X, SHIFTED_Y, **points)
    assert annotate(x, y, np.float64) == expected_float64
    assert annotate(x, y, np.float32) == expected_float32


def test_signed_zeros_share_a_run(dtype):
    # The turn at points 5-7 moved to x = 0 and written with both zeros is still one run.
    x, y = dwell_with([v - 5 for v in DWELL_X], x_5=0.0, x_6=-0.0, x_7=0.0)
    assert annotate(x, y, dtype) == DWELL_IDS


def with_point(index, x=None, y=None):
    xs, ys = serpentine(6)
    if x is not None:
        xs[index] = x
    if y is not None:
        ys[index] = y
    return xs, ys


# A NaN at point 17, the middle of hatch 3 (points 15-19), makes that point a run of its own whose slopes to
# both neighbours are NaN, so points 16, 17 and 18 all become turns. None of them passes a reversal test
# (point 16 is also too near the line through the turns before it), so hatch 3 keeps only point 15, which
# still closes scanline 2, and point 19, which the accepted turn at 19-20 makes scanline 3. The turn at
# 24-25 is then measured from point 18's turn instead of the one at 14-15 and fails the distance tests,
# which closes scanline 4 before point 24.
NAN_IN_HATCH_3 = serpentine_ids(6)[:15] + [2, -1, -1, -1, 3] + [4, 4, 4, 4, -1] + [-1] * 5

SPECIAL_VALUES = [
    ("all NaN", [NAN] * 5, [NAN] * 5, [-1] * 5),
    ("x all NaN", [NAN] * 7, [0, 1, 0, 1, 0, 1, 0], [-1] * 7),
    ("y all NaN", [0, 1, 2, 3, 4, 5, 6], [NAN] * 7, [-1] * 7),
    # Infinity minus infinity is NaN, so the two infinite points form two runs.
    ("two equal infinities", [INF, INF, 0, 1], [0, 1, 2, 3], [-1] * 4),
    ("all infinite", [INF, -INF, INF, -INF], [-INF, INF, -INF, INF], [-1] * 4),
    ("NaN x mid-hatch", *with_point(17, x=NAN), NAN_IN_HATCH_3),
    ("NaN y mid-hatch", *with_point(17, y=NAN), NAN_IN_HATCH_3),
    # An infinite x inside a hatch gives slopes of zero with the hatch's own sign, so nothing turns there.
    ("+inf x mid-hatch", *with_point(17, x=INF), serpentine_ids(6)),
    ("-inf x mid-hatch", *with_point(17, x=-INF), serpentine_ids(6)),
    ("+inf x in a rising hatch", *with_point(12, x=INF), serpentine_ids(6)),
]


@pytest.mark.parametrize(("x", "y", "expected"), [case[1:] for case in SPECIAL_VALUES],
                         ids=[case[0] for case in SPECIAL_VALUES])
def test_nan_and_infinity_are_ordinary_values(x, y, expected, dtype):
    assert annotate(x, y, dtype) == expected


def test_float32_and_float64_agree_on_exact_paths():
    # Same exact coordinates, same ids: a sanity net over a larger path for the float32 instantiation.
    x, y = serpentine(25, 7)
    assert annotate(x, y, np.float32) == annotate(x, y, np.float64) == serpentine_ids(25, 7)
