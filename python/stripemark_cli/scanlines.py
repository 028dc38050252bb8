"""One row per scanline: where it starts and ends, how long it is, which way it runs.

``scanline_table(x, y, ids)`` turns the ids of ``stripemark.annotate_scanlines`` (or any array
of integer labels, one per point, where a label of 0 or less means "on no scanline") into a
NumPy structured array, one row per scanline id in increasing order:

=============  =======  ==========================================================================
field          dtype    meaning
=============  =======  ==========================================================================
scanline_id    int32    the id
first, last    int64    the smallest and the largest index of a point with that id
count          int64    how many points carry that id
x_start ...    float64  ``x_start, y_start``: position of point ``first``;
                        ``x_end, y_end``: position of point ``last``
length         float64  path length: the sum of the distances between consecutive points
                        (indices i and i + 1) that both carry that id
angle_deg      float64  direction from start to end, ``atan2(y_end - y_start, x_end - x_start)``
                        in degrees, in (-180, 180]; NaN where the end is the start (one point)
mean_step      float64  mean of the distances summed in ``length``; NaN where there are none
=============  =======  ==========================================================================

The annotator gives every id one contiguous stretch of points, so there ``mean_step`` is
``length / (count - 1)``. For an id whose points are not contiguous (labels from elsewhere),
the rows stay defined: ``count`` counts all its points, ``first`` and ``last`` are its extreme
indices, and ``length`` and ``mean_step`` take only the steps inside its stretches, never the
jump across a gap between two of them (such a jump is no part of the scanline's path).

Positions are taken as float64 whatever their type, so float32 inputs lose nothing in the sums.
A NaN or infinite position inside a scanline makes that row's length and mean step NaN or
infinite; the other rows are unaffected.

The work is a few passes of NumPy over the points, O(n). Ids that come in non-decreasing order
along the path (the annotator's) need no sorting; other ids whose largest value is at most
a few times the number of points are grouped through a table of that size, still O(n); only
larger, sparse ids are sorted (O(n log n)).
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["SCANLINE_TABLE_DTYPE", "SCANLINE_TABLE_FIELDS", "scanline_table"]

#: The table's fields, in order, with their types.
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
])

#: The names of the table's fields, in order (the columns of a CSV file written from it).
SCANLINE_TABLE_FIELDS: tuple[str, ...] = tuple(SCANLINE_TABLE_DTYPE.names or ())

_INT32_MAX = int(np.iinfo(np.int32).max)
# Ids up to this many times the number of points are grouped through a lookup table of that
# size instead of being sorted: memory stays a small multiple of the input's.
_DENSE_TABLE_FACTOR = 4


def scanline_table(x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike) -> npt.NDArray[Any]:
    """One row per scanline id (``ids > 0``), in increasing id order.

    Parameters
    ----------
    x, y : array_like
        The positions, one-dimensional, of one real numeric type each.
    ids : array_like of int
        One integer per point, of the same length; 0 or less is "on no scanline".

    Returns
    -------
    numpy.ndarray
        A structured array of dtype ``SCANLINE_TABLE_DTYPE``, fields as in the module docstring.

    Raises
    ------
    TypeError
        For arrays of the wrong kind.
    ValueError
        For wrong shapes, unequal lengths or ids beyond int32.

    Examples
    --------
    >>> import numpy as np, stripemark_cli
    >>> x = np.array([0.0, 0.0, 0.0, 1.0, 1.0])
    >>> y = np.array([0.0, 1.0, 2.0, 2.0, 0.0])
    >>> table = stripemark_cli.scanline_table(x, y, np.array([-1, 1, 1, 2, 2]))
    >>> table[["scanline_id", "count", "length", "angle_deg"]].tolist()
    [(1, 2, 1.0, 90.0), (2, 2, 2.0, -90.0)]
    """
    x64 = _positions("x", x)
    y64 = _positions("y", y)
    labels = np.asarray(ids)
    if not np.issubdtype(labels.dtype, np.integer):
        raise TypeError(f"ids must be an array of integers, not {labels.dtype}")
    if labels.ndim != 1:
        raise ValueError(f"ids must be one-dimensional, not of shape {labels.shape}")
    if not len(x64) == len(y64) == len(labels):
        raise ValueError(f"x, y and ids must have equal lengths, not {len(x64)}, {len(y64)} "
                         f"and {len(labels)}")

    labelled = np.flatnonzero(labels > 0)
    table = np.zeros(0, dtype=SCANLINE_TABLE_DTYPE)
    if len(labelled) == 0:
        return table
    own = labels[labelled]
    largest = int(own.max())
    if largest > _INT32_MAX:
        raise ValueError(f"ids must fit in int32; {largest} does not")
    own = own.astype(np.int64, copy=False)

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

    if len(own) == 1 or bool(np.all(own[1:] >= own[:-1])):
        # Every id's points form one block of ``own``: reduce over the blocks.
        starts = np.concatenate(([0], np.flatnonzero(own[1:] != own[:-1]) + 1))
        ends = np.concatenate((starts[1:], [len(own)]))
        unique = own[starts]
        first = labelled[starts]
        last = labelled[ends - 1]
        count = ends - starts
        length = np.add.reduceat(own_step, starts)
        summed = np.add.reduceat(own_steps, starts)
    else:
        unique, codes = _dense_codes(own, largest, len(labels))
        groups = len(unique)
        count = np.bincount(codes, minlength=groups)
        length = np.bincount(codes, weights=own_step, minlength=groups)
        summed = np.bincount(codes, weights=own_steps, minlength=groups).astype(np.int64)
        first = np.full(groups, len(labels), dtype=np.int64)
        np.minimum.at(first, codes, labelled)
        last = np.full(groups, -1, dtype=np.int64)
        np.maximum.at(last, codes, labelled)

    table = np.zeros(len(unique), dtype=SCANLINE_TABLE_DTYPE)
    table["scanline_id"] = unique
    table["first"] = first
    table["last"] = last
    table["count"] = count
    table["x_start"] = x64[first]
    table["y_start"] = y64[first]
    table["x_end"] = x64[last]
    table["y_end"] = y64[last]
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
    table["mean_step"] = np.where(summed > 0, length / np.maximum(summed, 1), np.nan)
    return table


def _positions(name: str, values: npt.ArrayLike) -> npt.NDArray[np.float64]:
    array = np.asarray(values)
    if array.dtype == np.bool_ or not (
        np.issubdtype(array.dtype, np.floating) or np.issubdtype(array.dtype, np.integer)
    ):
        raise TypeError(f"{name} must be an array of real numbers, not {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, not of shape {array.shape}")
    return array.astype(np.float64, copy=False)


def _dense_codes(
    own: npt.NDArray[np.int64], largest: int, points: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.intp]]:
    """The distinct ids in increasing order, and for each labelled point its id's position."""
    if largest <= _DENSE_TABLE_FACTOR * points:
        present = np.zeros(largest + 1, dtype=np.bool_)
        present[own] = True
        unique = np.flatnonzero(present).astype(np.int64)
        position = np.cumsum(present, dtype=np.intp) - 1
        return unique, position[own]
    unique, codes = np.unique(own, return_inverse=True)
    return unique, codes.astype(np.intp, copy=False)
