"""``NAME.tdms``: recorded positions in a TDMS file (needs npTDMS, the ``tdms`` extra).

Every group that holds both position channels (``--x-column`` and ``--y-column``, ``X``/``Y``
by default, any case) is a layer, in natural order of the group names; ``--layer`` names one,
or gives its index from 0 among every layer group, broken ones included: a group of one
position channel but not the other, or named like the layers but holding neither, which is
refused, naming it, when chosen. Groups of data that are no layer, and channels that are none
of a layer, are named in a note. Every other numeric channel of the group is a channel of the layer
(``--channels`` chooses), by its name; ``P`` or ``power`` becomes ``power``, a time channel
(``t``, ``time``) ``t``. Without a time channel, the position channel's waveform increment
(``wf_increment``, s) gives the time base where it is stored, else samples are 1/``--rate``
apart. The file's metadata is read when it is opened, and each layer's channels when it is
taken, so memory holds one layer.
"""

from __future__ import annotations

import logging
import struct
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np

from .. import sampling
from ..layer import Layer, LayerError, ReadOptions, safe_name, stable_name
from .base import Format, open_binary
from .recorded import (channel_names, choose_layers, find_name, layer_groups, leave_broken,
                       listed,
                       optional_module, printable, recorded_layer)

# What npTDMS raises for a damaged file; it has no one class for that.
_DAMAGED = (OSError, ValueError, EOFError, KeyError, IndexError, TypeError, struct.error,
            NotImplementedError, UnicodeDecodeError, OverflowError, MemoryError)

__all__ = ["FORMAT", "TdmsLayers"]


def _nptdms() -> Any:
    return optional_module("nptdms", "tdms")


def _one_line(error: BaseException) -> str:
    # npTDMS puts the bytes it could not read into its messages: escaped, and cut short.
    text = printable(str(error).strip() or type(error).__name__)
    return text if len(text) <= 200 else text[:200] + "..."


@contextmanager
def _open_file(nptdms: Any, path: Path) -> Iterator[Any]:
    """The file open for reading its metadata and then its channels; closed on every way out
    (npTDMS leaves a file it cannot read open, so it is given one it does not own). npTDMS
    logs what it repairs in a damaged file; the reader's outcome says it in one line instead."""
    # npTDMS gives each of its modules a logger of its own level and handler, set through one
    # manager.
    manager = getattr(sys.modules.get("nptdms.log"), "log_manager", None)
    level = getattr(manager, "log_level", None)
    if manager is not None:
        manager.set_level(logging.ERROR + 1)
    try:
        with open_binary(path) as raw:
            try:
                handle = nptdms.TdmsFile.open(raw)
            except _DAMAGED as error:
                raise LayerError(f"not a readable TDMS file: {_one_line(error)}") from None
            with handle:
                yield handle
    finally:
        if manager is not None:
            manager.set_level(level)


