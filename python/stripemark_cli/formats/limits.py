"""What a file may make the readers allocate: the memory a layer needs against the memory the
machine can give, and caps on what one line, one header, one archive member may take.

Files come from machines, colleagues and the internet, so every size a file declares (a count
of points, a dataset's shape, an archive member's length) is checked here before anything of
that size is allocated, and refused with one line naming the figure.

A layer of N points with channels of ``c`` bytes a point in all needs
``N * (BYTES_PER_POINT + c)`` bytes on its way through the command: the positions, the ids and
the labeller's working memory are :data:`BYTES_PER_POINT` (measured with
``benchmarks/layer_memory.py``: the slope of the command's peak resident memory against the
points of a recorded layer). The memory available is the least of the cgroup's limit less its
use, ``RLIMIT_AS`` less the address space in use, and the kernel's ``MemAvailable``; the
``memory`` reading option (``--memory``) replaces it, higher or lower.
"""

from __future__ import annotations

import functools
import logging
import math
import mmap
import os
import re
import resource
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO, BinaryIO

import numpy as np

from ..layer import LayerError, ReadOptions

__all__ = ["BYTES_PER_POINT", "MAX_COMMAND_BYTES", "MAX_HEADER_BYTES", "MAX_LINE_BYTES",
           "MAX_PARAMETER_BYTES", "Budget", "archive_kind", "available_memory", "check_array",
           "check_layer", "check_lines", "check_member", "memory_cap",
           "parse_size", "refusing_logged", "shown_size"]

#: Bytes one point of a layer takes through the command beyond its channels: float64 x and y,
#: the ids, and the labeller's working memory. Measured 53 to 60 (recorded HDF5 layers of 1 to
#: 8 million points, no channel); rounded up.
BYTES_PER_POINT = 64

#: The longest line of a text export or a parameter file: no row of numbers comes near it.
MAX_LINE_BYTES = 1_000_000
#: The longest header of a .cli file, from ``$$HEADERSTART`` to ``$$HEADEREND``.
MAX_HEADER_BYTES = 1_000_000
#: The longest one command of a text .cli file may be, its values included: a $$HATCHES of
#: two million hatches, far beyond a real layer's.
MAX_COMMAND_BYTES = 64_000_000
#: The largest parameter file of an archive read.
MAX_PARAMETER_BYTES = 1_000_000

#: An archive member inflating to more than this many times its compressed size is a bomb,
#: not a layer file: real .cli files compress 2 to 20 times; deflate reaches 1032 on
#: runs of one byte.
MAX_RATIO = 100
#: Members smaller than this are read whatever their ratio: they cannot exhaust memory.
RATIO_CHECKED_FROM = 16_000_000

# Suffixes of archives and compressed files: a member of an archive named so is refused,
# never opened.
_ARCHIVE_SUFFIXES = (".zip", ".ilt", ".gz", ".tgz", ".bz2", ".xz", ".7z", ".rar", ".tar",
                     ".zst", ".lz4", ".lzma", ".z", ".jar")
# The first bytes of archives and compressed streams, for members named otherwise.
_ARCHIVE_MAGIC = ((b"PK\x03\x04", "a zip archive"), (b"PK\x05\x06", "a zip archive"),
                  (b"\x1f\x8b", "gzip data"), (b"BZh", "bzip2 data"),
                  (b"\xfd7zXZ\x00", "xz data"), (b"7z\xbc\xaf\x27\x1c", "a 7z archive"),
                  (b"Rar!\x1a\x07", "a rar archive"), (b"\x28\xb5\x2f\xfd", "zstd data"))

_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?|\.\d+)(?:[eE]([+-]?\d+))?\s*([kKmMgGtT]?)(i?[bB])?\s*")
_POWERS = {"": 0, "k": 1, "m": 2, "g": 3, "t": 4}


