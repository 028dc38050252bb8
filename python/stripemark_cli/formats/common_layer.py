"""``NAME.cli``: Common Layer Interface files, the layer format slicers and machines exchange.

A file starts with a text header between ``$$HEADERSTART`` and ``$$HEADEREND``. Of its commands
this reader uses ``$$BINARY`` or ``$$ASCII`` (the form of the geometry, required), ``$$UNITS/u``
(millimetres per file unit, required: every coordinate and height is multiplied by it),
``$$LAYERS/n`` (checked against the layers found) and ``$$DIMENSION/x1,y1,z1,x2,y2,z2`` (the
box in mm that holds the geometry; see short coordinates below); ``$$VERSION``, ``$$LABEL``,
``$$DATE`` and any other header command are read past.

The geometry is a list of layers, each a height followed by vectors in the order the machine
exposes them:

- text form, between ``$$GEOMETRYSTART`` and ``$$GEOMETRYEND``: ``$$LAYER/z``,
  ``$$POLYLINE/id,dir,n,x1,y1,...,xn,yn`` and ``$$HATCHES/id,n,x1s,y1s,x1e,y1e,...`` (n hatches,
  each a start and an end). Values are separated by commas, with any white space around them;
  a command may run over several lines. ``//comments//`` are ignored. Slicers put parameter
  commands between them: ``$$SPEED/v`` (mm/s) is the speed of the vectors that follow it,
  until the next ``$$SPEED``; ``$$POWER`` and ``$$FOCUS`` are read past.
- binary form, right after ``$$HEADEREND``: little-endian records, each a 16-bit command number
  and its parameters. Long commands carry 32-bit integers and 32-bit floats: 127 layer (z),
  130 polyline (id, dir, n, then n x/y pairs), 132 hatches (id, n, then n start/end quadruples).
  Short commands carry 16-bit integers: 128 layer, 129 polyline, 131 hatches. Their counts and
  heights are unsigned; their coordinates are read as signed or unsigned, whichever puts the
  geometry inside the file's ``$$DIMENSION`` (writers differ; the signed reading wins where
  both do). A file whose short coordinates fit its ``$$DIMENSION`` in neither reading is
  refused; without a ``$$DIMENSION`` they are unsigned.

A layer is sampled like a planned ``.txt`` layer (see :mod:`stripemark_cli.sampling`): the laser
moves in straight lines along each vector (a hatch from its start to its end, a polyline from
point to point) at the file's ``$$SPEED`` or, where it gives none, at ``speed``, and between the
end of one vector and the start of the next jumps there in a straight line at the speed of the
vector it jumps to, since the file gives no jump speed; the recorder samples every 1/``rate``
seconds throughout. Lone polyline points and zero-length vectors take no time.

Every problem with a file raises :class:`LayerError` naming it (the caller adds the file name);
the file is read as a stream, block by block (never whole), with caps on what its header and
one command may take (see :mod:`.limits`); counts are checked against the bytes or values
present before anything is allocated, and what the geometry holds, and each chosen layer's
samples, against the memory available.
"""

from __future__ import annotations

import io
import math
import operator
import os
import re
import struct
import zipfile
import zlib
from collections.abc import Callable, Iterable, Iterator
from decimal import Decimal, InvalidOperation
from pathlib import Path
from typing import IO, NamedTuple

import numpy as np
import numpy.typing as npt

from ..layer import (DEFAULT_RATE_HZ, DEFAULT_SPEED_MM_S, KIND_CONTOUR, KIND_HATCH, Layer,
                     LayerChoice, LayerError, ReadOptions, safe_name)
from ..sampling import check_sample_count, planned_channels, sample_moves
from .base import Format, open_binary, open_failure
from .limits import MAX_COMMAND_BYTES, MAX_HEADER_BYTES, Budget, check_layer, shown_size

__all__ = ["FORMAT", "CommonLayers", "Parsed", "open_layers", "parse", "parse_stream",
           "read_common_layer"]

#: Farthest a position may lie from the origin, in mm. No machine's field comes near 10 m, so a
#: coordinate beyond it is a corrupt value or wrong $$UNITS, and would make the samples of a
#: single vector run into the millions.
MAX_COORDINATE_MM = 10_000.0

#: The parameter commands a text geometry may carry between its vectors.
PARAMETER_COMMANDS = ("SPEED", "POWER", "FOCUS")

FloatArray = npt.NDArray[np.float64]
_Raw = npt.NDArray[np.float64] | npt.NDArray[np.float32] | npt.NDArray[np.uint16] | npt.NDArray[np.int16]


class _Block(NamedTuple):
    # Raw file values (times the units gives mm): rows of x, y in the order they are visited.
    points: _Raw
    # Hatches pair their points (start, end); a polyline chains them.
    hatches: bool
    speed: float | None  # mm/s, from the file; None: the caller's


