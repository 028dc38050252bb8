"""Delimited text exports of monitoring systems: one layer per file, numeric columns after a
header block.

Read from ``NAME.dat`` and ``NAME.asc``, from a ``NAME.txt`` whose first line is not the
header of a planned layer, and from a ``NAME.csv`` when ``--columns`` or ``--skip-rows`` is
given. After ``--skip-rows`` lines, the header block is every line up to the first that holds
numbers alone; the columns are separated by commas, semicolons, or white space, as that line
shows. The last header line names the columns where it has as many fields as the data.

``--columns X,Y[,CHANNEL...]`` chooses columns by name or by index from 0, each ``COLUMN`` or
``NAME=COLUMN`` (the channel's name): x, y, then the channels. Without it, x and y are the
columns ``--x-column``/``--y-column`` names (any case), or the first two where the file names
none, and every other column is a channel, by its name (``column3`` where unnamed;
``--channels`` chooses). A file name that is a number (``0.03.txt``, ``12.45mm.dat``) gives
the layer height. The data is parsed by a library, never row by row in Python: pyarrow's CSV
reader where it is installed and the columns are split by one character, else NumPy's
``loadtxt``, which also words the reason where pyarrow refuses the data.
"""

from __future__ import annotations

import importlib
import re
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ..layer import Layer, LayerError, ReadOptions
from .base import Format, OneLayer, open_binary, open_failure, open_text
from .recorded import find_name, height_from_name, recorded_layer

__all__ = ["FORMAT", "looks_like_export", "read_export"]

_NUMBER = re.compile(r"^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$|^[+-]?(nan|inf|infinity)$",
                     re.IGNORECASE)
# Lines looked at for the header block before the file is taken as holding no data.
_MAX_HEADER_LINES = 1000


def _delimiter(line: str) -> str | None:
    for candidate in (",", ";", "\t"):
        if candidate in line:
            return candidate
    return None  # white space


def _fields(line: str, delimiter: str | None) -> list[str]:
    parts = line.split(delimiter) if delimiter else line.split()
    return [part.strip() for part in parts]


def _numeric(line: str) -> bool:
    fields = _fields(line, _delimiter(line))
    return bool(fields) and all(_NUMBER.match(field) for field in fields if field) and any(fields)


def _header(path: Path, skip_rows: int) -> tuple[list[str], str | None, int, int]:
    """(the last header line's fields, the delimiter, lines before the data, columns)."""
    with open_text(path) as handle:
        try:
            lines = iter(handle)
            for number in range(skip_rows):
                if next(lines, None) is None:
                    raise LayerError(f"--skip-rows {skip_rows}: the file has {number} lines")
            header: list[str] = []
            for offset, line in enumerate(lines):
                if offset >= _MAX_HEADER_LINES:
                    break
                if not line.strip():
                    header.append(line)
                    continue
                if _numeric(line):
                    delimiter = _delimiter(line)
                    columns = len(_fields(line, delimiter))
                    named = [text for text in header if text.strip()]
                    names = _fields(named[-1], delimiter) if named else []
                    if len(names) != columns or len(set(names)) != len(names):
                        names = []
                    return names, delimiter, skip_rows + len(header), columns
                header.append(line)
        except UnicodeDecodeError as error:
            raise LayerError(f"not a text file: {error.reason} at byte {error.start}") from None
    raise LayerError("no numeric rows: expected columns of numbers after the header block")


def looks_like_export(path: Path) -> bool:
    """Whether ``path`` holds numeric rows after a header block (a folder listing takes it)."""
    try:
        _header(path, 0)
    except LayerError:
        return False
    return True


def _column(names: list[str], columns: int, text: str) -> int:
    if names:
        try:
            return names.index(find_name(names, text, "column", "the header"))
        except LayerError:
            if not text.lstrip("-").isdigit():
                raise
    try:
        index = int(text)
    except ValueError:
        raise LayerError(f"no column {text!r}: the file names no columns; give indices from "
                         "0") from None
    if not 0 <= index < columns:
        raise LayerError(f"column {index} does not exist: the file has {columns} columns")
    return index


