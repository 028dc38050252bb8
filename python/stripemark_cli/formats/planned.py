"""``NAME.txt`` whose header is ``Mode X(mm) Y(mm) Z(mm) Pmod tParam`` (tab-separated): a
planned layer, a list of segments walked at a fixed sample rate.

The first row is the start position; a row of ``Mode`` 0 moves in a straight line to (X, Y) at
``tParam`` m/s, with the laser on (``Pmod`` 1, a hatch) or off (a jump); ``Mode`` 1 dwells at
(X, Y) for ``tParam`` seconds. Samples are taken every 1/rate seconds from the start, during
jumps and dwells too (see :mod:`stripemark_cli.sampling`).
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from ..layer import DEFAULT_RATE_HZ, KIND_HATCH, Layer, LayerError, ReadOptions, check_positive
from ..sampling import planned_channels, sample_moves
from .base import Format, OneLayer, open_text
from .export import looks_like_export, read_export

__all__ = ["FORMAT", "LAYER_HEADER", "read_layer"]

LAYER_HEADER = ("Mode", "X(mm)", "Y(mm)", "Z(mm)", "Pmod", "tParam")
_HEADER_PEEK = 4096


def read_layer(
    path: Path | str, *, rate: float = DEFAULT_RATE_HZ, grid: float | None = None
) -> Layer:
    """The positions a recorder sampling at ``rate`` Hz would see along a planned layer, with
    the ``kind`` and ``planned_index`` channels (the hatch each sample lies on, -1 on jumps
    and dwells), the hatches as ``vectors`` and their count; with ``grid`` (mm) positions are
    rounded to that step."""
    path = Path(path)
    rate = check_positive("rate", rate)
    if grid is not None:
        grid = check_positive("grid", grid)
    rows = _rows(path)
    if not rows:
        raise LayerError("the layer has a header but no rows")
    # The timeline: segments of positive duration, each a straight move from its start to its
    # end, with its hatch number or -1 for a jump or a dwell.
    starts: list[tuple[float, float]] = []
    ends: list[tuple[float, float]] = []
    durations: list[float] = []
    kinds: list[int] = []
    vectors: list[tuple[float, float, float, float]] = []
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
                vectors.append((*position, *target))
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
        rate_hz=rate, grid=grid, rest=position,
    )
    # Every lased move of a .txt layer is a hatch.
    kinds_of_vectors = np.full(hatches, KIND_HATCH, dtype=np.int8)
    return Layer(sx, sy, path.stem, hatches=hatches,
                 channels=planned_channels(hatch, kinds_of_vectors),
                 vectors=np.array(vectors, dtype=np.float64).reshape(-1, 4),
                 vector_kinds=kinds_of_vectors)


def _rows(path: Path) -> list[tuple[int, int, float, float, int, float]]:
    """(line number, Mode, X, Y, Pmod, tParam) of every row."""
    rows: list[tuple[int, int, float, float, int, float]] = []
    with open_text(path) as handle:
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


def not_a_layer(path: Path) -> str | None:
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


def _taken(path: Path) -> str | None:
    """A folder listing takes planned layers and text exports, and notes any other .txt."""
    reason = not_a_layer(path)
    return None if reason is None or looks_like_export(path) else reason


def _open(path: Path, options: ReadOptions) -> OneLayer:
    def read() -> Layer:
        if not_a_layer(path) is None or not looks_like_export(path):
            # A file that is neither is told what a planned layer's header is.
            return read_layer(path, rate=options.rate, grid=options.grid)
        return read_export(path, options)
    return OneLayer(read)


FORMAT = Format("txt", (".txt",), "a .txt layer", open=_open, taken=_taken)