class _Layer(NamedTuple):
    z: float  # mm
    step: float  # the resolution at which the file stores z, in mm
    blocks: list[_Block]


class Parsed(NamedTuple):
    """A checked file: its units and layers, not yet sampled."""

    units: float
    layers: list[_Layer]


def read_common_layer(
    path: Path | str,
    *,
    rate: float = DEFAULT_RATE_HZ,
    speed: float = DEFAULT_SPEED_MM_S,
    layer: LayerChoice = None,
    grid: float | None = None,
) -> list[Layer]:
    """Every chosen layer of a ``.cli`` file, sampled; see :func:`open_layers`."""
    return list(open_layers(path, ReadOptions(rate=rate, speed=speed, layer=layer, grid=grid)))


def open_layers(path: Path | str, options: ReadOptions) -> CommonLayers:
    """The chosen layers of a ``.cli`` file, each sampled at ``options.rate`` as it is taken, so
    that a file of many layers never needs all of them in memory.

    ``options.layer`` chooses: an int (or a str such as ``"3"``) is an index counted from 0 in
    file order; a float (or a str written with a decimal point or an exponent, such as
    ``"0.09"`` or ``"3.0"``) is a height in mm (the file's values times ``$$UNITS``). A height
    names the layer whose z it equals at the precision the file stores z with: within half a
    step of the last decimal written (text form), half a file unit (short binary) or half a
    step of a 32-bit float (long binary), and never less than 1e-6 of max(1 mm, z). When
    several layers match, the nearest height wins, with every layer at that height. None takes
    every layer. The file is read and checked, and the layers chosen, before this returns:
    every error comes from this call.
    """
    path = Path(path)
    with open_binary(path) as handle:
        try:
            parsed = parse_stream(handle, os.fstat(handle.fileno()).st_size, options)
        except OSError as error:
            raise open_failure(error) from None
    return CommonLayers(path.stem, "", parsed, options)


