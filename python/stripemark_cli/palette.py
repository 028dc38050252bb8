"""What the static picture and the page in the browser share: the colours of scanlines, and
the check of the annotated path they draw (:func:`drawn_path`).

Scanline ``k`` takes colour ``(k - 1) mod 12`` of :data:`SCANLINE_COLOURS`, whose hues step by
150° around the colour wheel: neighbouring ids (``k`` and ``k + 1``, also across the wrap from
the last colour back to the first) lie 150° apart in hue, so that two hatches side by side never
look alike, and any one colour comes back only every 12th scanline. Lightness and saturation are
the same for all, so no scanline stands out, and none is near the grey of "on no scanline".
"""

from __future__ import annotations

import colorsys
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["CONTINUOUS_COLOURS", "HUE_STEP_DEG", "LASER_OFF_COLOUR", "NO_VALUE_COLOUR",
           "SCANLINE_COLOURS", "UNASSIGNED_COLOUR", "drawn_path", "scanline_colour_index"]

#: How far apart in hue the colours of neighbouring ids lie. 150° and 12 colours share no
#: divisor, so stepping by it visits every one of the 12 hues 30° apart before repeating.
HUE_STEP_DEG = 150
_COLOURS = 12
_LIGHTNESS = 0.45
_SATURATION = 0.8


def _hex(red: float, green: float, blue: float) -> str:
    return "#" + "".join(f"{round(part * 255):02x}" for part in (red, green, blue))


#: The cyclic palette of scanlines, in the order ids take them.
SCANLINE_COLOURS: tuple[str, ...] = tuple(
    _hex(*colorsys.hls_to_rgb((k * HUE_STEP_DEG % 360) / 360, _LIGHTNESS, _SATURATION))
    for k in range(_COLOURS))
#: Points on no scanline.
UNASSIGNED_COLOUR = "#b4b4b4"
#: Samples taken with the laser off (jumps), drawn apart from the lased ones.
LASER_OFF_COLOUR = "#505050"
#: A value scale from low to high (viridis in 12 steps), for colouring scanlines by a number.
CONTINUOUS_COLOURS = ("#440154", "#482173", "#433e85", "#38588c", "#2d708e", "#25858e",
                      "#1e9b8a", "#2ab07f", "#52c569", "#86d549", "#c2df23", "#fde725")
#: A scanline without a value (NaN) when coloured by a number.
NO_VALUE_COLOUR = "#8c6d62"


def scanline_colour_index(ids: npt.ArrayLike) -> npt.NDArray[np.int8]:
    """The index into :data:`SCANLINE_COLOURS` of each id; -1 for ids of 0 or less (on no
    scanline)."""
    values = np.asarray(ids).astype(np.int64, copy=False)
    return np.where(values > 0, (values - 1) % len(SCANLINE_COLOURS), -1).astype(np.int8)


def drawn_path(x: npt.ArrayLike, y: npt.ArrayLike, ids: npt.ArrayLike
               ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[Any]]:
    """An annotated path as drawn: x and y as float64 and the ids as given, each
    one-dimensional and of one length; a ValueError naming their shapes otherwise."""
    x64 = np.asarray(x, dtype=np.float64)
    y64 = np.asarray(y, dtype=np.float64)
    labels = np.asarray(ids)
    if not (x64.ndim == y64.ndim == labels.ndim == 1 and len(x64) == len(y64) == len(labels)):
        raise ValueError(f"x, y and ids must be one-dimensional and of equal lengths, not of "
                         f"shapes {x64.shape}, {y64.shape} and {labels.shape}")
    return x64, y64, labels
