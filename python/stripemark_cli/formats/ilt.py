"""``NAME.ilt``: a zip archive of .cli files, one per part region and vector class, as slicers
hand over a build.

Every ``.cli`` member is read as layers of its own (see :mod:`.common_layer`), in archive order.
The member name gives the part and the vector class: ``wing_vs.cli`` is part ``wing``, class
``vs`` (the text after the last underscore); a name without an underscore is a part without a
class. Layers are named after the archive and the member (``build_wing_vs_layer0003_z0.090``).

A text member that is not a .cli file is read as a parameter file: lines of a name and a value
(``name = value``, ``name: value``, ``name<TAB>value``, ``name value``). A name holding the
word ``speed`` gives a laser speed in mm/s (in m/s where the line says ``m/s``). Under a
section heading that names a member (``[wing_hatch.cli]``, as ``modelsection_param.txt``
has one per member), the lines are that member's parameters (``LaserSpeed``, ``LaserPower``,
``FocusShift``, ``PointDistance``, ``ExposureTime``, ...), and its speed is that member's
alone: members of different speeds are the rule. Outside such sections, a speed whose name
also holds a class word (``vs_speed``, ``speed vk``) is that class's speed, one without is
every member's. Names about jumps (``jump``, ``skip``) are read past: jumps move at the
speed of the vector they lead to. A speed a member's own ``$$SPEED`` gives wins over its
section's, which wins over its class's, then every member's, then the ``speed`` option.

Archives come from anywhere, so each member's declared size and its ratio to its compressed
size are checked before it is inflated (a bomb is refused), a member that is itself an
archive is refused unopened, .cli members are read as streams, and a parameter file may take
at most 1 MB (see :mod:`.limits`).
"""

from __future__ import annotations

import lzma
import re
import struct
import zipfile
import zlib
from collections.abc import Iterator
from pathlib import Path, PurePosixPath

from ..layer import Layer, LayerError, ReadOptions, check_positive
from .base import Format, open_binary
from .common_layer import CommonLayers, Parsed, parse_stream
from .limits import MAX_PARAMETER_BYTES, Budget, archive_kind, check_member, shown_size
from .recorded import printable

__all__ = ["FORMAT", "IltLayers", "member_part_and_class", "open_archive"]