class CommonLayers:
    """The chosen layers of a parsed file, each sampled when it is taken; ``len()`` is how many
    were chosen. ``stem`` starts the layers' names, ``where`` their place in messages."""

    def __init__(
        self, stem: str, where: str, parsed: Parsed, options: ReadOptions,
        part: str | None = None, vector_class: str | None = None,
        speed: float | None = None,
    ) -> None:
        self._stem = stem
        self._where = where
        self._parsed = parsed
        self._options = options
        self._part = part
        self._class = vector_class
        # The speed where the file gives none: the caller's, or the options'.
        self._speed = options.speed if speed is None else speed
        self._chosen = _select(parsed.layers, options.layer)
        self._width = max(4, len(str(len(parsed.layers) - 1)))
        for index in self._chosen:
            moves = _moves(parsed.layers[index], parsed.units, self._speed)
            if moves is not None:
                try:
                    samples = check_sample_count(float(moves.durations.sum()), options.rate)
                    # The planned channels: kind (int8) and planned_index (int64).
                    check_layer(samples, 9, options)
                except LayerError as error:
                    raise LayerError(f"layer {index}: {error}") from None

    def __len__(self) -> int:
        return len(self._chosen)

    def __iter__(self) -> Iterator[Layer]:
        for index in self._chosen:
            yield self._layer(index)

    def layer_at(self, position: int) -> Layer:
        """The chosen layer at ``position`` (as iteration gives them), sampled alone."""
        return self._layer(self._chosen[position])

    def _layer(self, index: int) -> Layer:
        found = self._parsed.layers[index]
        moves = _moves(found, self._parsed.units, self._speed)
        if moves is None:
            x = np.empty(0, dtype=np.float64)
            y = np.empty(0, dtype=np.float64)
            vector = np.empty(0, dtype=np.int32)
            vectors = np.empty((0, 4), dtype=np.float64)
            vector_kinds = np.empty(0, dtype=np.int8)
        else:
            x, y, vector = sample_moves(
                moves.starts, moves.ends, moves.durations, moves.kinds,
                rate_hz=self._options.rate, grid=self._options.grid, rest=moves.rest,
            )
            vectors, vector_kinds = moves.vectors, moves.vector_kinds
        hatches = sum(len(block.points) // 2 for block in found.blocks if block.hatches)
        name = safe_name(f"{self._stem}_layer{index:0{self._width}d}_z{found.z:.3f}")
        return Layer(x, y, name, where=f"{self._where}layer {index} (z {found.z:g} mm)",
                     index=index, z=found.z, part=self._part, vector_class=self._class,
                     hatches=hatches, channels=planned_channels(vector, vector_kinds),
                     vectors=vectors, vector_kinds=vector_kinds)


# --- sampling -------------------------------------------------------------------------------


class _Moves(NamedTuple):
    # The straight moves of positive length, in order; kinds number the vectors, -1 a jump.
    starts: FloatArray
    ends: FloatArray
    durations: FloatArray
    kinds: npt.NDArray[np.int32]
    rest: tuple[float, float]  # where the laser is when no move takes any time
    # By vector number: its start and end (rows of x_start, y_start, x_end, y_end), its kind.
    vectors: FloatArray
    vector_kinds: npt.NDArray[np.int8]


def _moves(found: _Layer, units: float, default_speed: float) -> _Moves | None:
    """The moves of a layer in mm and seconds, or None when it has no vector."""
    pieces: list[FloatArray] = []
    exposed: list[npt.NDArray[np.bool_]] = []
    speeds: list[FloatArray] = []
    hatch_vectors: list[npt.NDArray[np.int8]] = []
    for block in found.blocks:
        points = block.points.astype(np.float64).reshape(-1, 2) * units
        if len(points) < 2:
            continue  # no hatch, or a lone polyline point: nothing to expose
        speed = default_speed if block.speed is None else block.speed
        if pieces:
            # The jump from the previous vector, at the speed of the one it leads to.
            exposed.append(np.zeros(1, dtype=np.bool_))
            speeds.append(np.full(1, speed))
        pieces.append(points)
        flags = np.ones(len(points) - 1, dtype=np.bool_)
        if block.hatches:
            flags[1::2] = False  # from one hatch's end to the next one's start
        exposed.append(flags)
        speeds.append(np.full(len(flags), speed))
        hatch_vectors.append(np.full(int(flags.sum()),
                                     KIND_HATCH if block.hatches else KIND_CONTOUR, np.int8))
    if not pieces:
        return None
    vertices = np.concatenate(pieces)
    exposure = np.concatenate(exposed)
    starts = vertices[:-1]
    ends = vertices[1:]
    length = np.hypot(ends[:, 0] - starts[:, 0], ends[:, 1] - starts[:, 1])
    # Vectors are numbered in file order, those too short to be sampled included.
    kinds = np.where(exposure, np.cumsum(exposure) - 1, -1).astype(np.int32)
    moving = length > 0
    rest = (float(vertices[-1, 0]), float(vertices[-1, 1]))
    durations = length[moving] / np.concatenate(speeds)[moving]
    vectors = np.concatenate((starts[exposure], ends[exposure]), axis=1)
    return _Moves(starts[moving], ends[moving], durations, kinds[moving], rest, vectors,
                  np.concatenate(hatch_vectors))


# --- choosing layers ------------------------------------------------------------------------


def _select(found: list[_Layer], wanted: LayerChoice) -> list[int]:
    if wanted is None:
        return list(range(len(found)))
    held = _holding(found)
    index: int | None = None
    if isinstance(wanted, str):
        if re.fullmatch(r"[+-]?\d+", wanted.strip()):
            index = int(wanted.strip())
    elif not isinstance(wanted, float):  # an int, or an integer of NumPy
        index = operator.index(wanted)
    if index is not None:
        if 0 <= index < len(found):
            return [index]
        raise LayerError(f"no layer {index}: {held}")
    try:
        z = float(wanted)
    except ValueError:
        raise LayerError(
            f"layer {wanted!r} is neither an index (such as 3) nor a height in mm (such as 0.09)"
        ) from None
    if not math.isfinite(z):
        raise LayerError(f"layer height {wanted!r} is not a finite number")
    heights = np.array([entry.z for entry in found], dtype=np.float64)
    tolerance = np.array(
        [max(entry.step / 2, 1e-6 * max(1.0, abs(entry.z))) for entry in found], dtype=np.float64
    )
    distance = np.abs(heights - z)
    matching = np.flatnonzero(distance <= tolerance)
    if len(matching) == 0:
        nearest = ""
        if len(found):
            closest = int(np.argmin(distance))
            nearest = f"; the nearest is layer {closest} at z {found[closest].z:.6g}"
        raise LayerError(f"no layer at height {z:g} mm: {held}{nearest}")
    best = distance[matching].min()
    return [int(i) for i in matching if distance[i] == best]


def _holding(found: list[_Layer]) -> str:
    if not found:
        return "the file holds no layers"
    heights = [entry.z for entry in found]
    return (
        f"the file holds {len(found)} layer(s), indices 0 to {len(found) - 1}, "
        f"z {min(heights):.6g} to {max(heights):.6g} mm"
    )


# --- the file -------------------------------------------------------------------------------


_HEADER_START = b"$$HEADERSTART"
_HEADER_END = b"$$HEADEREND"
# The bytes read from a file at once: files are read block by block, never whole.
_BLOCK = 1 << 20
# Values parsed at once, in characters: a long $$HATCHES is parsed piece by piece, so that the
# text of its numbers never becomes one list of millions of strings.
_VALUES_BLOCK = 1 << 20


class _Source:
    """A file read block by block: ``buffer[at:]`` holds the bytes not yet taken, which start
    at byte ``offset + at`` of the file; ``size`` is the file's length."""

    def __init__(self, handle: IO[bytes], size: int) -> None:
        self.handle = handle
        self.size = size
        self.buffer = b""
        self.at = 0
        self.offset = 0

    @property
    def position(self) -> int:
        return self.offset + self.at

    def have(self, count: int) -> bool:
        """Whether ``count`` more bytes are at hand, reading on as needed (at most the file's
        length); False where the file ends before them."""
        held = len(self.buffer) - self.at
        if held >= count:
            return True
        more = [self.buffer[self.at:]]
        wanted = max(count - held, _BLOCK)
        while wanted > 0:
            block = self._read(wanted)
            if not block:
                break
            more.append(block)
            wanted -= len(block)
            held += len(block)
            if held >= count:
                break
        self.offset += self.at
        self.at = 0
        self.buffer = b"".join(more)
        return len(self.buffer) >= count

    def blocks(self) -> Iterator[bytes]:
        """The rest of the file, block by block."""
        rest = self.buffer[self.at:]
        self.offset += len(self.buffer)
        self.buffer, self.at = b"", 0
        if rest:
            yield rest
        while True:
            block = self._read(_BLOCK)
            if not block:
                return
            self.offset += len(block)
            yield block

    def _read(self, count: int) -> bytes:
        try:
            return self.handle.read(count)
        except (OSError, EOFError, ValueError, zipfile.BadZipFile, zlib.error) as error:
            raise LayerError(f"unreadable at byte {self.position}: {error}") from None


def parse(data: bytes, options: ReadOptions | None = None) -> Parsed:
    """The checked contents of a .cli file's bytes."""
    return parse_stream(io.BytesIO(data), len(data), options)


def parse_stream(handle: IO[bytes], size: int, options: ReadOptions | None = None,
                 budget: Budget | None = None) -> Parsed:
    """The checked contents of a .cli file of ``size`` bytes, read from ``handle`` block by
    block; what the geometry holds is checked against the memory cap as it is read (against
    ``budget`` where given: the files of one archive share one)."""
    source = _Source(handle, size)
    header_text = _read_header(source)
    header = _Header(header_text, header_text.index("$$HEADERSTART") + len(_HEADER_START),
                     len(header_text) - len(_HEADER_END))
    budget = Budget(options) if budget is None else budget
    if header.binary:
        found = _parse_binary(source, header.units, budget)
        _read_short_coordinates(found, header)
    else:
        found = _parse_text(source, header_text.count("\n") + 1, header.units, budget)
    if header.layers is not None and header.layers != len(found):
        raise LayerError(
            f"the header announces {header.layers} layer(s) ($$LAYERS/{header.layers}) "
            f"but the geometry holds {len(found)}"
        )
    return Parsed(header.units, found)


def _read_header(source: _Source) -> str:
    """The file's text up to the end of ``$$HEADEREND``, at most :data:`MAX_HEADER_BYTES`
    of it; the source is left at the first byte after it."""
    wanted = 1 << 16
    while True:
        whole = not source.have(wanted)
        data = source.buffer
        start = data.find(_HEADER_START)
        if start >= 0:
            lead = data[:start].decode("latin-1")
            if lead.lstrip("\ufeff\xef\xbb\xbf").strip():
                raise LayerError(
                    f"not a Common Layer Interface file: text before $$HEADERSTART: {lead[:40]!r}")
            end = data.find(_HEADER_END, start)
            if end >= 0:
                source.at = end + len(_HEADER_END)
                # latin-1 maps every byte, so a label in any encoding cannot stop the header
                # being read.
                return data[:source.at].decode("latin-1")
        if whole or len(data) > MAX_HEADER_BYTES:
            if start < 0:
                raise LayerError("not a Common Layer Interface file: no $$HEADERSTART")
            if whole:
                raise LayerError("no $$HEADEREND: the header never ends")
            raise LayerError(f"no $$HEADEREND in the first {shown_size(MAX_HEADER_BYTES)}: "
                             "the header never ends")
        wanted *= 2


class _Command(NamedTuple):
    name: str  # upper case, without the $$
    values: str | None  # the text after the slash
    line: int  # of the $$ in the file
    text: str  # the command from its $$ on, comments blanked
    values_offset: int  # in ``text``, of the first character after the slash


_COMMENT = re.compile(r"//[^$]*?//")
_NAME = re.compile(r"\s*([A-Za-z_]+)\s*")


def _commands(blocks: Iterable[str], line: int,
              outside: Callable[[int, str], LayerError] | None = None,
              opening: str | None = None) -> Iterator[_Command]:
    """The ``$$`` commands of a text given block by block, whose first line is ``line``;
    anything before the first but white space is an error (``outside`` words it), and so is
    a first command that is not ``opening`` where given (that one is not yielded). A command
    is held whole until the next begins, and refused beyond :data:`MAX_COMMAND_BYTES`."""
    parts: list[str] = []  # the command so far (before the first: the text outside any)
    held = 0
    first = True
    at_line = line
    # Text is taken by whole lines, since "$$" never spans two; ``tail`` is the length of the
    # unfinished line read beyond them.
    for text, tail in _lines_of(blocks):
        search = 0
        position = 0
        while True:
            found = text.find("$$", search)
            if found < 0:
                parts.append(text[position:])
                held += len(text) - position
                if held + tail > MAX_COMMAND_BYTES:
                    # The line where the text too long begins: an unfinished last line's, or
                    # the command's.
                    pending = "".join(parts)
                    line_of = at_line + (pending.count("\n") if tail > held else 0)
                    what = "text outside any command" if first else "a command"
                    raise LayerError(f"line {line_of}: {what} of more than "
                                     f"{shown_size(MAX_COMMAND_BYTES)}: not a layer file")
                break
            parts.append(text[position:found])
            piece = "".join(parts)
            if first:
                _outside(piece, at_line, outside)
                first = False
            elif opening is not None:
                _opening(piece, at_line, opening, outside)
                opening = None
            elif piece:
                yield _command(piece, at_line)
            at_line += piece.count("\n")
            parts, held, position, search = [], 0, found, found + 2
    piece = "".join(parts)
    if first:
        _outside(piece, at_line, outside)
    elif opening is not None:
        _opening(piece, at_line, opening, outside)
    elif piece:
        yield _command(piece, at_line)
    if opening is not None and first:
        _opening("", at_line, opening, outside)


def _opening(piece: str, line: int, opening: str,
             outside: Callable[[int, str], LayerError] | None) -> None:
    """Checks that ``piece`` is the command ``opening`` with nothing after it."""
    if not piece.startswith(opening):
        raise outside(line, piece) if outside is not None else LayerError(
            f"line {line}: expected {opening}")
    rest = _blank(piece[len(opening):]).strip()
    if rest:
        raise LayerError(f"line {line}: text outside any command: {rest[:40]!r}")


def _lines_of(blocks: Iterable[str]) -> Iterator[tuple[str, int]]:
    """(whole lines, the length of the unfinished line after them) of each block; that line
    is carried into the next block's, kept as pieces until it ends, so that a line never
    grows one copy at a time."""
    rest: list[str] = []
    held = 0
    for block in blocks:
        cut = block.rfind("\n")
        if cut < 0:
            rest.append(block)
            held += len(block)
            yield "", held
            continue
        rest.append(block[: cut + 1])
        text = "".join(rest)
        rest = [block[cut + 1:]]
        held = len(rest[0])
        yield text, held
    if held:
        yield "".join(rest), 0


def _blank(text: str) -> str:
    if "//" not in text:
        return text
    # Blanked, not removed, so that offsets still give the right line numbers.
    return _COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)


