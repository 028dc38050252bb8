"""Walking planned moves as a recorder would see them: samples at a fixed rate along straight
moves, rounding to an encoder grid, and the limit on how many samples one layer may give.

Every planned format (.txt, .cli, .ilt) and the sample generators sample through
:func:`sample_moves`, so that they all see the same recorder.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

from .layer import KIND_JUMP, LayerError

__all__ = ["MAX_SAMPLES", "check_sample_count", "on_grid", "planned_channels", "sample_moves"]

FloatArray = npt.NDArray[np.float64]

#: Most samples one layer may give (4 GiB of positions): enough for a full build plate at
#: 100 kHz; more means a rate the layer was not meant for.
MAX_SAMPLES = 1 << 28

# Samples are computed in chunks of this many, so that the temporaries stay small beside the
# result: a large layer needs little more memory than its positions.
_CHUNK = 1 << 20


def sample_count(seconds: float, rate_hz: float) -> int:
    """How many samples a recorder at ``rate_hz`` takes over ``seconds``, both ends included."""
    return int(math.floor(seconds * rate_hz + 1e-9)) + 1


def check_sample_count(seconds: float, rate_hz: float) -> int:
    """The sample count of :func:`sample_count`; :class:`LayerError` when it exceeds
    :data:`MAX_SAMPLES`, before anything is allocated."""
    samples = seconds * rate_hz
    if not samples < MAX_SAMPLES:
        raise LayerError(
            f"its path of {seconds:.6g} s would give {samples:.3g} samples at {rate_hz:g} Hz, "
            f"more than {MAX_SAMPLES}: choose a lower rate")
    return sample_count(seconds, rate_hz)


def sample_moves(
    starts: FloatArray,
    ends: FloatArray,
    durations: FloatArray,
    kinds: npt.NDArray[np.int32],
    *,
    rate_hz: float,
    grid: float | None = None,
    rest: tuple[float, float] = (math.nan, math.nan),
) -> tuple[FloatArray, FloatArray, npt.NDArray[np.int32]]:
    """x, y and kind of the samples a recorder at ``rate_hz`` takes along straight moves.

    Move i goes from ``starts[i]`` to ``ends[i]`` (rows of x, y) in ``durations[i]`` seconds
    (all positive), right after move i - 1; ``kinds[i]`` is given to the samples on it.
    Samples are taken every 1/``rate_hz`` seconds from the start of the first move to the end
    of the last; without moves there is one sample, at ``rest``, of kind -1. With ``grid``
    (mm) positions are rounded to that step. More than :data:`MAX_SAMPLES` samples are
    refused with :class:`LayerError`.
    """
    # A running sum, as the clock of a walk along the moves would be.
    finish = np.cumsum(durations)
    count = check_sample_count(float(finish[-1]) if len(finish) else 0.0, rate_hz)
    if not len(durations):
        sx = np.full(count, rest[0])
        sy = np.full(count, rest[1])
        kind = np.full(count, -1, dtype=np.int32)
    else:
        begins = np.concatenate(([0.0], finish[:-1]))
        sx = np.empty(count, dtype=np.float64)
        sy = np.empty(count, dtype=np.float64)
        kind = np.empty(count, dtype=np.int32)
        for low in range(0, count, _CHUNK):
            high = min(low + _CHUNK, count)
            t = np.arange(low, high, dtype=np.float64) / rate_hz
            segment = np.clip(np.searchsorted(begins, t, side="right") - 1, 0, len(begins) - 1)
            fraction = np.clip((t - begins[segment]) / durations[segment], 0.0, 1.0)
            first = starts[segment]
            last = ends[segment]
            sx[low:high] = first[:, 0] + fraction * (last[:, 0] - first[:, 0])
            sy[low:high] = first[:, 1] + fraction * (last[:, 1] - first[:, 1])
            kind[low:high] = kinds[segment]
    if grid is not None:
        on_grid(sx, grid, out=sx)
        on_grid(sy, grid, out=sy)
    return sx, sy, kind


def planned_channels(
    vector_of_sample: npt.NDArray[np.integer], vector_kinds: npt.NDArray[np.int8]
) -> dict[str, npt.NDArray[np.generic]]:
    """The ``kind`` and ``planned_index`` channels of a planned layer, from the vector each
    sample lies on (-1: none, a jump or a dwell) and the kind of every vector."""
    planned_index = vector_of_sample.astype(np.int64)
    kind = np.full(len(planned_index), KIND_JUMP, dtype=np.int8)
    lased = planned_index >= 0
    kind[lased] = vector_kinds[planned_index[lased]]
    return {"kind": kind, "planned_index": planned_index}


def on_grid(values: FloatArray, grid: float, *, out: FloatArray | None = None) -> FloatArray:
    """``values`` rounded to the nearest multiple of ``grid``, as an encoder would read them."""
    result = np.rint(np.divide(values, grid, out=out), out=out)
    return np.multiply(result, grid, out=result)