def shown_size(size: float) -> str:
    """``size`` bytes as people read it: "2.0 GB", "512.0 kB", "17 bytes" (powers of 1000)."""
    for unit, scale in (("TB", 10**12), ("GB", 10**9), ("MB", 10**6), ("kB", 10**3)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{int(size)} bytes"


def parse_size(text: str) -> int:
    """A size such as ``4G``, ``512M``, ``1.5GB`` or ``1000000`` (bytes), as bytes: powers of
    1000, or of 1024 where written ``KiB``, ``MiB``, ``GiB``; ``ValueError`` for anything
    else."""
    match = _SIZE.fullmatch(text)
    if match is None:
        raise ValueError(f"{text!r} is not a size such as 4G, 512M or 1000000")
    number = float(match.group(1)) * 10.0 ** int(match.group(2) or 0)
    base = 1024 if (match.group(4) or "").lower().startswith("i") else 1000
    value = number * base ** _POWERS[match.group(3).lower()]
    if not (value >= 1 and math.isfinite(value)):
        raise ValueError(f"{text!r} is not a positive size")
    return int(value)


def _read_number(path: str) -> int | None:
    try:
        with open(path) as handle:
            text = handle.read(64).strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _meminfo(field: str) -> int | None:
    try:
        with open("/proc/meminfo", "rb") as handle:
            text = handle.read()
    except OSError:
        return None
    at = text.find(field.encode() + b":")
    if at < 0:
        return None
    value = text[at + len(field) + 1: text.find(b"\n", at)].split()
    return int(value[0]) * 1024 if value and value[0].isdigit() else None


@functools.cache
def _cgroup_files() -> tuple[str, str] | None:
    # cgroup v2, then v1: which the machine has does not change while the process runs.
    for pair in (("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"),
                 ("/sys/fs/cgroup/memory/memory.limit_in_bytes",
                  "/sys/fs/cgroup/memory/memory.usage_in_bytes")):
        if os.path.exists(pair[0]):
            return pair
    return None


def _cgroup_room() -> int | None:
    files = _cgroup_files()
    if files is None:
        return None
    # "max", or an absurd figure, means no limit.
    limit = _read_number(files[0])
    if limit is None or limit >= 1 << 60:
        return None
    return max(0, limit - (_read_number(files[1]) or 0))


def _address_room() -> int | None:
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    in_use = 0
    try:
        with open("/proc/self/status") as handle:
            for line in handle:
                if line.startswith("VmSize:"):
                    in_use = int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return max(0, soft - in_use)


def available_memory() -> tuple[int, str] | None:
    """The memory this process can still take, in bytes, and what bounds it: the least of
    the cgroup limit, RLIMIT_AS and MemAvailable (None where none is known)."""
    bounds = [(room, name) for room, name in ((_cgroup_room(), "the cgroup limit"),
                                              (_address_room(), "RLIMIT_AS"),
                                              (_meminfo("MemAvailable"), "MemAvailable"))
              if room is not None]
    return min(bounds) if bounds else None


def memory_cap(options: ReadOptions | None) -> tuple[int, str] | None:
    """The most memory a layer may take, and where that figure comes from."""
    chosen = getattr(options, "memory", None)
    if chosen is not None:
        return int(chosen), "--memory"
    return available_memory()


def _over(need: float, cap: tuple[int, str], what: str) -> LayerError:
    size, source = cap
    hint = ("--memory raises it" if source == "--memory"
            else "--memory raises the cap, at the risk of swapping or being killed")
    return LayerError(f"{what} need {shown_size(need)}, more than the {shown_size(size)} "
                      f"available ({source}): {hint}")


def check_layer(points: int, channel_bytes: int, options: ReadOptions | None,
                where: str = "") -> None:
    """Refuses a layer of ``points`` points with channels of ``channel_bytes`` bytes a point
    in all, before any of it is read, where it needs more memory than the cap; ``where``
    starts the message."""
    cap = memory_cap(options)
    need = points * (BYTES_PER_POINT + channel_bytes)
    if cap is not None and need > cap[0]:
        raise _over(need, cap, f"{where + ': ' if where else ''}its {points} points "
                               f"({BYTES_PER_POINT + channel_bytes} bytes a point)")


class Budget:
    """A running total of what a parse holds, refused once beyond the cap: for files read
    whole before their layers are chosen."""

    def __init__(self, options: ReadOptions | None) -> None:
        self._cap = memory_cap(options)
        self._held = 0

    def take(self, size: int, what: str) -> None:
        self._held += size
        if self._cap is not None and self._held > self._cap[0]:
            raise _over(self._held, self._cap, f"{what}: the geometry read so far would")


def archive_kind(name: str, first: bytes) -> str | None:
    """What archive or compressed stream a member is, by its name or first bytes; None for
    any other file."""
    lowered = name.lower()
    for suffix in _ARCHIVE_SUFFIXES:
        if lowered.endswith(suffix):
            return f"a {suffix} file"
    for magic, kind in _ARCHIVE_MAGIC:
        if first.startswith(magic):
            return kind
    return None


def check_member(name: str, size: int, compressed: int) -> None:
    """Refuses an archive member that inflates beyond :data:`MAX_RATIO` times its compressed
    size (a bomb), from the sizes the archive declares, before it is read."""
    if size >= RATIO_CHECKED_FROM and size > MAX_RATIO * max(compressed, 1):
        raise LayerError(f"{name} inflates to {shown_size(size)} from {shown_size(compressed)}: "
                         "not a layer file")


def check_lines(path: Path, options: ReadOptions | None) -> None:
    """Refuses a text file with a line longer than :data:`MAX_LINE_BYTES`, or with more rows
    than memory can take (a float64 channel for every column of its last line beyond x and
    y), before it is parsed; one pass over the file mapped, in blocks, in bounded memory."""
    # A line longer than the cap holds a whole aligned window of half the cap: where every
    # window holds a line end (found at once, in C, a page read a window), no line is too
    # long; a block with a window without one has its lines measured. Lines are counted only
    # where a line number is shown or the rows might not fit: the file's length bounds them.
    window = MAX_LINE_BYTES // 2
    block = 8 * window
    try:
        handle: BinaryIO = open(path, "rb")
    except OSError:
        return  # the reader says why it cannot open the file
    with handle:
        data = _mapped(handle)
        try:
            size = len(data)
            line_start = 0  # offset of the current line's first byte
            lines = 0  # the lines ending before ``counted``
            counted = 0
            for offset in range(0, size, block):
                end = min(offset + block, size)
                if all(data.find(b"\n", k, min(k + window, end)) >= 0
                       for k in range(offset, end, window)):
                    line_start = data.rfind(b"\n", offset, end) + 1
                    continue
                lines += _line_ends(data, counted, offset)
                lines, line_start = _measure_lines(data[offset:end], offset, lines, line_start)
                counted = end
            # The tail the last row is found in: the last block where it is longer than a
            # line may be, else as much as a line may be.
            last_block = (size - 1) // block * block if size else 0
            tail = data[last_block if size - last_block >= MAX_LINE_BYTES
                        else max(0, size - MAX_LINE_BYTES):size]
            row = tail.rstrip(b"\r\n").rpartition(b"\n")[2]
            separators = max(row.count(b","), row.count(b";"), row.count(b"\t"))
            columns = separators + 1 if separators else len(row.split())
            channel_bytes = 8 * max(0, columns - 2)
            try:
                check_layer(lines + (size - counted) + 1, channel_bytes, options)
            except LayerError:
                check_layer(lines + _line_ends(data, counted, size) + 1, channel_bytes, options)
        finally:
            if isinstance(data, mmap.mmap):
                data.close()


def _mapped(handle: BinaryIO) -> mmap.mmap | bytes:
    """The file's bytes, mapped (pages read as they are looked at); read where it cannot be
    mapped (an empty file)."""
    try:
        return mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
    except (ValueError, OSError):
        return handle.read()


def _line_ends(data: mmap.mmap | bytes, start: int, end: int) -> int:
    """The line ends in ``data[start:end]``, counted a block at a time."""
    found = 0
    for offset in range(start, end, 1 << 22):
        count = min(1 << 22, end - offset)
        found += int(np.count_nonzero(np.frombuffer(data, dtype=np.uint8, count=count,
                                                    offset=offset) == 10))
    return found


def _measure_lines(data: bytes, offset: int, lines: int, line_start: int) -> tuple[int, int]:
    """(lines, the offset the unfinished line starts at) after ``data``, which starts at
    ``offset``; an error where a line in it is longer than the cap."""
    ends = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == 10)
    if len(ends):
        lengths = ends - np.concatenate(([line_start - offset], ends[:-1] + 1))
        longest = int(np.argmax(lengths))
        if lengths[longest] > MAX_LINE_BYTES:
            raise _long_line(lines + longest + 1)
        line_start = offset + int(ends[-1]) + 1
        lines += len(ends)
    if offset + len(data) - line_start > MAX_LINE_BYTES:
        raise _long_line(lines + 1)
    return lines, line_start