def _outside(text: str, line: int, outside: Callable[[int, str], LayerError] | None) -> None:
    loose = _blank(text).strip()
    if loose:
        if outside is not None:
            raise outside(line, loose)
        raise LayerError(f"line {line}: text outside any command: {loose[:40]!r}")


def _command(piece: str, line: int) -> _Command:
    piece = _blank(piece)
    slash = piece.find("/", 2)
    name_end = len(piece) if slash < 0 else slash
    match = _NAME.fullmatch(piece, 2, name_end)
    if match is None:
        raise LayerError(f"line {line}: malformed command {piece.strip()[:40]!r}")
    if slash < 0:
        return _Command(match.group(1).upper(), None, line, piece, len(piece))
    return _Command(match.group(1).upper(), piece[slash + 1:], line, piece, slash + 1)


def _line(command: _Command, offset: int) -> int:
    """The line of the character at ``offset`` of a command's text."""
    return command.line + command.text.count("\n", 0, offset)


class _Header:
    def __init__(self, text: str, start: int, stop: int) -> None:
        binary: bool | None = None
        units: float | None = None
        self.layers: int | None = None
        # x1, y1, x2, y2 in mm, and the step of the last decimal they are written with.
        self.dimension: tuple[float, float, float, float] | None = None
        self.dimension_step = 0.0
        for command in _commands([text[start:stop]], text.count("\n", 0, start) + 1):
            if command.name in ("BINARY", "ASCII"):
                form = command.name == "BINARY"
                if binary is not None and binary != form:
                    raise LayerError("the header says both $$BINARY and $$ASCII")
                binary = form
            elif command.name == "UNITS":
                units = float(_values(command, "$$UNITS", 1)[0])
                if not units > 0:
                    raise LayerError(
                        f"line {command.line}: $$UNITS/{units:g}: "
                        "the units must be a positive number of mm"
                    )
            elif command.name == "LAYERS":
                self.layers = _count(command, float(_values(command, "$$LAYERS", 1)[0]))
            elif command.name == "DIMENSION":
                values = _values(command, "$$DIMENSION", 6)
                x1, y1, _, x2, y2, _ = (float(value) for value in values[:6])
                # A box of no area says nothing of where the geometry lies.
                if x2 > x1 and y2 > y1:
                    self.dimension = (x1, y1, x2, y2)
                    self.dimension_step = max(
                        _decimal_step(field) for field in (command.values or "").split(","))
        if binary is None:
            raise LayerError("the header names neither $$BINARY nor $$ASCII")
        if units is None:
            raise LayerError("the header has no $$UNITS: the size of a file unit is unknown")
        self.binary = binary
        self.units = units


