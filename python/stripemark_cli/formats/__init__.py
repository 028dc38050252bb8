"""The file formats, one module each, and the one registry that picks a file's format.

Each module defines ``FORMAT`` (see :class:`.base.Format`); :data:`FORMATS` lists them in the
order messages name them. Every question about suffixes is answered here: which read
(:data:`INPUT_SUFFIXES`), which write ids and points (:data:`WRITTEN`) or tables
(:func:`table_suffixes`), which hold many layers (:func:`layered_shown`), which write a dataset
of layers (:func:`dataset_suffixes`). :func:`open_layers` is the one way a file's layers are
read, for :func:`read_layers` and for the command alike.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from pathlib import Path

from ..layer import Layer, LayerChoice, LayerError, ReadOptions, prepared
from . import common_layer, csv_, export, hdf5, ilt, npy, npz, parquet, planned, tdms
from .base import Format, Layers

__all__ = ["FORMATS", "INPUT_SUFFIXES", "WRITTEN", "Format", "Layers", "PreparedLayers",
           "dataset_suffixes", "format_for", "inputs_shown", "layered_shown", "open_layers",
           "prepare", "read_layers", "table_suffixes", "unwritable", "written_suffixes"]

FORMATS: tuple[Format, ...] = (
    csv_.FORMAT, npz.FORMAT, npy.FORMAT, planned.FORMAT, common_layer.FORMAT, ilt.FORMAT,
    hdf5.FORMAT, tdms.FORMAT, export.FORMAT, parquet.FORMAT)

#: The suffixes of every readable format.
INPUT_SUFFIXES: tuple[str, ...] = tuple(
    suffix for kind in FORMATS if kind.open is not None for suffix in kind.suffixes)

#: The formats the ids and points are written in, in the order messages name them; the first is
#: that of the files written into a folder unless ``--format`` says otherwise.
WRITTEN: tuple[Format, ...] = (npy.FORMAT, csv_.FORMAT, npz.FORMAT, parquet.FORMAT)
assert all(kind.write is not None and kind in FORMATS for kind in WRITTEN)


def written_suffixes() -> tuple[str, ...]:
    """The suffixes of the files the ids and points are written to."""
    return tuple(kind.suffixes[0] for kind in WRITTEN)


def table_suffixes() -> tuple[str, ...]:
    """The suffixes of the files a per-scanline table is written to."""
    return tuple(kind.suffixes[0] for kind in WRITTEN if kind.table)


def dataset_suffixes() -> tuple[str, ...]:
    """The suffixes of outputs that, for several layers, are one dataset folder of them."""
    return tuple(suffix for kind in WRITTEN if kind.dataset for suffix in kind.suffixes)


def unwritable(path: str) -> str | None:
    """Why an output named ``path`` (a file, or a folder of files of its suffix) cannot be
    written on this installation (a writer's library missing), or None."""
    kind = format_for(Path(path.rstrip("/")))
    return None if kind is None or kind.write is None else kind.missing()


def format_for(path: Path) -> Format | None:
    """The format a file's suffix says, or None."""
    suffix = path.suffix.lower()
    return next((kind for kind in FORMATS if suffix in kind.suffixes), None)


def inputs_shown() -> str:
    """The readable formats, for messages: "NAME.csv, NAME.npz, ... or an .ilt archive"."""
    return _listing([kind.shown for kind in FORMATS if kind.open is not None])


def layered_shown() -> str:
    """The formats of many layers, for messages: "a .cli file, an .ilt archive, ..."."""
    return _listing([kind.shown for kind in FORMATS if kind.layered], "and")


def _listing(shown: list[str], last: str = "or") -> str:
    return ", ".join(shown[:-1]) + f" {last} {shown[-1]}"


def open_layers(path: Path | str, options: ReadOptions) -> PreparedLayers:
    """The layers of ``path`` in the format its name says, each made what ``options`` ask
    (:func:`~stripemark_cli.layer.prepared`); see :func:`read_layers`."""
    path = Path(path)
    kind = format_for(path)
    if kind is None or kind.open is None:
        raise LayerError(f"unknown file type {path.suffix or '(no suffix)'!r}: expected "
                         f"{inputs_shown()}")
    if options.layer is not None and not kind.layered:
        raise ValueError(f"layer={options.layer!r}: {kind.shown} holds one scan path; layers "
                         f"are chosen in {layered_shown()}")
    refused = kind.can_open(path)
    if refused is not None:
        raise LayerError(refused)
    return prepare(kind.open(path, options), options)


def prepare(layers: Layers, options: ReadOptions) -> PreparedLayers:
    """``layers`` as a reader opened them, each made what ``options`` ask when it is taken."""
    return PreparedLayers(layers, options)


class PreparedLayers:
    """The layers of a file, each made what the options ask as it is taken.

    Iterating gives the layers and raises :class:`LayerError` at the first that cannot be
    read or prepared; :meth:`each` gives every layer with its own problem instead, so that a
    layer refused for itself (a lag longer than it) stops none of the others."""

    def __init__(self, layers: Layers, options: ReadOptions) -> None:
        self._layers = layers
        self._options = options

    def __len__(self) -> int:
        return len(self._layers)

    @property
    def travels(self) -> bool:
        """Whether it is small and holds no open file, so that it may be pickled to another
        process rather than the file opened there again."""
        return bool(getattr(self._layers, "travels", False))

    def __iter__(self) -> Iterator[Layer]:
        for layer, problem in self.each():
            if problem is not None:
                raise LayerError(f"{layer.where}: {problem}" if layer.where else str(problem))
            yield layer

    def each(self) -> Iterator[tuple[Layer, LayerError | None]]:
        """Every layer, prepared, with None; or as read, with why it cannot be taken. A
        :class:`LayerError` raised here (the file cannot be read on) ends the file."""
        for layer in self._layers:
            yield self._prepared(layer)

    def at(self, position: int) -> tuple[Layer, LayerError | None]:
        """The layer at ``position`` alone, as :meth:`each` gives it."""
        from .base import layer_at

        return self._prepared(layer_at(self._layers, position))

    def layer_at(self, position: int) -> Layer:
        layer, problem = self.at(position)
        if problem is not None:
            raise problem
        return layer

    def _prepared(self, layer: Layer) -> tuple[Layer, LayerError | None]:
        try:
            return prepared(layer, self._options), None
        except LayerError as error:
            return layer, error


def read_layers(
    path: Path | str,
    *,
    x_column: str = "x",
    y_column: str = "y",
    rate: float = ReadOptions.rate,
    grid: float | None = None,
    layer: LayerChoice = None,
    speed: float = ReadOptions.speed,
    channels: Sequence[str] | str | None = None,
    columns: Sequence[str] | str | None = None,
    skip_rows: int = 0,
    lag: int = 0,
    skip_broken: bool = False,
    memory: int | None = None,
) -> Iterator[Layer]:
    r"""The layers of a scan-path file, in the format its name says, one at a time.

    Parameters
    ----------
    path : str or pathlib.Path
        ``NAME.csv`` (a header row; columns by name), ``NAME_x.npy`` or ``NAME_y.npy`` (the
        pair), ``NAME.npz``, a planned layer ``NAME.txt``, a Common Layer Interface file
        ``NAME.cli`` (ASCII or binary) or an ``NAME.ilt`` archive of them; recorded layers in
        ``NAME.h5``/``NAME.hdf5`` (or planned scans there), ``NAME.tdms``, or a text export
        (``NAME.dat``, ``NAME.asc``, a ``.txt`` that is no planned layer).
    x_column, y_column : str
        The columns (CSV, text exports), arrays (.npz), datasets (HDF5) or channels (TDMS) of
        the positions; default ``x`` and ``y``, which find ``X`` and ``Y`` too.
    rate : float
        Sample rate in Hz at which planned layers (.txt, .cli, .ilt, HDF5 scans) are walked,
        and of recorded layers without a time base; default 100 kHz.
    grid : float, optional
        Step in mm to which positions sampled from planned layers are rounded.
    layer : int, float or str, optional
        The layer of a .cli or .ilt file: an int is an index counted from 0, a float a height
        in mm, a str either ("3", "0.09"), as ``--layer`` takes it. Default: every layer.
        Other formats hold one scan path, and refuse it with ``ValueError``.
    speed : float
        Laser speed in mm/s along .cli vectors where the file gives none, and of the jumps
        to an HDF5 scan row that takes no time; default 780.
    channels : sequence of str or str, optional
        The channels of a recorded layer to read, by their names in the file ("P,pd" or
        ``["P", "pd"]``); default every one.
    columns : sequence of str or str, optional
        The columns of a text export, by name or index from 0, each ``COLUMN`` or
        ``NAME=COLUMN``: x, y, then the channels. A .csv file given ``columns`` or
        ``skip_rows`` is read as an export.
    skip_rows : int
        Lines skipped at the start of a text export, before its header block.
    lag : int
        Sensor channels (all but ``t``, ``power``, ``kind``, ``planned_index``) shifted by this
        many samples: each position gets the value recorded ``lag`` samples later, NaN where
        there is none. A lag as long as a layer or longer is a :class:`LayerError` for it.
    skip_broken : bool
        Leave out, with a note, the broken layer groups of HDF5 and TDMS files (one position
        dataset without the other, or named like the layers but holding neither), instead of
        refusing the file; the other layers keep their indices either way.
    memory : int, optional
        The most memory in bytes a layer may take, checked from the sizes a file declares
        before the layer is read; default what the machine has available.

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
        sampled as it is taken. Also for a layer whose positions (in mm) travel faster than
        any machine, 100 m/s on average, over its time base: a wrong ``rate`` or time unit.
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
                          layer=layer, speed=speed,
                          channels=None if channels is None else tuple(channels) if not
                          isinstance(channels, str) else channels,  # type: ignore[arg-type]
                          columns=None if columns is None else tuple(columns) if not
                          isinstance(columns, str) else columns,  # type: ignore[arg-type]
                          skip_rows=skip_rows, lag=lag, skip_broken=skip_broken,
                          memory=memory)
    return iter(open_layers(path, options))
