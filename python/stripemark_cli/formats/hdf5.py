"""``NAME.h5`` / ``NAME.hdf5``: recorded positions or planned scans in HDF5 (needs h5py, the
``hdf5`` extra).

Two layouts, told apart by the file's content:

- **Planned scans**: a group ``/scans`` of 2-D datasets, one per layer, of shape (N, 5). Each
  row is a lased segment, ``x_start, x_end, y_start, y_end`` (mm) and its time of travel (s),
  walked at its own speed; the moves between rows are jumps, made at the speed of the segment
  they lead to (``--speed`` where that segment takes no time). A row that starts where the
  previous one ends, or ends where the next one starts, is part of a contour or polyline; a
  row with jumps on both sides is a hatch. The layer is sampled at ``--rate`` like a ``.txt``
  layer, with the ``kind`` and ``planned_index`` (the row) channels.
  Rows of recorded samples stored there instead (a time base in the first column, positions
  that move a little from row to row) are refused as not planned scans.
- **Recorded positions**: any group that holds both position datasets (``--x-column`` and
  ``--y-column``, ``X``/``Y`` by default, any case) is a layer, in natural order of their
  paths (``layer_2`` before ``layer_10``). The datasets are 1-D or of shape (1, N), in mm, or
  in the unit their ``units`` attribute names (``mm``, ``um``, ``m``; any other, such as
  ``counts``, and integer positions without one, are taken as they are, in no known unit).
  Every other numeric dataset of the group of N values, 1-D or (1, N), is a channel
  (``--channels`` chooses): ``P`` or ``power`` becomes ``power``, a time dataset (``t``,
  ``time``, ``timestamp``; in s, or in the unit its ``units`` attribute names: ``ms``, ``us``,
  ``ns``) becomes ``t``; without one, samples are 1/``--rate`` apart (10 µs by default).
  Datasets of a layer that are no channel, and groups of data that are no layer, are named in
  a note. A group holding one position dataset but not the other, or named like the layers
  (``layer_7`` beside ``layer_2``) but holding neither, is a broken layer: refused, naming it,
  when it is chosen.

``--layer`` names a layer by its group (``/layers/7`` or ``7``), or by its index from 0 among
every layer group of the file, broken ones included, so that a broken group moves no other's
index. The file's layout is read when it is opened, and every chosen layer checked there
(datasets present, shapes, lengths, sizes); each layer's data is read when it is taken, so
memory holds one layer.
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..layer import (KIND_CONTOUR, KIND_HATCH, Layer, LayerError, ReadOptions, safe_name,
                     stable_name)
from .. import sampling
from ..sampling import planned_channels, sample_moves
from .base import Format
from .recorded import (channel_names, choose_layers, find_name, layer_groups, leave_broken,
                       listed, natural_key, optional_module, printable, recorded_layer)
from .limits import check_layer

__all__ = ["FORMAT", "HDF5Layers"]

#: Columns of a planned scan row.
SCAN_COLUMNS = ("x_start", "x_end", "y_start", "y_end", "time")
_TIME_UNITS = {"s": 1.0, "sec": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "\u03bcs": 1e-6,
               "ns": 1e-9}
# Units of positions, as the factor to mm.
_LENGTH_UNITS = {"mm": 1.0, "um": 1e-3, "µm": 1e-3, "\u03bcm": 1e-3, "m": 1e3}
# Rows of a /scans dataset looked at to tell recorded samples from planned scans.
_ROWS_LOOKED_AT = 4096
# What h5py raises for a file whose structure is damaged; the library gives no one class.
_DAMAGED = (OSError, RuntimeError, KeyError, ValueError, TypeError, UnicodeDecodeError,
            AttributeError)


def _h5py() -> Any:
    return optional_module("h5py", "hdf5")


def _open_file(h5py: Any, path: Path) -> Any:
    try:
        return h5py.File(path, "r")
    except FileNotFoundError:
        raise LayerError("no such file") from None
    except IsADirectoryError:
        raise LayerError("is a directory, not a file") from None
    except OSError as error:
        # h5py says "truncated file", "file signature not found" and the like.
        reason = str(error).split("(", 1)[-1].rstrip(")") if "(" in str(error) else str(error)
        raise LayerError(f"not a readable HDF5 file: {reason}") from None
    except _DAMAGED as error:
        raise LayerError(f"not a readable HDF5 file: {error}") from None


@contextmanager
def _readable(what: str = "not a readable HDF5 file") -> Iterator[None]:
    """Turns what h5py raises on a damaged file into one line."""
    try:
        yield
    except LayerError:
        raise
    except _DAMAGED as error:
        text = str(error).strip().splitlines()
        raise LayerError(f"{what}: {text[0] if text else type(error).__name__}") from None


def _unit(dataset: Any) -> str:
    unit = dataset.attrs.get("units", dataset.attrs.get("unit", ""))
    if isinstance(unit, bytes):
        unit = unit.decode("utf-8", "replace")
    if isinstance(unit, np.ndarray):
        unit = unit.tolist()
    return str(unit).strip()


def _length_and_row(dataset: Any) -> tuple[int, bool] | None:
    """(N, whether it is a (1, N) row) for a dataset of the shapes a position file uses."""
    shape = dataset.shape
    if shape is None:
        return None
    if len(shape) == 1:
        return shape[0], False
    if len(shape) == 2 and shape[0] == 1:
        return shape[1], True
    return None


def _read_1d(dataset: Any, label: str) -> npt.NDArray[np.generic]:
    with _readable(f"cannot read dataset {label!r}"):
        shaped = _length_and_row(dataset)
        if shaped is None:
            raise LayerError(f"dataset {label!r} has shape {dataset.shape}: expected (N,) or (1, N)")
        values = dataset[0] if shaped[1] else dataset[()]
    return np.asarray(values)


def recorded_rows(rows: npt.NDArray[np.float64]) -> bool:
    """Whether rows of five columns are samples of a recorder (a time base, then positions)
    rather than planned scans (``x_start, x_end, y_start, y_end, time``): the first column
    rises in steps of one size, as a clock does, while the next two move by a small part of
    their extent from row to row, as positions sampled along a path do. A planned row's
    x_start and x_end are equal on hatches along y, which no clock and position are."""
    if len(rows) < 8 or not np.isfinite(rows).all():
        return False
    clock = np.diff(rows[:, 0])
    step = float(np.median(clock))
    if not step > 0 or not (np.abs(clock - step) <= 0.1 * step).mean() >= 0.9:
        return False
    if (rows[:, 0] == rows[:, 1]).mean() > 0.5:
        return False
    moves = np.hypot(np.diff(rows[:, 1]), np.diff(rows[:, 2]))
    extent = float(np.hypot(np.ptp(rows[:, 1]), np.ptp(rows[:, 2])))
    return bool(extent > 0 and np.median(moves) < 0.02 * extent)


def _where(name: str) -> str:
    return f"layer {printable(name.removeprefix('scans/'))}"


def _not_planned(name: str) -> str:
    """Why a /scans dataset of recorded samples is refused, with the layout to use."""
    return ("rows of recorded samples (a time base, then positions), not planned scans of "
            "x_start, x_end, y_start, y_end, time: store each recorded layer as a group of X "
            f"and Y datasets and its channels, such as /layer_{name.removeprefix('scans/')}/X")


def can_open(path: Path) -> str | None:
    """Why the planned scans of ``path`` are no planned scans (recorded samples stored under
    /scans), or None; a file that cannot be read is left to the reader's own message."""
    try:
        h5py = _h5py()
        with _open_file(h5py, path) as handle, _readable():
            for name in _scan_names(h5py, handle):
                if _recorded_scan(handle[name]):
                    return f"{_where(name)}: {printable(_not_planned(name))}"
    except LayerError:
        return None
    return None


