"""Registration of recorded scanlines to the planned hatches of their layer.

``register_to_plan(x, y, ids, plan)`` takes the positions of a recorded layer and their
scanline ids (from ``stripemark.annotate_scanlines``), and the planned layer they were lased
from (a :class:`~stripemark_cli.Layer` read from a planned file, which carries its vectors, or
an (M, 4) array of hatches ``x_start, y_start, x_end, y_end``). Each scanline is matched to one
planned hatch, and gets, in the rows of :func:`~stripemark_cli.scanline_table`:

=================  =======  ======================================================================
field              dtype    meaning
=================  =======  ======================================================================
scanline_id        int32    the id, as in the table
planned_index      int64    the matched hatch: its index among the plan's vectors (the planned
                            layer's ``planned_index``; the row of an array of hatches); -1 where
                            no hatch matches
distance_mean      float64  mean perpendicular distance of the scanline's points from the line
                            of the planned hatch
distance_max       float64  the largest of those distances
start_offset       float64  where the scanline starts, along the planned hatch, from the planned
                            start, positive in the planned direction of travel
end_offset         float64  where it ends, from the planned end, alike
length_difference  float64  the distance from its start to its end less the planned length
=================  =======  ======================================================================

The points taken are, where ``power`` is given, the longest stretch of consecutive points with
the laser on (a scanline runs from turn to turn: its ends lie in the jumps, and may hold a few
lased points of the neighbouring hatch), else all of its points; the scanline starts at the
first and ends at the last of them. Distances are in the units of the positions (mm).

How a scanline is matched, in a few NumPy passes without a loop over scanlines: the planned
hatches fall into families of one direction (within :data:`ANGLE_TOLERANCE_DEG`; a layer of
islands has a few); a scanline joins the family of its own direction (from its start to its
end), and among the family's hatches whose line lies within ``max_distance`` of the mean of its
points (default: half the family's hatch spacing; found by a binary search on the hatches'
offsets across the family's direction) takes the one whose extent along that direction is
nearest to its own (overlapping ones first), then the nearest line. A scanline may match no
hatch (a direction no hatch has, nothing within reach, or fewer than two distinct points
taken, which give no direction), and several scanlines may match one hatch (where a hatch was
split). The planned hatches that no scanline matched are listed apart.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from .layer import KIND_HATCH, Layer
from .scanlines import group_scanlines, laser_on

__all__ = ["ANGLE_TOLERANCE_DEG", "REGISTRATION_DTYPE", "REGISTRATION_FIELDS", "Registration",
           "register_to_plan", "with_registration"]

#: Hatches within this angle of each other form one family of one direction, and a scanline
#: joins a family within this angle of its own direction.
ANGLE_TOLERANCE_DEG = 10.0

REGISTRATION_DTYPE = np.dtype([
    ("scanline_id", np.int32),
    ("planned_index", np.int64),
    ("distance_mean", np.float64),
    ("distance_max", np.float64),
    ("start_offset", np.float64),
    ("end_offset", np.float64),
    ("length_difference", np.float64),
])

#: The columns registration adds to the per-scanline table, in order.
REGISTRATION_FIELDS: tuple[str, ...] = tuple(REGISTRATION_DTYPE.names or ())[1:]


class Registration(NamedTuple):
    """What :func:`register_to_plan` gives: ``table``, one row per scanline (the rows of the
    per-scanline table, by ``scanline_id``), and ``unmatched``, the indices (as in
    ``planned_index``) of the planned hatches that no scanline matched, in increasing order."""

    table: npt.NDArray[Any]
    unmatched: npt.NDArray[np.int64]


def register_to_plan(
    x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike, plan: Layer | npt.ArrayLike, *,
    power: npt.ArrayLike | None = None, max_distance: float | None = None,
) -> Registration:
    """Matches each scanline of a recorded layer to its planned hatch.

    Parameters
    ----------
    x, y : array_like
        The recorded positions, one-dimensional.
    ids : array_like of int
        The scanline id of each point (``stripemark.annotate_scanlines``); 0 or less is "on no
        scanline".
    plan : Layer or array_like
        The planned layer: a :class:`Layer` read from a planned file (its ``vectors`` and
        ``vector_kinds``; only hatches are matched), or an array of shape (M, 4) whose rows are
        hatches ``x_start, y_start, x_end, y_end``.
    power : array_like, optional
        The laser power (or a 0/1 laser state) of each point; where given, only the longest
        stretch of each scanline's points with ``power > 0`` is taken.
    max_distance : float, optional
        How far a planned line may lie from the mean of a scanline's points, across the
        hatches, for a match; default half the hatch spacing of the scanline's family of hatches.

    Returns
    -------
    Registration
        ``table``: a structured array of ``REGISTRATION_DTYPE``, one row per scanline id in
        increasing order (the rows of ``scanline_table``); ``unmatched``: the planned hatches
        that no scanline matched. See the module docstring for the fields.

    Raises
    ------
    TypeError, ValueError
        For arrays of the wrong kind or length, or a plan that carries no vectors.

    Examples
    --------
    Three planned hatches 1 mm apart, of which two were lased, 0.25 mm to the side of the
    plan and starting 0.5 mm late:

    >>> import numpy as np, stripemark_cli
    >>> plan = np.array([[0.0, 0.0, 10.0, 0.0], [10.0, 1.0, 0.0, 1.0], [0.0, 2.0, 10.0, 2.0]])
    >>> along = np.linspace(0.5, 10.0, 20)
    >>> x = np.concatenate((along, 10.0 - along))
    >>> y = np.concatenate((np.full(20, 0.25), np.full(20, 1.25)))
    >>> ids = np.repeat([1, 2], 20)
    >>> result = stripemark_cli.register_to_plan(x, y, ids, plan)
    >>> result.table[["planned_index", "distance_max", "start_offset", "end_offset"]].tolist()
    [(0, 0.25, 0.5, 0.0), (1, 0.25, 0.5, 0.0)]
    >>> result.unmatched.tolist()
    [2]
    """
    x64 = _coordinates("x", x)
    y64 = _coordinates("y", y)
    groups = group_scanlines(ids, len(x64))
    if not len(x64) == len(y64) == len(np.asarray(ids)):
        raise ValueError(f"x, y and ids must have equal lengths, not {len(x64)}, {len(y64)} "
                         f"and {len(np.asarray(ids))}")
    hatches, indices = _planned_hatches(plan)
    if max_distance is not None:
        from .layer import check_positive

        max_distance = check_positive("max_distance", max_distance)

    labelled, codes = groups.labelled, groups.codes
    if power is not None:
        lit = np.asarray(laser_on(power))
        if lit.ndim != 1 or len(lit) != len(x64):
            raise ValueError(f"power must be one-dimensional, with one value per point, not of "
                             f"shape {lit.shape}")
        lit = lit[labelled]
        codes, labelled = _longest_stretches(codes[lit], labelled[lit])

    table = np.zeros(groups.rows, dtype=REGISTRATION_DTYPE)
    table["scanline_id"] = groups.unique
    table["planned_index"] = -1
    for name in REGISTRATION_FIELDS[1:]:
        table[name] = np.nan

    start = groups.extreme(labelled, codes, largest=False)
    end = groups.extreme(labelled, codes, largest=True)
    present = ~np.isnan(start)
    first = np.where(present, start, 0).astype(np.intp)
    last = np.where(present, end, 0).astype(np.intp)
    sx, sy, ex, ey = x64[first], y64[first], x64[last], y64[last]
    # A scanline needs a direction to be matched: two points apart at least.
    with np.errstate(invalid="ignore"):
        present &= np.hypot(ex - sx, ey - sy) > 0

    match = np.full(groups.rows, -1, dtype=np.intp)
    length = np.hypot(hatches[:, 2] - hatches[:, 0], hatches[:, 3] - hatches[:, 1])
    usable = length > 0
    if usable.any() and present.any():
        # Across the hatches a scanline lies where its points lie on average: its ends may
        # lie in the jumps, half a spacing or more to the side.
        counted = groups.count(codes)
        with np.errstate(invalid="ignore", divide="ignore"):
            px = groups.sum(x64[labelled], codes) / counted
            py = groups.sum(y64[labelled], codes) / counted
        match[present] = _match(hatches[usable], np.flatnonzero(usable),
                                sx[present], sy[present], ex[present], ey[present],
                                px[present], py[present], max_distance)
    matched = match >= 0
    rows = np.flatnonzero(matched)
    hatch = hatches[match[rows]]
    ux = (hatch[:, 2] - hatch[:, 0]) / length[match[rows]]
    uy = (hatch[:, 3] - hatch[:, 1]) / length[match[rows]]
    table["planned_index"][rows] = indices[match[rows]]
    table["start_offset"][rows] = (sx[rows] - hatch[:, 0]) * ux + (sy[rows] - hatch[:, 1]) * uy
    table["end_offset"][rows] = (ex[rows] - hatch[:, 2]) * ux + (ey[rows] - hatch[:, 3]) * uy
    table["length_difference"][rows] = (np.hypot(ex[rows] - sx[rows], ey[rows] - sy[rows])
                                        - length[match[rows]])

    # The distance of every point of a matched scanline from its hatch's line.
    on_row = np.full(groups.rows, -1, dtype=np.intp)
    on_row[rows] = np.arange(len(rows))
    which = on_row[codes]
    kept = which >= 0
    which, points, point_codes = which[kept], labelled[kept], codes[kept]
    distance = np.abs((x64[points] - hatch[which, 0]) * uy[which]
                      - (y64[points] - hatch[which, 1]) * ux[which])
    counted = groups.count(point_codes)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = groups.sum(distance, point_codes) / counted
    table["distance_mean"][rows] = mean[rows]
    table["distance_max"][rows] = groups.extreme(distance, point_codes, largest=True)[rows]

    taken = np.zeros(len(hatches), dtype=np.bool_)
    taken[match[rows]] = True
    return Registration(table, indices[~taken].astype(np.int64))


def _longest_stretches(codes: npt.NDArray[np.intp], points: npt.NDArray[np.intp]
                       ) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Of the lased points of each scanline (``points`` in path order, ``codes`` their rows),
    those of its longest stretch of consecutive points: a scanline runs from turn to turn, so
    it may hold a few lased points of the neighbouring hatch at its ends."""
    if len(points) == 0:
        return codes, points
    begins = np.concatenate(([True], (np.diff(points) != 1) | (codes[1:] != codes[:-1])))
    stretch = np.cumsum(begins) - 1
    starts = np.flatnonzero(begins)
    sizes = np.diff(np.concatenate((starts, [len(points)])))
    owner = codes[starts]
    # The first of the longest stretches of each row: rows in order, the largest first.
    ranked = np.lexsort((-sizes, owner))
    best = ranked[np.concatenate(([True], owner[ranked][1:] != owner[ranked][:-1]))]
    keep = np.zeros(len(starts), dtype=np.bool_)
    keep[best] = True
    chosen = keep[stretch]
    return codes[chosen], points[chosen]