_WORD = re.compile(r"[A-Za-z]+")
# A number that is no part of a word (the 2 of "laser2" is not a value).
_NUMBER = re.compile(r"(?<![A-Za-z_\d.])[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def member_part_and_class(member: str) -> tuple[str, str | None]:
    """The part and vector class in a member's name: ``("wing", "vs")`` for ``wing_vs.cli``."""
    stem = PurePosixPath(member).stem
    part, underscore, vector_class = stem.rpartition("_")
    if not underscore or not part or not vector_class:
        return stem, None
    return part, vector_class


class IltLayers:
    """The chosen layers of every .cli member, sampled as they are taken."""

    def __init__(self, members: list[CommonLayers],
                 parameters: dict[str, dict[str, float]] | None = None) -> None:
        self._members = members
        #: The numeric parameters of each member's ``[member.cli]`` section, by member name.
        self.parameters = parameters or {}

    def __len__(self) -> int:
        return sum(len(member) for member in self._members)

    def __iter__(self) -> Iterator[Layer]:
        for member in self._members:
            yield from member

    def layer_at(self, position: int) -> Layer:
        """The layer at ``position`` (as iteration gives them), sampled alone."""
        for member in self._members:
            if position < len(member):
                return member.layer_at(position)
            position -= len(member)
        raise IndexError("no such layer")


def open_archive(path: Path | str, options: ReadOptions) -> IltLayers:
    """The layers of every .cli member of an .ilt archive; the archive is read and every
    member checked before this returns."""
    path = Path(path)
    # Opened apart from the zip reading, so that an error seeking in a broken directory is
    # told from a file that cannot be opened.
    with open_binary(path) as raw:
        try:
            archive = zipfile.ZipFile(raw)
        except _UNREADABLE as error:
            raise LayerError(f"not an .ilt archive (a zip of .cli files): {_reason(error)}") from None
        with archive:
            return _read_archive(path, archive, options)


def _read_archive(path: Path, archive: zipfile.ZipFile, options: ReadOptions) -> IltLayers:
    # Not is_dir(): older zip modules fail on a member of no name.
    infos = [info for info in archive.infolist() if not info.filename.endswith("/")]
    for info in infos:
        # From the sizes the archive declares, before anything is inflated.
        check_member(_shown(info), info.file_size, info.compress_size)
        if info.flag_bits & 1:
            raise LayerError(f"member {_shown(info)} is encrypted: not read")
        kind = archive_kind(info.filename, b"")
        if kind is not None:
            raise _nested(info, kind)
    layer_files = [info for info in infos if info.filename.lower().endswith(".cli")]
    if not layer_files:
        shown = ", ".join(_shown(info) for info in infos[:5]) or "nothing"
        raise LayerError(f"the archive holds no .cli files (it holds {shown})")
    classes = {member_part_and_class(info.filename)[1] for info in layer_files} - {None}
    parameters = _Parameters(classes, [info.filename for info in layer_files])
    for info in infos:
        if info not in layer_files:
            text = _parameter_text(archive, info)
            if text is not None:
                parameters.read(text, _shown(info))
    members = []
    # Every member's geometry is held until the layers are taken: one cap for them all.
    budget = Budget(options)
    for info in layer_files:
        part, vector_class = member_part_and_class(info.filename)
        try:
            parsed = _parse_member(archive, info, options, budget)
            where = f"part {printable(part)}, " + (
                f"class {printable(vector_class)}, " if vector_class else "")
            members.append(CommonLayers(
                f"{path.stem}_{PurePosixPath(info.filename).stem}", where, parsed, options,
                part=part, vector_class=vector_class,
                speed=parameters.speed(info.filename, vector_class)))
        except LayerError as error:
            raise LayerError(f"member {_shown(info)}: {error}") from None
    return IltLayers(members, parameters.by_member)


def _shown(info: zipfile.ZipInfo) -> str:
    # Member names come from the archive: any character may be in them.
    return printable(info.filename)


def _reason(error: BaseException) -> str:
    # The zip module's messages quote names and bytes of the archive: kept to one line.
    return printable(str(error).strip() or type(error).__name__)


def _nested(info: zipfile.ZipInfo, kind: str) -> LayerError:
    return LayerError(f"member {_shown(info)} is {kind}: an archive inside an archive is "
                      "not opened")


# What reading a broken or hostile archive raises: the zip module's own errors and the
# decompressors' (an unsupported method or version, a member encrypted, a name not of its
# encoding, a bad stream, offsets beyond the file).
_UNREADABLE = (zipfile.BadZipFile, OSError, EOFError, NotImplementedError, RuntimeError,
               ValueError, OverflowError, struct.error, zlib.error, lzma.LZMAError)


def _parse_member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, options: ReadOptions,
                  budget: Budget) -> Parsed:
    """A .cli member read as a stream, block by block; refused unopened where its first bytes
    show an archive."""
    try:
        with archive.open(info) as handle:
            assert isinstance(handle, zipfile.ZipExtFile)
            kind = archive_kind("", handle.peek(8)[:8])
            if kind is not None:  # the caller names the member
                raise LayerError(f"holds {kind}: an archive inside an archive is not opened")
            return parse_stream(handle, info.file_size, options, budget)
    except _UNREADABLE as error:
        raise LayerError(f"unreadable: {_reason(error)}") from None


def _parameter_text(archive: zipfile.ZipFile, info: zipfile.ZipInfo) -> str | None:
    """A member that is not a .cli file as the text of a parameter file; None for a file of
    another kind (an image, a binary) too large to be one, which is left alone."""
    textual = PurePosixPath(info.filename).suffix.lower() in _PARAMETER_SUFFIXES
    if info.file_size > MAX_PARAMETER_BYTES:
        if textual:
            raise LayerError(f"member {_shown(info)}: a parameter file of "
                             f"{shown_size(info.file_size)}, more than "
                             f"{shown_size(MAX_PARAMETER_BYTES)}: not read")
        return None
    try:
        with archive.open(info) as handle:
            data = handle.read(MAX_PARAMETER_BYTES + 1)
    except _UNREADABLE as error:
        raise LayerError(f"member {_shown(info)}: unreadable: {_reason(error)}") from None
    kind = archive_kind("", data[:8])
    if kind is not None:
        raise _nested(info, kind)
    if len(data) > MAX_PARAMETER_BYTES:  # the archive understated it
        raise LayerError(f"member {_shown(info)}: more than {shown_size(MAX_PARAMETER_BYTES)}")
    return data.decode("latin-1")