def _scan_names(h5py: Any, handle: Any) -> list[str]:
    scans = handle.get("scans")
    if not isinstance(scans, h5py.Group):
        return []
    return sorted((f"scans/{key}" for key, item in scans.items()
                   if isinstance(item, h5py.Dataset)), key=natural_key)


def _recorded_scan(dataset: Any) -> bool:
    shape = dataset.shape
    if shape is None or len(shape) != 2 or shape[1] != len(SCAN_COLUMNS) or dataset.dtype.kind not in "biuf":
        return False
    return recorded_rows(np.asarray(dataset[:_ROWS_LOOKED_AT], dtype=np.float64))


class HDF5Layers:
    """The chosen layers of an HDF5 file, each read when it is taken."""

    #: It holds the names of the layers and no handle of the file: a build's workers are
    #: given it rather than opening the file again (each name looked at, checked).
    travels = True

    def __init__(self, path: Path, options: ReadOptions) -> None:
        h5py = _h5py()
        self._path = path
        self._options = options
        notes: list[str] = []
        with _open_file(h5py, path) as handle, _readable():
            names = _scan_names(h5py, handle)
            self.planned = bool(names)
            broken: dict[str, str] = {}
            if not self.planned:
                names, broken, others = layer_groups(
                    self._groups(h5py, handle), options.x_column, options.y_column, "group")
                if others:
                    notes.append(f"groups not read, holding no {options.x_column!r} and "
                                 f"{options.y_column!r}: {listed(others)}")
            if not names:
                raise LayerError(
                    f"no layer: no group holds datasets {options.x_column!r} and "
                    f"{options.y_column!r}, and there is no /scans group")
            self._names = names
            self._chosen = choose_layers([n.removeprefix("scans/") for n in names],
                                         options.layer, "layer")
            self._chosen = leave_broken(self._chosen, names, broken, options, notes)
            unused: list[str] = []
            for index in self._chosen:
                unused.extend(self._check(h5py, handle, names[index]))
            if unused:
                notes.append(f"datasets not read, no channel of their layer: {listed(unused)}")
        self._notes = tuple(notes)
        self._width = max(4, len(str(len(names) - 1)))

    def _groups(self, h5py: Any, handle: Any) -> dict[str, tuple[str | None, str | None, bool]]:
        """Every group: whether it holds the x dataset, the y dataset, any dataset."""
        found: dict[str, tuple[str | None, str | None, bool]] = {}

        def visit(name: str, item: Any) -> None:
            if isinstance(item, h5py.Group):
                found[name] = self._holds(h5py, item)

        found["/"] = self._holds(h5py, handle)
        handle.visititems(visit)
        return found

    def _holds(self, h5py: Any, group: Any) -> tuple[str | None, str | None, bool]:
        keys = list(group.keys())
        x, y = (self._find(keys, wanted)
                for wanted in (self._options.x_column, self._options.y_column))
        return x, y, any(isinstance(group.get(key), h5py.Dataset) for key in keys)

    @staticmethod
    def _find(keys: list[str], wanted: str) -> str | None:
        try:
            return find_name(keys, wanted, "", "")
        except LayerError:
            return None

    def _positions(self, keys: list[str]) -> tuple[str, str] | None:
        x, y = (self._find(keys, wanted) for wanted in (self._options.x_column,
                                                        self._options.y_column))
        return None if x is None or y is None else (x, y)

    def _where(self, name: str) -> str:
        return _where(name)

    def _check(self, h5py: Any, handle: Any, name: str) -> list[str]:
        """Refuses, before anything is read, a chosen layer whose datasets are missing or of
        the wrong shapes, lengths or sizes; gives the paths of its datasets that are no
        channel."""
        where = self._where(name)
        item = handle[name]
        if self.planned:
            if not isinstance(item, h5py.Dataset) or item.shape is None or len(
                    item.shape) != 2 or item.shape[1] != len(SCAN_COLUMNS):
                raise LayerError(f"{where}: dataset of shape {getattr(item, 'shape', None)}: "
                                 f"expected (N, 5) rows of {', '.join(SCAN_COLUMNS)}")
            _check_size(item.shape[0], where)
            if _recorded_scan(item):
                raise LayerError(f"{where}: {printable(_not_planned(name))}")
            return []
        # Each member looked up once: an h5py object is made at every lookup, and a file of
        # hundreds of layers took half a second to open where each was looked up four times.
        members = dict(item.items())
        x_name, y_name = self._positions(list(members))  # type: ignore[misc]
        lengths = {}
        channels = self._channels(h5py, members, x_name, y_name, where)
        for label in [x_name, y_name, *channels]:
            dataset = members[label]
            shaped = _length_and_row(dataset) if isinstance(dataset, h5py.Dataset) else None
            if shaped is None:
                raise LayerError(f"{where}: dataset {label!r} has shape "
                                 f"{getattr(dataset, 'shape', '(a group)')}: expected (N,) or (1, N)")
            lengths[label] = shaped[0]
        if len(set(lengths.values())) > 1:
            shown = ", ".join(f"{label!r} {count}" for label, count in lengths.items())
            raise LayerError(f"{where}: unequal lengths: {shown}")
        check_layer(lengths[x_name], sum(members[label].dtype.itemsize for label in lengths
                                         if label not in (x_name, y_name)), self._options, where)
        if self._options.channels is not None:
            return []
        prefix = "" if name == "/" else f"{name}/"
        return [f"{prefix}{key}" for key, dataset in members.items()
                if isinstance(dataset, h5py.Dataset) and key not in (x_name, y_name, *channels)]

    def _channels(self, h5py: Any, members: dict[str, Any], x_name: str, y_name: str,
                  where: str) -> list[str]:
        keys = list(members)
        shaped = _length_and_row(members[x_name])
        length = None if shaped is None else shaped[0]

        def usable(key: str) -> bool:
            item = members[key]
            if not isinstance(item, h5py.Dataset) or item.dtype.kind not in "biuf":
                return False
            # (N,) beside (1, N) positions, or the other way: the lengths are what agree.
            other = _length_and_row(item)
            return length is not None and other is not None and other[0] == length

        return channel_names(keys, (x_name, y_name), self._options, "dataset", where,
                             usable=usable)

    def __len__(self) -> int:
        return len(self._chosen)

    def __iter__(self) -> Iterator[Layer]:
        h5py = _h5py()
        with _open_file(h5py, self._path) as handle:
            for position, index in enumerate(self._chosen):
                yield self._one(h5py, handle, index, position)

    def layer_at(self, position: int) -> Layer:
        """The layer at ``position`` of those chosen, read alone (a worker of a whole build
        reads only its own layer)."""
        h5py = _h5py()
        with _open_file(h5py, self._path) as handle:
            return self._one(h5py, handle, self._chosen[position], position)

    def _one(self, h5py: Any, handle: Any, index: int, position: int) -> Layer:
        name = self._names[index]
        try:
            with _readable("cannot read it"):
                layer = (self._scan(handle, name, index) if self.planned
                         else self._recorded(h5py, handle, name, index))
        except LayerError as error:
            raise LayerError(f"{self._where(name)}: {error}") from None
        # The notes of the file go with its first layer, so that they are said once.
        return replace(layer, notes=self._notes) if position == 0 and self._notes else layer

    def _name(self, name: str, index: int) -> str:
        tail = name.removeprefix("scans/").strip("/").replace("/", "_") or "root"
        return safe_name(f"{self._path.stem}_{tail}")

    def _recorded(self, h5py: Any, handle: Any, name: str, index: int) -> Layer:
        members = dict(handle[name].items())  # each looked up once, as in _check
        where = self._where(name)
        x_name, y_name = self._positions(list(members))  # type: ignore[misc]
        channels = {}
        for label in self._channels(h5py, members, x_name, y_name, where):
            values = _read_1d(members[label], label)
            scale = _time_scale(members[label]) if stable_name(label) == "t" else 1.0
            channels[label] = values.astype(np.float64) * scale if scale != 1.0 else values
        x, y = _read_1d(members[x_name], x_name), _read_1d(members[y_name], y_name)
        unit = _unit(members[x_name])
        if unit in _LENGTH_UNITS:
            scale = _LENGTH_UNITS[unit]
            if scale != 1.0:
                x, y = x.astype(np.float64) * scale, y.astype(np.float64) * scale
            known: str | None = "mm"
        else:
            # Integers without a unit are encoder counts; a unit of no length ("counts") too.
            known = "mm" if not unit and x.dtype.kind == "f" and y.dtype.kind == "f" else None
        return recorded_layer(
            self._name(name, index), x, y, channels, self._options, labels=(x_name, y_name),
            where=where, index=index, own_name=None if name == "/" else name, unit=known)

    def _scan(self, handle: Any, name: str, index: int) -> Layer:
        try:
            rows = np.asarray(handle[name][()], dtype=np.float64)
        except (OSError, ValueError, RuntimeError) as error:
            raise LayerError(f"cannot read the scan rows: {error}") from None
        x_start, x_end, y_start, y_end, travel = rows.T
        if recorded_rows(rows):
            raise LayerError(printable(_not_planned(name)))
        if not np.isfinite(rows).all():
            bad = int(np.flatnonzero(~np.isfinite(rows).all(axis=1))[0])
            raise LayerError(f"row {bad}: a value is not finite")
        if (travel < 0).any():
            bad = int(np.flatnonzero(travel < 0)[0])
            raise LayerError(f"row {bad}: time of travel {travel[bad]} is negative")
        starts = np.column_stack((x_start, y_start))
        ends = np.column_stack((x_end, y_end))
        vectors = np.column_stack((x_start, y_start, x_end, y_end))
        kinds = _scan_kinds(starts, ends)
        if len(rows) == 0:
            x, y, vector = sample_moves(np.empty((0, 2)), np.empty((0, 2)), np.empty(0),
                                        np.empty(0, np.int32), rate_hz=self._options.rate)
        else:
            # Each row's own speed, which the jump to it takes too.
            length = np.hypot(x_end - x_start, y_end - y_start)
            with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
                speed = np.where(travel > 0, length / travel, np.nan)
            speed = np.where((speed > 0) & np.isfinite(speed), speed, self._options.speed)
            jump_from = np.vstack((starts[:1], ends[:-1]))
            jump = np.hypot(*(starts - jump_from).T) / speed
            move_starts = np.stack((jump_from, starts), axis=1).reshape(-1, 2)
            move_ends = np.stack((starts, ends), axis=1).reshape(-1, 2)
            durations = np.column_stack((jump, travel)).reshape(-1)
            labels = np.column_stack((np.full(len(rows), -1), np.arange(len(rows)))).reshape(-1)
            moving = durations > 0
            x, y, vector = sample_moves(
                move_starts[moving], move_ends[moving], durations[moving],
                labels[moving].astype(np.int32), rate_hz=self._options.rate,
                grid=self._options.grid, rest=(float(x_end[-1]), float(y_end[-1])))
        return Layer(x, y, self._name(name, index), where=self._where(name), index=index,
                     own_name=name.removeprefix("scans/"), hatches=int(np.count_nonzero(kinds == KIND_HATCH)),
                     channels=planned_channels(vector, kinds), vectors=vectors,
                     vector_kinds=kinds)


