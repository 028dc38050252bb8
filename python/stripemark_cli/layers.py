"""Reading scan paths from files.

Formats, chosen by the file name:

- ``NAME.csv``: comma-separated values with a header row; the x and y columns are found by name
  (``x`` and ``y`` unless told otherwise), other columns are ignored. An empty cell, or one
  that reads ``nan``, is NaN.
- ``NAME_x.npy`` with ``NAME_y.npy`` beside it: one 1-D array in each. Either file of the pair
  names the pair.
- ``NAME.npz``: an archive holding 1-D arrays under the x and y names (``x`` and ``y`` unless
  told otherwise).
- ``NAME.txt`` whose header is ``Mode X(mm) Y(mm) Z(mm) Pmod tParam`` (tab-separated): a
  planned layer, a list of segments that :func:`read_layer` walks at a fixed sample rate.

Rows or elements holding NaN are kept where they are: the annotator treats NaN as an ordinary
value. Arrays of two float32 inputs stay float32; everything else is read as float64.

Every problem with a file is raised as :class:`LayerError`, whose message names the problem
(the caller adds the file name).
"""

from __future__ import annotations

import csv
import math
import zipfile
from pathlib import Path
from collections.abc import Callable
from typing import BinaryIO, NamedTuple, TextIO

import numpy as np
import numpy.typing as npt

__all__ = [
    "LayerError",
    "ScanPath",
    "find_inputs",
    "input_name",
    "read_csv",
    "read_layer",
    "read_npy_pair",
    "read_npz",
    "read_path",
]

CoordinateArray = npt.NDArray[np.float64] | npt.NDArray[np.float32]

#: Sample rate at which :func:`read_layer` records positions by default.
DEFAULT_RATE_HZ = 100_000.0

LAYER_HEADER = ("Mode", "X(mm)", "Y(mm)", "Z(mm)", "Pmod", "tParam")

#: Files whose name holds this marker are outputs of this package, never inputs.
OUTPUT_MARKER = ".scanline_id"
#: Every marker of an output of this package: the ids, and the per-scanline tables.
OUTPUT_MARKERS = (OUTPUT_MARKER, ".scanlines")

_SUFFIXES = (".csv", ".npy", ".npz", ".txt", ".cli")
_HEADER_PEEK = 4096


class LayerError(Exception):
    """A file that cannot be read as a scan path."""


class ScanPath(NamedTuple):
    """The positions of one scan path; ``hatch`` is known only for planned layers.

    ``hatch[i]`` is the index of the hatch segment that sample i lies on, counted from 0 in file
    order, or -1 for a sample taken during a jump or a dwell.
    """

    x: CoordinateArray
    y: CoordinateArray
    hatch: npt.NDArray[np.int32] | None = None


def read_path(
    path: Path | str,
    *,
    x_name: str = "x",
    y_name: str = "y",
    rate_hz: float = DEFAULT_RATE_HZ,
    grid: float | None = None,
) -> ScanPath:
    """Reads the scan path in ``path``, in the format its name says."""
    path = Path(path)
    suffix = path.suffix.lower()
    if suffix == ".csv":
        return ScanPath(*read_csv(path, x_name=x_name, y_name=y_name))
    if suffix == ".npy":
        return ScanPath(*read_npy_pair(path))
    if suffix == ".npz":
        return ScanPath(*read_npz(path, x_name=x_name, y_name=y_name))
    if suffix == ".txt":
        return read_layer(path, rate_hz=rate_hz, grid=grid)
    raise LayerError(
        f"unknown file type {path.suffix or '(no suffix)'!r}: expected .csv, .npz, "
        "NAME_x.npy with NAME_y.npy, or a .txt layer"
    )


def input_name(path: Path) -> str:
    """The name of a scan path for messages and output files: ``NAME`` for a ``NAME_x.npy`` pair."""
    pair = _npy_pair_stem(path)
    return pair if pair is not None else path.stem