def read_export(path: Path | str, options: ReadOptions = ReadOptions()) -> Layer:
    """The layer of a text export; see the module's description."""
    path = Path(path)
    names, delimiter, before, columns = _header(path, options.skip_rows)
    label = [names[i] if names else f"column{i}" for i in range(columns)]
    if options.columns is not None:
        chosen: list[tuple[str, int]] = []
        for entry in options.columns:
            rename, equals, source = entry.rpartition("=")
            index = _column(names, columns, source.strip() if equals else entry)
            chosen.append((rename.strip() if equals else label[index], index))
        (_, x_index), (_, y_index), *channel_columns = chosen
    else:
        if names:
            x_index = names.index(find_name(names, options.x_column, "column", "the header"))
            y_index = names.index(find_name(names, options.y_column, "column", "the header"))
        elif columns < 2:
            raise LayerError(f"the data has {columns} column: expected x and y")
        else:
            x_index, y_index = 0, 1
        channel_columns = [(label[i], i) for i in range(columns) if i not in (x_index, y_index)]
        if options.channels is not None:
            channel_columns = [(label[i], i) for i in (
                label.index(find_name(label, name, "column", "the header"))
                for name in options.channels)]
    data = _with_pyarrow(path, delimiter, before, columns)
    if data is None:
        data = _with_numpy(path, delimiter, before)
    if len(data) != columns:
        raise LayerError(f"rows of {len(data)} columns where the first has {columns}")
    channels = {name: data[index] for name, index in channel_columns}
    return recorded_layer(path.stem, data[x_index], data[y_index], channels,
                          options, labels=(label[x_index], label[y_index]),
                          z=height_from_name(path.stem))


def _with_numpy(path: Path, delimiter: str | None, before: int) -> list[npt.NDArray[np.float64]]:
    """The data's columns as NumPy reads them; :class:`LayerError` with the line and the
    reason where it cannot."""
    try:
        with open_text(path) as handle:
            rows = np.loadtxt(handle, delimiter=delimiter, skiprows=before, ndmin=2,
                              dtype=np.float64)
    except OSError as error:
        raise open_failure(error) from None
    except ValueError as error:
        # NumPy counts rows from the first data line (from 1 where the count of columns
        # changes, from 0 where a value is no number); the file's line numbers are clearer.
        text = str(error).split(";")[0].rstrip(".")
        first = before if "number of columns" in text else before + 1
        shown = re.sub(r"at row (\d+)", lambda m: f"at line {int(m.group(1)) + first}", text)
        raise LayerError(f"malformed data: {shown}") from None
    except UnicodeDecodeError as error:
        raise LayerError(f"not a text file: {error.reason} at byte {error.start}") from None
    return [rows[:, index].copy() for index in range(rows.shape[1])]


def _with_pyarrow(path: Path, delimiter: str | None, before: int,
                  columns: int) -> list[npt.NDArray[np.float64]] | None:
    """The data's columns as pyarrow's CSV reader parses them, where it is installed and the
    columns are split by one character; None otherwise, or where it refuses the data: NumPy
    then reads it, and says why in its own words."""
    if delimiter is None:
        return None
    try:
        arrow_csv: Any = importlib.import_module("pyarrow.csv")
        pa: Any = importlib.import_module("pyarrow")
    except ImportError:
        return None
    names = [f"c{index}" for index in range(columns)]
    try:
        with open_binary(path) as handle:
            for _ in range(before):
                handle.readline()
            table = arrow_csv.read_csv(
                handle, read_options=arrow_csv.ReadOptions(column_names=names),
                parse_options=arrow_csv.ParseOptions(delimiter=delimiter),
                convert_options=arrow_csv.ConvertOptions(
                    column_types={name: pa.float64() for name in names}, null_values=[],
                    strings_can_be_null=False))
    except LayerError:
        raise
    except Exception:  # noqa: BLE001 - pyarrow's own errors; NumPy says what is wrong
        return None
    return [column.to_numpy() for column in table.columns]


def _open(path: Path, options: ReadOptions) -> OneLayer:
    return OneLayer(lambda: read_export(path, options))


FORMAT = Format("export", (".dat", ".asc"), "a text export (.dat, .asc)", open=_open)