def _values(command: _Command, label: str, least: int) -> FloatArray:
    """The comma-separated numbers of a command, at least ``least`` of them, all finite;
    parsed a block of text at a time."""
    if command.values is None:
        raise LayerError(f"line {command.line}: {label} without values")
    text = command.values
    pieces: list[FloatArray] = []
    start = 0
    while True:
        end = text.find(",", start + _VALUES_BLOCK) if len(text) - start > _VALUES_BLOCK else -1
        end = len(text) if end < 0 else end
        fields = text[start:end].split(",")
        try:
            values = np.array([float(field) for field in fields], dtype=np.float64)
        except ValueError:
            raise _bad_number(command, fields, command.values_offset + start, label) from None
        finite = np.isfinite(values)
        if not finite.all():
            field = fields[int(np.argmin(finite))]
            raise LayerError(f"line {command.line}: {field.strip()!r} in {label} is not finite")
        pieces.append(values)
        if end == len(text):
            break
        start = end + 1
    found = pieces[0] if len(pieces) == 1 else np.concatenate(pieces)
    if len(found) < least:
        raise LayerError(
            f"line {command.line}: {label} has {len(found)} value(s), needs at least {least}")
    return found


def _bad_number(command: _Command, fields: list[str], offset: int, label: str) -> LayerError:
    for field in fields:
        try:
            float(field)
        except ValueError:
            # The line of the value itself: a command may run over several lines.
            at = offset + len(field) - len(field.lstrip())
            return LayerError(f"line {_line(command, at)}: bad number {field.strip()[:40]!r} in {label}")
        offset += len(field) + 1
    return LayerError(f"line {command.line}: bad number in {label}")


