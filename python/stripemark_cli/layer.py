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
from dataclasses import dataclass, field, replace
from types import MappingProxyType

import numpy as np
import numpy.typing as npt

__all__ = ["CoordinateArray", "KIND_CONTOUR", "KIND_HATCH", "KIND_JUMP", "KIND_NAMES",
           "Layer", "LayerError", "MAX_SPEED_MM_S", "PLANNED_CHANNELS", "POSITION_CHANNELS",
           "ReadOptions", "check_positive", "check_speed", "lagged", "prepared", "stable_name"]

CoordinateArray = npt.NDArray[np.float64] | npt.NDArray[np.float32]

#: Sample rate (Hz) at which planned layers are walked unless told otherwise.
DEFAULT_RATE_HZ = 100_000.0

#: Laser speed (mm/s) along the vectors of a .cli layer whose file gives none: 0.78 m/s, the
#: hatch speed of the package's synthetic and real planned layers, so that at the default
#: 100 kHz a .cli layer is sampled every 7.8 µm like them.
DEFAULT_SPEED_MM_S = 780.0


#: The fastest mean travel (mm/s) of a layer taken as possible: 100 m/s, beyond the jumps of
#: any galvanometer scanner. A faster layer has a wrong time base: a sample rate or a time unit.
MAX_SPEED_MM_S = 100_000.0

#: The codes of the ``kind`` channel of planned layers and of ``Layer.vector_kinds``: a jump
#: (laser off), a hatch, and a contour or polyline (any other lased vector).
KIND_JUMP = 0
KIND_HATCH = 1
KIND_CONTOUR = 2
KIND_NAMES = ("jump", "hatch", "contour")

#: The channels of planned layers that say what a sample is, not what was measured there.
PLANNED_CHANNELS = ("kind", "planned_index")

#: Channels that belong to the positions as recorded, and which ``lag`` leaves in place: the
#: time base, the laser's power or state, and what a plan says of each sample. Every other
#: channel is a sensor signal.
POSITION_CHANNELS = ("t", "power", *PLANNED_CHANNELS)

# Names of recorded channels that mean the time base or the laser power, compared without case:
# they are given as ``t`` and ``power``, whatever the file calls them.
_TIME_NAMES = frozenset({"t", "time", "time_s", "timestamp"})
_POWER_NAMES = frozenset({"p", "power", "laser_power", "laserpower", "power_w"})