def with_registration(table: npt.NDArray[Any], registration: Registration) -> npt.NDArray[Any]:
    """``table`` (a per-scanline table of the same ids) with the registration's columns after
    its own."""
    if not np.array_equal(table["scanline_id"], registration.table["scanline_id"]):
        raise ValueError("the registration is not of the table's scanlines")
    joined = np.zeros(len(table), dtype=np.dtype(
        table.dtype.descr + [(name, REGISTRATION_DTYPE[name]) for name in REGISTRATION_FIELDS]))
    for name in table.dtype.names or ():
        joined[name] = table[name]
    for name in REGISTRATION_FIELDS:
        joined[name] = registration.table[name]
    return joined


def _coordinates(name: str, values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    from .scanlines import positions_array

    return positions_array(name, values)


def _planned_hatches(plan: Layer | npt.ArrayLike) -> tuple[npt.NDArray[np.float64],
                                                          npt.NDArray[np.int64]]:
    """The plan's hatches as rows x_start, y_start, x_end, y_end, and their indices."""
    if isinstance(plan, Layer):
        if plan.vectors is None:
            raise ValueError(
                f"the plan {plan.name!r} carries no planned vectors: read it from a planned "
                "layer (.txt, .cli, .ilt or planned HDF5), not from recorded positions")
        vectors = np.asarray(plan.vectors, dtype=np.float64)
        kinds = (np.full(len(vectors), KIND_HATCH) if plan.vector_kinds is None
                 else np.asarray(plan.vector_kinds))
    else:
        vectors = np.asarray(plan)
        if not (np.issubdtype(vectors.dtype, np.floating) or np.issubdtype(vectors.dtype, np.integer)
                ) or vectors.dtype == np.bool_:
            raise TypeError(f"the plan must be a Layer or an array of hatches, not "
                            f"{vectors.dtype}")
        vectors = vectors.astype(np.float64, copy=False)
        kinds = np.full(len(vectors), KIND_HATCH)
    if vectors.ndim != 2 or vectors.shape[1] != 4:
        raise ValueError(f"the plan's vectors must have shape (M, 4), not {vectors.shape}")
    indices = np.flatnonzero(kinds == KIND_HATCH).astype(np.int64)
    return vectors[indices], indices


def _families(angle: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.intp],
                                                       npt.NDArray[np.float64]]:
    """Groups directions (radians in [0, pi)) that lie within the tolerance of their
    neighbours: the family of each, and each family's mean direction."""
    tolerance = np.radians(ANGLE_TOLERANCE_DEG)
    order = np.argsort(angle, kind="stable")
    ordered = angle[order]
    cut = np.concatenate(([False], np.diff(ordered) > tolerance))
    family = np.cumsum(cut)
    # Directions just below pi are those just above 0: the last family joins the first.
    if family[-1] > 0 and ordered[0] + np.pi - ordered[-1] <= tolerance:
        last = family == family[-1]
        ordered = np.where(last, ordered - np.pi, ordered)
        family[last] = 0
    mean = np.bincount(family, weights=ordered) / np.bincount(family)
    of = np.empty(len(angle), dtype=np.intp)
    of[order] = family
    return of, mean