def _scan_kinds(starts: npt.NDArray[np.float64], ends: npt.NDArray[np.float64]
                ) -> npt.NDArray[np.int8]:
    """A row chained to a neighbour (it starts where the previous ends, or ends where the next
    starts) is part of a contour; a row between two jumps is a hatch."""
    kinds = np.full(len(starts), KIND_HATCH, dtype=np.int8)
    if len(starts) > 1:
        chained = (starts[1:] == ends[:-1]).all(axis=1)
        kinds[1:][chained] = KIND_CONTOUR
        kinds[:-1][chained] = KIND_CONTOUR
    return kinds


def _check_size(rows: int, where: str) -> None:
    # A damaged or sparse file may claim more values than memory holds; no layer has more
    # samples than a planned one may be given.
    if rows > sampling.MAX_SAMPLES:
        raise LayerError(f"{where}: {rows} values, more than {sampling.MAX_SAMPLES} a layer "
                         "may hold")


def _time_scale(dataset: Any) -> float:
    unit = _unit(dataset) or "s"
    scale = _TIME_UNITS.get(unit)
    if scale is None:
        raise LayerError(f"time dataset {dataset.name!r} is in {unit!r}: expected s, ms, us or ns")
    return scale


def _open(path: Path, options: ReadOptions) -> HDF5Layers:
    return HDF5Layers(path, options)


FORMAT = Format("hdf5", (".h5", ".hdf5", ".he5"), "an HDF5 file (.h5, .hdf5)", open=_open,
                layered=True, can_open=can_open)
