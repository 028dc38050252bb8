"""Where a layer's hatch direction changes: the regions that :mod:`.robust` decides one by one.

One tolerance and one turn serve a layer whose hatches all run one way. Islands hatched
alternately at right angles, or parts each hatched at its own angle, need more: a turn that
lifts one family off the x axis may lay the other along it. The path is therefore cut into
regions, each hatched in one direction, found from the geometry alone:

- :func:`hatch_runs`: the straight stretches walked at about the hatch speed. The path is looked
  at every :data:`CHUNK` samples, over a window of :data:`WINDOW` samples; a run ends where the
  window's direction changes by more than :data:`BREAK_DEG`, or where it moves much slower or
  faster than the hatches (the turns and the jumps between hatches, the long jumps between
  parts). Runs of at least :data:`MIN_RUN` samples whose windows agree on one direction are
  hatches; shorter ones, bends of contours and jumps vote for nothing.
- :func:`find_regions`: a cut between two consecutive hatches wherever their directions differ
  by more than :data:`CUT_DEG`, the later lies more than :data:`JUMP_FACTOR` usual jumps
  aside of the line of the one before, or it lies beside it along that line (a jump to
  another part or island; :func:`_cut_between`). The coarse look misses the short hatches at
  the corners of small islands, so the stretch between the two hatches of every cut is looked
  at as closely as the edges are: its short hatches go to the region they carry on uncut,
  the cut falls halfway between the two regions' hatches, and a cut the short hatches bridge
  is none. A region of fewer than :data:`MIN_HATCHES` hatches (a contour's sides, a stray
  straight jump) joins the next one.
- :func:`padded_regions`: how each region is labelled on its own, led in and out by its own
  neighbouring hatches turned half round about its first and last hatch.

Everything here looks only at finite samples; :func:`.robust.decide` drops the others first.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from . import _tolerant

__all__ = ["BREAK_DEG", "CHUNK", "CUT_DEG", "JUMP_FACTOR", "MIN_HATCHES", "MIN_RUN", "WINDOW",
           "PAD_HATCHES", "Padded", "Runs", "find_regions", "hatch_runs", "hatch_step", "padded_regions",
           "tightened"]

FloatArray = npt.NDArray[np.float64]
Coordinates = npt.NDArray[np.float64] | npt.NDArray[np.float32]
IndexArray = npt.NDArray[np.int64]

#: The regions are found looking at the path every CHUNK samples, the direction of travel taken
#: over WINDOW samples: 320 µm at 10 µm a sample, where a jitter of 3 µm moves it by under a
#: degree. A hatch holds hundreds of samples, and the look stays a few NumPy passes over a
#: sixteenth of the points, a small share of the labelling's own time.
CHUNK = 32
WINDOW = 32
#: The edges of the regions, where short hatches count, are looked at more closely: every
#: EDGE_CHUNK samples over EDGE_WINDOW (1.5 degrees under 3 µm).
EDGE_CHUNK = 4
EDGE_WINDOW = 16
#: A run of windows breaks where the direction changes by more than this from one look to the
#: next: seven times the wobble under 3 µm of jitter, and far below the turn at a hatch end.
BREAK_DEG = 10.0
#: A run is a hatch when it spans at least this many samples and its windows agree (the
#: resultant of their doubled directions is at least STRAIGHTNESS of their sum): a bent
#: contour, whose direction drifts a few degrees at every vertex, is not one.
MIN_RUN = 64
STRAIGHTNESS = 0.98
#: Hatches move at about the hatch speed, the median speed weighted by distance: a window
#: below SLOW or above FAST times it is a turn or a jump.
SLOW = 0.5
FAST = 1.6
#: Two consecutive hatches belong to different regions when their directions differ by more
#: than this: parts hatched at their own angles differ by tens of degrees, the two directions
#: of one serpentine (run back and forth) not at all.
CUT_DEG = 10.0
#: ... or when the later lies more than this many times the median jump between consecutive
#: hatches of one direction aside of the line of the one before (:func:`_cut_between`).
JUMP_FACTOR = 4.0
#: A region labelled on its own is led in and out by this many of its own hatches besides
#: the first and last: the stages trim the first turns of a path from their lists, and of 3,
#: 4 and 5, 5 kept the most first hatches of 2 mm islands whole.
PAD_HATCHES = 5
#: ... and the first and last of them, where its edges are followed, may be as short as this
#: many samples, if they run the region's way.
MIN_EDGE_RUN = 24
#: Where the boundaries of scanlines are moved (:func:`tightened`): a point more than OFF_LINE
#: tolerances from where a scanline's line puts it is off it (five jitters, which jitter alone
#: reaches once in a few hundred thousand points, and a point of a slow jump after one or two
#: samples: the line moves on by a hatch step a sample); at most REACH points move at a
#: boundary (the runs of the stages at a turn hold up to twenty points under 2 µm of jitter,
#: 36 under 3 µm); scanlines of fewer than MIN_FITTED points have no line to speak of; the line near a scanline's end is fitted to its
#: points FIT_FROM up to FIT_FROM + FIT_SPAN from it.
OFF_LINE = 1.0
#: The points an end's line is fitted to lie within FIT_OFF_LINE times that of it: of its
#: FIT_SPAN points, one passes five jitters once in a few thousand ends, ten never, and a turn
#: or a jump among them lies tens of micrometres off.
FIT_OFF_LINE = 2.0
REACH = 48
MIN_FITTED = 16
FIT_FROM = 2
FIT_SPAN = 48
#: A region holds at least this many hatches; fewer join the next region (the last one the one
#: before), so that the sides of a contour or one straight jump are not decided alone.
MIN_HATCHES = 3


class Runs(NamedTuple):
    """The hatches found along a path, in path order: first and last sample (inclusive),
    direction in [0, 180) degrees, and the position where each starts and ends."""

    first: IndexArray
    last: IndexArray
    direction_deg: FloatArray
    start: FloatArray  # (k, 2)
    end: FloatArray  # (k, 2)


def hatch_runs(x: Coordinates, y: Coordinates, min_run: int = MIN_RUN, *, chunk: int = CHUNK,
               window: int = WINDOW, step: float | None = None) -> Runs:
    """The hatches of a path of finite points (see the module), of at least ``min_run``
    samples, looked at every ``chunk`` samples over ``window``; ``step``: the hatches' length
    of a sample, where the path looked at is too short to tell it (by default it is found)."""
    lag = window // chunk
    x, y = _looked(x, y)
    windows = (len(x) - 1) // chunk + 1 - lag if len(x) else 0
    if windows <= 1:
        return _no_runs()
    speed = _look_speed(x, y, windows, chunk, lag) if step is None else step * window
    if not speed > 0:
        return _no_runs()
    # The windows in one native pass over the looked-at points, each value the double that
    # the same arithmetic written out in NumPy gives: no temporaries a window, where the
    # closer look at the edges takes every fourth point of the path.
    first, last, c, s = _tolerant.hatch_stretches(x, y, chunk, lag, min_run, SLOW * speed, FAST * speed,
                                                  math.cos(math.radians(2.0 * BREAK_DEG)))
    if not len(first):
        return _no_runs()
    starts, ends = first // chunk, last // chunk - lag
    straight = np.hypot(c, s) >= STRAIGHTNESS * (ends - starts + 1)
    first, last, c, s = first[straight], last[straight], c[straight], s[straight]
    direction = np.degrees(np.arctan2(s, c) / 2.0) % 180.0
    return Runs(first, last, direction, np.c_[x[first], y[first]], np.c_[x[last], y[last]])


def find_regions(x: Coordinates, y: Coordinates) -> tuple[IndexArray, FloatArray]:
    """The regions of a path of finite points: the sample index where each begins (the first
    is 0) and its hatch direction in degrees (NaN where it has no hatch), in path order."""
    runs = hatch_runs(x, y)
    k = len(runs.first)
    if k < 2:
        return np.zeros(1, np.int64), _mean_directions(runs.direction_deg, np.array([0, k]))
    cut, usual = _cut_between(runs.direction_deg, runs.start, runs.end)
    # The coarse look misses the short hatches at the corners of islands and parts: where they
    # lie between two hatches cut apart, the stretch between is looked at closely.
    cuts = np.flatnonzero(cut)
    where = _closer_cuts(x, y, runs, cuts, usual)
    kept = where >= 0
    cuts, where = cuts[kept], where[kept]
    # Region r holds the runs from bounds[r] up to bounds[r + 1].
    bounds = np.r_[0, cuts + 1, k]
    merged = _merge_small(bounds)
    begins = np.zeros(len(merged) - 1, np.int64)
    begins[1:] = where[np.searchsorted(bounds, merged[1:-1]) - 1]
    bounds = merged
    directions = _mean_directions(runs.direction_deg, bounds)
    return begins, directions


class Padded(NamedTuple):
    """How one region is labelled on its own (:func:`padded_regions`): ``body`` (first point,
    stop) and the points laid before it (``prefix``) and after it (``suffix``), given by the
    indices of the path's points they are made from: a point is ``about - p`` of the path's
    point ``p`` there, its reflection about half of ``about``, or ``p`` itself where ``about``
    is None."""

    body: tuple[int, int]
    prefix: IndexArray
    prefix_about: FloatArray | None
    suffix: IndexArray
    suffix_about: FloatArray | None


def padded_regions(x: Coordinates, y: Coordinates, begins: IndexArray, directions: FloatArray
                   ) -> list[Padded]:
    """How each region is labelled on its own: the body the points from the first point of
    its first hatch to the last of its last (the stretches between regions, jumps, lie on no
    scanline), led in and out by the points of :class:`Padded`.

    The hatches there are the runs of at least :data:`MIN_EDGE_RUN` points that run the way
    of the region (``directions``). The stages never end a scanline at the first or last turn
    of a path, and take a turn only near the last one like it: a region labelled alone would
    lose its first and last hatches. So it is led in by the :data:`PAD_HATCHES` hatches after
    its first one, walked backwards and turned half round about the middle of its first
    hatch: the path arrives at the first hatch as it leaves it, over a jump like its own from
    a hatch a spacing away on the other side, among turns spaced like the region's own. It is
    led out alike, by the hatches before its last one turned about the middle of the last. So
    the first and last hatches of a path of several regions are numbered too, which a path
    labelled whole leaves at -1, and whole: a turn back on the hatch itself would put its
    first or last points into the run of that turn. A region of one hatch is led in and out
    by that hatch walked backwards. Its first and last hatch are the first and last of its
    serpentine (:func:`_serpentine_ends`): a contour's sides before or after it are left out.
    """
    runs = hatch_runs(x, y, MIN_EDGE_RUN, chunk=EDGE_CHUNK, window=EDGE_WINDOW)
    n = len(x)
    stops = np.r_[begins[1:], n]
    empty = np.empty(0, np.int64)
    if len(runs.first):
        step = _run_step(runs)
    # Each region's hatches: its runs that run its way.
    insides = []
    for r, (a, b) in enumerate(zip(begins.tolist(), stops.tolist())):
        low, high = np.searchsorted(runs.first, [a, b])
        inside = np.arange(low, high)
        if math.isfinite(directions[r]):
            inside = inside[_angle_apart(runs.direction_deg[low:high], directions[r]) <= CUT_DEG]
        insides.append(inside)
    ends = _serpentine_ends(runs, insides)
    out = []
    for r, (a, b) in enumerate(zip(begins.tolist(), stops.tolist())):
        if not len(insides[r]):
            out.append(Padded((a, b), empty, None, empty, None))
            continue
        k0, k1 = int(ends[r, 0]), int(ends[r, 1])
        first = _hatch_edge(x, y, runs, k0, step, a, backwards=True)
        last = _hatch_edge(x, y, runs, k1, step, b - 1, backwards=False)
        if k1 == k0:
            prefix = np.arange(last, first - 1, -1, dtype=np.int64)
            suffix = np.arange(last - 1, first - 1, -1, dtype=np.int64)
            out.append(Padded((first, last + 1), prefix, None, suffix, None))
            continue
        # The far end of the first hatch and the near end of the last.
        first_end = _hatch_edge(x, y, runs, k0, step, b - 1, backwards=False)
        last_start = _hatch_edge(x, y, runs, k1, step, a, backwards=True)
        prefix = np.arange(runs.first[min(k0 + PAD_HATCHES, k1)], first_end, -1, dtype=np.int64)
        suffix = np.arange(last_start - 1, runs.last[max(k1 - PAD_HATCHES, k0)], -1, dtype=np.int64)
        out.append(Padded((first, last + 1), prefix, _about(x, y, first, first_end),
                          suffix, _about(x, y, last_start, last)))
    return out


def _serpentine_ends(runs: Runs, insides: list[IndexArray]) -> IndexArray:
    """The first and last hatch of each region among its runs (``insides``, a list of run
    indices per region), a row each: the first that leads on to the next uncut, and the last
    that the one before leads to (:func:`_cut_between`, at the usual jump of all regions), so
    that the sides of a contour that run the region's way, before or after its hatches, lie
    outside; the first and last of them where none leads on (0, 0 for a region of none)."""
    count = len(insides)
    ends = np.zeros((count, 2), np.int64)
    sizes = np.array([len(inside) for inside in insides], np.int64)
    if not sizes.any():
        return ends
    every = np.concatenate(insides)
    region = np.repeat(np.arange(count), sizes)
    cut, _ = _cut_between(runs.direction_deg[every], runs.start[every], runs.end[every])
    within = region[1:] == region[:-1]
    held = sizes > 0
    opening = np.cumsum(sizes) - sizes
    ends[held, 0] = every[opening[held]]
    ends[held, 1] = every[opening[held] + sizes[held] - 1]
    uncut = np.flatnonzero(~cut & within)
    if len(uncut):
        led, first = np.unique(region[uncut], return_index=True)
        last = len(uncut) - 1 - np.unique(region[uncut][::-1], return_index=True)[1]
        ends[led, 0] = every[uncut[first]]
        ends[led, 1] = every[uncut[last] + 1]
    return ends


def _about(x: Coordinates, y: Coordinates, i: int, j: int) -> FloatArray:
    """The sum of points i and j: about it, half a turn maps each onto the other."""
    return np.array([float(x[i]) + float(x[j]), float(y[i]) + float(y[j])])


def _run_step(runs: Runs) -> float:
    """The hatches' length of a sample: the median over the runs."""
    spans = np.hypot(*(runs.end - runs.start).T) / np.maximum(runs.last - runs.first, 1)
    return float(np.median(spans))