def find_inputs(
    folder: Path | str, *, on_skip: Callable[[Path, str], object] | None = None
) -> list[Path]:
    """The scan-path files directly inside ``folder``, in name order.

    Takes every .csv, .npz and .cli file, every .txt file that starts with the layer header,
    and one file per .npy pair (``NAME_x.npy``); leaves out hidden files and the outputs this
    package writes. A .txt file that is not a layer (notes beside the layers) is left out as
    well, and ``on_skip(path, reason)`` is called for it: unlike the other files left out, it
    carries an input's suffix, so the caller may want to say why it was not taken.
    """
    folder = Path(folder)
    found: list[Path] = []
    for entry in sorted(folder.iterdir()):
        name = entry.name
        if (name.startswith(".") or any(marker in name for marker in OUTPUT_MARKERS)
                or not entry.is_file()):
            continue
        suffix = entry.suffix.lower()
        if suffix not in _SUFFIXES:
            continue
        if suffix == ".npy" and name.endswith("_y.npy"):
            partner = entry.with_name(name[: -len("_y.npy")] + "_x.npy")
            if partner.exists():
                continue
        if suffix == ".txt":
            reason = _not_a_layer(entry)
            if reason is not None:
                if on_skip is not None:
                    on_skip(entry, reason)
                continue
        found.append(entry)
    return found


def _not_a_layer(path: Path) -> str | None:
    """Why ``path`` is not a planned layer, from its first line; None when it may be one.

    A file that cannot be opened is not judged here: reading it later reports the problem.
    """
    try:
        with open(path, "rb") as handle:
            # The header is short; a line longer than this is no header.
            start = handle.read(_HEADER_PEEK)
    except OSError:
        return None
    if not start:
        return "it is empty"
    first = start.split(b"\n", 1)[0]
    try:
        header = first.decode("utf-8-sig")
    except UnicodeDecodeError:
        return "not a text file"
    if tuple(header.split()) == LAYER_HEADER:
        return None
    return f"its first line is not the layer header {' '.join(LAYER_HEADER)!r}"


# --- CSV ------------------------------------------------------------------------------------


