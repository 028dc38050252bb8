"""``NAME.csv``: comma-separated values with a header row.

Read: every column by its header name. The x and y columns are found by name (``x`` and ``y``
unless told otherwise; any case where that is unambiguous); every other column of numbers is a
channel of the layer, by its name (``--channels`` chooses), as in a recorded export, with
``t`` counted at ``--rate`` where the file holds no time base. A column of text is named in a
note, and so is a ``scanline_id`` column (the command's own output read back): its ids are
made anew. An empty cell, or one that reads ``nan``, is NaN, and such rows are kept; blank
lines hold no row. The file is parsed by a library (pyarrow's CSV reader where it is
installed, else pandas', else NumPy's); where it refuses the file, the rows are read again
one by one for the one-line reason (the line, the column, the text).

Written: named columns, each value as the shortest text that reads back as the same number,
spelled as Python's repr spells it.
"""

from __future__ import annotations

import csv
import importlib
import math
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from ..layer import Layer, LayerError, ReadOptions
from .base import Format, OneLayer, open_failure, open_text
from .export import read_export
from .recorded import recorded_layer

__all__ = ["FORMAT", "read_csv", "read_csv_columns", "write_columns"]

_ROWS_PER_WRITE = 65536
# Rows formatted at once natively: large enough to keep the call's overhead small, small
# enough that the blocks in flight stay a few MB.
_ROWS_PER_BLOCK = 1 << 16
# The cells that mean NaN, beside those a number parser reads as NaN itself.
_MISSING = ("", "nan", "NaN", "NAN", "-nan", "+nan")
# A column of this name holds ids the command made; they are made anew.
_IDS = "scanline_id"

Columns = dict[str, npt.NDArray[np.generic]]


