"""What every format module provides, and the file opening they share.

A format module defines ``FORMAT``, a :class:`Format`: the suffixes it is chosen by, how it
opens a file (``open(path, options)`` gives the file's layers, a sized iterable that reads or
samples each layer as it is taken), and, for formats written as outputs, a writer of named
columns. The registry in :mod:`stripemark_cli.formats` picks the format of a path.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import IO, BinaryIO, Protocol, TextIO

import numpy as np
import numpy.typing as npt

from ..layer import Layer, LayerError, ReadOptions

__all__ = ["Format", "Layers", "OneLayer", "layer_at", "open_binary", "open_failure", "open_text", "read_bytes"]

Columns = Mapping[str, npt.NDArray[np.generic]]


class Layers(Protocol):
    """The layers of one file: ``len()`` is known before any is read. Files of many layers
    may also give one layer alone, ``layer_at(position)`` (see :func:`layer_at`)."""

    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Layer]: ...


def layer_at(layers: Layers, position: int) -> Layer:
    """The layer at ``position`` of ``layers`` as iteration gives them: read alone where the
    format can, else by reading those before it too."""
    direct = getattr(layers, "layer_at", None)
    if direct is not None:
        return direct(position)  # type: ignore[no-any-return]
    for number, layer in enumerate(layers):
        if number == position:
            return layer
    raise IndexError(f"no layer {position}")


@dataclass(frozen=True)
class Format:
    """One kind of file.

    ``shown`` names it in messages ("a .txt layer"); ``open`` reads it (None for formats that
    are only written); ``layered`` says whether a file holds layers to choose from;
    ``reads`` gives every file that reading ``path`` opens (a .npy pair is two); ``name_of``
    the name of its outputs in a folder; ``taken`` whether a folder listing takes an entry,
    or why not (None: taken; "": left out without a word; any other text: left out with that
    note); ``write`` writes named columns (None where the format is not written); ``table``
    whether it takes the per-scanline table, ``dataset`` whether an output of it for several
    layers is one dataset folder of them, and ``missing`` why it cannot be written on this
    installation (None: it can); ``can_open`` looks into a file of its suffixes and says why
    this format does not read it (one line, with a hint), or None where it does, for layouts
    that share a suffix (planned and recorded HDF5).
    """

    name: str
    suffixes: tuple[str, ...]
    shown: str
    open: Callable[[Path, ReadOptions], Layers] | None = None
    layered: bool = False
    reads: Callable[[Path], tuple[Path, ...]] = lambda path: (path,)
    name_of: Callable[[Path], str] = lambda path: path.stem
    taken: Callable[[Path], str | None] = lambda path: None
    write: Callable[[IO[bytes], Columns], None] | None = None
    table: bool = False
    dataset: bool = False
    missing: Callable[[], str | None] = lambda: None
    can_open: Callable[[Path], str | None] = lambda path: None


class OneLayer:
    """The one layer of a file of one scan path, read when it is taken."""

    def __init__(self, read: Callable[[], Layer]) -> None:
        self._read = read

    def __len__(self) -> int:
        return 1

    def __iter__(self) -> Iterator[Layer]:
        yield self._read()


def open_failure(error: OSError) -> LayerError:
    """The one-line reason a file cannot be opened."""
    if isinstance(error, FileNotFoundError):
        return LayerError("no such file")
    if isinstance(error, IsADirectoryError):
        return LayerError("is a directory, not a file")
    return LayerError(f"cannot open: {error.strerror or error}")


def open_text(path: Path) -> TextIO:
    try:
        # utf-8-sig: spreadsheet programs often start a CSV file with a byte-order mark.
        return open(path, newline="", encoding="utf-8-sig")
    except OSError as error:
        raise open_failure(error) from None


def open_binary(path: Path) -> BinaryIO:
    try:
        return open(path, "rb")
    except OSError as error:
        raise open_failure(error) from None


def read_bytes(path: Path) -> bytes:
    with open_binary(path) as handle:
        try:
            return handle.read()
        except OSError as error:
            raise open_failure(error) from None