def _count(command: _Command, value: float) -> int:
    if not (value >= 0 and value == int(value)):
        raise LayerError(
            f"line {command.line}: $${command.name} count {value:g} is not a whole number")
    return int(value)


def _check_reach(
    points: _Raw, units: float, where: str,
) -> None:
    if not len(points):
        return
    farthest = float(max(-float(points.min()), float(points.max())))
    if farthest * units > MAX_COORDINATE_MM:
        raise LayerError(
            f"{where}: a coordinate of {farthest:g} file units ({farthest * units:g} mm at "
            f"$$UNITS/{units:g}) lies beyond {MAX_COORDINATE_MM / 1000:g} m from the origin"
        )


# --- text geometry --------------------------------------------------------------------------


def _no_geometry(line: int, loose: str) -> LayerError:
    return LayerError("no $$GEOMETRYSTART after $$HEADEREND (the header says $$ASCII)")


def _parse_text(source: _Source, line: int, units: float, budget: Budget) -> list[_Layer]:
    commands = _commands((block.decode("latin-1") for block in source.blocks()), line,
                         _no_geometry, "$$GEOMETRYSTART")
    found: list[_Layer] = []
    speed: float | None = None
    for command in commands:
        where = f"line {command.line}"
        if command.name == "GEOMETRYEND":
            return found
        if command.name in PARAMETER_COMMANDS:
            values = _values(command, f"$${command.name}", 1)
            if command.name == "SPEED":
                if len(values) != 1 or not values[0] > 0:
                    raise LayerError(f"{where}: $$SPEED/{command.values.strip() if command.values else ''}: "
                                     "expected one positive speed in mm/s")
                speed = float(values[0])
        elif command.name == "LAYER":
            values = _values(command, "$$LAYER", 1)
            if len(values) != 1:
                raise LayerError(f"{where}: $$LAYER has {len(values)} values, expected one height")
            found.append(_Layer(float(values[0]) * units, _text_step(command) * units, []))
        elif command.name in ("POLYLINE", "HATCHES"):
            polyline = command.name == "POLYLINE"
            label = f"$${command.name}"
            fixed = 3 if polyline else 2
            values = _values(command, label, fixed)
            count = _count(command, float(values[fixed - 1]))
            per = 2 if polyline else 4
            if len(values) - fixed != per * count:
                thing = "point(s)" if polyline else "hatch(es)"
                raise LayerError(
                    f"{where}: {label} announces {count} {thing} ({per * count} coordinates) "
                    f"but carries {len(values) - fixed} coordinates"
                )
            if not found:
                raise LayerError(f"{where}: {label} before the first $$LAYER")
            points = values[fixed:].reshape(-1, 2)
            _check_reach(points, units, where + f": {label}")
            budget.take(points.nbytes, where)
            found[-1].blocks.append(_Block(points, not polyline, speed))
        else:
            raise LayerError(
                f"{where}: unknown command $${command.name} (the geometry holds $$LAYER, "
                "$$POLYLINE, $$HATCHES, the parameters $$SPEED, $$POWER and $$FOCUS, and "
                "$$GEOMETRYEND)"
            )
    raise LayerError("no $$GEOMETRYEND: the file ends inside the geometry (is it truncated?)")