def stable_name(name: str) -> str:
    """The name a recorded channel is given: ``t`` for a time base (``time``, ``T``, ...),
    ``power`` for the laser power (``P``, ``LaserPower``, ...), else the file's own name."""
    folded = name.strip().lower()
    if folded in _TIME_NAMES:
        return "t"
    if folded in _POWER_NAMES:
        return "power"
    return name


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
    ``channels``: the channels of recorded files (HDF5, TDMS, text exports) to read, by their
    names in the file; None reads every one.
    ``columns``: the columns of a text export, by name or index from 0, each ``COLUMN`` or
    ``NAME=COLUMN``: x, y, then channels; None: x and y by ``x_column``/``y_column`` (else the
    first two columns) and every other column as a channel.
    ``skip_rows``: lines skipped at the start of a text export, before its header block.
    ``lag``: sensor channels are shifted by this many samples against the positions: with
    ``lag`` N, the sensor value recorded N samples after a position is given to it (NaN where
    there is none).
    ``skip_broken``: broken layer groups of HDF5 and TDMS files (one position dataset without
    the other, or named like the layers but holding neither) are left out with a note,
    instead of refusing the file.
    """

    x_column: str = "x"
    y_column: str = "y"
    rate: float = DEFAULT_RATE_HZ
    grid: float | None = None
    layer: LayerChoice = None
    speed: float = DEFAULT_SPEED_MM_S
    channels: tuple[str, ...] | None = None
    columns: tuple[str, ...] | None = None
    skip_rows: int = 0
    lag: int = 0
    skip_broken: bool = False

    def __post_init__(self) -> None:
        for name in ("channels", "columns"):
            value = getattr(self, name)
            if value is not None:
                if isinstance(value, str):
                    value = tuple(part.strip() for part in value.split(","))
                value = tuple(value)
                if not value or not all(isinstance(item, str) and item for item in value):
                    raise ValueError(f"{name} must name at least one, none empty, got {value!r}")
                object.__setattr__(self, name, value)
        if self.columns is not None and len(self.columns) < 2:
            raise ValueError(f"columns must give x and y first, got {self.columns!r}")
        for name in ("skip_rows", "lag"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Integral):
                raise TypeError(f"{name} must be an int, got {value!r}")
        if not isinstance(self.skip_broken, bool):
            raise TypeError(f"skip_broken must be a bool, got {self.skip_broken!r}")
        if self.skip_rows < 0:
            raise ValueError(f"skip_rows must not be negative, got {self.skip_rows}")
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
    own_name : str or None
        The layer's own name in its file (an HDF5 or TDMS group, a scan of ``/scans``); None
        where its layers have none (.cli, .ilt) and for a file of one scan path.
    unit : str or None
        The unit of ``x`` and ``y``: ``mm``, or None where the file does not say (integer
        encoder counts).
    hatches : int or None
        The hatches the layer plans, counted in the file (whatever the sample rate); None for
        recorded positions.
    channels : Mapping[str, numpy.ndarray]
        Further per-point values by name, each as long as ``x``. Recorded layers: ``t`` (time
        in s, from the file or counted at the sample rate), ``power`` (W, or the laser's on/off
        state) where the file has it, and the sensor signals by their names in the file.
        Planned layers: ``kind`` (int8: :data:`KIND_JUMP`, :data:`KIND_HATCH` or
        :data:`KIND_CONTOUR`) and ``planned_index`` (int64: the index in ``vectors`` of the
        vector the sample lies on, -1 on a jump or a dwell).
    vectors : numpy.ndarray or None
        Planned layers: every lased vector of the layer in file order, rows of ``x_start,
        y_start, x_end, y_end`` (float64, shape (M, 4)), those too short to be sampled
        included; None for recorded layers.
    vector_kinds : numpy.ndarray or None
        Planned layers: the kind of each vector (int8, :data:`KIND_HATCH` or
        :data:`KIND_CONTOUR`); None for recorded layers.
    notes : tuple of str
        What the reader left out of the file and why, one line each (a group that is no
        layer, a column that holds no numbers), for the summary; on the first layer read of a
        file where they concern the whole file.
    """

    x: CoordinateArray
    y: CoordinateArray
    name: str
    where: str = ""
    index: int | None = None
    z: float | None = None
    part: str | None = None
    vector_class: str | None = None
    own_name: str | None = None
    unit: str | None = "mm"
    hatches: int | None = None
    channels: Mapping[str, npt.NDArray[np.generic]] = field(default_factory=dict)
    vectors: npt.NDArray[np.float64] | None = None
    vector_kinds: npt.NDArray[np.int8] | None = None
    notes: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        if (self.vectors is None) != (self.vector_kinds is None) or (
                self.vectors is not None and self.vector_kinds is not None and (
                    self.vectors.shape != (len(self.vector_kinds), 4))):
            raise ValueError("vectors (M, 4) and vector_kinds (M,) come together")
        for key, values in self.channels.items():
            if len(values) != len(self.x):
                raise ValueError(f"channel {key!r} has {len(values)} values for {len(self.x)} points")
        object.__setattr__(self, "channels", MappingProxyType(dict(self.channels)))


def prepared(layer: Layer, options: ReadOptions) -> Layer:
    """``layer`` as a reader gave it, made what the options ask: its sensor channels shifted by
    ``options.lag`` (:func:`lagged`), and refused where its time base makes it faster than any
    machine (:func:`check_speed`). Every way of reading a layer ends here, so that an option
    means the same for the library and the command."""
    check_speed(layer, options.rate, sampled=layer.vectors is not None)
    return lagged(layer, options.lag)


