"""``NAME_x.npy`` with ``NAME_y.npy``: one 1-D array of positions in each; either file names
the pair. Written: a single array (the ids alone)."""

from __future__ import annotations

import os

from collections.abc import Mapping
from pathlib import Path
from typing import IO

import numpy as np
import numpy.typing as npt

from ..layer import CoordinateArray, Layer, LayerError, ReadOptions
from .arrays import coordinates
from .base import Format, OneLayer, open_binary
from .limits import check_array

__all__ = ["FORMAT", "pair_name", "read_npy_pair", "write_array"]

_TAILS = ("_x.npy", "_y.npy")


def pair_name(path: Path) -> str | None:
    """``NAME`` for ``NAME_x.npy`` or ``NAME_y.npy``; None for any other name."""
    name = path.name
    for tail in _TAILS:
        if name.lower().endswith(tail) and len(name) > len(tail):
            return name[: -len(tail)]
    return None


def _members(path: Path) -> tuple[Path, ...]:
    stem = pair_name(path)
    if stem is None:
        return (path,)
    return (path.with_name(f"{stem}_x.npy"), path.with_name(f"{stem}_y.npy"))


def read_npy_pair(path: Path | str) -> tuple[CoordinateArray, CoordinateArray]:
    """The arrays of ``NAME_x.npy`` and ``NAME_y.npy``; ``path`` is either of the two."""
    path = Path(path)
    if pair_name(path) is None:
        raise LayerError(
            "a .npy input must be one of a pair NAME_x.npy and NAME_y.npy, "
            f"but {path.name!r} ends in neither _x.npy nor _y.npy"
        )
    x_path, y_path = _members(path)
    for member in (x_path, y_path):
        if not member.exists():
            raise LayerError(f"the pair is incomplete: {member.name} does not exist")
    return coordinates(_load(x_path), _load(y_path), x_path.name, y_path.name)


def _load(path: Path) -> npt.NDArray[np.generic]:
    with open_binary(path) as handle:
        try:
            check_array(handle, os.fstat(handle.fileno()).st_size, "it", None)
            loaded = np.load(handle, allow_pickle=False)
        except LayerError as error:
            raise LayerError(f"unreadable .npy file {path.name}: {error}") from None
        except (ValueError, OSError, EOFError) as error:
            raise LayerError(f"unreadable .npy file {path.name}: {error}") from None
    if not isinstance(loaded, np.ndarray):
        raise LayerError(f"{path.name} is not a .npy array")
    return loaded


def write_array(handle: IO[bytes], columns: Mapping[str, npt.NDArray[np.generic]]) -> None:
    """The one column given, as a .npy array."""
    if len(columns) != 1:
        raise ValueError(f"a .npy file holds one array, not {len(columns)}")
    (array,) = columns.values()
    np.save(handle, array, allow_pickle=False)


def _taken(path: Path) -> str | None:
    # One file per pair: NAME_y.npy stands aside when NAME_x.npy is there.
    stem = pair_name(path)
    if stem is not None and path.name.lower().endswith("_y.npy") and (
            path.with_name(f"{stem}_x.npy").exists()):
        return ""
    return None


def _open(path: Path, options: ReadOptions) -> OneLayer:
    return OneLayer(lambda: Layer(*read_npy_pair(path), pair_name(path) or path.stem))


FORMAT = Format("npy", (".npy",), "NAME_x.npy with NAME_y.npy", open=_open, reads=_members,
                name_of=lambda path: pair_name(path) or path.stem, taken=_taken, write=write_array)
