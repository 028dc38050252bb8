"""``NAME.npz``: an archive holding 1-D arrays of positions under the x and y names (``x`` and
``y`` unless told otherwise). Written: every named column as an array."""

from __future__ import annotations

import zipfile
from collections.abc import Mapping
from pathlib import Path
from typing import IO, Any, cast

import numpy as np
import numpy.typing as npt

from ..layer import CoordinateArray, Layer, LayerError, ReadOptions
from .arrays import coordinates
from .base import Format, OneLayer, open_binary
from .limits import check_array, check_member

__all__ = ["FORMAT", "read_npz", "write_arrays"]


def read_npz(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[CoordinateArray, CoordinateArray]:
    """The arrays stored under ``x_name`` and ``y_name`` in an .npz archive."""
    path = Path(path)
    with open_binary(path) as handle:
        try:
            with np.load(handle, allow_pickle=False) as archive:
                if not isinstance(archive, np.lib.npyio.NpzFile):
                    raise LayerError("not an .npz archive (it holds a single .npy array)")
                stored = list(archive.files)
                for wanted in (x_name, y_name):
                    if wanted not in stored:
                        shown = ", ".join(repr(name) for name in stored) or "none"
                        raise LayerError(f"no array {wanted!r} (the archive holds {shown})")
                assert archive.zip is not None
                for wanted in (x_name, y_name):
                    _check_member(archive.zip, wanted, f"array {wanted!r}")
                x = archive[x_name]
                y = archive[y_name]
        except LayerError:
            raise
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as error:
            raise LayerError(f"unreadable .npz archive: {error}") from None
    return coordinates(x, y, repr(x_name), repr(y_name))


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
    return OneLayer(lambda: Layer(
        *read_npz(path, x_name=options.x_column, y_name=options.y_column), path.stem))


FORMAT = Format("npz", (".npz",), "NAME.npz", open=_open, write=write_arrays)