def _match(hatches: npt.NDArray[np.float64], positions: npt.NDArray[np.intp],
           sx: npt.NDArray[np.float64], sy: npt.NDArray[np.float64],
           ex: npt.NDArray[np.float64], ey: npt.NDArray[np.float64],
           px: npt.NDArray[np.float64], py: npt.NDArray[np.float64],
           max_distance: float | None) -> npt.NDArray[np.intp]:
    """For each scanline (start s, end e, mean point p), the row of ``hatches`` it matches
    (as ``positions`` gives it), or -1."""
    hx = (hatches[:, 0] + hatches[:, 2]) / 2
    hy = (hatches[:, 1] + hatches[:, 3]) / 2
    half = np.hypot(hatches[:, 2] - hatches[:, 0], hatches[:, 3] - hatches[:, 1]) / 2
    family, mean = _families(np.arctan2(hatches[:, 3] - hatches[:, 1],
                                        hatches[:, 2] - hatches[:, 0]) % np.pi)
    with np.errstate(invalid="ignore"):
        direction = np.arctan2(ey - sy, ex - sx) % np.pi
    # The nearest family, directions taken modulo pi.
    apart = np.abs((direction[:, None] - mean[None, :] + np.pi / 2) % np.pi - np.pi / 2)
    joined = np.argmin(apart, axis=1)
    near = apart[np.arange(len(joined)), joined] <= np.radians(ANGLE_TOLERANCE_DEG)
    mx, my, reach = (sx + ex) / 2, (sy + ey) / 2, np.hypot(ex - sx, ey - sy) / 2
    result = np.full(len(sx), -1, dtype=np.intp)
    for index in range(len(mean)):  # one pass per direction family: a layer has a few
        members = np.flatnonzero(family == index)
        scans = np.flatnonzero(near & (joined == index))
        if not len(scans):
            continue
        ux, uy = np.cos(mean[index]), np.sin(mean[index])
        across = hx[members] * -uy + hy[members] * ux
        order = np.argsort(across, kind="stable")
        members, across = members[order], across[order]
        along = hx[members] * ux + hy[members] * uy
        if max_distance is None:
            gaps = np.diff(across)
            gaps = gaps[gaps > 1e-9 * max(1.0, float(np.abs(across).max()))]
            limit = float(np.median(gaps)) / 2 if len(gaps) else float(2 * half[members].max())
        else:
            limit = max_distance
        offset = px[scans] * -uy + py[scans] * ux
        low = np.searchsorted(across, offset - limit, side="left")
        high = np.searchsorted(across, offset + limit, side="right")
        counts = high - low
        total = int(counts.sum())
        if total == 0:
            continue
        scan = np.repeat(np.arange(len(scans)), counts)
        candidate = np.repeat(low - np.cumsum(counts) + counts, counts) + np.arange(total)
        gap = np.maximum(np.abs(mx[scans][scan] * ux + my[scans][scan] * uy - along[candidate])
                         - reach[scans][scan] - half[members][candidate], 0.0)
        score = gap + np.abs(offset[scan] - across[candidate])
        ranked = np.lexsort((score, scan))
        best = ranked[np.concatenate(([True], scan[ranked][1:] != scan[ranked][:-1]))]
        fits = gap[best] <= limit
        result[scans[scan[best[fits]]]] = positions[members[candidate[best[fits]]]]
    return result