class _Refuse(logging.Filter):
    """Holds back every record of a library's logger; raises for one that says data is lost."""

    def __init__(self, signs: tuple[str, ...], reason: str) -> None:
        super().__init__()
        self._signs = signs
        self._reason = reason

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        if record.levelno >= logging.WARNING and any(sign in message for sign in self._signs):
            raise LayerError(f"{self._reason}: {message}")
        return False


@contextmanager
def refusing_logged(prefix: str, signs: tuple[str, ...], reason: str) -> Iterator[None]:
    """Within the block, a library's loggers (names starting ``prefix``) print nothing, since
    the reader's outcome says in one line what went wrong; a warning holding one of ``signs``
    raises :class:`LayerError` (``reason``: the message) where the library would carry on with
    less data than the file declares."""
    refuse = _Refuse(signs, reason)
    loggers = [logging.getLogger(name) for name in list(logging.Logger.manager.loggerDict)
               if name.startswith(prefix)]
    for logger in loggers:
        logger.addFilter(refuse)
    try:
        yield
    finally:
        for logger in loggers:
            logger.removeFilter(refuse)


def _long_line(number: int) -> LayerError:
    return LayerError(f"line {number} is longer than {shown_size(MAX_LINE_BYTES)}: not a text "
                      "export of rows of numbers")


def check_array(handle: IO[bytes], held: int, what: str, options: ReadOptions | None) -> None:
    """Refuses an .npy array, from the header at the handle's position (left where it was),
    whose declared shape holds more bytes than the ``held`` bytes of its file or archive
    member, or more points than memory can take; a header that is not one is left to NumPy."""
    start = handle.tell()
    try:
        version = np.lib.format.read_magic(handle)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(handle)
        else:
            shape, _, dtype = np.lib.format.read_array_header_2_0(handle)
        header = handle.tell() - start
    except (ValueError, OSError, EOFError):
        return
    finally:
        handle.seek(start)
    count = math.prod(shape)
    if not dtype.hasobject and count * dtype.itemsize > held - header:
        raise LayerError(f"{what} declares shape {shape} ({dtype}, "
                         f"{shown_size(count * dtype.itemsize)}) but holds "
                         f"{shown_size(max(0, held - header))} of it")
    check_layer(count, 0, options)
