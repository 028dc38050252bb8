"""Finding the inputs a command names, and the guard that keeps every output off them.

A folder stands for the scan-path files directly inside it; a file stands for itself, in the
format its suffix names. No input is read here: a :class:`Source` opens its layers when its
turn comes, so that a folder of many files never holds more than one of them in memory.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path

from .formats import Format, PreparedLayers, format_for, inputs_shown, open_layers, prepare
from .formats.base import OneLayer
from .layer import Layer, LayerError, ReadOptions
from .outputs import OUTPUT_MARKERS

__all__ = ["InputGuard", "SAMPLE_LABEL", "Source", "expand", "find_inputs"]

SAMPLE_LABEL = "sample layer"


@dataclass(frozen=True)
class Source:
    """One input: a file in a known format, the built-in sample layer (``path`` None), or a
    name that cannot be read, with the reason (``error``)."""

    label: str  # as named, for messages
    path: Path | None = None
    kind: Format | None = None
    error: str | None = None

    @property
    def reads(self) -> tuple[Path, ...]:
        """Every file reading this input opens."""
        if self.path is None or self.kind is None:
            return ()
        return self.kind.reads(self.path)

    @property
    def layered(self) -> bool:
        return self.kind is not None and self.kind.layered

    @property
    def name(self) -> str:
        """The name of its outputs in a folder, for an input of one scan path."""
        if self.path is None or self.kind is None:
            return "sample-layer"
        return self.kind.name_of(self.path)

    def open(self, options: ReadOptions) -> PreparedLayers:
        """Its layers, through :func:`stripemark_cli.formats.open_layers` as the library reads
        them; :class:`LayerError` when it cannot be read."""
        if self.error is not None:
            raise LayerError(self.error)
        if self.path is None:
            from .samples import sample_layer

            return prepare(OneLayer(lambda: Layer(*sample_layer(), "sample-layer")), options)
        return open_layers(self.path, options)


def find_inputs(
    folder: Path | str, *, on_skip: Callable[[Path, str], object] | None = None
) -> list[Path]:
    """The scan-path files directly inside ``folder``, in name order.

    Takes every file of a readable format (one file per .npy pair, ``NAME_x.npy``); leaves out
    hidden files, the outputs this package writes, and files a format does not take (a .txt
    file that is not a planned layer, such as notes beside the layers): for those,
    ``on_skip(path, reason)`` is called, since unlike the other files left out they carry an
    input's suffix.
    """
    folder = Path(folder)
    found: list[Path] = []
    for entry in sorted(folder.iterdir()):
        name = entry.name
        if (name.startswith(".") or any(marker in name for marker in OUTPUT_MARKERS)
                or not entry.is_file()):
            continue
        kind = format_for(entry)
        if kind is None or kind.open is None:
            continue
        reason = kind.taken(entry)
        if reason is not None:
            if reason and on_skip is not None:
                on_skip(entry, reason)
            continue
        found.append(entry)
    return found


def expand(texts: Iterable[str], on_skip: Callable[[Path, str], object]) -> list[Source]:
    """The inputs that ``texts`` name, in their order (folders by their files); with none, the
    sample layer. Names that cannot be read carry the reason."""
    sources: list[Source] = []
    for text in texts:
        path = Path(text)
        as_folder = text.endswith(("/", os.sep))
        if path.is_dir():
            try:
                found = find_inputs(path, on_skip=on_skip)
            except OSError as error:
                sources.append(Source(text, error="cannot list the folder: "
                                                  f"{error.strerror or error}"))
                continue
            if not found:
                sources.append(Source(text, error="the folder holds no scan-path files"))
            sources.extend(file_source(str(entry), entry) for entry in found)
            continue
        try:
            path.stat()
        except FileNotFoundError:
            problem: str | None = "no such folder" if as_folder else "no such file"
        except OSError as error:
            problem = f"cannot open: {error.strerror or error}"
        else:
            problem = "not a folder" if as_folder else None
        sources.append(Source(text, error=problem) if problem is not None
                       else file_source(text, path))
    return sources or [Source(SAMPLE_LABEL)]


def file_source(label: str, path: Path) -> Source:
    kind = format_for(path)
    if kind is None or kind.open is None:
        return Source(label, error=f"unknown file type {path.suffix or '(no suffix)'!r}: "
                                   f"expected {inputs_shown()}")
    return Source(label, path, kind)


class InputGuard:
    """The files a run reads, by every name that leads to them."""

    def __init__(self, paths: Iterable[Path]) -> None:
        self._by_path: dict[str, Path] = {}
        self._by_inode: dict[tuple[int, int], Path] = {}
        for path in paths:
            self._by_path.setdefault(os.path.realpath(path), path)
            identity = _inode(path)
            if identity is not None:
                self._by_inode.setdefault(identity, path)

    def input_at(self, target: Path) -> Path | None:
        """The input that writing ``target`` would replace, if any."""
        found = self._by_path.get(os.path.realpath(target))
        if found is None:
            identity = _inode(target)
            found = self._by_inode.get(identity) if identity is not None else None
        return found


def _inode(path: Path) -> tuple[int, int] | None:
    try:
        status = path.stat()
    except OSError:
        return None
    return status.st_dev, status.st_ino

