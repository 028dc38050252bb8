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
  by more than :data:`CUT_DEG`, or the jump between them is longer than :data:`JUMP_FACTOR`
  times the usual one (a jump to another part or island). The cut falls halfway along the
  stretch between the two hatches, which holds no hatch. A region of fewer than
  :data:`MIN_HATCHES` hatches (a contour's sides, a stray straight jump) joins the next one.

Everything here looks only at finite samples; :func:`.robust.decide` drops the others first.
"""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from . import _tolerant

__all__ = ["BREAK_DEG", "CHUNK", "CUT_DEG", "JUMP_FACTOR", "MIN_HATCHES", "MIN_RUN", "WINDOW",
           "PAD_HATCHES", "Runs", "find_regions", "hatch_runs", "hatch_step", "padded_regions", "tightened"]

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
#: ... or when the jump between them is more than this many times the median jump between
#: consecutive hatches of one direction.
JUMP_FACTOR = 4.0
#: A region labelled on its own is led in and out by this many of its own hatches.
PAD_HATCHES = 3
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
               window: int = WINDOW) -> Runs:
    """The hatches of a path of finite points (see the module), of at least ``min_run``
    samples, looked at every ``chunk`` samples over ``window``."""
    lag = window // chunk
    x, y = _looked(x, y)
    windows = (len(x) - 1) // chunk + 1 - lag if len(x) else 0
    if windows <= 1:
        return _no_runs()
    speed = _look_speed(x, y, windows, chunk, lag)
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
    apart = _angle_apart(runs.direction_deg[1:], runs.direction_deg[:-1])
    gap = runs.start[1:] - runs.end[:-1]
    jump = np.hypot(*gap.T)
    alike = apart <= CUT_DEG
    # A run that carries on where the one before stopped, the same way (a hatch broken by
    # lost samples), is the same hatch: no cut, and no jump between hatches.
    way = runs.end - runs.start
    way /= np.maximum(np.hypot(*way.T), 1e-300)[:, None]
    onwards = np.sum(gap * way[:-1], axis=1)
    aside = np.abs(gap[:, 0] * way[:-1, 1] - gap[:, 1] * way[:-1, 0])
    carried = (alike & (np.sum(way[1:] * way[:-1], axis=1) > 0) & (onwards > 0)
               & (aside <= math.tan(math.radians(CUT_DEG)) * onwards))
    between = alike & ~carried
    usual = float(np.median(jump[between])) if between.any() else math.inf
    cut = ~carried & (~alike | (jump > JUMP_FACTOR * usual))
    # Region r holds the runs from bounds[r] up to bounds[r + 1].
    bounds = np.r_[0, np.flatnonzero(cut) + 1, k]
    bounds = _merge_small(bounds)
    begins = np.zeros(len(bounds) - 1, np.int64)
    # Halfway between the last hatch of one region and the first of the next.
    after = runs.last[bounds[1:-1] - 1]
    before = runs.first[bounds[1:-1]]
    begins[1:] = (after + before + 1) // 2
    directions = _mean_directions(runs.direction_deg, bounds)
    return begins, directions


def padded_regions(x: Coordinates, y: Coordinates, begins: IndexArray, directions: FloatArray
                   ) -> list[tuple[tuple[int, int], range, range]]:
    """How each region is labelled on its own: (body, prefix, suffix) per region, the body the
    points from the first point of its first hatch to the last of its last (the stretches
    between regions, jumps, lie on no scanline), the prefix and suffix the indices of the
    points walked before and after it (ranges, walked backwards).

    The hatches there are the runs of at least :data:`MIN_EDGE_RUN` points that run the way
    of the region (``directions``). The stages never end a scanline at the first or last turn of a path, and take a turn only
    near the last one like it: a region labelled alone would lose its first and last hatches.
    So it is led in by its first :data:`PAD_HATCHES` hatches walked backwards, ending where
    its first hatch begins, and led out by its last ones walked backwards from where its last
    hatch ends: the path turns back on itself there, as sharp a turn as any, among turns
    spaced like the region's own. So the first and last hatches of a path of several regions
    are numbered too, which a path labelled whole leaves at -1.
    """
    runs = hatch_runs(x, y, MIN_EDGE_RUN, chunk=EDGE_CHUNK, window=EDGE_WINDOW)
    n = len(x)
    stops = np.r_[begins[1:], n]
    empty = range(0)
    count = len(begins)
    # Every region's runs at once: each run lies in the region its first point lies in, and
    # runs the region's way where the region has one.
    owner = np.searchsorted(begins, runs.first, side="right") - 1
    way = directions[owner]
    runs_its_way = ~np.isfinite(way) | (_angle_apart(runs.direction_deg, way) <= CUT_DEG)
    matched = np.flatnonzero(runs_its_way)
    of_matched = owner[matched]
    regions = np.arange(count)
    at_first = np.searchsorted(of_matched, regions, side="left")
    at_last = np.searchsorted(of_matched, regions, side="right") - 1
    has = at_first <= at_last
    k0 = matched[np.minimum(at_first, len(matched) - 1)] if len(matched) else regions
    k1 = matched[np.maximum(at_last, 0)] if len(matched) else regions
    hatched = np.flatnonzero(has)
    if len(hatched):
        spans = np.hypot(*(runs.end - runs.start).T) / np.maximum(runs.last - runs.first, 1)
        step = float(np.median(spans))
        k0, k1 = k0[hatched], k1[hatched]
        firsts = _hatch_edges(x, y, runs, k0, step, begins[hatched], backwards=True)
        lasts = _hatch_edges(x, y, runs, k1, step, stops[hatched] - 1, backwards=False)
        several = k1 > k0
        lead_back = np.where(several, runs.first[np.minimum(k0 + PAD_HATCHES, k1)], runs.last[k0])
        out_back = np.where(several, runs.last[np.maximum(k1 - PAD_HATCHES, k0)], runs.first[k1])
    out: list[tuple[tuple[int, int], range, range]] = [
        ((a, b), empty, empty) for a, b in zip(begins.tolist(), stops.tolist())]
    for r, first, last, lead, back in zip(hatched.tolist(), firsts.tolist() if len(hatched) else [],
                                          lasts.tolist() if len(hatched) else [],
                                          lead_back.tolist() if len(hatched) else [],
                                          out_back.tolist() if len(hatched) else []):
        out[r] = ((first, last + 1), range(lead, first, -1), range(last - 1, back, -1))
    return out


def _hatch_edges(x: Coordinates, y: Coordinates, runs: Runs, k: IndexArray, step: float,
                 bound: IndexArray, *, backwards: bool) -> IndexArray:
    """The first (``backwards``) or last point of each hatch ``k``, not beyond its ``bound``:
    the runs stop short of the turns by up to a window, so the hatch is followed on while
    every point lies at least 1.5 steps along it from the one two before (a jump at right
    angles moves along it by nothing, so the edge is found within a point under a few µm of
    jitter). All hatches at once, over the 2 * EDGE_WINDOW points beyond each hatch's run,
    each position's arithmetic that of a look at that hatch alone."""
    along = runs.end[k] - runs.start[k]
    # Each direction's length as math.hypot gives it, taken in the coordinates' dtype.
    along /= np.array([math.hypot(*pair) for pair in along.tolist()], dtype=along.dtype)[:, None]
    reach = 2 * EDGE_WINDOW
    inner = runs.first[k] if backwards else runs.last[k]
    if backwards:
        # Points inner - reach ... inner, those before the bound left out.
        lo = np.maximum(bound, inner - reach)
        position = inner[:, None] + np.arange(-reach, 1)
        valid = position >= lo[:, None]
    else:
        hi = np.minimum(bound, inner + reach)
        position = inner[:, None] + np.arange(0, reach + 1)
        valid = position <= hi[:, None]
    at = np.clip(position, 0, len(x) - 1)
    a = ((x[at] - x[inner][:, None]) * along[:, :1]) + ((y[at] - y[inner][:, None]) * along[:, 1:])
    # The pair of a point and the one two after it, where both are looked at.
    failing = (a[:, 2:] - a[:, :-2] <= 1.5 * step) & valid[:, 2:] & valid[:, :-2]
    if backwards:
        some = failing.any(axis=1)
        last_failing = reach - 2 - np.argmax(failing[:, ::-1], axis=1)
        edges: IndexArray = np.where(some, position[:, 0] + last_failing + 1, lo)
        return edges
    some = failing.any(axis=1)
    edges = np.where(some, inner + np.argmax(failing, axis=1) + 1, hi)
    return edges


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
