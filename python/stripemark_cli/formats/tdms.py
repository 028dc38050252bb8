"""``NAME.tdms``: recorded positions in a TDMS file (needs npTDMS, the ``tdms`` extra).

Every group that holds both position channels (``--x-column`` and ``--y-column``, ``X``/``Y``
by default, any case) is a layer, in natural order of the group names; ``--layer`` names one,
or gives its index from 0. Every other numeric channel of the group is a channel of the layer
(``--channels`` chooses), by its name; ``P`` or ``power`` becomes ``power``, a time channel
(``t``, ``time``) ``t``. Without a time channel, the position channel's waveform increment
(``wf_increment``, s) gives the time base where it is stored, else samples are 1/``--rate``
apart. The file's metadata is read when it is opened, and each layer's channels when it is
taken, so memory holds one layer.
"""

from __future__ import annotations

import struct
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import numpy as np

from ..layer import Layer, LayerError, ReadOptions, safe_name, stable_name
from .base import Format, open_binary
from .limits import check_layer, refusing_logged
from .recorded import (channel_names, choose_layers, find_name, natural_key, optional_module,
                       recorded_layer)

__all__ = ["FORMAT", "TdmsLayers"]


def _nptdms() -> Any:
    return optional_module("nptdms", "tdms")


@contextmanager
def _open_file(nptdms: Any, path: Path) -> Iterator[Any]:
    """The file open for reading its metadata and then its channels; closed on every way out
    (npTDMS leaves a file it cannot read open, so it is given one it does not own)."""
    with open_binary(path) as raw, refusing_logged("nptdms", _SHORT, "declares more than it holds"):
        try:
            handle = nptdms.TdmsFile.open(raw)
        except (OSError, ValueError, EOFError, KeyError, IndexError, struct.error) as error:
            raise LayerError(f"not a readable TDMS file: {error}") from None
        with handle:
            yield handle


# What npTDMS says where a segment declares more values than the file holds, and then reads
# fewer: refused, since the data would be cut short.
_SHORT = ("not a multiple of the chunk size", "less data than expected", "Cropping data")


class TdmsLayers:
    """The chosen groups of a TDMS file, each read when it is taken."""

    def __init__(self, path: Path, options: ReadOptions) -> None:
        nptdms = _nptdms()
        self._path = path
        self._options = options
        with _open_file(nptdms, path) as handle:
            groups = sorted((group.name for group in handle.groups()
                             if self._positions(group) is not None), key=natural_key)
            if not groups:
                raise LayerError(f"no layer: no group holds channels {options.x_column!r} "
                                 f"and {options.y_column!r}")
            self._names = groups
            self._chosen = choose_layers(groups, options.layer, "group")
            for index in self._chosen:
                group = handle[groups[index]]
                positions = self._positions(group)
                assert positions is not None
                lengths = {name: len(group[name])
                           for name in [*positions, *self._channels(group, positions)]}
                if len(set(lengths.values())) > 1:
                    shown = ", ".join(f"{name!r} {count}" for name, count in lengths.items())
                    raise LayerError(f"group {groups[index]}: unequal lengths: {shown}")
                check_layer(lengths[positions[0]], sum(np.dtype(group[name].dtype).itemsize for name in
                            lengths if name not in positions), options, f"group {groups[index]}")

    def _positions(self, group: Any) -> tuple[str, str] | None:
        names = [channel.name for channel in group.channels()]
        try:
            return (find_name(names, self._options.x_column, "", ""),
                    find_name(names, self._options.y_column, "", ""))
        except LayerError:
            return None

    def _channels(self, group: Any, positions: tuple[str, str]) -> list[str]:
        names = [channel.name for channel in group.channels()]

        def usable(name: str) -> bool:
            return np.dtype(group[name].dtype).kind in "biuf"

        return channel_names(names, positions, self._options, "channel", f"group {group.name}",
                             usable=usable)

    def __len__(self) -> int:
        return len(self._chosen)

    def __iter__(self) -> Iterator[Layer]:
        nptdms = _nptdms()
        with _open_file(nptdms, self._path) as handle:
            for index in self._chosen:
                yield self._one(handle, index)

    def layer_at(self, position: int) -> Layer:
        """The layer at ``position`` of those chosen, read alone (a worker of a whole build
        reads only its own layer)."""
        nptdms = _nptdms()
        with _open_file(nptdms, self._path) as handle:
            return self._one(handle, self._chosen[position])

    def _one(self, handle: Any, index: int) -> Layer:
        name = self._names[index]
        try:
            return self._layer(handle[name], index)
        except LayerError as error:
            raise LayerError(f"group {name}: {error}") from None
        except (OSError, ValueError, EOFError, KeyError, IndexError) as error:
            raise LayerError(f"group {name}: cannot read its data: {error}") from None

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
            channels, self._options, labels=positions, where=f"group {group.name}",
            index=index, own_name=group.name)


def _open(path: Path, options: ReadOptions) -> TdmsLayers:
    return TdmsLayers(path, options)


FORMAT = Format("tdms", (".tdms",), "a .tdms file", open=_open, layered=True)