def _cut_between(direction: FloatArray, start: FloatArray, end: FloatArray,
                 usual: float | None = None) -> tuple[npt.NDArray[np.bool_], float]:
    """Where consecutive hatches (directions, first and last positions) are cut apart, and
    the usual jump between hatches of one direction (given, or found from these): a cut where
    their directions differ by more than :data:`CUT_DEG`, where the later lies more than
    :data:`JUMP_FACTOR` usual jumps aside of the line of the one before, or where it lies
    beside it along that line (the two overlap along it by less than half the shorter). The
    hatches of one island or part lie a spacing apart and side by side, however far along
    the jump between their ends runs (the ends of hatches nearly along an edge lie far apart
    on it, and the runs stop short of the ends by up to a window)."""
    apart = _angle_apart(direction[1:], direction[:-1])
    gap = start[1:] - end[:-1]
    alike = apart <= CUT_DEG
    # A run that carries on where the one before stopped, the same way (a hatch broken by
    # lost samples), is the same hatch: no cut, and no jump between hatches.
    way = end - start
    way /= np.maximum(np.hypot(*way.T), 1e-300)[:, None]
    onwards = np.sum(gap * way[:-1], axis=1)
    aside = np.abs(gap[:, 0] * way[:-1, 1] - gap[:, 1] * way[:-1, 0])
    carried = (alike & (np.sum(way[1:] * way[:-1], axis=1) > 0) & (onwards > 0)
               & (aside <= math.tan(math.radians(CUT_DEG)) * onwards))
    # Where each hatch and the next lie along the line of the first.
    spans = [np.sort(np.c_[np.sum(a * way[:-1], axis=1), np.sum(b * way[:-1], axis=1)], axis=1)
             for a, b in ((start[:-1], end[:-1]), (start[1:], end[1:]))]
    overlap = np.minimum(spans[0][:, 1], spans[1][:, 1]) - np.maximum(spans[0][:, 0], spans[1][:, 0])
    shorter = np.minimum(spans[0][:, 1] - spans[0][:, 0], spans[1][:, 1] - spans[1][:, 0])
    if usual is None:
        between = alike & ~carried
        usual = float(np.median(aside[between])) if between.any() else math.inf
    far = (aside > JUMP_FACTOR * usual) | (overlap < 0.5 * shorter)
    return ~carried & (~alike | far), usual


