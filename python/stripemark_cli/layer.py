"""The layer record every reader gives, the options every reader takes, and the reading error.

A layer is the positions ``x`` and ``y`` of one scan path plus named channels, per-point arrays
of the same length (the vector or hatch each sample lies on, and, from recorded formats, times,
powers or sensor values), the way a table carries columns: every reader, writer and table treats
them alike. What a format knows about the layer as a whole (its index and height in a file of
many, the part and vector class of an archive member, the hatches it plans) comes beside them.
"""

from __future__ import annotations

import math
import numbers
from collections.abc import Mapping
from dataclasses import dataclass, field
from types import MappingProxyType

import numpy as np
import numpy.typing as npt

__all__ = ["KIND_CONTOUR", "KIND_HATCH", "KIND_JUMP", "KIND_NAMES", "CoordinateArray", "Layer",
           "LayerError", "ReadOptions", "check_positive"]

CoordinateArray = npt.NDArray[np.float64] | npt.NDArray[np.float32]

#: Sample rate (Hz) at which planned layers are walked unless told otherwise.
DEFAULT_RATE_HZ = 100_000.0

#: Laser speed (mm/s) along the vectors of a .cli layer whose file gives none: 0.78 m/s, the
#: hatch speed of the package's synthetic and real planned layers, so that at the default
#: 100 kHz a .cli layer is sampled every 7.8 µm like them.
DEFAULT_SPEED_MM_S = 780.0

#: The codes of the ``kind`` channel of planned layers and of ``Layer.vector_kinds``.
KIND_JUMP = 0
KIND_HATCH = 1
KIND_CONTOUR = 2
KIND_NAMES = ("jump", "hatch", "contour")


class LayerError(Exception):
    """A file that cannot be read as scan paths; the message names the problem in one line
    (the caller adds the file name)."""


def check_positive(name: str, value: object) -> float:
    """``value`` as a float when it is a positive finite number; ``ValueError`` naming ``name``
    otherwise."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    number = float(value)
    if not (number > 0 and math.isfinite(number)):
        raise ValueError(f"{name} must be a positive finite number, got {value!r}")
    return number


LayerChoice = int | float | str | None


@dataclass(frozen=True)
class ReadOptions:
    """The reading options of the command line, with its defaults, checked once.

    ``x_column``, ``y_column``: the columns (CSV) or arrays (.npz) holding the positions.
    ``rate``: the sample rate in Hz at which planned layers (.txt, .cli, .ilt) are walked.
    ``grid``: a step in mm to which positions sampled from planned layers are rounded.
    ``layer``: the layer of a .cli or .ilt file: an int is an index counted from 0, a float a
    height in mm, a str either, as on the command line ("3", "0.09"); None takes every layer.
    ``speed``: the laser speed in mm/s along .cli vectors where the file gives none.
    """

    x_column: str = "x"
    y_column: str = "y"
    rate: float = DEFAULT_RATE_HZ
    grid: float | None = None
    layer: LayerChoice = None
    speed: float = DEFAULT_SPEED_MM_S

    def __post_init__(self) -> None:
        object.__setattr__(self, "rate", check_positive("rate", self.rate))
        object.__setattr__(self, "speed", check_positive("speed", self.speed))
        if self.grid is not None:
            object.__setattr__(self, "grid", check_positive("grid", self.grid))
        for name in ("x_column", "y_column"):
            if not isinstance(getattr(self, name), str):
                raise TypeError(f"{name} must be a str, got {getattr(self, name)!r}")
        if isinstance(self.layer, bool) or not (
                self.layer is None or isinstance(self.layer, (numbers.Integral, numbers.Real, str))):
            raise TypeError(f"layer must be an index (int), a height in mm (float), a str or "
                            f"None, got {self.layer!r}")


@dataclass(frozen=True, eq=False)
class Layer:
    """One scan path read from a file.

    Attributes
    ----------
    x, y : numpy.ndarray
        Positions in mm (float64, or float32 where the file holds float32), one per point.
    name : str
        A name for files written from this layer: the file's stem, and for one layer of many
        its index and height (``part_layer0003_z0.090``); only characters every file system
        takes.
    where : str
        Which layer of its file this is, for messages ("layer 3 (z 0.09 mm)"); empty for a
        file of one scan path.
    index, z : int or None, float or None
        The layer's place in its file (from 0) and height in mm, for files of many layers.
    part, vector_class : str or None
        For a member of an .ilt archive: the part region and the vector class from the member
        name (``wing_vs.cli``: part ``wing``, class ``vs``).
    hatches : int or None
        The hatches the layer plans, counted in the file (whatever the sample rate); None for
        recorded positions.
    channels : Mapping[str, numpy.ndarray]
        Further per-point values by name, each as long as ``x``: ``hatch`` (planned .txt
        layers) or ``vector`` (.cli layers) is the index of the hatch or vector a sample lies
        on, counted from 0 in file order, or -1 on a jump or a dwell; ``on_hatch`` (.cli
        layers) is True for a sample on a hatch, False on a contour, a support or a jump.
    vectors : numpy.ndarray or None
        For planned layers, every lased vector the layer plans, in layer order, as float64 rows
        ``x_start, y_start, x_end, y_end`` (shape (M, 4)); None for recorded positions.
    vector_kinds : numpy.ndarray or None
        For planned layers, the kind of each vector (int8: ``KIND_HATCH``, ``KIND_CONTOUR``).
    """

    x: CoordinateArray
    y: CoordinateArray
    name: str
    where: str = ""
    index: int | None = None
    z: float | None = None
    part: str | None = None
    vector_class: str | None = None
    hatches: int | None = None
    channels: Mapping[str, npt.NDArray[np.generic]] = field(default_factory=dict)
    vectors: npt.NDArray[np.float64] | None = None
    vector_kinds: npt.NDArray[np.int8] | None = None

    def __post_init__(self) -> None:
        for key, values in self.channels.items():
            if len(values) != len(self.x):
                raise ValueError(f"channel {key!r} has {len(values)} values for {len(self.x)} points")
        object.__setattr__(self, "channels", MappingProxyType(dict(self.channels)))


def safe_name(name: str) -> str:
    """``name`` reduced to characters that every file system takes."""
    return "".join(c if c.isalnum() or c in "._-+=@" else "_" for c in name) or "layer"
