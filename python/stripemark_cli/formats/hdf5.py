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
- **Recorded positions**: any group that holds both position datasets (``--x-column`` and
  ``--y-column``, ``X``/``Y`` by default, any case) is a layer, in natural order of their
  paths (``layer_2`` before ``layer_10``). The datasets are 1-D or of shape (1, N). Every other
  dataset of the group of that length is a channel (``--channels`` chooses): ``P`` or
  ``power`` becomes ``power``, a time dataset (``t``, ``time``, ``timestamp``; in s, or in the
  unit its ``units`` attribute names: ``ms``, ``us``, ``ns``) becomes ``t``; without one,
  samples are 1/``--rate`` apart (10 µs by default).

``--layer`` names a layer by its group (``/layers/7`` or ``7``), or by its index from 0. The
file's layout is read when it is opened, and every chosen layer checked there (datasets present,
shapes, lengths); each layer's data is read when it is taken, so memory holds one layer.
"""

from __future__ import annotations

from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..layer import (KIND_CONTOUR, KIND_HATCH, Layer, LayerError, ReadOptions, safe_name,
                     stable_name)
from ..sampling import planned_channels, sample_moves
from .base import Format
from .limits import check_layer
from .recorded import (channel_names, choose_layers, find_name, natural_key, optional_module,
                       recorded_layer)

__all__ = ["FORMAT", "HDF5Layers"]

#: Columns of a planned scan row.
SCAN_COLUMNS = ("x_start", "x_end", "y_start", "y_end", "time")
_TIME_UNITS = {"s": 1.0, "sec": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6, "\u03bcs": 1e-6,
               "ns": 1e-9}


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
    try:
        shaped = _length_and_row(dataset)
        if shaped is None:
            raise LayerError(f"dataset {label!r} has shape {dataset.shape}: expected (N,) or (1, N)")
        values = dataset[0] if shaped[1] else dataset[()]
    except LayerError:
        raise
    except (OSError, ValueError, KeyError, RuntimeError) as error:
        raise LayerError(f"cannot read dataset {label!r}: {error}") from None
    return np.asarray(values)


class HDF5Layers:
    """The chosen layers of an HDF5 file, each read when it is taken."""

    def __init__(self, path: Path, options: ReadOptions) -> None:
        h5py = _h5py()
        self._path = path
        self._options = options
        with _open_file(h5py, path) as handle:
            scans = handle.get("scans")
            self.planned = isinstance(scans, h5py.Group) and any(
                isinstance(item, h5py.Dataset) for item in scans.values())
            if self.planned:
                names = sorted((f"scans/{key}" for key, item in scans.items()
                                if isinstance(item, h5py.Dataset)), key=natural_key)
            else:
                names = sorted(self._position_groups(h5py, handle), key=natural_key)
            if not names:
                raise LayerError(
                    f"no layer: no group holds datasets {options.x_column!r} and "
                    f"{options.y_column!r}, and there is no /scans group")
            self._names = names
            self._chosen = choose_layers([n.removeprefix("scans/") for n in names],
                                         options.layer, "layer")
            for index in self._chosen:
                self._check(h5py, handle, names[index])
        self._width = max(4, len(str(len(names) - 1)))

    def _position_groups(self, h5py: Any, handle: Any) -> list[str]:
        found: list[str] = []

        def visit(name: str, item: Any) -> None:
            if isinstance(item, h5py.Group) and self._positions(list(item.keys())) is not None:
                found.append(name)

        if self._positions(list(handle.keys())) is not None:
            found.append("/")
        handle.visititems(visit)
        return found

    def _positions(self, keys: list[str]) -> tuple[str, str] | None:
        try:
            return (find_name(keys, self._options.x_column, "", ""),
                    find_name(keys, self._options.y_column, "", ""))
        except LayerError:
            return None

    def _where(self, name: str) -> str:
        return f"layer {name.removeprefix('scans/')}"

    def _check(self, h5py: Any, handle: Any, name: str) -> None:
        """Refuses, before anything is read, a chosen layer whose datasets are missing or of
        the wrong shapes or lengths."""
        where = self._where(name)
        item = handle[name]
        if self.planned:
            if len(item.shape) != 2 or item.shape[1] != len(SCAN_COLUMNS):
                raise LayerError(f"{where}: dataset of shape {item.shape}: expected (N, 5) "
                                 f"rows of {', '.join(SCAN_COLUMNS)}")
            return
        x_name, y_name = self._positions(list(item.keys()))  # type: ignore[misc]
        lengths = {}
        for label in [x_name, y_name, *self._channels(h5py, item, x_name, y_name, where)]:
            dataset = item[label]
            shaped = _length_and_row(dataset) if isinstance(dataset, h5py.Dataset) else None
            if shaped is None:
                raise LayerError(f"{where}: dataset {label!r} has shape "
                                 f"{getattr(dataset, 'shape', '(a group)')}: expected (N,) or (1, N)")
            lengths[label] = shaped[0]
        if len(set(lengths.values())) > 1:
            shown = ", ".join(f"{label!r} {count}" for label, count in lengths.items())
            raise LayerError(f"{where}: unequal lengths: {shown}")
        check_layer(lengths[x_name], sum(item[label].dtype.itemsize for label in lengths
                                         if label not in (x_name, y_name)), self._options, where)

    def _channels(self, h5py: Any, group: Any, x_name: str, y_name: str, where: str) -> list[str]:
        keys = list(group.keys())
        length = _length_and_row(group[x_name])

        def usable(key: str) -> bool:
            item = group[key]
            return (isinstance(item, h5py.Dataset) and item.dtype.kind in "biuf"
                    and length is not None and _length_and_row(item) == length)

        return channel_names(keys, (x_name, y_name), self._options, "dataset", where,
                             usable=usable)

    def __len__(self) -> int:
        return len(self._chosen)

    def __iter__(self) -> Iterator[Layer]:
        h5py = _h5py()
        with _open_file(h5py, self._path) as handle:
            for index in self._chosen:
                yield self._one(h5py, handle, index)

    def layer_at(self, position: int) -> Layer:
        """The layer at ``position`` of those chosen, read alone (a worker of a whole build
        reads only its own layer)."""
        h5py = _h5py()
        with _open_file(h5py, self._path) as handle:
            return self._one(h5py, handle, self._chosen[position])

    def _one(self, h5py: Any, handle: Any, index: int) -> Layer:
        name = self._names[index]
        try:
            return (self._scan(handle, name, index) if self.planned
                    else self._recorded(h5py, handle, name, index))
        except LayerError as error:
            raise LayerError(f"{self._where(name)}: {error}") from None

    def _name(self, name: str, index: int) -> str:
        tail = name.removeprefix("scans/").strip("/").replace("/", "_") or "root"
        return safe_name(f"{self._path.stem}_{tail}")

    def _recorded(self, h5py: Any, handle: Any, name: str, index: int) -> Layer:
        group = handle[name]
        where = self._where(name)
        x_name, y_name = self._positions(list(group.keys()))  # type: ignore[misc]
        channels = {}
        for label in self._channels(h5py, group, x_name, y_name, where):
            values = _read_1d(group[label], label)
            scale = _time_scale(group[label]) if stable_name(label) == "t" else 1.0
            channels[label] = values.astype(np.float64) * scale if scale != 1.0 else values
        return recorded_layer(
            self._name(name, index), _read_1d(group[x_name], x_name),
            _read_1d(group[y_name], y_name), channels, self._options, labels=(x_name, y_name),
            where=where, index=index, own_name=None if name == "/" else name)

    def _scan(self, handle: Any, name: str, index: int) -> Layer:
        try:
            rows = np.asarray(handle[name][()], dtype=np.float64)
        except (OSError, ValueError, RuntimeError) as error:
            raise LayerError(f"cannot read the scan rows: {error}") from None
        x_start, x_end, y_start, y_end, travel = rows.T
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
            with np.errstate(divide="ignore", invalid="ignore"):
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


def _time_scale(dataset: Any) -> float:
    unit = dataset.attrs.get("units", dataset.attrs.get("unit", "s"))
    if isinstance(unit, bytes):
        unit = unit.decode("utf-8", "replace")
    if isinstance(unit, np.ndarray):
        unit = unit.tolist()
    scale = _TIME_UNITS.get(str(unit).strip())
    if scale is None:
        raise LayerError(f"time dataset {dataset.name!r} is in {unit!r}: expected s, ms, us or ns")
    return scale


def _open(path: Path, options: ReadOptions) -> HDF5Layers:
    return HDF5Layers(path, options)


FORMAT = Format("hdf5", (".h5", ".hdf5", ".he5"), "an HDF5 file (.h5, .hdf5)", open=_open,
                layered=True)
