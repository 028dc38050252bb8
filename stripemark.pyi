"""A library for processing and annotating raster scanlines in powder bed fusion data."""

import numpy as np
import numpy.typing as npt

__all__ = ["annotate_scanlines"]

def annotate_scanlines(
    x: npt.NDArray[np.float64] | npt.NDArray[np.float32],
    y: npt.NDArray[np.float64] | npt.NDArray[np.float32],
) -> npt.NDArray[np.int32]:
    """Annotate in-memory scanline data from 1D x and y coordinate arrays.

    Args:
        x (ndarray): 1D numpy array of x-coordinates (float32 or float64).
        y (ndarray): 1D numpy array of y-coordinates (float32 or float64).

    Returns:
        ndarray: 1D numpy array of scanline_id assignments (int32).
    """
