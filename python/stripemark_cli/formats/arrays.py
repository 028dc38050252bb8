"""What the NumPy formats share: arrays checked and converted into positions."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ..layer import CoordinateArray, LayerError


def coordinates(
    x: npt.NDArray[np.generic], y: npt.NDArray[np.generic], x_label: str, y_label: str
) -> tuple[CoordinateArray, CoordinateArray]:
    """Two 1-D numeric arrays of equal length as positions: two float32 arrays stay float32,
    anything else becomes float64; both native-endian and contiguous, as the annotator takes
    them."""
    for array, label in ((x, x_label), (y, y_label)):
        if array.ndim != 1:
            raise LayerError(f"{label} has shape {array.shape}: expected a 1-D array")
        if not (np.issubdtype(array.dtype, np.integer) or np.issubdtype(array.dtype, np.floating)):
            raise LayerError(f"{label} holds non-numeric data (dtype {array.dtype})")
    if len(x) != len(y):
        raise LayerError(f"unequal lengths: {x_label} has {len(x)} values, {y_label} has {len(y)}")
    dtype = np.float32 if x.dtype == np.float32 and y.dtype == np.float32 else np.float64
    native = np.dtype(dtype).newbyteorder("=")
    return np.ascontiguousarray(x, dtype=native), np.ascontiguousarray(y, dtype=native)