def check_speed(layer: Layer, rate: float, *, sampled: bool) -> None:
    """:class:`LayerError` where positions in mm travel faster on average than
    :data:`MAX_SPEED_MM_S` along the layer: over its time channel ``t``, or, where it has none
    and is ``sampled`` at ``rate`` Hz (a planned layer, or positions whose durations are
    counted at the rate), over its samples. Positions without a time base make no claim of
    speed until then."""
    times = layer.channels.get("t")
    if layer.unit != "mm" or len(layer.x) < 2 or (times is None and not sampled):
        return
    by_rate = times is None or _counted(times, rate)
    if times is None or by_rate:
        duration = (len(layer.x) - 1) / rate
    else:  # fmax and fmin pass over NaN, and give NaN only where every time is NaN
        duration = float(np.fmax.reduce(times) - np.fmin.reduce(times))
    if not duration > 0:
        return
    # The path through every k-th sample is no longer than the path (each chord is no longer
    # than the stretch it cuts): a speed that is too high along it is too high along the path,
    # in a few thousand steps rather than one a sample.
    stride = max(1, (len(layer.x) - 1) // _CHORDS)
    x, y = layer.x[::stride], layer.y[::stride]
    if (len(layer.x) - 1) % stride:
        x, y = np.append(x, layer.x[-1]), np.append(y, layer.y[-1])
    with np.errstate(invalid="ignore", over="ignore"):
        length = float(np.nansum(np.hypot(np.diff(x), np.diff(y))))
    speed = length / duration
    if speed <= MAX_SPEED_MM_S:
        return
    timed = (f"at the sample rate {rate:g} Hz its {len(layer.x)} samples span {duration:.3g} s"
             if by_rate else f"its time channel t spans {duration:.3g} s")
    raise LayerError(
        f"{timed}, a mean speed of at least {speed:.3g} mm/s over at least {length:.6g} mm of "
        f"path, faster than any machine travels ({MAX_SPEED_MM_S / 1000:g} m/s): "
        + ("check the rate" if by_rate else "check the unit of t"))


# Chords of the path the speed is measured along: enough that a chord spans far less than a
# hatch of any real layer.
_CHORDS = 1 << 12


def _counted(times: npt.NDArray[np.generic], rate: float) -> bool:
    """Whether ``times`` is the time base counted at ``rate`` for a layer without one."""
    return (len(times) > 1 and bool(times[0] == 0)
            and bool(np.isclose(times[1], 1.0 / rate, rtol=1e-9, atol=0.0)))


def lagged(layer: Layer, lag: int) -> Layer:
    """``layer`` with its sensor channels (all but :data:`POSITION_CHANNELS`) shifted by
    ``lag`` samples: position i gets the sensor value of sample i + ``lag``, NaN where that is
    outside the layer (integer signals become float64 to hold it). A lag as long as the layer
    or longer leaves no sensor value at all: :class:`LayerError`."""
    if not lag:
        return layer
    count = len(layer.x)
    if abs(lag) >= count:
        raise LayerError(f"a lag of {lag} samples is longer than the layer, which holds "
                         f"{count} samples")
    channels = dict(layer.channels)
    for name, values in layer.channels.items():
        if name in POSITION_CHANNELS:
            continue
        kind = values.dtype if np.issubdtype(values.dtype, np.floating) else np.float64
        shifted = np.full(count, np.nan, dtype=kind)
        if lag > 0:
            shifted[:count - lag] = values[lag:]
        else:
            shifted[-lag:] = values[:count + lag]
        channels[name] = shifted
    return replace(layer, channels=channels)


def safe_name(name: str) -> str:
    """``name`` reduced to characters that every file system takes."""
    return "".join(c if c.isalnum() or c in "._-+=@" else "_" for c in name) or "layer"