# Suffixes of the parameter files slicers write; members of other kinds are read as one only
# while small.
_PARAMETER_SUFFIXES = frozenset({".txt", ".ini", ".cfg", ".par", ".param", ".prm", ""})
_SECTION = re.compile(r"\s*\[([^\]\n]*)\]\s*")


class _Parameters:
    """The parameters of an archive's parameter files.

    A ``[member.cli]`` section holds the parameters of that member (``LaserSpeed``,
    ``LaserPower``, ``FocusShift``, ``PointDistance``, ``ExposureTime``, ...): its laser speed
    applies to that member alone, and members differ as they please. Outside such sections,
    a speed whose name holds a class word is that class's, one without every member's; one
    file giving two speeds for the same owner is an error.
    """

    def __init__(self, classes: set[str | None], members: list[str]) -> None:
        self._classes = classes
        # Members by the names a section may give them: the path, the file name, the stem.
        self._members: dict[str, str] = {}
        for member in members:
            pure = PurePosixPath(member)
            for alias in (member, pure.name, pure.stem):
                self._members.setdefault(alias.lower(), member)
        self._speeds: dict[tuple[str, str | None], float] = {}
        #: Every numeric parameter of each member's section, by its name in the file.
        self.by_member: dict[str, dict[str, float]] = {}

    def speed(self, member: str, vector_class: str | None) -> float | None:
        for owner in (("member", member), ("class", vector_class), ("class", None)):
            if owner in self._speeds:
                return self._speeds[owner]
        return None

    def read(self, text: str, source: str) -> None:
        speeds: dict[tuple[str, str | None], float] = {}
        member: str | None = None
        for number, line in enumerate(text.splitlines(), start=1):
            where = f"{source} line {number}"
            section = _SECTION.fullmatch(line)
            if section is not None:
                member = self._section(section.group(1).strip(), where)
                continue
            value = _NUMBER.search(line)
            if value is None:
                continue
            name, rest = line[: value.start()], line[value.end():]
            if member is not None:
                label = name.strip(" \t=:")
                if label:
                    self.by_member.setdefault(member, {})[label] = float(value.group())
            words = [word.lower() for word in _WORD.findall(name)]
            if "speed" not in words and not any(word.endswith("speed") for word in words):
                continue
            if any(word.startswith(("jump", "skip")) for word in words):
                continue
            try:
                speed = check_positive("a laser speed", float(value.group()))
            except ValueError:
                raise LayerError(f"{where}: laser speed {value.group()} is not a positive number") from None
            if re.search(r"(?<![a-z])m/s", (name + rest).lower()):
                speed *= 1000.0
            if member is not None:
                owner: tuple[str, str | None] = ("member", member)
                whose = f"member {printable(member)}"
            else:
                found = next((word for word in words if word in self._classes), None)
                owner = ("class", found)
                whose = f"class {found}" if found else "every class"
            earlier = speeds.get(owner)
            if earlier is not None and earlier != speed:
                raise LayerError(f"{where}: a second laser speed for {whose}, {speed:g} mm/s "
                                 f"after {earlier:g} mm/s")
            speeds[owner] = speed
        for owner, speed in speeds.items():
            self._speeds.setdefault(owner, speed)

    def _section(self, name: str, where: str) -> str | None:
        """The member a section heading names; None for a section of no member (read as
        the text outside sections); an error for a .cli the archive lacks."""
        lowered = name.lower()
        for alias in (lowered, PurePosixPath(lowered).name):
            if alias in self._members:
                return self._members[alias]
        if lowered.endswith(".cli"):
            raise LayerError(f"{where}: section [{printable(name)}] names no member of the archive")
        return None


def _open(path: Path, options: ReadOptions) -> IltLayers:
    return open_archive(path, options)


FORMAT = Format("ilt", (".ilt",), "an .ilt archive", open=_open, layered=True)