class TdmsLayers:
    """The chosen groups of a TDMS file, each read when it is taken."""

    def __init__(self, path: Path, options: ReadOptions) -> None:
        nptdms = _nptdms()
        self._path = path
        self._options = options
        with _open_file(nptdms, path) as handle:
            try:
                self._notes = self._layout(handle)
            except _DAMAGED as error:
                raise LayerError(f"not a readable TDMS file: {_one_line(error)}") from None

    def _layout(self, handle: Any) -> tuple[str, ...]:
        """Finds the layer groups and checks the chosen ones; gives the notes of the file."""
        options = self._options
        notes: list[str] = []
        holds = {group.name: self._holds(group) for group in handle.groups()}
        groups, broken, others = layer_groups(holds, options.x_column, options.y_column,
                                              "group")
        if not groups:
            raise LayerError(f"no layer: no group holds channels {options.x_column!r} "
                             f"and {options.y_column!r}")
        if others:
            notes.append(f"groups not read, holding no {options.x_column!r} and "
                         f"{options.y_column!r}: {listed(others)}")
        self._names = groups
        self._chosen = choose_layers(groups, options.layer, "group")
        self._chosen = leave_broken(self._chosen, groups, broken, options, notes)
        unused: list[str] = []
        for index in self._chosen:
            group = handle[groups[index]]
            positions = self._positions(group)
            assert positions is not None
            channels = self._channels(group, positions)
            lengths = {name: len(group[name]) for name in [*positions, *channels]}
            if len(set(lengths.values())) > 1:
                shown = ", ".join(f"{name!r} {count}" for name, count in lengths.items())
                raise LayerError(f"group {printable(groups[index])}: unequal lengths: {shown}")
            if lengths[positions[0]] > sampling.MAX_SAMPLES:
                raise LayerError(f"group {printable(groups[index])}: {lengths[positions[0]]} values, "
                                 f"more than {sampling.MAX_SAMPLES} a layer may hold")
            if options.channels is None:
                unused.extend(printable(f"{group.name}/{channel.name}") for channel in group.channels()
                              if channel.name not in (*positions, *channels))
        if unused:
            notes.append(f"channels not read, not numeric: {listed(unused)}")
        return tuple(notes)

    def _holds(self, group: Any) -> tuple[str | None, str | None, bool]:
        names = [channel.name for channel in group.channels()]
        x, y = (self._find(names, wanted)
                for wanted in (self._options.x_column, self._options.y_column))
        return x, y, bool(names)

    @staticmethod
    def _find(names: list[str], wanted: str) -> str | None:
        try:
            return find_name(names, wanted, "", "")
        except LayerError:
            return None

    def _positions(self, group: Any) -> tuple[str, str] | None:
        names = [channel.name for channel in group.channels()]
        x, y = (self._find(names, wanted) for wanted in (self._options.x_column,
                                                         self._options.y_column))
        return None if x is None or y is None else (x, y)

    def _channels(self, group: Any, positions: tuple[str, str]) -> list[str]:
        names = [channel.name for channel in group.channels()]

        def usable(name: str) -> bool:
            try:
                return np.dtype(group[name].dtype).kind in "biuf"
            except TypeError:
                return False  # a type npTDMS names but NumPy has not, such as a string

        return channel_names(names, positions, self._options, "channel", f"group {printable(group.name)}",
                             usable=usable)

    def __len__(self) -> int:
        return len(self._chosen)

    def __iter__(self) -> Iterator[Layer]:
        nptdms = _nptdms()
        with _open_file(nptdms, self._path) as handle:
            for position, index in enumerate(self._chosen):
                yield self._one(handle, index, position)

    def layer_at(self, position: int) -> Layer:
        """The layer at ``position`` of those chosen, read alone (a worker of a whole build
        reads only its own layer)."""
        nptdms = _nptdms()
        with _open_file(nptdms, self._path) as handle:
            return self._one(handle, self._chosen[position], position)

    def _one(self, handle: Any, index: int, position: int) -> Layer:
        name = self._names[index]
        try:
            layer = self._layer(handle[name], index)
        except LayerError as error:
            raise LayerError(f"group {printable(name)}: {error}") from None
        except _DAMAGED as error:
            raise LayerError(f"group {printable(name)}: cannot read its data: {_one_line(error)}") from None
        # The notes of the file go with its first layer, so that they are said once.
        return replace(layer, notes=self._notes) if position == 0 and self._notes else layer

    def _layer(self, group: Any, index: int) -> Layer:
        positions = self._positions(group)
        assert positions is not None
        x_channel = group[positions[0]]
        channels = {name: group[name][:] for name in self._channels(group, positions)}
        increment = x_channel.properties.get("wf_increment")
        if increment is not None and not any(stable_name(name) == "t" for name in channels):
            try:
                step = float(increment)
            except (TypeError, ValueError):
                raise LayerError(f"wf_increment {increment!r} is not a number") from None
            if not step > 0:
                raise LayerError(f"wf_increment {increment!r} is not a positive time step")
            channels = {"t": np.arange(len(x_channel), dtype=np.float64) * step, **channels}
        return recorded_layer(
            safe_name(f"{self._path.stem}_{group.name}"), x_channel[:], group[positions[1]][:],
            channels, self._options, labels=positions, where=f"group {printable(group.name)}",
            index=index, own_name=group.name)


def _open(path: Path, options: ReadOptions) -> TdmsLayers:
    return TdmsLayers(path, options)


FORMAT = Format("tdms", (".tdms",), "a .tdms file", open=_open, layered=True)