def _closer_cuts(x: Coordinates, y: Coordinates, runs: Runs, cuts: IndexArray, usual: float) -> IndexArray:
    """Where each cut between runs ``i`` and ``i + 1`` (``cuts``: the i) falls, looked at
    closely: the short hatches of the stretch between the two runs that carry on from run
    ``i`` uncut (:func:`_cut_between`) are its region's, those that lead uncut into run
    ``i + 1`` the next one's, and the cut falls halfway between the two; -1 where the hatches
    lead from one run to the other uncut (a cut the coarse look made where it missed hatches).

    All stretches are looked at in one pass: laid out one after the other, each from a
    multiple of :data:`EDGE_CHUNK` and followed by a window of NaN, which no run crosses."""
    if not len(cuts):
        return np.empty(0, np.int64)
    a, b = runs.last[cuts], runs.first[cuts + 1]
    size = b - a + 1
    lag = EDGE_WINDOW // EDGE_CHUNK
    laid = (-(-size // EDGE_CHUNK) + lag) * EDGE_CHUNK
    offset = np.cumsum(laid) - laid
    within = np.arange(int(size.sum())) - np.repeat(np.cumsum(size) - size, size)
    source = np.full(int(laid.sum()), -1, np.int64)
    source[np.repeat(offset, size) + within] = np.repeat(a, size) + within
    inside = source >= 0
    lx, ly = np.full(len(source), np.nan, x.dtype), np.full(len(source), np.nan, y.dtype)
    lx[inside], ly[inside] = x[source[inside]], y[source[inside]]
    fine = hatch_runs(lx, ly, MIN_EDGE_RUN, chunk=EDGE_CHUNK, window=EDGE_WINDOW, step=_run_step(runs))
    # Each stretch's hatches in path order: run i, the short ones, run i + 1.
    count = len(cuts)
    piece = np.r_[np.arange(count), np.searchsorted(offset, fine.first, side="right") - 1, np.arange(count)]
    kind = np.r_[np.zeros(count, np.int64), np.ones(len(fine.first), np.int64), np.full(count, 2)]
    order = np.argsort(piece * 3 + kind, kind="stable")
    piece = piece[order]
    direction = np.r_[runs.direction_deg[cuts], fine.direction_deg, runs.direction_deg[cuts + 1]][order]
    starts = np.r_[runs.start[cuts], fine.start, runs.start[cuts + 1]][order]
    ends = np.r_[runs.end[cuts], fine.end, runs.end[cuts + 1]][order]
    firsts = np.r_[runs.first[cuts], source[fine.first], runs.first[cuts + 1]][order]
    lasts = np.r_[runs.last[cuts], source[fine.last], runs.last[cuts + 1]][order]
    cut, _ = _cut_between(direction, starts, ends, usual)
    cut &= piece[1:] == piece[:-1]
    at = np.flatnonzero(cut)
    where = np.full(count, -1, np.int64)
    if len(at):
        cut_pieces, lead = np.unique(piece[at], return_index=True)
        last_of = len(at) - 1 - np.unique(piece[at][::-1], return_index=True)[1]
        lead, trail = at[lead], at[last_of] + 1
        where[cut_pieces] = (lasts[lead] + firsts[trail] + 1) // 2
    return where


def _hatch_edge(x: Coordinates, y: Coordinates, runs: Runs, k: int, step: float, bound: int,
                *, backwards: bool) -> int:
    """The first (``backwards``) or last point of hatch ``k``, not beyond ``bound``: the runs
    stop short of the turns by up to a window, so the hatch is followed on while every point
    lies 1.5 to 2 * :data:`FAST` steps along it from the one two before, and at most two steps
    aside of it (a jump at right angles moves along it by nothing, a long jump to the next
    island or part, fast, by more or far aside; so the edge is found within a point under a
    few µm of jitter)."""
    along = runs.end[k] - runs.start[k]
    along /= math.hypot(*along)
    if backwards:
        inner = int(runs.first[k])
        lo = max(bound, inner - 2 * EDGE_WINDOW)
        failing = _off_hatch(x[lo:inner + 1] - x[inner], y[lo:inner + 1] - y[inner], along, step)
        return lo + int(failing[-1]) + 1 if len(failing) else lo
    inner = int(runs.last[k])
    hi = min(bound, inner + 2 * EDGE_WINDOW)
    failing = _off_hatch(x[inner:hi + 1] - x[inner], y[inner:hi + 1] - y[inner], along, step)
    return inner + int(failing[0]) + 1 if len(failing) else hi


def _off_hatch(dx: FloatArray, dy: FloatArray, along: FloatArray, step: float) -> IndexArray:
    """Where consecutive points i and i + 2 of a stretch (offsets from a hatch point) do not
    walk on along the hatch of direction ``along``, see :func:`_hatch_edge`."""
    on = dx * along[0] + dy * along[1]
    aside = dx * along[1] - dy * along[0]
    moved = on[2:] - on[:-2]
    return np.flatnonzero((moved <= 1.5 * step) | (moved > 2.0 * FAST * step)
                          | (np.abs(aside[2:] - aside[:-2]) > 2.0 * step))


def tightened(x: Coordinates, y: Coordinates, ids: npt.NDArray[np.int32], tolerance: float, *,
              samples: IndexArray | None = None, in_place: bool = False) -> npt.NDArray[np.int32]:
    """The ids with the boundaries of every scanline moved to where its hatch begins and ends.

    The stages see a turn only at a whole run of points whose x agree within the tolerance,
    and hatches turned near y advance in x by little: under jitter a run holds ten points or
    more, and the first points of a hatch may stay on the scanline before (or its last ones go
    to the one after, or to no scanline at the ends of a path). A hatch is walked at one speed,
    so its positions lie on a straight line in the sample number. Near each end of a
    scanline that line is fitted (least squares) to its points :data:`FIT_FROM` up to
    :data:`FIT_SPAN` further in (at most half of it), and the points just beyond that end that
    lie where the line puts them, within :data:`OFF_LINE` tolerances, take the scanline's id,
    up to :data:`REACH` of them, walked outwards until the first that does not: a jump, a turn
    or the next hatch leaves the line at once, across it, or along it at another speed or the
    other way. The points taken come from the scanline beside (one of at least
    :data:`MIN_FITTED` points) or from a stretch on no scanline. A scanline of fewer points
    has no line to speak of and neither takes nor gives; an end whose fitted points do not lie
    on their line (a turn), whose line does not run the way of the scanline's middle, or not
    at about the hatch speed (:func:`hatch_step`; a slow jump, a dwell), takes nothing. Two
    scanlines that would each take points of the other at their boundary keep the longer
    walk, and of two alike neither.

    ``samples``: the sample number of each point, increasing (default: its index), so that
    the line is fitted in time where samples between the points were left out (dropouts).
    ``in_place``: the moved ids are written into ``ids`` itself (an array of the caller's own),
    rather than into a copy; where nothing moves, ``ids`` is returned either way.
    """
    # The stretches of one id: a pass over the ids, the rest over the stretches alone.
    changes = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    first = np.r_[0, changes]
    last = np.r_[changes, len(ids)] - 1
    if len(first) < 2:
        return ids
    size = last - first + 1
    numbered = ids[first] > 0
    fitted = numbered & (size >= MIN_FITTED)
    # A stretch gives points to the scanline beside it where it is a fitted scanline itself or
    # lies on no scanline.
    giving = fitted | ~numbered
    stretches = _Stretches(first, last, size, None if samples is None else np.asarray(samples, np.int64))
    step, limit = hatch_step(x, y), OFF_LINE * tolerance
    # How many points each stretch takes from the one before it (row 0) and after it (row 1).
    taken = np.zeros((2, len(first)), np.int64)
    for row, (owner, sense) in enumerate(((np.flatnonzero(fitted[1:] & giving[:-1]) + 1, -1),
                                           (np.flatnonzero(fitted[:-1] & giving[1:]), 1))):
        taken[row, owner] = _taken(x, y, stretches, owner, sense, step, limit)
    # Two scanlines that each take points of the other at their boundary (a corner near both
    # lines) cannot both be right: the longer walk stands, and of two alike neither.
    before, after = taken[0, 1:], taken[1, :-1]
    crossed = (before > 0) & (after > 0) & numbered[1:] & numbered[:-1]
    longer = after > before
    np.copyto(before, 0, where=crossed & (after >= before))
    np.copyto(after, 0, where=crossed & ~longer)
    if not taken.any():
        return ids
    out = ids if in_place else ids.copy()
    # Written in turn, the points taken from behind, then those taken ahead (the second over
    # the first where two scanlines walk into one stretch on no scanline from both sides).
    for row, sense in enumerate((-1, 1)):
        owner = np.flatnonzero(taken[row])
        counts = taken[row, owner]
        end = first[owner] if sense < 0 else last[owner]
        steps = np.arange(int(counts.sum())) - np.repeat(np.cumsum(counts) - counts, counts) + 1
        out[np.repeat(end, counts) + sense * steps] = np.repeat(ids[end], counts)
    return out


def hatch_step(x: Coordinates, y: Coordinates) -> float:
    """How far a sample moves along the hatches: the hatch speed (:func:`_hatch_speed`) of
    the windows of :data:`CHUNK` samples that :func:`hatch_runs` looks at, per sample."""
    px, py = x[::CHUNK].astype(np.float64), y[::CHUNK].astype(np.float64)
    return _hatch_speed(np.hypot(np.diff(px), np.diff(py))) / CHUNK


class _Stretches(NamedTuple):
    """The stretches of one id (first and last point, size) and the sample number of every
    point (None: its index)."""

    first: IndexArray
    last: IndexArray
    size: IndexArray
    samples: IndexArray | None


def _taken(x: Coordinates, y: Coordinates, stretches: _Stretches, owner: IndexArray, sense: int,
           step: float, limit: float) -> IndexArray:
    """How many points :func:`tightened` moves to each of the scanlines ``owner``, walked from
    its end (its first point for ``sense`` -1, its last for 1) into the stretch beside."""
    first, last, size, samples = stretches

    def when(index: IndexArray) -> IndexArray:
        return index if samples is None else samples[index]

    def at(values: Coordinates, index: IndexArray) -> FloatArray:
        gathered: FloatArray = values[index].astype(np.float64, copy=False)
        return gathered

    if sense < 0:
        end, bound = first[owner], first[owner - 1]
    else:
        end, bound = last[owner], last[owner + 1]
    # The owner's line near that end: positions against the sample number, counted from the
    # end outwards (t), fitted over its points FIT_FROM to FIT_FROM + span - 1 inside it.
    span = np.minimum(FIT_SPAN, size[owner] // 2)
    used = np.arange(FIT_SPAN) < span[:, None]
    inward = FIT_FROM + np.arange(FIT_SPAN)
    if samples is None:
        t = np.broadcast_to(-inward.astype(np.float64), used.shape)
    else:
        fit = np.where(used, end[:, None] - sense * inward, end[:, None])
        t = (sense * (samples[fit] - samples[end][:, None])).astype(np.float64)
    count = span.astype(np.float64)
    centred = t * used
    t_mean = centred.sum(axis=1) / count
    centred -= t_mean[:, None]
    centred *= used
    spread = np.einsum("ij,ij->i", centred, centred)
    fitted = []
    for values in (x, y):
        relative = _inward(values, end, sense, used) - at(values, end)[:, None]
        relative *= used
        mean = relative.sum(axis=1) / count
        slope = np.einsum("ij,ij->i", centred, relative) / spread
        fitted.append((at(values, end) + mean, slope, relative, mean))
    (x0, vx, rx, mx0), (y0, vy, ry, my0) = fitted
    # An end whose fitted points hold a turn or a jump is no hatch's; nor is a line at another
    # speed than the hatches (a slow jump or a dwell the scanline begins or ends with), or one
    # that runs another way than the scanline's middle where that moves at the hatch speed
    # (the end then holds the next hatch, walked the other way); a middle that moves slower
    # is a jump, which tells nothing. The line runs outwards: against the path at a first
    # point.
    third, two_thirds = first[owner] + size[owner] // 3, first[owner] + 2 * size[owner] // 3
    mx, my = at(x, two_thirds) - at(x, third), at(y, two_thirds) - at(y, third)
    speed = np.hypot(vx, vy)
    middle = np.hypot(mx, my)
    along = sense * (vx * mx + vy * my) >= math.cos(math.radians(CUT_DEG)) * middle * speed
    along |= middle < SLOW * step * (two_thirds - third)
    walked = np.flatnonzero(along & (speed >= SLOW * step) & (speed <= FAST * step) & (speed > 0))
    # Walked from the owner's end outwards, each point should lie where the line puts it; the
    # walk stops at the first that does not. Most boundaries stop at their first point, so
    # whether the fitted points lie on their line is asked of the rest alone, which are then
    # walked in full.
    counts = np.zeros(len(owner), np.int64)
    for reach in (1, REACH):
        if reach > 1:
            misses = np.hypot(rx[walked] - mx0[walked, None] - vx[walked, None] * centred[walked],
                              ry[walked] - my0[walked, None] - vy[walked, None] * centred[walked])
            misses *= used[walked]
            walked = walked[np.max(misses, axis=1) <= FIT_OFF_LINE * limit]
        index = end[walked, None] + sense * np.arange(1, reach + 1)
        inside = index * sense <= bound[walked, None] * sense
        np.clip(index, 0, len(x) - 1, out=index)
        ahead = sense * (when(index) - when(end[walked])[:, None]) - t_mean[walked, None]
        off = np.hypot(at(x, index) - (x0[walked, None] + vx[walked, None] * ahead),
                       at(y, index) - (y0[walked, None] + vy[walked, None] * ahead))
        take = np.cumprod(inside & (off <= limit), axis=1)
        counts[walked] = take.sum(axis=1) if reach > 1 else 0
        walked = walked[take[:, 0] > 0]
    return counts


def _inward(values: Coordinates, end: IndexArray, sense: int, used: npt.NDArray[np.bool_]) -> FloatArray:
    """The points FIT_FROM to FIT_FROM + FIT_SPAN - 1 inside each end (``sense`` as in
    :func:`_taken`), a row each, in float64: read as windows of the path, one copy a row;
    where a row's window would reach beyond the path, its points are gathered one by one and
    those not ``used`` (beyond a short owner) are the end's own."""
    n = len(values)
    start = end + FIT_FROM if sense < 0 else end - FIT_FROM - FIT_SPAN + 1
    inside = (start >= 0) & (start <= n - FIT_SPAN)
    out = np.empty((len(end), FIT_SPAN))
    if inside.any():
        rows = np.lib.stride_tricks.sliding_window_view(values, FIT_SPAN)[start[inside]]
        out[inside] = rows if sense < 0 else rows[:, ::-1]
    rest = np.flatnonzero(~inside)
    if len(rest):
        index = end[rest, None] - sense * (FIT_FROM + np.arange(FIT_SPAN))
        out[rest] = values[np.where(used[rest], index, end[rest, None])]
    return out


def _merge_small(bounds: IndexArray) -> IndexArray:
    sizes = np.diff(bounds)
    if len(sizes) == 1 or np.all(sizes >= MIN_HATCHES):
        return bounds
    kept = [0]
    held = 0
    for b in range(1, len(bounds)):
        held += int(bounds[b] - bounds[b - 1])
        if held >= MIN_HATCHES:
            kept.append(int(bounds[b]))
            held = 0
    if kept[-1] != bounds[-1]:
        # A small region at the end joins the one before it.
        if len(kept) > 1:
            kept[-1] = int(bounds[-1])
        else:
            kept.append(int(bounds[-1]))
    return np.array(kept, np.int64)


def _angle_apart(a: FloatArray, b: FloatArray) -> FloatArray:
    """How far apart two hatch directions are, in [0, 90] degrees."""
    d = np.abs(a - b) % 180.0
    return np.minimum(d, 180.0 - d)


def _mean_directions(directions: FloatArray, bounds: IndexArray) -> FloatArray:
    """The mean hatch direction of each stretch of runs, ``directions[bounds[r]:bounds[r + 1]]``
    (NaN where it holds none): the direction of the sum of their doubled directions. The sines
    and cosines are taken once for all runs; each stretch's sums are its own reductions."""
    doubled = np.radians(2.0 * directions)
    sines, cosines = np.sin(doubled), np.cos(doubled)
    out = np.full(len(bounds) - 1, math.nan)
    for r, (a, b) in enumerate(zip(bounds[:-1].tolist(), bounds[1:].tolist())):
        if b > a:
            out[r] = math.degrees(math.atan2(float(np.add.reduce(sines[a:b])),
                                             float(np.add.reduce(cosines[a:b]))) / 2.0) % 180.0
    return out


def _hatch_speed(length: FloatArray) -> float:
    """The window length most of the distance is walked at: the median of the lengths, each
    weighted by itself, over an evenly spaced sample of at most 2^16 windows."""
    stride = max(1, len(length) >> 16)
    seen = np.sort(length[::stride])
    seen = seen[np.isfinite(seen)]
    if not len(seen):
        return 0.0
    weight = np.cumsum(seen)
    return float(seen[np.searchsorted(weight, weight[-1] / 2.0)])


def _look_speed(x: Coordinates, y: Coordinates, windows: int, chunk: int, lag: int) -> float:
    """The hatch speed (:func:`_hatch_speed`) of the look's ``windows``, from the lengths of
    its evenly spaced sample alone: fewer than 2^17 of them, which it then takes whole."""
    return _hatch_speed(_tolerant.window_lengths(x, y, chunk, lag, max(1, windows >> 16)))


def _looked(x: Coordinates, y: Coordinates) -> tuple[Coordinates, Coordinates]:
    """x and y as the native look takes them: float64 or float32 arrays of one dtype, as they
    are where they are (any stride), else in float64."""
    if x.dtype == y.dtype and x.dtype in (np.float64, np.float32) and x.ndim == y.ndim == 1:
        return x, y
    return np.asarray(x, np.float64), np.asarray(y, np.float64)


def _no_runs() -> Runs:
    empty = np.empty(0, np.int64)
    return Runs(empty, empty, np.empty(0), np.empty((0, 2)), np.empty((0, 2)))
