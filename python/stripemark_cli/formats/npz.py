"""``NAME.npz``: an archive holding 1-D arrays of positions under the x and y names (``x`` and
``y`` unless told otherwise), and any further 1-D numeric arrays of their length as channels
by name (``--channels`` chooses); arrays that are none are named in a note. Written: every
named column as an array, so that the command's own output reads back with its channels."""

from __future__ import annotations

import zipfile
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import IO, Any, cast

import numpy as np
import numpy.typing as npt

from ..layer import CoordinateArray, Layer, LayerError, ReadOptions
from .arrays import coordinates
from .base import Format, OneLayer, open_binary
from .limits import check_array, check_member
from .recorded import recorded_layer

__all__ = ["FORMAT", "read_npz", "read_npz_arrays", "write_arrays"]

# The ids the command writes beside the positions; a labelling makes them anew.
_IDS = "scanline_id"


def read_npz(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[CoordinateArray, CoordinateArray]:
    """The arrays stored under ``x_name`` and ``y_name`` in an .npz archive."""
    x, y, _, _ = read_npz_arrays(path, x_name=x_name, y_name=y_name, channels=())
    return x, y


def read_npz_arrays(
    path: Path | str, *, x_name: str = "x", y_name: str = "y",
    channels: Sequence[str] | None = None,
) -> tuple[CoordinateArray, CoordinateArray, dict[str, npt.NDArray[np.generic]], list[str]]:
    """The positions of an .npz archive, its channels by name (those ``channels`` names
    where given, else every further 1-D numeric array of their length) and the notes of the
    arrays not read."""
    path = Path(path)
    with open_binary(path) as handle:
        try:
            with np.load(handle, allow_pickle=False) as archive:
                if not isinstance(archive, np.lib.npyio.NpzFile):
                    raise LayerError("not an .npz archive (it holds a single .npy array)")
                stored = list(archive.files)
                for wanted in (x_name, y_name, *(channels or ())):
                    if wanted not in stored:
                        shown = ", ".join(repr(name) for name in stored) or "none"
                        raise LayerError(f"no array {wanted!r} (the archive holds {shown})")
                assert archive.zip is not None
                others = [name for name in (stored if channels is None else channels)
                          if name not in (x_name, y_name)]
                for wanted in (x_name, y_name, *others):
                    _check_member(archive.zip, wanted, f"array {wanted!r}")
                x, y = coordinates(archive[x_name], archive[y_name], repr(x_name), repr(y_name))
                named: dict[str, npt.NDArray[np.generic]] = {}
                notes: list[str] = []
                for name in others:
                    if name == _IDS and channels is None:
                        notes.append(f"array {name!r} not read: the ids are made anew")
                        continue
                    values = archive[name]
                    problem = _no_channel(values, len(x))
                    if problem is None:
                        named[name] = values
                    elif channels is not None:
                        raise LayerError(f"array {name!r}: {problem}")
                    else:
                        notes.append(f"array {name!r} not read: {problem}")
        except LayerError:
            raise
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as error:
            raise LayerError(f"unreadable .npz archive: {error}") from None
    return x, y, named, notes


def _no_channel(values: npt.NDArray[np.generic], points: int) -> str | None:
    """Why an array is no channel of a layer of ``points`` points, or None where it is."""
    if values.dtype.kind not in "biuf":
        return f"it holds no numbers (dtype {values.dtype})"
    if values.shape != (points,):
        return f"its shape {values.shape} is not one value a point ({points},)"
    return None


def _check_member(archive: zipfile.ZipFile, name: str, what: str) -> None:
    """Refuses an array member whose sizes, declared, are a bomb or more than memory takes."""
    member = f"{name}.npy" if f"{name}.npy" in archive.namelist() else name
    info = archive.getinfo(member)
    check_member(member, info.file_size, info.compress_size)
    with archive.open(info) as handle:
        check_array(handle, info.file_size, what, None)


def write_arrays(handle: IO[bytes], columns: Mapping[str, npt.NDArray[np.generic]]) -> None:
    cast(Any, np.savez)(handle, **columns)


def _open(path: Path, options: ReadOptions) -> OneLayer:
    def read() -> Layer:
        x, y, channels, notes = read_npz_arrays(path, x_name=options.x_column,
                                                y_name=options.y_column, channels=options.channels)
        if not channels:
            return Layer(x, y, path.stem, notes=tuple(notes))  # positions alone
        return recorded_layer(path.stem, x, y, channels, options,
                              labels=(options.x_column, options.y_column), notes=notes)
    return OneLayer(read)


FORMAT = Format("npz", (".npz",), "NAME.npz", open=_open, write=write_arrays)
