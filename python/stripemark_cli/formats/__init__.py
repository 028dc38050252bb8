"""The file formats, one module each, and the one registry that picks a file's format.

Each module defines ``FORMAT`` (see :class:`.base.Format`); :data:`FORMATS` lists them in the
order messages name them. :func:`read_layers` is the one reader of every format.
"""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path

from ..layer import Layer, LayerChoice, LayerError, ReadOptions
from . import common_layer, csv_, ilt, npy, npz, planned
from .base import Format, Layers

__all__ = ["FORMATS", "INPUT_SUFFIXES", "Format", "Layers", "format_for", "inputs_shown",
           "open_layers", "read_layers"]

FORMATS: tuple[Format, ...] = (
    csv_.FORMAT, npz.FORMAT, npy.FORMAT, planned.FORMAT, common_layer.FORMAT, ilt.FORMAT)

#: The suffixes of every readable format.
INPUT_SUFFIXES: tuple[str, ...] = tuple(
    suffix for kind in FORMATS if kind.open is not None for suffix in kind.suffixes)


def format_for(path: Path) -> Format | None:
    """The format a file's suffix says, or None."""
    suffix = path.suffix.lower()
    return next((kind for kind in FORMATS if suffix in kind.suffixes), None)


def inputs_shown() -> str:
    """The readable formats, for messages: "NAME.csv, NAME.npz, ... or an .ilt archive"."""
    shown = [kind.shown for kind in FORMATS if kind.open is not None]
    return ", ".join(shown[:-1]) + f" or {shown[-1]}"


def open_layers(path: Path | str, options: ReadOptions) -> Layers:
    """The layers of ``path`` in the format its name says; see :func:`read_layers`."""
    path = Path(path)
    kind = format_for(path)
    if kind is None or kind.open is None:
        raise LayerError(f"unknown file type {path.suffix or '(no suffix)'!r}: expected "
                         f"{inputs_shown()}")
    if options.layer is not None and not kind.layered:
        raise ValueError(f"layer={options.layer!r}: {kind.shown} holds one scan path; layers "
                         "are chosen in .cli files and .ilt archives")
    return kind.open(path, options)


def read_layers(
    path: Path | str,
    *,
    x_column: str = "x",
    y_column: str = "y",
    rate: float = ReadOptions.rate,
    grid: float | None = None,
    layer: LayerChoice = None,
    speed: float = ReadOptions.speed,
) -> Iterator[Layer]:
    r"""The layers of a scan-path file, in the format its name says, one at a time.

    Parameters
    ----------
    path : str or pathlib.Path
        ``NAME.csv`` (a header row; columns by name), ``NAME_x.npy`` or ``NAME_y.npy`` (the
        pair), ``NAME.npz``, a planned layer ``NAME.txt``, a Common Layer Interface file
        ``NAME.cli`` (ASCII or binary) or an ``NAME.ilt`` archive of them.
    x_column, y_column : str
        The columns (CSV) or arrays (.npz) of the positions; default ``x`` and ``y``.
    rate : float
        Sample rate in Hz at which planned layers (.txt, .cli, .ilt) are walked; default 100 kHz.
    grid : float, optional
        Step in mm to which positions sampled from planned layers are rounded.
    layer : int, float or str, optional
        The layer of a .cli or .ilt file: an int is an index counted from 0, a float a height
        in mm, a str either ("3", "0.09"), as ``--layer`` takes it. Default: every layer.
        Other formats hold one scan path, and refuse it with ``ValueError``.
    speed : float
        Laser speed in mm/s along .cli vectors where the file gives none; default 780.

    Yields
    ------
    Layer
        ``x``, ``y`` (positions in mm), ``name``, ``where`` (which layer, for messages), and
        what the format carries: ``index`` and ``z`` of a layer of a .cli file, ``part`` and
        ``vector_class`` of an .ilt member, ``hatches`` (the hatches a planned layer plans)
        and ``channels`` (per-point arrays by name, such as ``hatch`` or ``vector``).

    Raises
    ------
    LayerError
        For a file that cannot be read, in one line naming the problem. Files of many layers
        (.cli, .ilt) are read and checked before the first layer is given; each layer is
        sampled as it is taken.
    ValueError
        For an option that is not valid (a rate that is not a positive number, ``layer`` for a
        file of one scan path).

    Examples
    --------
    A layer of two hatches 4 mm long, 1 mm apart, walked at 1000 mm/s and sampled at 1 kHz:
    9 mm of path, 10 samples.

    >>> import stripemark, stripemark_cli
    >>> from pathlib import Path
    >>> _ = Path("part.cli").write_text(
    ...     "$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n$$GEOMETRYSTART\n"
    ...     "$$LAYER/0.5\n$$HATCHES/1,2,0,0,0,4,1,4,1,0\n$$GEOMETRYEND\n")
    >>> for layer in stripemark_cli.read_layers("part.cli", rate=1000, speed=1000, layer=0.5):
    ...     ids = stripemark.annotate_scanlines(layer.x, layer.y)
    ...     print(layer.where, len(ids), layer.hatches, layer.x[:3], layer.y[:3])
    layer 0 (z 0.5 mm) 10 2 [0. 0. 0.] [0. 1. 2.]
    """
    options = ReadOptions(x_column=x_column, y_column=y_column, rate=rate, grid=grid,
                          layer=layer, speed=speed)
    opened = open_layers(path, options)
    return iter(opened)
