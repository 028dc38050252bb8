"""``NAME.parquet``: written only, named columns as one Parquet table (needs pyarrow, the
``parquet`` extra). With several layers, an output ``NAME.parquet`` is a dataset folder
partitioned by layer (``NAME.parquet/layer=K/part-0.parquet``; see
:mod:`stripemark_cli.outputs`), which pandas, polars, pyarrow and Dask read as one table."""

from __future__ import annotations

from collections.abc import Mapping
from typing import IO, Any

import numpy as np
import numpy.typing as npt

from .base import Format

__all__ = ["FORMAT", "EXTRA", "write_table"]

#: How to install what writing Parquet needs.
EXTRA = "pip install 'stripemark[parquet]'"


def pyarrow_modules() -> tuple[Any, Any]:
    """``pyarrow`` and ``pyarrow.parquet``; ImportError naming the extra when missing."""
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError:
        raise ImportError(f"writing Parquet needs pyarrow, which is not installed: {EXTRA}") from None
    return pyarrow, pyarrow.parquet


def write_table(handle: IO[bytes], columns: Mapping[str, npt.NDArray[np.generic]]) -> None:
    """Every column, under its name, as one table of one row group per 2^20 rows."""
    pyarrow, parquet = pyarrow_modules()
    table = pyarrow.table({name: np.ascontiguousarray(values) for name, values in columns.items()})
    # Into pyarrow's own buffer, then one write: pyarrow writing through a Python file object
    # makes many small calls into Python, which take longer than the copy.
    sink = pyarrow.BufferOutputStream()
    parquet.write_table(table, sink, row_group_size=1 << 20)
    handle.write(memoryview(sink.getvalue()))


def _missing() -> str | None:
    try:
        pyarrow_modules()
    except ImportError as error:
        return str(error)
    return None


FORMAT = Format("parquet", (".parquet",), "NAME.parquet", write=write_table, table=True,
                dataset=True, missing=_missing)
