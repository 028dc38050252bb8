"""One row per scanline: where it starts and ends, how long it is and takes, which way it runs,
the jump to the next one, and what the layer's channels read along it.

``scanline_table(x, y, ids)`` turns the ids of ``stripemark.annotate_scanlines`` (or any array
of integer labels, one per point, where a label of 0 or less means "on no scanline") into a
NumPy structured array, one row per scanline id in increasing order:

===============  =======  ========================================================================
field            dtype    meaning
===============  =======  ========================================================================
scanline_id      int32    the id
first, last      int64    the smallest and the largest index of a point with that id
count            int64    how many points carry that id
x_start ...      float64  ``x_start, y_start``: position of point ``first``;
                          ``x_end, y_end``: position of point ``last``
length           float64  path length: the sum of the distances between consecutive points
                          (indices i and i + 1) that both carry that id
angle_deg        float64  direction from start to end, ``atan2(y_end - y_start, x_end - x_start)``
                          in degrees, in (-180, 180]; NaN where the end is the start (one point)
mean_step        float64  mean of the distances summed in ``length``; NaN where there are none
duration         float64  time in s over the same steps as ``length``: from ``t``, else one
                          sample period (1 / ``rate``) per step; NaN without either
mean_speed       float64  ``length / duration`` (mm/s where positions are in mm); NaN where the
                          duration is 0 or unknown
jump_distance    float64  from the scanline's last point to the first point of the next row's
                          scanline (with a power channel: from its last point with the laser
                          on to the next one's first point with the laser on); NaN on the last
                          row or where a scanline has no point with the laser on
jump_duration    float64  the time of that jump, from ``t`` or ``rate`` as ``duration``
===============  =======  ========================================================================

Those are :data:`SCANLINE_TABLE_FIELDS`, always present and in this order. With
``channels`` further float64 columns follow:

- ``laser_on_share``, where a ``power`` channel is given: the share of the scanline's points
  with the laser on (``power > 0``; a 0/1 laser state works alike);
- for each channel but ``t``, in the order given, ``NAME_mean``, ``NAME_std`` (the population
  standard deviation, ddof 0), ``NAME_min`` and ``NAME_max``, over the scanline's points with
  the laser on where a ``power`` channel is given (a scanline runs from turn to turn, so it
  holds some jump samples too), else over all its points; NaN where there are none.

The annotator gives every id one contiguous stretch of points, so there ``mean_step`` is
``length / (count - 1)``. For an id whose points are not contiguous (labels from elsewhere),
the rows stay defined: ``count`` counts all its points, ``first`` and ``last`` are its extreme
indices, and ``length``, ``mean_step`` and ``duration`` take only the steps inside its
stretches, never the jump across a gap between two of them (such a jump is no part of the
scanline's path).

Positions are taken as float64 whatever their type, so float32 inputs lose nothing in the sums.
A NaN or infinite position inside a scanline makes that row's length and mean step NaN or
infinite; the other rows are unaffected. A NaN channel value makes that row's statistics of
that channel NaN; a NaN power is "laser off".

The work is a few passes of NumPy over the points, O(n), with no loop over scanlines. Ids that
come in non-decreasing order along the path (the annotator's) need no sorting; other ids whose
largest value is at most a few times the number of points are grouped through a table of that
size, still O(n); only larger, sparse ids are sorted (O(n log n)).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .layer import PLANNED_CHANNELS

__all__ = ["LABEL_CHANNELS", "SCANLINE_TABLE_DTYPE", "SCANLINE_TABLE_FIELDS", "ScanlineGroups",
           "group_scanlines", "laser_on", "measured_channels", "scanline_count", "scanline_table"]

#: The table's fields, in order, with their types; channel columns follow them.
SCANLINE_TABLE_DTYPE = np.dtype([
    ("scanline_id", np.int32),
    ("first", np.int64),
    ("last", np.int64),
    ("count", np.int64),
    ("x_start", np.float64),
    ("y_start", np.float64),
    ("x_end", np.float64),
    ("y_end", np.float64),
    ("length", np.float64),
    ("angle_deg", np.float64),
    ("mean_step", np.float64),
    ("duration", np.float64),
    ("mean_speed", np.float64),
    ("jump_distance", np.float64),
    ("jump_duration", np.float64),
])

#: The names of the table's fields, in order (the first columns of a CSV file written from it).
SCANLINE_TABLE_FIELDS: tuple[str, ...] = tuple(SCANLINE_TABLE_DTYPE.names or ())

#: The statistics of each channel, in the order of their columns (``NAME_mean``, ...).
CHANNEL_STATISTICS = ("mean", "std", "min", "max")

#: Channels that say what a sample is (its kind, the planned vector it lies on) rather than
#: what was measured there; :func:`measured_channels` leaves them out of the table.
LABEL_CHANNELS = frozenset(PLANNED_CHANNELS)

_INT32_MAX = int(np.iinfo(np.int32).max)
# Ids up to this many times the number of points are grouped through a lookup table of that
# size instead of being sorted: memory stays a small multiple of the input's.
_DENSE_TABLE_FACTOR = 4


def measured_channels(channels: Mapping[str, npt.ArrayLike]) -> dict[str, npt.ArrayLike]:
    """The channels of a layer that the table summarises: all but :data:`LABEL_CHANNELS`."""
    return {name: values for name, values in channels.items() if name not in LABEL_CHANNELS}


def laser_on(power: npt.ArrayLike) -> npt.NDArray[np.bool_]:
    """Where the laser is on: ``power > 0`` (a power in W or a 0/1 state; NaN is off)."""
    values = np.asarray(power)
    if values.dtype == np.bool_:
        return values
    return values > 0


@dataclass(frozen=True)
class ScanlineGroups:
    """The points of each scanline: ``labelled`` are the indices of the points with an id, in
    path order, and ``codes`` the row of each of them; ``unique`` the ids by row. Where
    ``ordered``, the codes never decrease along ``labelled``."""

    labelled: npt.NDArray[np.intp]
    codes: npt.NDArray[np.intp]
    unique: npt.NDArray[np.int64]
    ordered: bool

    @property
    def rows(self) -> int:
        return len(self.unique)

    def sum(self, values: npt.NDArray[Any], codes: npt.NDArray[np.intp] | None = None
            ) -> npt.NDArray[np.float64]:
        """Per row, the sum of ``values`` (one per point of ``codes``, default all)."""
        return np.bincount(self.codes if codes is None else codes, weights=values,
                           minlength=self.rows).astype(np.float64, copy=False)

    def count(self, codes: npt.NDArray[np.intp] | None = None) -> npt.NDArray[np.int64]:
        return np.bincount(self.codes if codes is None else codes, minlength=self.rows)

    def extreme(self, values: npt.NDArray[Any], codes: npt.NDArray[np.intp],
                largest: bool) -> npt.NDArray[np.float64]:
        """Per row, the minimum (or maximum) of ``values`` taken at the points of ``codes`` (a
        selection of ``self.codes`` in the same order); NaN for a row with none of them."""
        result = np.full(self.rows, np.nan)
        if len(codes) == 0:
            return result
        op = np.maximum if largest else np.minimum
        values = values.astype(np.float64, copy=False)
        if self.ordered:
            starts = np.flatnonzero(np.concatenate(([True], codes[1:] != codes[:-1])))
            result[codes[starts]] = op.reduceat(values, starts)
        else:
            present = np.zeros(self.rows, dtype=np.bool_)
            present[codes] = True
            result[present] = -np.inf if largest else np.inf
            op.at(result, codes, values)
        return result


def scanline_count(ids: npt.ArrayLike) -> int:
    """How many distinct scanline ids (``ids > 0``) ``ids`` holds: a count of each id where
    the ids are dense, as the labeller's are (a fifth of the time of sorting them), else the
    distinct values sorted."""
    labels = np.asarray(ids)
    own = labels[labels > 0]
    if not len(own):
        return 0
    if _dense(int(own.max()), len(labels)):
        return int(np.count_nonzero(np.bincount(own)))
    return len(np.unique(own))


def group_scanlines(ids: npt.ArrayLike, points: int) -> ScanlineGroups:
    """The points of each scanline id (``ids > 0``); checks ``ids`` against ``points``."""
    labels = _checked_ids(ids)
    labelled = np.flatnonzero(labels > 0)
    own = labels[labelled].astype(np.int64, copy=False)
    if len(own) <= 1 or bool(np.all(own[1:] >= own[:-1])):
        changes = np.concatenate(([False], own[1:] != own[:-1])) if len(own) else np.zeros(0, bool)
        codes = np.cumsum(changes, dtype=np.intp)
        starts = np.flatnonzero(np.concatenate(([True], changes[1:]))) if len(own) else changes
        return ScanlineGroups(labelled, codes, own[starts] if len(own) else own, True)
    unique, codes = _dense_codes(own, int(own.max()), len(labels))
    return ScanlineGroups(labelled, codes, unique, False)


def scanline_table(
    x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike, *,
    channels: Mapping[str, npt.ArrayLike] | None = None,
    t: npt.ArrayLike | None = None, rate: float | None = None,
) -> npt.NDArray[Any]:
    """One row per scanline id (``ids > 0``), in increasing id order.

    Parameters
    ----------
    x, y : array_like
        The positions, one-dimensional, of one real numeric type each.
    ids : array_like of int
        One integer per point, of the same length; 0 or less is "on no scanline".
    channels : mapping of str to array_like, optional
        Further per-point values by name (a :class:`Layer`'s ``channels``, or those of
        :func:`measured_channels`): each but ``t`` gets its mean, standard deviation, minimum
        and maximum per scanline; a ``power`` channel (W, or a 0/1 laser state) also decides
        which points count (those with ``power > 0``) and adds ``laser_on_share``.
    t : array_like, optional
        The time of each point in s; default ``channels["t"]`` where present.
    rate : float, optional
        The sample rate in Hz, for the durations where there is no ``t``.

    Returns
    -------
    numpy.ndarray
        A structured array: the fields of ``SCANLINE_TABLE_DTYPE``, then the channel columns,
        as in the module docstring.

    Raises
    ------
    TypeError
        For arrays of the wrong kind.
    ValueError
        For wrong shapes, unequal lengths, ids beyond int32 or a rate that is not a positive
        number.

    Examples
    --------
    >>> import numpy as np, stripemark_cli
    >>> x = np.array([0.0, 0.0, 0.0, 1.0, 1.0])
    >>> y = np.array([0.0, 1.0, 2.0, 2.0, 0.0])
    >>> table = stripemark_cli.scanline_table(x, y, np.array([-1, 1, 1, 2, 2]))
    >>> table[["scanline_id", "count", "length", "angle_deg"]].tolist()
    [(1, 2, 1.0, 90.0), (2, 2, 2.0, -90.0)]

    With a time base and channels, at 1 kHz: a 0/1 laser state and a sensor signal, whose
    statistics are taken where the laser is on.

    >>> table = stripemark_cli.scanline_table(
    ...     x, y, np.array([-1, 1, 1, 2, 2]), rate=1000.0,
    ...     channels={"power": np.array([0, 1, 0, 1, 1]), "diode": np.array([9., 2, 9, 4, 6])})
    >>> table[["duration", "mean_speed", "laser_on_share", "diode_mean", "diode_max"]].tolist()
    [(0.001, 1000.0, 0.5, 2.0, 2.0), (0.001, 2000.0, 1.0, 5.0, 6.0)]
    """
    x64 = positions_array("x", x)
    y64 = positions_array("y", y)
    labels = _checked_ids(ids)
    if not len(x64) == len(y64) == len(labels):
        raise ValueError(f"x, y and ids must have equal lengths, not {len(x64)}, {len(y64)} "
                         f"and {len(labels)}")
    values = _channels(channels or {}, len(x64))
    recorded_times = values.pop("t", None)
    times = recorded_times if t is None else _channel("t", t, len(x64))
    if times is not None:
        times = times.astype(np.float64, copy=False)
    if rate is not None:
        from .layer import check_positive

        rate = check_positive("rate", rate)
    power = values.get("power")
    on = None if power is None else laser_on(power)

    dtype = np.dtype(SCANLINE_TABLE_DTYPE.descr + (
        [("laser_on_share", np.float64)] if on is not None else []) + [
        (f"{name}_{statistic}", np.float64) for name in values
        for statistic in CHANNEL_STATISTICS])
    stretches = _stretches(labels)
    if stretches is not None:
        # Each id one stretch of points, as the annotator gives them: every sum is one pass
        # over the points in place, without gathering a scanline's points first.
        unique, first, last = stretches
        table = np.zeros(len(unique), dtype=dtype)
        if len(unique):
            _fill_stretches(table, x64, y64, unique, first, last, times, rate, on, values)
        return table
    groups = group_scanlines(labels, len(x64))
    table = np.zeros(groups.rows, dtype=dtype)
    labelled, codes = groups.labelled, groups.codes

    # The step from point i to point i + 1 is part of a scanline when both carry its id; it is
    # counted with point i, so that each group of points carries its own steps (only labelled
    # points are read below, so steps between two unlabelled points never count).
    inside = labels[:-1] == labels[1:]
    step = np.zeros(len(labels), dtype=np.float64)
    # Infinite positions give NaN or infinite distances, which are the answer, not a fault.
    with np.errstate(invalid="ignore", over="ignore"):
        step[:-1] = np.where(inside, np.hypot(np.diff(x64), np.diff(y64)), 0.0)
    steps = np.zeros(len(labels), dtype=np.int64)
    steps[:-1] = inside
    own_step, own_steps = step[labelled], steps[labelled]

    if groups.ordered:
        # Every id's points form one block of ``labelled``: reduce over the blocks.
        starts = np.concatenate(([0], np.flatnonzero(codes[1:] != codes[:-1]) + 1))
        ends = np.concatenate((starts[1:], [len(codes)]))
        first = labelled[starts]
        last = labelled[ends - 1]
        count = ends - starts
        length = np.add.reduceat(own_step, starts)
        summed = np.add.reduceat(own_steps, starts)
    else:
        count = groups.count()
        length = groups.sum(own_step)
        summed = groups.sum(own_steps).astype(np.int64)
        first = np.full(groups.rows, len(labels), dtype=np.int64)
        np.minimum.at(first, codes, labelled)
        last = np.full(groups.rows, -1, dtype=np.int64)
        np.maximum.at(last, codes, labelled)

    _shape_columns(table, x64, y64, groups.unique, first, last, count, length, summed)

    if times is not None:
        lapse = np.zeros(len(labels), dtype=np.float64)
        with np.errstate(invalid="ignore", over="ignore"):
            lapse[:-1] = np.where(inside, np.diff(times), 0.0)
        duration = groups.sum(lapse[labelled])
    elif rate is not None:
        duration = summed / rate
    else:
        duration = np.full(groups.rows, np.nan)
    _timing_columns(table, length, duration)

    # The jump leaves from the end of what was lased and lands where the next row starts lasing.
    if on is None:
        leave, land = last.astype(np.float64), first.astype(np.float64)
        taken = codes
        chosen = labelled
    else:
        lit = on[labelled]
        taken, chosen = codes[lit], labelled[lit]
        leave = groups.extreme(chosen, taken, largest=True)
        land = groups.extreme(chosen, taken, largest=False)
        table["laser_on_share"] = groups.count(taken) / count
    ok = ~(np.isnan(leave[:-1]) | np.isnan(land[1:]))
    _jump_columns(table, x64, y64, times, rate, np.flatnonzero(ok),
                  leave[:-1][ok].astype(np.intp), land[1:][ok].astype(np.intp))

    # Two passes per channel, the spread about the mean: the sum of squares less the square of
    # the sum would lose the digits of a signal whose spread is small beside its level.
    counted = groups.count(taken)
    with np.errstate(invalid="ignore", divide="ignore"):
        for name, signal in values.items():
            own = signal[chosen].astype(np.float64, copy=False)
            mean = groups.sum(own, taken) / counted
            spread = groups.sum((own - mean[taken]) ** 2, taken) / counted
            table[f"{name}_mean"] = np.where(counted > 0, mean, np.nan)
            table[f"{name}_std"] = np.where(counted > 0, np.sqrt(spread), np.nan)
            table[f"{name}_min"] = groups.extreme(own, taken, largest=False)
            table[f"{name}_max"] = groups.extreme(own, taken, largest=True)
    return table


def _shape_columns(
    table: npt.NDArray[Any], x: npt.NDArray[np.float64], y: npt.NDArray[np.float64],
    unique: npt.NDArray[np.int64], first: npt.NDArray[np.intp], last: npt.NDArray[np.intp],
    count: npt.NDArray[np.int64], length: npt.NDArray[np.float64], steps: npt.NDArray[np.int64],
) -> None:
    """The columns of where each scanline lies, from its first and last point, its length and
    the number of steps the length sums."""
    table["scanline_id"] = unique
    table["first"] = first
    table["last"] = last
    table["count"] = count
    table["x_start"] = x[first]
    table["y_start"] = y[first]
    table["x_end"] = x[last]
    table["y_end"] = y[last]
    table["length"] = length
    with np.errstate(invalid="ignore", over="ignore"):
        dx = table["x_end"] - table["x_start"]
        dy = table["y_end"] - table["y_start"]
    angle = np.degrees(np.arctan2(dy, dx))
    # atan2 gives -180 for a direction along -x with a negative zero dy: the same direction
    # as +180, which the half-open range keeps.
    angle[angle == -180.0] = 180.0
    angle[(dx == 0) & (dy == 0)] = np.nan
    table["angle_deg"] = angle
    table["mean_step"] = np.where(steps > 0, length / np.maximum(steps, 1), np.nan)


def _timing_columns(table: npt.NDArray[Any], length: npt.NDArray[np.float64],
                    duration: npt.NDArray[np.float64]) -> None:
    table["duration"] = duration
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        table["mean_speed"] = np.where(duration > 0, length / np.where(duration > 0, duration, 1),
                                       np.nan)


def _jump_columns(
    table: npt.NDArray[Any], x: npt.NDArray[np.float64], y: npt.NDArray[np.float64],
    times: npt.NDArray[np.float64] | None, rate: float | None, rows: npt.NDArray[np.intp],
    leave: npt.NDArray[np.intp], land: npt.NDArray[np.intp],
) -> None:
    """The jump of each of ``rows`` from its point ``leave`` to the next row's point ``land``;
    NaN for the other rows (the last, and those next to a row the laser never reached)."""
    table["jump_distance"] = np.nan
    table["jump_duration"] = np.nan
    with np.errstate(invalid="ignore", over="ignore"):
        table["jump_distance"][rows] = np.hypot(x[land] - x[leave], y[land] - y[leave])
        if times is not None:
            table["jump_duration"][rows] = times[land] - times[leave]
        elif rate is not None:
            table["jump_duration"][rows] = (land - leave) / rate


def _stretch_reduce(op: np.ufunc, values: npt.NDArray[Any], first: npt.NDArray[np.intp],
                    stop: npt.NDArray[np.intp]) -> npt.NDArray[Any]:
    """``op`` over ``values[first[k]:stop[k]]`` for each k (stretches in order, not
    overlapping, none empty)."""
    bounds = np.empty(2 * len(first), dtype=np.intp)
    bounds[0::2] = first
    bounds[1::2] = stop
    if bounds[-1] >= len(values):
        bounds = bounds[:-1]
    return op.reduceat(values, bounds)[0::2]


def _fill_stretches(
    table: npt.NDArray[Any], x: npt.NDArray[np.float64], y: npt.NDArray[np.float64],
    unique: npt.NDArray[np.int64], first: npt.NDArray[np.intp], last: npt.NDArray[np.intp],
    times: npt.NDArray[np.float64] | None, rate: float | None,
    on: npt.NDArray[np.bool_] | None, values: Mapping[str, npt.NDArray[Any]],
) -> None:
    """The table of ids that each hold one stretch of points, ``first`` to ``last``: the same
    definitions as the general case, summed over each stretch in place.

    A worker keeps the peak of a layer's memory for the next layer, so the per-point values
    summed here pass through one buffer of float64 per point (and one more for the steps'
    second coordinate), not a fresh array for each channel and statistic."""
    count = last - first + 1
    work = np.empty(len(x))
    # The steps of a stretch are those from its first point to its last.
    step = work[:-1]
    with np.errstate(invalid="ignore", over="ignore"):
        np.subtract(x[1:], x[:-1], out=step)
        across = np.subtract(y[1:], y[:-1])
        np.hypot(step, across, out=step)
    del across
    moving = count > 1
    length = np.zeros(len(first))
    length[moving] = _stretch_reduce(np.add, step, first[moving], last[moving])
    steps = count - 1
    _shape_columns(table, x, y, unique, first, last, count, length, steps)
    if times is not None:
        with np.errstate(invalid="ignore", over="ignore"):
            duration = times[last] - times[first]
    elif rate is not None:
        duration = steps / rate
    else:
        duration = np.full(len(first), np.nan)
    _timing_columns(table, length, duration)

    if on is None:
        counted = count
        leave, land = last, first
        reached = np.ones(len(first), dtype=np.bool_)
    else:
        counted, land, leave = _lit_in_stretches(on, first, last)
        table["laser_on_share"] = counted / count
        reached = counted > 0
    rows = np.flatnonzero(reached[:-1] & reached[1:])
    _jump_columns(table, x, y, times, rate, rows, leave[rows], land[rows + 1])

    if not values:
        return
    # Point by point, which row a point is in (1 for the first; 0 in the gaps between
    # stretches), to spread each row's mean back over its points.
    gaps = np.concatenate(([first[0]], first[1:] - last[:-1] - 1, [len(x) - 1 - last[-1]]))
    lengths = np.empty(2 * len(first) + 1, dtype=np.intp)
    lengths[0::2] = gaps
    lengths[1::2] = count
    numbers = np.zeros(2 * len(first) + 1, dtype=np.int32 if len(first) < _INT32_MAX
                       else np.intp)
    numbers[1::2] = np.arange(1, len(first) + 1)
    row_of = np.repeat(numbers, lengths)
    del numbers
    off = None if on is None else ~on
    spread_of = np.zeros(len(first) + 1)
    stop = last + 1
    with np.errstate(invalid="ignore", divide="ignore"):
        for name, signal in values.items():
            # Every operation below takes the values as float64, as the ufuncs cast them where
            # float64 holds their type; any other is taken as float64 once.
            level = signal if np.result_type(signal.dtype, np.float64) == np.float64 else (
                signal.astype(np.float64))
            _masked(work, level, off, 0.0)
            mean = _stretch_reduce(np.add, work, first, stop) / counted
            spread_of[1:] = mean
            np.take(spread_of, row_of, out=work, mode="clip")  # "raise" would buffer a copy
            np.subtract(level, work, out=work)
            np.square(work, out=work)
            if off is not None:
                np.copyto(work, 0.0, where=off)
            spread = _stretch_reduce(np.add, work, first, stop) / counted
            table[f"{name}_mean"] = np.where(reached, mean, np.nan)
            table[f"{name}_std"] = np.where(reached, np.sqrt(spread), np.nan)
            _masked(work, level, off, np.inf)
            table[f"{name}_min"] = np.where(reached, _stretch_reduce(np.minimum, work, first, stop),
                                            np.nan)
            _masked(work, level, off, -np.inf)
            table[f"{name}_max"] = np.where(reached, _stretch_reduce(np.maximum, work, first, stop),
                                            np.nan)
            del level


def _masked(work: npt.NDArray[np.float64], level: npt.NDArray[Any],
            off: npt.NDArray[np.bool_] | None, fill: float) -> None:
    """``work`` set to ``level`` as float64, with ``fill`` where ``off``."""
    np.copyto(work, level, casting="unsafe")
    if off is not None:
        np.copyto(work, fill, where=off)


def _lit_in_stretches(
    on: npt.NDArray[np.bool_], first: npt.NDArray[np.intp], last: npt.NDArray[np.intp]
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """For each stretch ``first`` to ``last``: how many of its points have the laser on, and the
    first and the last of them (where there are none, any index). Found from the runs of
    ``on``, a few per scanline, rather than from an index or a running count per point."""
    edges = np.flatnonzero(on[1:] != on[:-1]) + 1
    run_start = np.concatenate(([0], edges))
    run_last = np.concatenate((edges - 1, [len(on) - 1]))
    lit = on[run_start]
    lit_start, lit_last = run_start[lit], run_last[lit]
    if not len(lit_start):
        return np.zeros(len(first), dtype=np.int64), first, last
    # The points with the laser on before each run of them, and before any index.
    before_run = np.concatenate(([0], np.cumsum(lit_last - lit_start + 1)))

    def lit_before(index: npt.NDArray[np.intp]) -> npt.NDArray[np.int64]:
        runs = np.searchsorted(lit_start, index)
        inside = np.maximum(lit_last[np.maximum(runs - 1, 0)] + 1 - index, 0)
        return np.where(runs > 0, before_run[runs] - inside, 0)

    counted = lit_before(last + 1) - lit_before(first)
    ahead = np.minimum(np.searchsorted(lit_last, first), len(lit_start) - 1)
    land = np.maximum(lit_start[ahead], first)
    behind = np.maximum(np.searchsorted(lit_start, last, side="right") - 1, 0)
    leave = np.minimum(lit_last[behind], last)
    return counted, land, leave


def _channels(channels: Mapping[str, npt.ArrayLike], points: int) -> dict[str, npt.NDArray[Any]]:
    if not isinstance(channels, Mapping):
        raise TypeError(f"channels must be a mapping of names to arrays, not "
                        f"{type(channels).__name__}")
    return {str(name): _channel(f"channel {name!r}", values, points)
            for name, values in channels.items()}


def _channel(name: str, values: npt.ArrayLike, points: int) -> npt.NDArray[Any]:
    array = np.asarray(values)
    if not (array.dtype == np.bool_ or np.issubdtype(array.dtype, np.number)) or (
            np.issubdtype(array.dtype, np.complexfloating)):
        raise TypeError(f"{name} must be an array of real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    if len(array) != points:
        raise ValueError(f"{name} has {len(array)} values for {points} points")
    return array


def positions_array(name: str, values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """``values`` as a 1-D float64 array of positions, or the error naming ``name``."""
    array = np.asarray(values)
    if array.dtype == np.bool_ or not (
        np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)
    ):
        raise TypeError(f"{name} must be an array of real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    return array.astype(np.float64, copy=False)


def _checked_ids(ids: npt.ArrayLike) -> npt.NDArray[np.integer[Any]]:
    """``ids`` as an array, or the error saying what is wrong with them."""
    labels = np.asarray(ids)
    if not np.issubdtype(labels.dtype, np.integer):
        raise TypeError(f"ids must be an array of integers, not {labels.dtype}")
    if labels.ndim != 1:
        raise ValueError(f"ids must be one-dimensional, not of shape {labels.shape}")
    largest = int(labels.max()) if len(labels) else 0
    if largest > _INT32_MAX:
        raise ValueError(f"ids must fit in int32; {largest} does not")
    return labels


def _stretches(
    labels: npt.NDArray[np.integer[Any]],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp], npt.NDArray[np.intp]] | None:
    """Where each id (``> 0``) holds one stretch of points and the ids increase along the path,
    as the annotator gives them: the ids, and each one's first and last index; else None.
    Found from where the label changes, a few times per scanline, with no index per point."""
    if not len(labels):
        empty = np.zeros(0, dtype=np.intp)
        return np.zeros(0, dtype=np.int64), empty, empty
    changes = np.flatnonzero(labels[1:] != labels[:-1])
    starts = np.concatenate(([0], changes + 1))
    ends = np.concatenate((changes, [len(labels) - 1]))
    values = labels[starts]
    own = values > 0
    unique = values[own].astype(np.int64, copy=False)
    if not bool(np.all(unique[1:] > unique[:-1])):
        return None
    return unique, starts[own], ends[own]


def _dense(largest: int, points: int) -> bool:
    """Whether ids up to ``largest`` on ``points`` points are few enough to be counted in a
    table by value rather than sorted."""
    return largest <= _DENSE_TABLE_FACTOR * points


def _dense_codes(
    own: npt.NDArray[np.int64], largest: int, points: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp]]:
    """The distinct ids in increasing order, and for each labelled point its id's position."""
    if _dense(largest, points):
        present = np.zeros(largest + 1, dtype=np.bool_)
        present[own] = True
        unique = np.flatnonzero(present).astype(np.int64)
        position = np.cumsum(present, dtype=np.intp) - 1
        return unique, position[own]
    unique, codes = np.unique(own, return_inverse=True)
    return unique, codes.astype(np.intp, copy=False)
