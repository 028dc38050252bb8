"""``NAME.ilt``: a zip archive of .cli files, one per part region and vector class, as slicers
hand over a build.

Every ``.cli`` member is read as layers of its own (see :mod:`.common_layer`), in archive order.
The member name gives the part and the vector class: ``wing_vs.cli`` is part ``wing``, class
``vs`` (the text after the last underscore); a name without an underscore is a part without a
class. Layers are named after the archive and the member (``build_wing_vs_layer0003_z0.090``).

A text member that is not a .cli file is read as a parameter file: lines of a name and a value
(``name = value``, ``name: value``, ``name<TAB>value``, ``name value``). A name holding the
word ``speed`` gives a laser speed in mm/s (in m/s where the line says ``m/s``); one that also
holds a class word (``vs_speed``, ``speed vk``) is that class's speed, one without is every
member's. Names about jumps (``jump``, ``skip``) are read past: jumps move at the speed of the
vector they lead to. A speed a member's own ``$$SPEED`` gives wins over the parameter file's,
which wins over the ``speed`` option.
"""

from __future__ import annotations

import re
import zipfile
from collections.abc import Iterator
from pathlib import Path, PurePosixPath

from ..layer import Layer, LayerError, ReadOptions, check_positive
from .base import Format, open_failure
from .common_layer import CommonLayers, parse

__all__ = ["FORMAT", "IltLayers", "member_part_and_class", "open_archive"]

#: The largest member read, uncompressed: far beyond any real layer file, and a bound on what
#: a damaged or hostile archive can make the reader allocate.
MAX_MEMBER_BYTES = 1 << 31
#: The largest parameter file read.
MAX_PARAMETER_BYTES = 1 << 20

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

    def __init__(self, members: list[CommonLayers]) -> None:
        self._members = members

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
    try:
        archive = zipfile.ZipFile(path)
    except OSError as error:
        raise open_failure(error) from None
    except zipfile.BadZipFile as error:
        raise LayerError(f"not an .ilt archive (a zip of .cli files): {error}") from None
    with archive:
        infos = [info for info in archive.infolist() if not info.is_dir()]
        layer_files = [info for info in infos if info.filename.lower().endswith(".cli")]
        if not layer_files:
            shown = ", ".join(info.filename for info in infos[:5]) or "nothing"
            raise LayerError(f"the archive holds no .cli files (it holds {shown})")
        classes = {member_part_and_class(info.filename)[1] for info in layer_files} - {None}
        speeds: dict[str | None, float] = {}
        for info in infos:
            if info not in layer_files and info.file_size <= MAX_PARAMETER_BYTES:
                text = _member(archive, info, MAX_PARAMETER_BYTES).decode("latin-1")
                for vector_class, speed in _parameter_speeds(text, info.filename, classes).items():
                    speeds.setdefault(vector_class, speed)
        members = []
        for info in layer_files:
            part, vector_class = member_part_and_class(info.filename)
            try:
                parsed = parse(_member(archive, info, MAX_MEMBER_BYTES))
                where = f"part {part}, " + (f"class {vector_class}, " if vector_class else "")
                members.append(CommonLayers(
                    f"{path.stem}_{PurePosixPath(info.filename).stem}", where, parsed, options,
                    part=part, vector_class=vector_class,
                    speed=speeds.get(vector_class, speeds.get(None))))
            except LayerError as error:
                raise LayerError(f"member {info.filename}: {error}") from None
    return IltLayers(members)


def _member(archive: zipfile.ZipFile, info: zipfile.ZipInfo, limit: int) -> bytes:
    if info.file_size > limit:
        raise LayerError(f"member {info.filename}: {info.file_size} bytes, more than {limit}")
    try:
        return archive.read(info)
    except (zipfile.BadZipFile, OSError, EOFError, NotImplementedError, RuntimeError) as error:
        raise LayerError(f"member {info.filename}: unreadable: {error}") from None


def _parameter_speeds(text: str, member: str, classes: set[str | None]) -> dict[str | None, float]:
    """The laser speeds (mm/s) of a parameter file, by vector class (None: every class)."""
    speeds: dict[str | None, float] = {}
    for number, line in enumerate(text.splitlines(), start=1):
        value = _NUMBER.search(line)
        if value is None:
            continue
        name, rest = line[: value.start()], line[value.end():]
        words = [word.lower() for word in _WORD.findall(name)]
        if "speed" not in words and not any(word.endswith("speed") for word in words):
            continue
        if any(word.startswith(("jump", "skip")) for word in words):
            continue
        where = f"{member} line {number}"
        try:
            speed = check_positive("a laser speed", float(value.group()))
        except ValueError:
            raise LayerError(f"{where}: laser speed {value.group()} is not a positive number") from None
        if re.search(r"(?<![a-z])m/s", (name + rest).lower()):
            speed *= 1000.0
        owner = next((word for word in words if word in classes), None)
        earlier = speeds.get(owner)
        if earlier is not None and earlier != speed:
            whose = f"class {owner}" if owner else "every class"
            raise LayerError(f"{where}: a second laser speed for {whose}, {speed:g} mm/s after "
                             f"{earlier:g} mm/s")
        speeds[owner] = speed
    return speeds


def _open(path: Path, options: ReadOptions) -> IltLayers:
    return open_archive(path, options)


FORMAT = Format("ilt", (".ilt",), "an .ilt archive", open=_open, layered=True)