def read_csv(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The x and y columns of a CSV file with a header row."""
    columns, _, (x_label, y_label) = read_csv_columns(path, x_name=x_name, y_name=y_name)
    return columns[x_label], columns[y_label]  # type: ignore[return-value]


def read_csv_columns(
    path: Path | str, *, x_name: str = "x", y_name: str = "y",
    channels: Sequence[str] | None = None,
) -> tuple[Columns, list[str], tuple[str, str]]:
    """Every numeric column of a CSV file with a header row, by name (x and y as float64,
    those ``channels`` names where given, else all), the notes of the columns not read, and
    the names in the file of x and y."""
    path = Path(path)
    names = _header(path)
    x_label, y_label = _column_name(names, x_name), _column_name(names, y_name)
    wanted = [x_label, y_label]
    if channels is not None:
        wanted += [_column_name(names, name) for name in channels]
    for name in names:
        if names.count(name) > 1 and name in wanted + ([] if channels is not None else names):
            raise LayerError(f"the header names column {name!r} {names.count(name)} times")
    parsed = _parse(path, names, (x_label, y_label))
    if parsed is None:
        raise _diagnosis(path, names, wanted) or LayerError("malformed CSV")
    columns: Columns = {}
    notes: list[str] = []
    for name in names if channels is None else wanted:
        values = _numbers(parsed[name])
        if values is None:
            if name in wanted or _starts_with_a_number(parsed[name]):
                raise _diagnosis(path, names, [*wanted, name]) or LayerError(
                    f"column {name!r} holds text that is no number")
            notes.append(f"column {name!r} not read: it holds text")
            continue
        if name == _IDS and name not in wanted:
            notes.append(f"column {name!r} not read: the ids are made anew")
            continue
        columns[name] = values
    for name in (x_label, y_label):
        columns[name] = columns[name].astype(np.float64, copy=False)
    return columns, notes, (x_label, y_label)


def _header(path: Path) -> list[str]:
    with open_text(path) as handle:
        try:
            header = next(csv.reader(handle), None)
        except csv.Error as error:
            raise LayerError(f"line 1: malformed CSV: {error}") from None
        except UnicodeDecodeError as error:
            raise LayerError(f"not a text file: {error.reason} at byte {error.start}") from None
    if header is None:
        raise LayerError("empty file: expected a header row naming the columns")
    # A column the header leaves unnamed (a trailing comma) is named by its place.
    return [name.strip() or f"column{index}" for index, name in enumerate(header)]


def _column_name(names: list[str], wanted: str) -> str:
    if wanted in names:
        return wanted
    folded = [name for name in names if name.lower() == wanted.lower()]
    if len(folded) == 1:
        return folded[0]
    shown = ", ".join(repr(name) for name in names)
    raise LayerError(f"no column {wanted!r} (the header has {shown})")


class _Unsure(Exception):
    """A parser's result that the rows, read one by one, must confirm."""


def _parse(path: Path, names: list[str], positions: tuple[str, str]
           ) -> dict[str, Any] | None:
    """The columns as the first library installed parses them (numbers as arrays, text as
    sequences of str), or None where it refuses the file."""
    for number, parser in enumerate(_PARSERS):
        try:
            return parser(path, names, positions)
        except ImportError:
            continue
        except OSError as error:
            raise open_failure(error) from None
        except _Unsure:
            fault = _diagnosis(path, names, positions)
            if fault is not None:
                raise fault from None
            # Nothing wrong: the next parser, NumPy's at the latest, which takes no row of
            # too few fields.
            return _parse_with(_PARSERS[number + 1:] or (_with_numpy,), path, names, positions)
        except Exception:  # noqa: BLE001 - each library has its own; the rows say why
            return None
    raise AssertionError("NumPy is always there")


def _parse_with(parsers: tuple[Any, ...], path: Path, names: list[str],
                positions: tuple[str, str]) -> dict[str, Any] | None:
    try:
        return parsers[0](path, names, positions)  # type: ignore[no-any-return]
    except OSError as error:
        raise open_failure(error) from None
    except Exception:  # noqa: BLE001 - as above
        return None


def _with_pyarrow(path: Path, names: list[str], positions: tuple[str, str]) -> dict[str, Any]:
    # Imported by name: the libraries' type information is not complete.
    arrow_csv: Any = importlib.import_module("pyarrow.csv")
    pa: Any = importlib.import_module("pyarrow")

    table = arrow_csv.read_csv(
        path,
        read_options=arrow_csv.ReadOptions(column_names=names, skip_rows=1),
        convert_options=arrow_csv.ConvertOptions(
            column_types={name: pa.float64() for name in positions},
            null_values=list(_MISSING), strings_can_be_null=False,
            quoted_strings_can_be_null=False))
    parsed: dict[str, Any] = {}
    for name, column in zip(table.column_names, table.columns):
        kind = column.type
        if pa.types.is_null(kind):
            parsed[name] = np.full(len(column), np.nan)
        elif pa.types.is_integer(kind) and not column.null_count:
            parsed[name] = column.to_numpy()
        elif pa.types.is_integer(kind) or pa.types.is_floating(kind):
            parsed[name] = column.cast(pa.float64()).to_numpy(zero_copy_only=False)
        elif pa.types.is_boolean(kind):
            parsed[name] = column.to_pylist()
        elif pa.types.is_string(kind) or pa.types.is_large_string(kind):
            parsed[name] = column.to_pylist()
        else:
            raise ValueError(f"column {name!r} of type {kind}")  # such as bytes not UTF-8
    return parsed


def _with_pandas(path: Path, names: list[str], positions: tuple[str, str]) -> dict[str, Any]:
    pd: Any = importlib.import_module("pandas")

    frame = pd.read_csv(path, header=None, names=names, skiprows=1, encoding="utf-8-sig",
                        na_values=list(_MISSING), keep_default_na=False,
                        skip_blank_lines=True, dtype={name: np.float64 for name in positions},
                        engine="c")
    if len(frame) and frame[names[-1]].isna().any():
        # pandas fills a row of too few fields with NaN: where the last column has gaps, the
        # rows are looked at one by one.
        raise _Unsure
    parsed: dict[str, Any] = {}
    for name in names:
        column = frame[name]
        if column.dtype.kind in "iuf":
            parsed[name] = column.to_numpy()
        else:
            parsed[name] = ["" if value is None or value != value else str(value)
                            for value in column.tolist()]
    return parsed


def _with_numpy(path: Path, names: list[str], positions: tuple[str, str]) -> dict[str, Any]:
    with open_text(path) as handle:
        # Blank lines hold no row (given to NumPy, they would be counted with a warning).
        cells = np.loadtxt((line for line in handle if line.strip()), dtype=str,
                           delimiter=",", skiprows=1, ndmin=2, quotechar='"', comments=None)
    if cells.shape[1] != len(names):
        raise ValueError("rows of another count of columns than the header")
    return {name: list(cells[:, index]) for index, name in enumerate(names)}


_PARSERS: tuple[Callable[[Path, list[str], tuple[str, str]], dict[str, Any]], ...] = (
    _with_pyarrow, _with_pandas, _with_numpy)


def _numbers(values: Any) -> npt.NDArray[np.generic] | None:
    """A parsed column as numbers, or None where a cell is no number."""
    if isinstance(values, np.ndarray):
        return values
    texts = [str(value).strip() for value in values]
    try:
        return np.array([math.nan if text in _MISSING else float(text) for text in texts],
                        dtype=np.float64)
    except ValueError:
        return None


def _starts_with_a_number(values: Any) -> bool:
    """Whether the first cell that is not empty is a number: a column of numbers with a bad
    cell, not a column of text."""
    for value in values:
        text = str(value).strip()
        if text in _MISSING:
            continue
        try:
            float(text)
        except ValueError:
            return False
        return True
    return False


def _diagnosis(path: Path, names: list[str], numeric: Sequence[str]) -> LayerError | None:
    """The first fault of the rows, read one by one: a row of too few or too many fields,
    a cell that is no number in a column of numbers; None where none is found."""
    columns = [names.index(name) for name in dict.fromkeys(numeric)]
    with open_text(path) as handle:
        reader = csv.reader(handle)
        try:
            next(reader, None)
            for fields in reader:
                if not fields:
                    continue  # a blank line holds no point
                if len(fields) < len(names):
                    needed = max(columns) + 1
                    if len(fields) < needed:
                        return LayerError(
                            f"line {reader.line_num}: {len(fields)} field(s) where column "
                            f"{names[max(columns)]!r} needs {needed}: the columns are of "
                            "unequal length")
                    return LayerError(f"line {reader.line_num}: {len(fields)} field(s) where "
                                      f"the header names {len(names)}")
                if len(fields) > len(names):
                    return LayerError(f"line {reader.line_num}: {len(fields)} fields where "
                                      f"the header names {len(names)}")
                for index in columns:
                    text = fields[index].strip()
                    if text in _MISSING:
                        continue
                    try:
                        float(text)
                    except ValueError:
                        return LayerError(f"line {reader.line_num}, column {names[index]!r}: "
                                          f"{text!r} is not a number")
        except csv.Error as error:
            return LayerError(f"line {reader.line_num}: malformed CSV: {error}")
        except UnicodeDecodeError as error:
            return LayerError(f"not a text file: {error.reason} at byte {error.start}")
    return None


def write_columns(handle: IO[bytes], columns: Mapping[str, npt.NDArray[np.generic]]) -> None:
    """A header row of the names, then one row per element; each number as Python's repr
    spells it, the shortest text that reads back as the same value (float32 values as float64
    ones), NaN as ``nan``.

    The rows are formatted natively, in blocks on two threads; where the package's native
    formatter is not built (a source tree on the path), by Python, with the same text.
    """
    names: Sequence[str] = list(columns)
    values = [np.ascontiguousarray(columns[name]) for name in names]
    values = [column.astype(np.float64) if column.dtype.kind == "f" and column.dtype.itemsize < 8
              else column for column in values]
    try:
        from .._csv_rows import format_rows
    except ImportError:
        _write_rows_in_python(handle, names, values)
        return
    if not all(column.dtype.kind in "fiub" and column.dtype.isnative and column.dtype.itemsize <= 8
               for column in values):
        _write_rows_in_python(handle, names, values)
        return
    handle.write((",".join(names) + "\n").encode("utf-8"))
    rows = len(values[0]) if values else 0

    def block(start: int) -> bytes:
        return format_rows(tuple(column[start:start + _ROWS_PER_BLOCK] for column in values))

    starts = range(0, rows, _ROWS_PER_BLOCK)
    if len(starts) < 2:
        for start in starts:
            handle.write(block(start))
        return
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor

    # Blocks are formatted on two threads, at most a few ahead of the one being written, and
    # written in order; an interruption cancels those not begun.
    pool = ThreadPoolExecutor(max_workers=2)
    try:
        pending: deque[Any] = deque()
        for start in starts:
            pending.append(pool.submit(block, start))
            if len(pending) > 3:
                handle.write(pending.popleft().result())
        while pending:
            handle.write(pending.popleft().result())
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def _write_rows_in_python(handle: IO[bytes], names: Sequence[str],
                          values: list[npt.NDArray[np.generic]]) -> None:
    # repr gives the shortest text that reads back as the same float64, and nan / inf for the
    # values CSV readers take as such.
    handle.write((",".join(names) + "\n").encode("utf-8"))
    rows = len(values[0]) if values else 0
    for start in range(0, rows, _ROWS_PER_WRITE):
        stop = start + _ROWS_PER_WRITE
        lists = [column[start:stop].tolist() for column in values]
        handle.write("".join(
            ",".join(map(repr, row)) + "\n" for row in zip(*lists)).encode("ascii"))


def _open(path: Path, options: ReadOptions) -> OneLayer:
    def read() -> Layer:
        if options.columns is not None or options.skip_rows:
            # A monitoring system's export: a header block, columns by name or index.
            return read_export(path, options)
        columns, notes, positions = read_csv_columns(
            path, x_name=options.x_column, y_name=options.y_column, channels=options.channels)
        x, y = (columns.pop(name).astype(np.float64, copy=False) for name in positions)
        if not columns:
            return Layer(x, y, path.stem, notes=tuple(notes))  # positions alone
        return recorded_layer(path.stem, x, y, columns, options, labels=positions,
                              notes=notes)
    return OneLayer(read)


FORMAT = Format("csv", (".csv",), "NAME.csv", open=_open, write=write_columns, table=True)