def _text_step(command: _Command) -> float:
    assert command.values is not None
    return _decimal_step(command.values)


def _decimal_step(value: str) -> float:
    """The step of the last decimal a number was written with: 0.001 for ``0.090``."""
    try:
        exponent = Decimal(value.strip()).as_tuple().exponent
    except InvalidOperation:  # pragma: no cover - the value has been read as a float
        return 0.0
    return 10.0 ** exponent if isinstance(exponent, int) else 0.0


# --- binary geometry ------------------------------------------------------------------------

_LAYER_LONG, _LAYER_SHORT = 127, 128
_POLYLINE_SHORT, _POLYLINE_LONG = 129, 130
_HATCHES_SHORT, _HATCHES_LONG = 131, 132

# command: (what it is, the struct of its fixed parameters, coordinate type, values per item)
_BINARY: dict[int, tuple[str, struct.Struct, str, int]] = {
    _LAYER_LONG: ("layer start", struct.Struct("<f"), "", 0),
    _LAYER_SHORT: ("layer start", struct.Struct("<H"), "", 0),
    _POLYLINE_SHORT: ("polyline", struct.Struct("<HHH"), "<u2", 2),
    _POLYLINE_LONG: ("polyline", struct.Struct("<iii"), "<f4", 2),
    _HATCHES_SHORT: ("hatches", struct.Struct("<HH"), "<u2", 4),
    _HATCHES_LONG: ("hatches", struct.Struct("<ii"), "<f4", 4),
}
_COMMAND_NUMBER = struct.Struct("<H")
# The most bytes a command takes before its coordinates: its number and a polyline's three.
_LONGEST_HEAD = 2 + 12
_WIDTH = {"<u2": 2, "<f4": 4}