def read_csv(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The x and y columns of a CSV file with a header row."""
    path = Path(path)
    with _open_text(path) as handle:
        reader = csv.reader(handle)
        try:
            header = next(reader, None)
            if header is None:
                raise LayerError("empty file: expected a header row naming the columns")
            names = [name.strip() for name in header]
            columns = [_column_index(names, x_name), _column_index(names, y_name)]
            needed = max(columns) + 1
            xs: list[float] = []
            ys: list[float] = []
            for fields in reader:
                if not fields:
                    continue  # a blank line holds no point
                if len(fields) < needed:
                    raise LayerError(
                        f"line {reader.line_num}: {len(fields)} field(s) where column "
                        f"{names[max(columns)]!r} needs {needed}: x and y are of unequal length"
                    )
                xs.append(_number(fields[columns[0]], reader.line_num, x_name))
                ys.append(_number(fields[columns[1]], reader.line_num, y_name))
        except csv.Error as error:
            raise LayerError(f"line {reader.line_num}: malformed CSV: {error}") from None
        except UnicodeDecodeError as error:
            raise LayerError(f"not a text file: {error.reason} at byte {error.start}") from None
    return np.array(xs, dtype=np.float64), np.array(ys, dtype=np.float64)


def _column_index(names: list[str], wanted: str) -> int:
    try:
        return names.index(wanted)
    except ValueError:
        shown = ", ".join(repr(name) for name in names)
        raise LayerError(f"no column {wanted!r} (the header has {shown})") from None


def _number(text: str, line: int, column: str) -> float:
    text = text.strip()
    if not text:
        return math.nan
    try:
        return float(text)
    except ValueError:
        raise LayerError(f"line {line}, column {column!r}: {text!r} is not a number") from None


# --- NumPy files ----------------------------------------------------------------------------


def read_npy_pair(path: Path | str) -> tuple[CoordinateArray, CoordinateArray]:
    """The arrays of ``NAME_x.npy`` and ``NAME_y.npy``; ``path`` is either of the two."""
    path = Path(path)
    stem = _npy_pair_stem(path)
    if stem is None:
        raise LayerError(
            "a .npy input must be one of a pair NAME_x.npy and NAME_y.npy, "
            f"but {path.name!r} ends in neither _x.npy nor _y.npy"
        )
    x_path = path.with_name(f"{stem}_x.npy")
    y_path = path.with_name(f"{stem}_y.npy")
    for member in (x_path, y_path):
        if not member.exists():
            raise LayerError(f"the pair is incomplete: {member.name} does not exist")
    return _coordinates(_load_npy(x_path), _load_npy(y_path), f"{x_path.name}", f"{y_path.name}")


def read_npz(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[CoordinateArray, CoordinateArray]:
    """The arrays stored under ``x_name`` and ``y_name`` in an .npz archive."""
    path = Path(path)
    with _open_binary(path) as handle:
        try:
            with np.load(handle, allow_pickle=False) as archive:
                if not isinstance(archive, np.lib.npyio.NpzFile):
                    raise LayerError("not an .npz archive (it holds a single .npy array)")
                stored = list(archive.files)
                for wanted in (x_name, y_name):
                    if wanted not in stored:
                        shown = ", ".join(repr(name) for name in stored) or "none"
                        raise LayerError(f"no array {wanted!r} (the archive holds {shown})")
                x = archive[x_name]
                y = archive[y_name]
        except LayerError:
            raise
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as error:
            raise LayerError(f"unreadable .npz archive: {error}") from None
    return _coordinates(x, y, repr(x_name), repr(y_name))


def _npy_pair_stem(path: Path) -> str | None:
    name = path.name
    for tail in ("_x.npy", "_y.npy"):
        if name.lower().endswith(tail) and len(name) > len(tail):
            return name[: -len(tail)]
    return None


def _load_npy(path: Path) -> npt.NDArray[np.generic]:
    with _open_binary(path) as handle:
        try:
            loaded = np.load(handle, allow_pickle=False)
        except (ValueError, OSError, EOFError) as error:
            raise LayerError(f"unreadable .npy file {path.name}: {error}") from None
    if not isinstance(loaded, np.ndarray):
        raise LayerError(f"{path.name} is not a .npy array")
    return loaded


def _coordinates(
    x: npt.NDArray[np.generic], y: npt.NDArray[np.generic], x_label: str, y_label: str
) -> tuple[CoordinateArray, CoordinateArray]:
    for array, label in ((x, x_label), (y, y_label)):
        if array.ndim != 1:
            raise LayerError(f"{label} has shape {array.shape}: expected a 1-D array")
        if not (np.issubdtype(array.dtype, np.integer) or np.issubdtype(array.dtype, np.floating)):
            raise LayerError(f"{label} holds non-numeric data (dtype {array.dtype})")
    if len(x) != len(y):
        raise LayerError(f"unequal lengths: {x_label} has {len(x)} values, {y_label} has {len(y)}")
    if x.dtype == np.float32 and y.dtype == np.float32:
        return _native(x, np.float32), _native(y, np.float32)
    return _native(x, np.float64), _native(y, np.float64)


def _native(array: npt.NDArray[np.generic], dtype: type[np.floating]) -> CoordinateArray:
    # The annotator takes only native-endian, contiguous arrays.
    converted: CoordinateArray = np.ascontiguousarray(array, dtype=np.dtype(dtype).newbyteorder("="))
    return converted


# --- planned layers -------------------------------------------------------------------------


def read_layer(
    path: Path | str, *, rate_hz: float = DEFAULT_RATE_HZ, grid: float | None = None
) -> ScanPath:
    """The positions a recorder sampling at ``rate_hz`` would see along a planned layer.

    The layer is a tab-separated segment list: the first row is the start position; a row of
    ``Mode`` 0 moves in a straight line to (X, Y) at ``tParam`` m/s, with the laser on
    (``Pmod`` 1, a hatch) or off (a jump); ``Mode`` 1 dwells at (X, Y) for ``tParam`` seconds.
    Samples are taken every 1/``rate_hz`` seconds from the start, during jumps and dwells too;
    with ``grid`` (mm) they are rounded to that step, as an encoder would.
    """
    path = Path(path)
    if not (rate_hz > 0 and math.isfinite(rate_hz)):
        raise ValueError(f"rate_hz must be a positive finite number, got {rate_hz!r}")
    if grid is not None and not (grid > 0 and math.isfinite(grid)):
        raise ValueError(f"grid must be a positive finite number, got {grid!r}")
    rows = _layer_rows(path)
    if not rows:
        raise LayerError("the layer has a header but no rows")
    # The timeline: segments of positive duration, each a straight move from its start to its
    # end, with its hatch number or -1 for a jump or a dwell.
    starts: list[tuple[float, float]] = []
    ends: list[tuple[float, float]] = []
    durations: list[float] = []
    kinds: list[int] = []
    position = (rows[0][2], rows[0][3])
    hatches = 0
    for line, mode, x, y, laser, param in rows:
        target = (x, y)
        if mode == 1:
            if not (param >= 0 and math.isfinite(param)):
                raise LayerError(f"line {line}: dwell time {param} is not a duration")
            # A dwell names where it holds; a machine would jump there first, which takes no
            # time worth sampling, so the position is simply taken as given.
            position, duration, kind, origin = target, param, -1, target
        else:
            # Hatches are numbered in file order, those too short to be sampled included.
            if laser == 1:
                kind, hatches = hatches, hatches + 1
            else:
                kind = -1
            distance = math.hypot(x - position[0], y - position[1])
            if distance == 0:
                continue
            if not (param > 0 and math.isfinite(param)):
                raise LayerError(f"line {line}: a move needs a positive speed, got {param}")
            duration = distance / (param * 1000.0)  # m/s over mm
            origin = position
        if duration > 0:
            starts.append(origin)
            ends.append(target)
            durations.append(duration)
            kinds.append(kind)
        position = target
    sx, sy, hatch = sample_moves(
        np.array(starts, dtype=np.float64).reshape(-1, 2),
        np.array(ends, dtype=np.float64).reshape(-1, 2),
        np.array(durations, dtype=np.float64),
        np.array(kinds, dtype=np.int32),
        rate_hz=rate_hz,
        grid=grid,
        rest=position,
    )
    return ScanPath(sx, sy, hatch)


def sample_moves(
    starts: npt.NDArray[np.float64],
    ends: npt.NDArray[np.float64],
    durations: npt.NDArray[np.float64],
    kinds: npt.NDArray[np.int32],
    *,
    rate_hz: float,
    grid: float | None = None,
    rest: tuple[float, float] = (math.nan, math.nan),
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.int32]]:
    """x, y and kind of the samples a recorder at ``rate_hz`` takes along straight moves.

    Move i goes from ``starts[i]`` to ``ends[i]`` (rows of x, y) in ``durations[i]`` seconds
    (all positive), right after move i - 1; ``kinds[i]`` is given to the samples on it.
    Samples are taken every 1/``rate_hz`` seconds from the start of the first move to the end
    of the last; without moves there is one sample, at ``rest``, of kind -1. With ``grid``
    (mm) positions are rounded to that step. Every layer format samples through this, so that
    they all see the same recorder.
    """
    # A running sum, as the clock of a walk along the moves would be.
    finish = np.cumsum(durations)
    clock = float(finish[-1]) if len(finish) else 0.0
    count = int(math.floor(clock * rate_hz + 1e-9)) + 1
    if not len(durations):
        sx = np.full(count, rest[0])
        sy = np.full(count, rest[1])
        hatch = np.full(count, -1, dtype=np.int32)
    else:
        begins = np.concatenate(([0.0], finish[:-1]))
        sx = np.empty(count, dtype=np.float64)
        sy = np.empty(count, dtype=np.float64)
        hatch = np.empty(count, dtype=np.int32)
        # By chunks, so that the temporaries stay small beside the result: a large layer needs
        # little more memory than its positions. Every step is element-wise.
        for low in range(0, count, _SAMPLE_CHUNK):
            high = min(low + _SAMPLE_CHUNK, count)
            t = np.arange(low, high, dtype=np.float64) / rate_hz
            segment = np.clip(np.searchsorted(begins, t, side="right") - 1, 0, len(begins) - 1)
            fraction = np.clip((t - begins[segment]) / durations[segment], 0.0, 1.0)
            first = starts[segment]
            last = ends[segment]
            sx[low:high] = first[:, 0] + fraction * (last[:, 0] - first[:, 0])
            sy[low:high] = first[:, 1] + fraction * (last[:, 1] - first[:, 1])
            hatch[low:high] = kinds[segment]
    if grid is not None:
        np.rint(np.divide(sx, grid, out=sx), out=sx)
        np.multiply(sx, grid, out=sx)
        np.rint(np.divide(sy, grid, out=sy), out=sy)
        np.multiply(sy, grid, out=sy)
    return sx, sy, hatch


_SAMPLE_CHUNK = 1 << 20


def _layer_rows(path: Path) -> list[tuple[int, int, float, float, int, float]]:
    """(line number, Mode, X, Y, Pmod, tParam) of every row."""
    rows: list[tuple[int, int, float, float, int, float]] = []
    with _open_text(path) as handle:
        try:
            lines = iter(handle)
            header = next(lines, "")
            if tuple(header.split()) != LAYER_HEADER:
                raise LayerError(
                    "not a layer file: expected the header "
                    f"{' '.join(LAYER_HEADER)!r}, found {header.strip()[:60]!r}"
                )
            for number, text in enumerate(lines, start=2):
                fields = text.split()
                if not fields:
                    continue
                if len(fields) != len(LAYER_HEADER):
                    raise LayerError(
                        f"line {number}: {len(fields)} fields, expected {len(LAYER_HEADER)}"
                    )
                try:
                    mode, x, y, _z, laser, param = (float(field) for field in fields)
                except ValueError:
                    raise LayerError(f"line {number}: non-numeric field in {text.strip()!r}") from None
                if mode not in (0, 1) or laser not in (0, 1):
                    raise LayerError(f"line {number}: Mode and Pmod must be 0 or 1")
                if not (math.isfinite(x) and math.isfinite(y)):
                    raise LayerError(f"line {number}: position ({x}, {y}) is not finite")
                rows.append((number, int(mode), x, y, int(laser), param))
        except UnicodeDecodeError as error:
            raise LayerError(f"not a text file: {error.reason} at byte {error.start}") from None
    return rows


# --- files ----------------------------------------------------------------------------------


def _open_text(path: Path) -> TextIO:
    try:
        # utf-8-sig: spreadsheet programs often start a CSV file with a byte-order mark.
        return open(path, newline="", encoding="utf-8-sig")
    except OSError as error:
        raise _open_failure(error) from None


def _open_binary(path: Path) -> BinaryIO:
    try:
        return open(path, "rb")
    except OSError as error:
        raise _open_failure(error) from None


def _open_failure(error: OSError) -> LayerError:
    if isinstance(error, FileNotFoundError):
        return LayerError("no such file")
    if isinstance(error, IsADirectoryError):
        return LayerError("is a directory, not a file")
    return LayerError(f"cannot open: {error.strerror or error}")
