"""``NAME.csv``: comma-separated values with a header row.

Read: the x and y columns are found by name (``x`` and ``y`` unless told otherwise), other
columns are ignored; an empty cell, or one that reads ``nan``, is NaN, and such rows are kept.
Written: named columns, each value as the shortest text that reads back as the same number,
spelled as Python's repr spells it.
"""

from __future__ import annotations

import csv
import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from ..layer import Layer, LayerError, ReadOptions
from .base import Format, OneLayer, open_text
from .export import read_export
from .limits import check_lines

__all__ = ["FORMAT", "read_csv", "write_columns"]

_ROWS_PER_WRITE = 65536
# Rows formatted at once natively: large enough to keep the call's overhead small, small
# enough that the blocks in flight stay a few MB.
_ROWS_PER_BLOCK = 1 << 16


def read_csv(
    path: Path | str, *, x_name: str = "x", y_name: str = "y"
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The x and y columns of a CSV file with a header row."""
    path = Path(path)
    with open_text(path) as handle:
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
        check_lines(path, options)
        x, y = read_csv(path, x_name=options.x_column, y_name=options.y_column)
        return Layer(x, y, path.stem)
    return OneLayer(read)


FORMAT = Format("csv", (".csv",), "NAME.csv", open=_open, write=write_columns, table=True)