def _parse_binary(source: _Source, units: float, budget: Budget) -> list[_Layer]:
    size = source.size
    # Some writers end the header's last line; the first command is a layer start, whose
    # first byte is never a line feed or a carriage return, so a line end here is unambiguous.
    source.have(2)
    for ending in (b"\r\n", b"\n"):
        if source.buffer.startswith(ending, source.at):
            source.at += len(ending)
            break
    source.have(64)
    if source.buffer[source.at : source.at + 64].lstrip().startswith(b"$$GEOMETRYSTART"):
        raise LayerError("the header says $$BINARY but the geometry is text ($$GEOMETRYSTART)")
    found: list[_Layer] = []
    unpack_number = _COMMAND_NUMBER.unpack_from
    # Every pass consumes at least the two bytes of a command number: at most size / 2 passes.
    while True:
        buffer, at = source.buffer, source.at
        if len(buffer) - at < _LONGEST_HEAD:
            source.have(_LONGEST_HEAD)  # False near the end: what is left is at hand
            buffer, at = source.buffer, source.at
            if at == len(buffer):
                return found
        start = source.offset + at
        if len(buffer) - at < 2:
            raise LayerError(
                f"truncated binary at byte {size}: one byte after the last command, at byte {start}"
            )
        (command,) = unpack_number(buffer, at)
        known = _BINARY.get(command)
        if known is None:
            raise LayerError(f"unknown command {command} at byte {start}")
        what, fixed, coordinate, per = known
        if len(buffer) - at < 2 + fixed.size:
            raise LayerError(
                f"truncated binary at byte {size}: the {what} (command {command}) at byte {start} "
                f"needs {fixed.size} bytes of parameters, {size - start - 2} remain"
            )
        parameters = fixed.unpack_from(buffer, at + 2)
        at += 2 + fixed.size
        source.at = at
        if not coordinate:
            raw = float(parameters[0])
            if not math.isfinite(raw):
                raise LayerError(f"the layer start (command {command}) at byte {start}: z is {raw}")
            if command == _LAYER_LONG:
                step = float(np.spacing(np.float32(raw))) * units
            else:
                step = units
            found.append(_Layer(raw * units, abs(step), []))
            continue
        count = int(parameters[-1])
        width = _WIDTH[coordinate] * per
        if count < 0:
            raise LayerError(f"the {what} (command {command}) at byte {start}: negative count {count}")
        left = size - source.offset - at
        # A count the file cannot hold is refused before anything of its size is read.
        if count * width > left or (len(buffer) - at < count * width
                                    and not source.have(count * width)):
            raise LayerError(
                f"truncated binary at byte {size}: the {what} (command {command}) at byte {start} "
                f"announces {count} {'point(s)' if per == 2 else 'hatch(es)'} ({count * width} bytes) "
                f"but {max(0, left)} bytes remain"
            )
        if not found:
            raise LayerError(f"the {what} (command {command}) at byte {start} comes before the first layer start")
        points = np.frombuffer(source.buffer, dtype=coordinate, count=count * per, offset=source.at)
        if coordinate == "<f4" and not np.isfinite(points).all():
            raise LayerError(f"the {what} (command {command}) at byte {start} holds non-finite coordinates")
        if coordinate != "<u2":  # short coordinates once it is known how to read them
            _check_reach(points, units, f"the {what} (command {command}) at byte {start}")
        source.at += count * width
        budget.take(points.nbytes, f"the {what} (command {command}) at byte {start}")
        found[-1].blocks.append(
            _Block(points.reshape(-1, 2), command in (_HATCHES_SHORT, _HATCHES_LONG), None))


def _read_short_coordinates(found: list[_Layer], header: _Header) -> None:
    """Reads the short commands' coordinates as signed or unsigned, whichever fits the file's
    $$DIMENSION (see the module's docstring), in place."""
    short = [(layer, number) for layer in found for number, block in enumerate(layer.blocks)
             if block.points.dtype == np.uint16 and len(block.points)]
    if short and header.dimension is not None:
        _choose_short_reading(short, header)
    for layer, number in short:
        _check_reach(layer.blocks[number].points, header.units,
                     f"the {'hatches' if layer.blocks[number].hatches else 'polyline'} "
                     f"(short command) of the layer at z {layer.z:g} mm")


def _choose_short_reading(short: list[tuple[_Layer, int]], header: _Header) -> None:
    assert header.dimension is not None
    readings = {"unsigned": "<u2", "signed": "<i2"}
    boxes = {}
    for reading, dtype in readings.items():
        values = [layer.blocks[number].points.view(dtype) for layer, number in short]
        low = np.min([v.min(axis=0) for v in values], axis=0).astype(np.float64) * header.units
        high = np.max([v.max(axis=0) for v in values], axis=0).astype(np.float64) * header.units
        boxes[reading] = (low, high)
    x1, y1, x2, y2 = header.dimension
    slack = header.units + header.dimension_step / 2

    def fits(box: tuple[FloatArray, FloatArray]) -> bool:
        (low_x, low_y), (high_x, high_y) = box
        return bool(low_x >= x1 - slack and low_y >= y1 - slack
                    and high_x <= x2 + slack and high_y <= y2 + slack)

    if fits(boxes["signed"]):
        for layer, number in short:
            block = layer.blocks[number]
            layer.blocks[number] = block._replace(points=block.points.view("<i2"))
    elif not fits(boxes["unsigned"]):
        def span(box: tuple[FloatArray, FloatArray]) -> str:
            (low_x, low_y), (high_x, high_y) = box
            return f"x {low_x:g} to {high_x:g}, y {low_y:g} to {high_y:g} mm"
        raise LayerError(
            f"its 16-bit coordinates lie outside its $$DIMENSION (x {x1:g} to {x2:g}, y {y1:g} "
            f"to {y2:g} mm) read as signed ({span(boxes['signed'])}) and as unsigned "
            f"({span(boxes['unsigned'])})")



def _open(path: Path, options: ReadOptions) -> CommonLayers:
    return open_layers(path, options)


FORMAT = Format("cli", (".cli",), "a .cli file", open=_open, layered=True)
