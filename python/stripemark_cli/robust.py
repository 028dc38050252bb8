"""Labelling recorded positions: the tolerance, the rotation and the labelling itself.

The exact labeller (``stripemark.annotate_scanlines``) compares coordinates at machine
epsilon. On positions a machine records, which jitter by a micrometre or so and may be rounded
to an encoder grid, that turns noise into runs, groups and turns; and hatches that lie along
the x axis never reverse in y at all. :func:`annotate` therefore compares at a tolerance chosen
from the jitter, and turns the path first where its hatches lie along or near an axis:

- :func:`estimate_jitter`: the positional jitter, from the second differences of x and y along
  the path (a straight, evenly sampled move has none); 0 where it cannot be told from the
  rounding of the coordinates' floating-point type, as on ideal planned paths. On positions
  rounded to a grid the grid step is reported too: the jitter cannot be resolved below it.
- :func:`choose_tolerance`: the tolerance from the jitter (:data:`JITTER_FACTOR` times it,
  and at least :data:`GRID_FACTOR` grid steps on gridded positions that jitter), never below
  machine epsilon, and machine epsilon exactly where the jitter is 0.
- :func:`hatch_direction` and :func:`choose_rotation`: the dominant hatch direction, and a
  rotation that turns the hatches to :data:`TARGET_DEG` where they lie along an axis, or near
  enough to one that the jitter hides which way the path goes across them; no rotation
  otherwise.

:func:`decide` makes all three at once, for the whole path and for each region of one hatch
direction (:mod:`.regions`: islands and parts hatched at their own angles), and returns them as
a :class:`Decision`, which :func:`label` applies region by region: the five stages with every "equal within tolerance" test comparing at
the decision's tolerance, on the path turned by its rotation, and accepting also the turns at
the ends of parts, which the exact labeller rejects (``ends="label"``). :func:`annotate` is the
two in one. With the decision of an ideal planned path (machine epsilon, no rotation) and
``ends="exact"`` the ids are those of ``stripemark.annotate_scanlines``; with the default
``ends="label"`` its scanlines keep their points, and those at the ends of parts are added.
Points that are not finite take -1 and the others are labelled as if they were absent, but
that the boundary move counts the samples lost between two points (it fits a hatch's line in
time: :func:`.regions.tightened`); a laser channel, where given, cuts the scanlines at its edges (:func:`cut_at_laser`).

Example::

    import stripemark_cli
    ids = stripemark_cli.annotate(x, y)                # tolerance and rotation from the data
    decision = stripemark_cli.decide(x, y)             # Decision(jitter=..., tolerance=..., ...)
    ids = stripemark_cli.annotate(x, y, tolerance=decision.tolerance,
                                  rotate=decision.rotation_deg)   # the same, reused
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Sequence
from typing import NamedTuple, cast

import numpy as np
import numpy.typing as npt

from . import _tolerant
from .regions import CUT_DEG, find_regions, padded_regions, tightened

__all__ = [
    "Decision",
    "Region",
    "annotate",
    "cut_at_laser",
    "one_turn",
    "GRID_FACTOR",
    "JITTER_FACTOR",
    "ROTATION_FACTOR",
    "TARGET_DEG",
    "across_advance",
    "choose_rotation",
    "choose_tolerance",
    "decide",
    "decision_note",
    "ends_choice_of",
    "estimate_jitter",
    "grid_step",
    "hatch_direction",
    "label",
    "rotate",
    "rotate_choice_of",
    "rounding_floor",
    "tolerance_choice_of",
]

CoordinateArray = npt.NDArray[np.float64] | npt.NDArray[np.float32]
Labeller = Callable[[CoordinateArray, CoordinateArray, float], npt.NDArray[np.int32]]

#: The two choices of :func:`decide` and :func:`annotate` besides a number.
TOLERANCE_CHOICES = ("auto", "exact")
ROTATE_CHOICES = ("auto", "none")
#: Which turns end scanlines: "label" (the default) also takes the turns at the ends of parts,
#: which the acceptance of ``stripemark.annotate_scanlines`` ("exact") rejects.
ENDS_CHOICES = ("label", "exact")
#: What points with the laser off get where a laser channel cuts the scanlines: "none" (-1,
#: the default) or "keep" (their geometric scanline).
LASER_OFF_CHOICES = ("none", "keep")

#: The tolerance is this many times the jitter estimate. At three times, runs and groups still
#: split where the path moves slowly (the jumps between hatches) under a jitter of 0.1 µm; from
#: four times on, the real layers keep at least 97 % of their hatch points at every jitter from
#: 0.1 to 3 µm, and five gave the highest lowest figure.
JITTER_FACTOR = 5.0
#: On gridded positions the tolerance is at least this many grid steps: below one step a
#: tolerance only ever joins exactly equal values, so jitter that moves a position to the next
#: grid value would still split runs and groups.
GRID_FACTOR = 2.2
#: Above this many points the estimates look at evenly spaced stretches of 1024 consecutive
#: points that hold this many in all, so that their cost stays bounded. The estimates
#: themselves are native (the companion module's ``estimates``): a jitter estimate at or below
#: 8 units in the last place of the largest coordinate looked at is rounding, not jitter
#: (sampled along their segments in float64, the five real layers show 1.2 to 1.5 such units,
#: 0.2 to 0.4 once rounded to float32; at 200 mm 8 units are 2e-13 mm in float64 and 0.12 µm in
#: float32), and the largest tenth of the second differences, where the path turns a corner or
#: changes speed, is left out of it.
SAMPLED_POINTS = 1 << 16
#: A region's own estimates look at this many of its points at most: a few hundred regions of a
#: layer cost no more than the layer's own estimates.
REGION_SAMPLED = 1 << 13
#: The hatches are turned where their advance across the nearer axis per sample is at most
#: this many tolerances. Unturned, the stages lost hatches of rasters only below a tenth of a
#: tolerance (1 to 5 degrees from x under a jitter of 0.3 to 3 µm); a quarter turns those and
#: leaves alone every oblique layer, which lost up to 1.5 % of its points when turned.
ROTATION_FACTOR = 0.25
#: The direction, in degrees from the x axis, in which turned hatches are left: near y, where
#: every sample moves on in y so that the reversals at the hatch ends stand clear of the
#: jitter, but far enough from it that no hatch keeps a single x. Of 30, 45, 60, 70, 80, 100,
#: 110, 120, 135 and 150 degrees, 100 kept the most hatches of the real layers turned along an
#: axis.
TARGET_DEG = 100.0

#: A region's own jitter estimate replaces the whole path's where it is more than this many
#: times larger or smaller: within it, the difference is the estimate's own scatter on a few
#: thousand points.
REGION_JITTER_RATIO = 2.0
#: One turn serves all regions where it leaves every one's hatches moving across the nearer
#: axis by more than this many tolerances a sample: one and a half times the margin below
#: which a single direction is turned (ROTATION_FACTOR).
ONE_TURN_FACTOR = 1.5 * ROTATION_FACTOR


class Region(NamedTuple):
    """One region of a path and its decision: the points ``start`` up to ``stop`` of the
    caller's arrays, whose hatches run at ``direction_deg`` (NaN where it holds none), labelled
    at ``tolerance`` on the points turned by ``rotation_deg``."""

    start: int
    stop: int
    direction_deg: float
    tolerance: float
    rotation_deg: float


class Decision(NamedTuple):
    """What a robust labelling decided for one path.

    ``jitter``: the estimated standard deviation of the positional jitter, in the units of x
    and y (0 where it is floating-point rounding). ``grid``: the grid step the positions lie on,
    or None. ``tolerance``: the tolerance the labelling compares at, in the units of x and y.
    ``direction_deg``: the dominant hatch direction in [0, 180) degrees from the x axis (NaN for
    a path with no direction). ``rotation_deg``: the rotation applied before labelling,
    counterclockwise, 0 for none; NaN where the regions are turned by different amounts.
    ``regions``: the regions of the path (:mod:`.regions`) and what was chosen for each, in
    path order, covering every point; () for a decision made by hand, which
    :func:`label` applies to the whole path. ``dropouts``: how many points are not finite
    (NaN or infinite in x or y); they lie on no scanline.
    """

    jitter: float
    grid: float | None
    tolerance: float
    direction_deg: float
    rotation_deg: float
    regions: tuple[Region, ...] = ()
    dropouts: int = 0


def estimate_jitter(x: CoordinateArray, y: CoordinateArray) -> float:
    """The standard deviation of the positional jitter, estimated from the data.

    The second differences of an evenly sampled straight move vanish, so along the hatches and
    jumps they show the jitter alone: independent jitter of standard deviation s gives second
    differences of standard deviation s * sqrt(6). Per coordinate, the root mean square of the
    smallest 90 % of their magnitudes is taken (the corners and speed changes, a small share of
    the samples, are left out) and corrected for that trimming; the larger of the two
    coordinates' figures is the estimate. It is O(n): the trimming is a selection, not a sort.

    Returns 0.0 where the estimate is at most a few units in the last place of the largest
    coordinate (the rounding of an ideal path's coordinates), and for paths of fewer than
    three points. NaN and infinite positions are left out.
    """
    return _estimates(x, y, tolerance=True).jitter


def grid_step(x: CoordinateArray, y: CoordinateArray) -> float | None:
    """The step of the grid the positions lie on, or None when they lie on none.

    The candidate is the smallest non-zero change of x or y from one point to the next; the
    positions lie on its grid when at least 99 % of those changes, zeros included, are whole
    multiples of it (to within a thousandth of a step) and it is well above the coordinates'
    rounding. Changes are looked at rather than values, so a grid need not pass through 0.
    """
    return _estimates(x, y, tolerance=True).grid


def choose_tolerance(
    jitter: float,
    grid: float | None,
    dtype: npt.DTypeLike,
    *,
    factor: float = JITTER_FACTOR,
    grid_factor: float = GRID_FACTOR,
) -> float:
    """The tolerance for a path with this jitter estimate and grid step, in element type
    ``dtype``: machine epsilon where the jitter is 0, on a grid or not (a path whose evenly
    spaced points all lie on a lattice is as ideal as any); otherwise ``factor``
    (:data:`JITTER_FACTOR`) times the jitter, and on a grid at least ``grid_factor``
    (:data:`GRID_FACTOR`) steps; never below machine epsilon."""
    eps = float(np.finfo(dtype).eps)
    if not (jitter >= 0 and math.isfinite(jitter)):
        raise ValueError(f"jitter must be a non-negative finite number, got {jitter!r}")
    if jitter == 0:
        return eps
    tolerance = factor * jitter
    if grid is not None:
        tolerance = max(tolerance, grid_factor * grid)
    return max(tolerance, eps)


def hatch_direction(x: CoordinateArray, y: CoordinateArray) -> float:
    """The dominant direction of travel in degrees, in [0, 180), or NaN where there is none.

    The steps over 8 samples, each weighted by its squared length, vote for their doubled
    angle (so that a hatch and the next one, run backwards, agree). Hatches hold most of the
    path's length; isotropic jitter adds the same to every direction and leaves the vote's
    winner unchanged, and over several samples a step is long beside the jitter.
    """
    return _estimates(x, y, rotation=True).direction


def across_advance(x: CoordinateArray, y: CoordinateArray, direction_deg: float) -> float:
    """How far one sample's step moves across the axis nearer to ``direction_deg``: the
    smaller of the step along the hatches times the sine of their angle to that axis, and the
    median change of the other coordinate (y for hatches nearer x) from one sample to the next.

    The first is unbiased under jitter; the second is exactly 0 where the hatches hold one y
    (or one x) bit for bit, whatever the jumps between them do to the direction's estimate.
    """
    return _estimates(x, y, rotation=True, direction=direction_deg).across


def choose_rotation(
    direction_deg: float,
    across: float,
    tolerance: float,
    floor: float = 0.0,
    *,
    factor: float = ROTATION_FACTOR,
    target_deg: float = TARGET_DEG,
) -> float:
    """The rotation in degrees (counterclockwise) that turns hatches of this direction away
    from an axis they lie along or near, or 0.0 where there is no need.

    ``across`` is how far one sample moves across the nearer axis (:func:`across_advance`). The
    hatches are turned when it is at most ``factor`` (:data:`ROTATION_FACTOR`) times
    ``max(tolerance, floor)``: there the stages cannot tell which way the path goes across
    hatches along x, and hatches along y may each hold one x and share their mean y. ``floor``
    is the coordinates' rounding, so that hatches that lie along x up to the rounding of an
    ideal path are turned too; ideal hatches along y, which the exact stages label, are not. The rotation is the smallest turn, from -90 to 90 degrees,
    that leaves the hatches in the direction ``target_deg`` (:data:`TARGET_DEG`).
    """
    if not math.isfinite(direction_deg) or not across <= factor * max(tolerance, floor):
        return 0.0
    if tolerance <= floor and not _tolerant.nearer_x(direction_deg):
        # Without jitter, hatches along y reverse in y at every end like oblique ones: only a
        # layer whose hatches also share one mean y bit for bit would be lost, and turning an
        # ideal path costs the rounding of every coordinate.
        return 0.0
    return (target_deg - direction_deg + 90.0) % 180.0 - 90.0


def rotate(x: CoordinateArray, y: CoordinateArray, degrees: float) -> tuple[CoordinateArray, CoordinateArray]:
    """x and y turned counterclockwise by ``degrees`` about the mean of the finite points the
    estimates look at, in float64 and returned in their own dtype; a turn of 0 returns the
    arrays themselves. The points are turned natively, by the arithmetic :func:`label` reads
    them turned with."""
    x, y = _pair(x, y)
    if degrees == 0:
        return x, y
    return _tolerant.turn(x, y, _turn(x, y, degrees))


def _turn(x: CoordinateArray, y: CoordinateArray, degrees: float) -> tuple[float, float, float, float]:
    """The turn by ``degrees`` as the native labeller takes it: (cos, sin, cx, cy), about the
    mean of the finite points the estimates look at ((0, 0) where there are none)."""
    theta = math.radians(degrees)
    cx, cy = _tolerant.centre(x, y, SAMPLED_POINTS)
    return math.cos(theta), math.sin(theta), cx, cy


def decide(
    x: CoordinateArray,
    y: CoordinateArray,
    *,
    tolerance: float | str = "auto",
    rotate: float | str = "auto",
) -> Decision:
    """The jitter estimate, the tolerance and the rotation for labelling x and y, for the
    whole path and for each of its regions.

    ``tolerance``: ``"auto"`` (from the jitter estimate), ``"exact"`` (machine epsilon of the
    dtype) or a non-negative number in the units of x and y, taken as it is.
    ``rotate``: ``"auto"`` (turn hatches that lie along or near an axis, region by region),
    ``"none"``, or a number of degrees. ``ValueError`` names a choice that is none of these.

    Points that are not finite are left out of every estimate and counted (``dropouts``). The
    path is cut into regions where its hatch direction changes or it jumps far
    (:func:`.regions.find_regions`). A region takes the tolerance of the whole path unless its
    own jitter estimate is more than :data:`REGION_JITTER_RATIO` times off it. Where the
    hatches of every region run one way, the rotation is that of the whole path, as for a
    single raster; where no region needs a turn, none is turned; otherwise one turn serves all
    where it leaves every direction family off the axes (:func:`one_turn`), and each region is
    turned on its own where none does.
    """
    tolerance_choice = tolerance_choice_of(tolerance)
    rotate_choice = rotate_choice_of(rotate)
    x, y = _pair(x, y)
    return _decided(x, y, _finite(x, y), tolerance, tolerance_choice, rotate_choice, every_field=True)


def _decided(x: CoordinateArray, y: CoordinateArray, finite: npt.NDArray[np.bool_] | None,
             tolerance: object, tolerance_choice: str | float, rotate_choice: str | float, *,
             every_field: bool) -> Decision:
    """The decision of :func:`decide` for checked choices and arrays, ``finite`` as
    :func:`_finite` gives it (``tolerance``: the caller's, ``tolerance_choice``: it checked). Without ``every_field`` (:func:`annotate`, which needs only what
    :func:`label` applies), nothing is estimated that the choices fix: with an explicit
    tolerance no jitter or grid (``jitter`` NaN, ``grid`` None), with an explicit rotation no
    direction (``direction_deg`` NaN)."""
    dropouts = 0 if finite is None else len(x) - int(np.count_nonzero(finite))
    fx, fy = (x, y) if finite is None else (x[finite], y[finite])
    auto_tolerance = tolerance_choice == "auto"
    auto_rotation = rotate_choice == "auto"
    # One native pass over one sample for all that the choices leave open.
    tolerance_open, rotation_open = every_field or auto_tolerance, every_field or auto_rotation
    estimated = (_estimates(fx, fy, tolerance=tolerance_open, rotation=rotation_open, checked=True)
                 if tolerance_open or rotation_open else _Estimated(math.nan, math.nan, None, math.nan, math.nan, math.nan))
    jitter, grid = estimated.jitter, estimated.grid
    if auto_tolerance:
        chosen = choose_tolerance(jitter, grid, x.dtype)
    elif tolerance_choice == "exact":
        chosen = float(np.finfo(x.dtype).eps)
    else:
        # Checked again for the arrays' dtype, which may not hold it.
        chosen = _tolerant.check_tolerance(tolerance, x.dtype)
    direction = estimated.direction
    if auto_rotation:
        turn = choose_rotation(direction, estimated.across, chosen, estimated.floor)
    elif rotate_choice == "none":
        turn = 0.0
    else:
        turn = float(rotate_choice)
    begins, directions = find_regions(fx, fy)
    stops = np.r_[begins[1:], len(fx)]
    tolerances = [chosen] * len(begins)
    turns = [turn] * len(begins)
    if (auto_tolerance or auto_rotation) and not _tolerant.one_family(directions, CUT_DEG):
        # Where every region runs one way (to within CUT_DEG) the decision of the whole path
        # serves them all, as a single raster; otherwise each region is looked at on its own,
        # in at most REGION_SAMPLED of its points.
        jitters, steps, across = _tolerant.region_estimates(fx, fy, begins, stops, directions, REGION_SAMPLED,
                                                            auto_tolerance, auto_rotation)
        if auto_tolerance:
            tolerances = [_region_tolerance(own, jitter, chosen, grid, x.dtype) for own in jitters]
        if auto_rotation:
            own = [choose_rotation(d, a, tol, estimated.floor)
                   for d, a, tol in zip(directions, across, tolerances)]
            if any(own):
                single = one_turn(directions.tolist(), steps, tolerances, estimated.floor)
                turns = own if single is None else [single] * len(begins)
            else:
                turns = own
    # The regions in the caller's points: each begins at its first finite point, the first at
    # 0, and the dropouts between two regions belong to the one before.
    later = begins[1:] if finite is None else np.flatnonzero(finite)[begins[1:]]
    starts = [0] + later.tolist()
    ends = starts[1:] + [len(x)]
    regions = tuple(Region(a, b, float(d), float(tol), float(r))
                    for a, b, d, tol, r in zip(starts, ends, directions, tolerances, turns))
    layer_turn = turns[0] if all(r == turns[0] for r in turns) else math.nan
    layer_tolerance = tolerances[0] if all(tol == tolerances[0] for tol in tolerances) else chosen
    return Decision(jitter=jitter, grid=grid, tolerance=layer_tolerance, direction_deg=direction,
                    rotation_deg=layer_turn, regions=regions, dropouts=dropouts)


def one_turn(directions: Sequence[float], steps: Sequence[float], tolerances: Sequence[float],
             floor: float = 0.0, *, factor: float = ONE_TURN_FACTOR) -> float | None:
    """One turn, in degrees from -90 to 90, that leaves every hatch direction of
    ``directions`` (NaN for none) well off both axes, or None where none does.

    The turn is the one that leaves the direction nearest to an axis farthest from it (the
    smallest such turn where several do). It serves where, turned so, every region's hatches
    move across the nearer axis by more than ``factor`` (:data:`ONE_TURN_FACTOR`) times
    ``max(tolerance, floor)`` a sample (``steps``: the length of a sample's step), where
    :func:`choose_rotation` would leave them unturned with room to spare.
    """
    kept = [(d, s, t) for d, s, t in zip(directions, steps, tolerances) if math.isfinite(d)]
    if not kept:
        return None
    folded = np.array([d for d, _, _ in kept]) % 90.0
    # Turned by t, a direction lies min(u, 90 - u) from the axes, u = (d + t) mod 90: best in
    # the middle of the widest gap between the directions folded to [0, 90).
    ordered = np.sort(folded)
    gaps = np.diff(np.r_[ordered, ordered[0] + 90.0])
    widest = int(np.argmax(gaps))
    middle = ordered[widest] + gaps[widest] / 2.0
    clearance = float(gaps[widest]) / 2.0
    turn = -middle % 90.0
    if turn > 45.0:
        turn -= 90.0
    for _, step, tolerance in kept:
        if not step * math.sin(math.radians(min(clearance, 45.0))) > factor * max(tolerance, floor):
            return None
    return float(turn)


def _region_tolerance(own: float, jitter: float, chosen: float, grid: float | None,
                      dtype: npt.DTypeLike) -> float:
    """A region's tolerance: the whole path's, unless the region's own jitter estimate is more
    than REGION_JITTER_RATIO times off the path's, where its own (one recorder jitters alike
    everywhere; small regions estimate it less well)."""
    if own == jitter or (jitter > 0 and 1.0 / REGION_JITTER_RATIO <= own / jitter <= REGION_JITTER_RATIO):
        return chosen
    return choose_tolerance(own, grid, dtype)


def decision_note(decision: Decision, dtype: npt.DTypeLike, unit: float | None = 1e-3) -> str:
    """What a decision comes to, for a summary line: ``jitter 1.0 µm, tolerance 3.1 µm, rotated
    30°`` (``unit`` is a micrometre in the units of x and y: mm by default; None where their
    unit is not known, which gives the values as they are, without one). The tolerance of
    machine epsilon reads "exact", a jitter of 0 "none"; a grid and a rotation are named only
    where there is one. Several regions are counted with the turns they took
    (``16 regions: 8 rotated 100°, 8 unturned``), and dropouts are counted."""
    def micrometres(value: float) -> str:
        shown = "" if unit is None else " µm"
        value /= 1.0 if unit is None else unit
        return f"{value:.1f}{shown}" if value >= 0.1 else f"{value:.2g}{shown}"

    parts = ["jitter " + (micrometres(decision.jitter) if decision.jitter > 0 else "none")]
    if decision.grid is not None:
        parts[0] += f" on a {micrometres(decision.grid)} grid"
    exact = decision.tolerance == float(np.finfo(dtype).eps)
    parts.append("tolerance " + ("exact" if exact else micrometres(decision.tolerance)))
    own = sum(1 for region in decision.regions if region.tolerance != decision.tolerance)
    if own:
        parts[-1] += f" ({own} {'region' if own == 1 else 'regions'} at their own)"
    if len(decision.regions) > 1:
        turns: dict[float, int] = {}
        for region in decision.regions:
            turns[region.rotation_deg] = turns.get(region.rotation_deg, 0) + 1
        if len(turns) == 1:
            parts.append(f"{len(decision.regions)} regions")
            if decision.regions[0].rotation_deg:
                parts.append(f"rotated {decision.regions[0].rotation_deg:.3g}°")
        else:
            each = [f"{count} " + (f"rotated {turn:.3g}°" if turn else "unturned")
                    for turn, count in sorted(turns.items())]
            parts.append(f"{len(decision.regions)} regions: " + ", ".join(each))
    elif decision.rotation_deg:
        parts.append(f"rotated {decision.rotation_deg:.3g}°")
    if decision.dropouts:
        parts.append(f"{decision.dropouts} {'point' if decision.dropouts == 1 else 'points'} "
                     "not finite (-1)")
    return ", ".join(parts)


def label(x: CoordinateArray, y: CoordinateArray, decision: Decision,
          labeller: Labeller | None = None, *, ends: str = "label",
          laser: npt.ArrayLike | None = None, laser_off: str = "none") -> npt.NDArray[np.int32]:
    """The ids of x and y labelled as the decision says: each run of its regions that share a
    tolerance and a turn turned by that rotation and labelled at that tolerance, by the five
    stages (the labeller of :func:`annotate`), accepting turns as ``ends`` says, or by
    ``labeller(x, y, tolerance)``, which gets the points turned by :func:`rotate` (unturned ones as
    the caller's arrays, where the whole path is one run and has no dropouts). A decision
    without regions (made by hand) is applied to the whole path. The ids of the runs count on
    from one to the next, in path order; points that are not finite take -1 and the others
    are labelled as if those were absent, but that the boundary move counts the samples lost
    between two points. ``laser``: see :func:`cut_at_laser`.
    """
    ends = ends_choice_of(ends)
    keep_off = laser_off_choice_of(laser_off)
    x, y = _pair(x, y)
    return _labelled(x, y, decision, _finite(x, y), labeller, ends, laser, keep_off)


def _labelled(x: CoordinateArray, y: CoordinateArray, decision: Decision,
              finite: npt.NDArray[np.bool_] | None, labeller: Labeller | None, ends: str,
              laser: npt.ArrayLike | None, keep_off: bool) -> npt.NDArray[np.int32]:
    """:func:`label` for checked choices and arrays, ``finite`` as :func:`_finite` gives it."""
    regions = decision.regions or (Region(0, len(x), decision.direction_deg, decision.tolerance,
                                          decision.rotation_deg),)
    if regions[0].start != 0 or regions[-1].stop != len(x):
        raise ValueError(f"the decision's regions cover points {regions[0].start} to "
                         f"{regions[-1].stop}, not the {len(x)} points given")
    fx, fy = (x, y) if finite is None else (x[finite], y[finite])
    # Where each region begins among the finite points.
    before = np.r_[0, np.cumsum(finite)] if finite is not None else None
    # A region without hatches is labelled with the one before it (the first with the one
    # after), as decided alike; regions hatched alike but cut apart by a jump are labelled
    # each on its own, led in and out by their own hatches: labelled as one, the stages
    # would lose the hatch after the jump or join it to the one before.
    regions = _joined(regions)
    begins = [region.start if before is None else int(before[region.start]) for region in regions]
    if len(regions) == 1:
        ids = _label_piece(fx, fy, regions[0].tolerance, regions[0].rotation_deg, labeller, ends)
    else:
        ids = np.full(len(fx), -1, np.int32)
        counted = 0
        bodies = padded_regions(fx, fy, np.array(begins, np.int64),
                                np.array([region.direction_deg for region in regions]))
        # The pieces are laid out one after the other in two buffers, each as long as the
        # longest piece: no fresh memory a region.
        longest = max(len(pad.prefix) + pad.body[1] - pad.body[0] + len(pad.suffix) for pad in bodies)
        bx, by = np.empty(longest, fx.dtype), np.empty(longest, fy.dtype)
        for region, pad in zip(regions, bodies):
            body = pad.body
            lead, inner = len(pad.prefix), body[1] - body[0]
            total = lead + inner + len(pad.suffix)
            for axis, (source, laid) in enumerate(((fx, bx), (fy, by))):
                _laid(source, pad.prefix, pad.prefix_about, axis, laid[:lead])
                laid[lead:lead + inner] = source[body[0]:body[1]]
                _laid(source, pad.suffix, pad.suffix_about, axis, laid[lead + inner:total])
            part = _label_piece(bx[:total], by[:total], region.tolerance, region.rotation_deg,
                                labeller, ends)[lead:lead + inner]
            highest = int(part.max()) if inner else 0
            if highest > 0:
                # The stages number a path's scanlines one after the other, so the body's are
                # a range: they count on from the last one before it, in path order.
                numbered = part > 0
                low = int(np.min(part, where=numbered, initial=highest))
                np.add(part, counted + 1 - low, out=part, where=numbered)
                counted = highest + counted + 1 - low
            ids[body[0]:body[1]] = part
    if labeller is None and ends == "label" and decision.tolerance > float(np.finfo(x.dtype).eps):
        # Jittered positions: the boundaries between scanlines are moved to where the hatches
        # begin and end (:func:`.regions.tightened`). An ideal path keeps the stages' ids; the
        # exact acceptance and a labeller of the caller's keep their own.
        samples = None if finite is None else np.flatnonzero(finite)
        ids = tightened(fx, fy, ids, decision.tolerance, samples=samples, in_place=True)
    if finite is not None:
        given = np.full(len(x), -1, np.int32)
        given[finite] = ids
        ids = given
    if laser is not None:
        ids = cut_at_laser(ids, laser, keep_off=keep_off)
    return ids


def _laid(source: CoordinateArray, indices: npt.NDArray[np.int64], about: npt.NDArray[np.float64] | None,
          axis: int, out: CoordinateArray) -> None:
    """The points of a region's lead-in or lead-out along one axis (:class:`.regions.Padded`),
    written into ``out``: reflected in float64, rounded once to the coordinates' dtype."""
    np.take(source, indices, out=out)
    if about is not None:
        np.subtract(about[axis], out, out=out, casting="same_kind")


def _finite(x: CoordinateArray, y: CoordinateArray) -> npt.NDArray[np.bool_] | None:
    """Which points are finite in x and y, or None where all are: told first from the sums,
    which a NaN or an infinity makes NaN or infinite (and which only huge finite values can
    make so too), in one pass over each array. Each sum is taken in its array's own dtype: a
    float32 array is read as it is, not cast a block at a time, in half the time."""
    with np.errstate(over="ignore", invalid="ignore"):
        if math.isfinite(float(np.add.reduce(x)) + float(np.add.reduce(y))):
            return None
    finite = np.isfinite(x) & np.isfinite(y)
    return None if finite.all() else finite


def _joined(regions: Sequence[Region]) -> tuple[Region, ...]:
    joined = [regions[0]]
    for region in regions[1:]:
        last = joined[-1]
        unhatched = not (math.isfinite(last.direction_deg) and math.isfinite(region.direction_deg))
        if unhatched and (last.tolerance, last.rotation_deg) == (region.tolerance, region.rotation_deg):
            joined[-1] = last._replace(stop=region.stop)
        else:
            joined.append(region)
    return tuple(joined)


def _label_piece(x: CoordinateArray, y: CoordinateArray, tolerance: float, turn: float,
                 labeller: Labeller | None, ends: str) -> npt.NDArray[np.int32]:
    if not math.isfinite(turn):
        raise ValueError(f"a decision's rotation must be a finite number, got {turn!r}")
    if labeller is None:
        # Turned natively, as the stages read the points.
        native_turn = _turn(x, y, turn) if turn else None
        return _tolerant.annotate(x, y, tolerance, native_turn, ends)
    turned_x, turned_y = rotate(x, y, turn)
    return labeller(turned_x, turned_y, tolerance)


def cut_at_laser(ids: npt.NDArray[np.int32], laser: npt.ArrayLike, *,
                 keep_off: bool = False) -> npt.NDArray[np.int32]:
    """The ids cut at the laser's edges: every stretch of points with the laser on is one
    scanline, numbered from 1 in path order, where most of its points carry an id; the
    stretches most of whose points carry none (contours, supports) stay at -1. ``laser``: one
    flag per point (a boolean array, or e.g. ``power > 0``; see
    :func:`.scanlines.laser_on`).

    Points with the laser off take -1 (``keep_off=False``, the default: per-scanline
    statistics of a sensor then hold the lased points alone, where the melt pool is) or keep
    their geometric scanline, as the id of the first stretch that scanline became
    (``keep_off=True``), -1 where no stretch did.
    """
    on = np.asarray(laser)
    if on.dtype != np.bool_:
        raise ValueError(f"laser must be one boolean per point (e.g. power > 0), got dtype {on.dtype}")
    if on.shape != ids.shape:
        raise ValueError(f"laser must hold one flag per point: {on.shape} for {ids.shape} points")
    out = np.full(len(ids), -1, np.int32)
    if not on.any():
        return out
    rising = on.copy()
    rising[1:] &= ~on[:-1]
    stretch = np.cumsum(rising) - 1
    # The id most of each stretch's points carry, -1 included: counted over the pieces of
    # constant (stretch, id), of which there are few.
    lit = np.flatnonzero(on)
    s, g = stretch[lit], ids[lit].astype(np.int64)
    change = np.r_[True, (s[1:] != s[:-1]) | (g[1:] != g[:-1])]
    piece_starts = np.flatnonzero(change)
    sizes = np.diff(np.r_[piece_starts, len(lit)])
    keys = s[piece_starts] * (int(g.max()) + 2) + (g[piece_starts] + 1)
    unique, where = np.unique(keys, return_inverse=True)
    tally = np.bincount(where, weights=sizes)
    pair_stretch, pair_id = unique // (int(g.max()) + 2), unique % (int(g.max()) + 2) - 1
    order = np.lexsort((tally, pair_stretch))
    last = np.r_[pair_stretch[order][1:] != pair_stretch[order][:-1], True]
    main = np.full(int(stretch[-1]) + 1, -1, np.int64)
    main[pair_stretch[order][last]] = pair_id[order][last]
    numbered = main >= 1
    new = np.where(numbered, np.cumsum(numbered), -1).astype(np.int32)
    out[lit] = new[s]
    if keep_off:
        # A geometric scanline's off points take the id of the first stretch it became.
        first_of = np.full(int(max(ids.max(), 0)) + 1, -1, np.int32)
        became, firsts = np.unique(main[numbered], return_index=True)
        first_of[became] = new[numbered][firsts]
        off = ~on & (ids >= 1)
        out[off] = first_of[ids[off]]
    return out


def annotate(
    x: CoordinateArray,
    y: CoordinateArray,
    *,
    tolerance: float | str = "auto",
    rotate: float | str = "auto",
    ends: str = "label",
    laser: npt.ArrayLike | None = None,
    laser_off: str = "none",
) -> npt.NDArray[np.int32]:
    """One scanline id per point (int32, -1 on no scanline), robust to recorded positions.

    The five stages of ``stripemark.annotate_scanlines``, with every "equal within tolerance"
    test comparing at ``tolerance`` instead of machine epsilon, on the path turned by
    ``rotate`` degrees about its mean (counterclockwise) where asked, region by region where
    the hatch direction changes along the path (:func:`decide`):

    - ``tolerance="auto"`` (default): from the jitter estimated from the data
      (:func:`estimate_jitter`, :func:`choose_tolerance`); machine epsilon where the positions
      do not jitter (ideal planned paths); ``"exact"``: machine epsilon; a number: that
      tolerance in the units of x and y, taken in their dtype.
    - ``rotate="auto"`` (default): turn the path only where its hatches lie along or near an
      axis (:func:`choose_rotation`); ``"none"``: never; a number: that many degrees.
    - ``ends="label"`` (default): a turn is also accepted where it lies in a run of eight or
      more reversals spaced like hatches, which the ends of round parts are, and which
      ``stripemark.annotate_scanlines`` leaves at -1; ``"exact"``: its acceptance alone. The
      scanlines of the exact acceptance keep their points; the new ones are cut from the
      stretches it leaves at -1, and the ids count on along the path. On positions that
      jitter, the ends of every scanline are moved to where its hatch begins and ends, taking
      points from the scanline beside or from none (:func:`.regions.tightened`).
    - ``laser``: one flag per point, the laser on (e.g. ``power > 0``): each stretch of points
      with the laser on becomes one scanline where the geometry gives most of it an id, cut
      exactly at the laser's edges (:func:`cut_at_laser`); ``laser_off="none"`` (default):
      points with the laser off take -1, ``"keep"``: they keep their geometric scanline.

    Points that are not finite (dropouts of a recorder) take -1; the others are labelled as if
    those were absent, but that the boundary move counts the samples lost between two points
    (a hatch's line is fitted in time).

    On finite paths, with ``tolerance="exact", rotate="none", ends="exact"``, and with
    ``ends="exact"`` on ideal paths whose hatches are oblique, the ids are those of ``stripemark.annotate_scanlines``. The arrays are
    checked as that function checks them, with the same errors; a bad choice is a
    ``ValueError`` naming it. :func:`decide` gives what was decided, to see or reuse it.

    Example::

        ids = stripemark_cli.annotate(x, y)
        ids = stripemark_cli.annotate(x, y, tolerance=3e-3, rotate="none")
    """
    ends = ends_choice_of(ends)
    keep_off = laser_off_choice_of(laser_off)
    tolerance_choice = tolerance_choice_of(tolerance)
    rotate_choice = rotate_choice_of(rotate)
    x, y = _pair(x, y)
    # The dropouts told once for both steps, and only what the choices leave open estimated.
    finite = _finite(x, y)
    decision = _decided(x, y, finite, tolerance, tolerance_choice, rotate_choice, every_field=False)
    return _labelled(x, y, decision, finite, None, ends, laser, keep_off)


# --- helpers --------------------------------------------------------------------------------


def tolerance_choice_of(value: object, dtype: npt.DTypeLike = np.float64) -> str | float:
    """A ``tolerance`` choice checked: ``"auto"``, ``"exact"``, or a number as a float, as the
    native labeller takes it for arrays of ``dtype``; a ValueError naming it otherwise. The
    labeller's own check decides on numbers, so that the rule is the same wherever a tolerance
    enters: finite and not negative (a bool is none), within the dtype's range, and not a
    positive value that the dtype holds only as 0."""
    return _choice("tolerance", value, TOLERANCE_CHOICES,
                   lambda number: _tolerant.check_tolerance(number, dtype))


def laser_off_choice_of(value: object) -> bool:
    """A ``laser_off`` choice checked: ``"none"`` (False: points with the laser off take -1)
    or ``"keep"`` (True: they keep their geometric scanline); a ValueError naming it
    otherwise."""
    if not (isinstance(value, str) and value in LASER_OFF_CHOICES):
        raise ValueError(f"laser_off must be 'none' or 'keep', got {value!r}")
    return value == "keep"


def ends_choice_of(value: object) -> str:
    """An ``ends`` choice checked: ``"label"`` or ``"exact"``; a ValueError naming it
    otherwise."""
    if not (isinstance(value, str) and value in ENDS_CHOICES):
        raise ValueError(f"ends must be 'label' or 'exact', got {value!r}")
    return value


def rotate_choice_of(value: object) -> str | float:
    """A ``rotate`` choice checked: ``"auto"``, ``"none"`` or a finite float of degrees; a
    ValueError naming it otherwise."""
    return _choice("rotate", value, ROTATE_CHOICES, lambda number: _finite_number("rotate", number))


def _choice(name: str, value: object, choices: tuple[str, str],
            number: Callable[[object], float]) -> str | float:
    """``value`` as one of ``choices``, or a number (not a bool) as ``number(value)`` takes it;
    a ValueError naming ``name`` otherwise."""
    if isinstance(value, str):
        if value in choices:
            return value
    elif not isinstance(value, (bool, np.bool_)) and isinstance(value, numbers.Real):
        return number(value)
    raise ValueError(f"{name} must be {choices[0]!r}, {choices[1]!r} or a number, got {value!r}")


def _finite_number(name: str, value: object) -> float:
    """A number as a finite float; a ValueError naming ``name`` and the number otherwise (also
    for an int beyond a float's range)."""
    try:
        number = float(cast(float, value))
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    return number


def _pair(x: CoordinateArray, y: CoordinateArray) -> tuple[CoordinateArray, CoordinateArray]:
    """x and y, checked as ``stripemark.annotate_scanlines`` checks them, with its errors."""
    _tolerant.check_arrays(x, y)
    return x, y


def rounding_floor(x: CoordinateArray, y: CoordinateArray) -> float:
    """8 units in the last place of the largest finite coordinate the estimates look at, in
    the coordinates' dtype: their rounding bounds what the estimates can see of it."""
    return _estimates(x, y).floor


class _Estimated(NamedTuple):
    """What one native pass over the sample of a path gives (the companion module's
    ``estimates``): the rounding floor, and, as asked, the jitter and grid step (NaN and None
    where not), the hatch direction, the median step along the path and the advance across the
    axis nearer to the direction (NaN where not)."""

    floor: float
    jitter: float
    grid: float | None
    direction: float
    advance: float
    across: float


def _estimates(x: CoordinateArray, y: CoordinateArray, *, tolerance: bool = False, rotation: bool = False,
               direction: float | None = None, checked: bool = False) -> _Estimated:
    """The estimates of x and y, from at most SAMPLED_POINTS of them; ``direction``: the one
    the advance across is measured for, in place of the estimated one; ``checked``: x and y
    were checked already (the finite points of checked arrays)."""
    if not checked:
        x, y = _pair(x, y)
    return _Estimated(*_tolerant.estimates(x, y, SAMPLED_POINTS, tolerance, rotation, direction))
