"""Where outputs go, and every rule that keeps them from destroying data.

The rules, each written once here:

- an output names a file of a supported type, or a folder: an existing folder, a name ending
  in ``/``, or, when there are several inputs, a name without a suffix (:func:`_is_folder`);
- several inputs (each layer of a file of many layers counts as one) need folders;
- no output ever replaces an input, by whatever name it is reached (:meth:`Outputs.claim`,
  asked before anything is written for the outputs whose names are known then, and for each
  layer's outputs before they are written), nor the output of another input;
- every output is written completely or not at all (:mod:`stripemark_cli.atomic`), and a
  folder the run created is removed again when it stays empty.

Files written into a folder carry a marker in their name (:data:`OUTPUT_MARKERS`), so that they
are never taken as inputs.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy.typing as npt

from .atomic import WriteError, shown_folder, write_atomically
from .formats import (WRITTEN, dataset_suffixes, format_for, table_suffixes, unwritable,
                      written_suffixes)

if TYPE_CHECKING:
    from .inputs import InputGuard

__all__ = ["OUTPUT_MARKER", "OUTPUT_MARKERS", "TABLE_MARKER", "CommandLineError", "Folders",
           "OutputError", "Claims", "Outputs", "ids_file_name"]

#: Marks the ids written into a folder, so that they are never taken as inputs.
OUTPUT_MARKER = ".scanline_id"
#: Marks the per-scanline tables written into a folder.
TABLE_MARKER = ".scanlines"
OUTPUT_MARKERS = (OUTPUT_MARKER, TABLE_MARKER)

PLOT_SUFFIXES = (".png", ".svg", ".pdf")
#: The outputs that stay a file name for several inputs (the format registry says which: a
#: Parquet dataset) are a folder of one table per layer under ``layer=NAME/``, which their
#: readers take as one table.
DATASET_PART = "part-0"
FOLDER_HINT = "or a folder (an existing one, or a name ending in '/')"


class CommandLineError(Exception):
    """The outputs cannot be written as asked; nothing has been written."""


class OutputError(Exception):
    """One input's outputs cannot be written; the message says why."""


def ids_file_name(name: str, file_format: str = "npy") -> str:
    """The name of the ids of the scan path ``name`` in an output folder."""
    return f"{name}{OUTPUT_MARKER}.{file_format}"


@dataclass(frozen=True)
class Destination:
    """Where the outputs of one kind go: one named file, a folder, or nowhere."""

    option: str
    file: Path | None = None
    folder: Path | None = None
    suffix: str = ""  # of the files written into the folder
    dataset: bool = False  # the folder is a Parquet dataset partitioned by layer

    def for_name(self, name: str) -> Path | None:
        if self.file is not None:
            return self.file
        if self.folder is not None and self.dataset:
            return self.folder / f"layer={name}" / f"{DATASET_PART}{self.folder.suffix.lower()}"
        if self.folder is not None:
            return self.folder / f"{name}{self.suffix}"
        return None


def check_requests(ids: str | None, plot: str | None, table: str | None,
                   file_format: str | None = None) -> None:
    """Refuses outputs of unsupported types, or of types this installation cannot write,
    before any input is looked at."""
    for option, text, suffixes in (("-o", ids, written_suffixes()),
                                   ("--plot", plot, PLOT_SUFFIXES),
                                   ("--scanlines", table, table_suffixes())):
        check_spelling(option, text, suffixes)
    for text in (ids, table, None if file_format is None else f".{file_format}"):
        problem = None if text is None else unwritable(text)
        if problem is not None:
            raise CommandLineError(problem)


def check_spelling(option: str, text: str | None, suffixes: tuple[str, ...]) -> None:
    """Refuses an output that is neither a file of a supported type nor possibly a folder,
    before any input is looked at."""
    if text is None or _is_folder(text, many=True):
        return
    suffix = Path(text).suffix.lower()
    if suffix not in suffixes:
        raise CommandLineError(
            f"{option} {text}: cannot write {suffix!r} files; use {_listing(suffixes)}, "
            f"{FOLDER_HINT}")


def _is_folder(text: str, many: bool) -> bool:
    """Whether the output ``text`` names a folder."""
    path = Path(text)
    return text.endswith(("/", os.sep)) or path.is_dir() or (many and not path.suffix)


class Outputs:
    """The outputs of one run: their destinations, the folders it created, and which input
    wrote which file."""

    def __init__(
        self, ids: str | None, plot: str | None, table: str | None, file_format: str | None,
        *, many: bool, layered: bool, guard: InputGuard, known: Iterable[tuple[str, str]],
    ) -> None:
        """Decides every destination and refuses, before anything is written, what breaks a
        rule; ``known`` holds (name, label) of the inputs whose outputs' names are known
        before they are read."""
        self.folders = Folders()
        self.guard = guard
        self._claims = Claims(guard)
        requests = [("-o", ids, written_suffixes(),
                     f"{OUTPUT_MARKER}.{file_format or WRITTEN[0].name}"),
                    ("--plot", plot, PLOT_SUFFIXES, ".png"),
                    ("--scanlines", table, table_suffixes(), f"{TABLE_MARKER}.csv")]
        check_requests(ids, plot, table)
        self.ids, self.plot, self.table = (
            destination_of(option, text, many, layered, suffixes, folder_suffix)
            for option, text, suffixes, folder_suffix in requests)
        if file_format is not None and self.ids.file is not None and (
                self.ids.file.suffix.lower() != f".{file_format}"):
            raise CommandLineError(f"--format {file_format} contradicts -o {ids}")
        named: dict[str, str] = {}
        for destination in self.destinations:
            if destination.file is not None:
                key = os.path.realpath(destination.file)
                if key in named:
                    raise CommandLineError(f"{named[key]} and {destination.option} both name "
                                           f"{destination.file}")
                named[key] = destination.option
        for name, _ in known:
            for destination in self.destinations:
                target = destination.for_name(name)
                reader = None if target is None else guard.input_at(target)
                if reader is not None:
                    raise CommandLineError(f"{destination.option} {target} is the input "
                                           f"{reader}; refusing to overwrite an input")

    @property
    def destinations(self) -> tuple[Destination, Destination, Destination]:
        return self.ids, self.plot, self.table

    def make_folders(self) -> None:
        """Creates the output folders that are missing, remembering which."""
        for destination in self.destinations:
            if destination.folder is not None:
                try:
                    self.folders.make(destination.folder)
                except OutputError as error:
                    raise CommandLineError(
                        f"{destination.option} {destination.folder}: {error}") from None

    def claim(self, name: str, label: str, claims: Claims | None = None
              ) -> tuple[Path | None, Path | None, Path | None]:
        """The ids, picture and table files of the scan path ``name`` (None: not asked for),
        refused when one is an input or was written for another input; in ``claims`` where
        given (the record a cluster's tasks share), else in this run's own."""
        claims = self._claims if claims is None else claims
        targets = tuple(destination.for_name(name) for destination in self.destinations)
        claims.check_all([target for target in targets if target is not None], label)
        return targets  # type: ignore[return-value]

    def write(
        self, label: str, targets: tuple[Path | None, Path | None, Path | None],
        positions: Mapping[str, npt.NDArray[Any]], picture: bytes | None,
        table: npt.NDArray[Any] | None, claims: Claims | None = None,
    ) -> None:
        """Writes the outputs of one scan path: ``positions`` holds x, y and scanline_id; the
        outputs are recorded in ``claims``, as :meth:`claim` says."""
        claims = self._claims if claims is None else claims
        claims.confirm()
        ids_to, plot_to, table_to = targets
        try:
            for destination, target in zip(self.destinations, targets):
                if destination.dataset and target is not None:
                    self.folders.make(target.parent)
            if ids_to is not None:
                kind = format_for(ids_to)
                assert kind is not None and kind.write is not None
                # A .npy file holds one array: the ids alone.
                columns = ({"scanline_id": positions["scanline_id"]} if kind.name == "npy"
                           else positions)
                write_atomically(ids_to, lambda handle: kind.write(handle, columns))  # type: ignore[misc]
            if plot_to is not None and picture is not None:
                write_atomically(plot_to, lambda handle: handle.write(picture))
            if table_to is not None and table is not None:
                table_kind = format_for(table_to)
                assert table_kind is not None and table_kind.write is not None
                names = table.dtype.names or ()
                fields = {name: table[name] for name in names}
                write_atomically(table_to, lambda handle: table_kind.write(handle, fields))  # type: ignore[misc]
        except WriteError as error:
            raise OutputError(str(error)) from None
        for target in targets:
            if target is not None:
                claims.record(target, label)

    def remove_empty_folders(self) -> None:
        self.folders.remove_empty()


def overwrite_problem(target: Path, earlier: str) -> str:
    """Why ``target`` is not written: the input ``earlier`` wrote it."""
    return f"its output {target} would overwrite that of {earlier}"


class Claims:
    """Which input wrote which output, so that no output replaces an input or the output of
    another input."""

    def __init__(self, guard: InputGuard | None = None) -> None:
        self._guard = guard
        self._claimed: dict[str, str] = {}

    def check(self, target: Path, label: str | None = None) -> None:
        """:class:`OutputError` when writing ``target`` (for the input ``label``) would replace
        an input or an output written before."""
        earlier = self._claimed.get(os.path.realpath(target))
        if earlier is not None:
            raise OutputError(overwrite_problem(target, earlier))
        self.check_input(target)

    def check_all(self, targets: list[Path], label: str | None = None) -> None:
        """:meth:`check` of each of the outputs of one input (a cluster's claims ask for
        them together)."""
        for target in targets:
            self.check(target, label)

    def check_input(self, target: Path) -> None:
        """:class:`OutputError` when writing ``target`` would replace an input."""
        reader = None if self._guard is None else self._guard.input_at(target)
        if reader is not None:
            raise OutputError(f"its output {target} is the input {reader}; nothing is written")

    def record(self, target: Path, label: str) -> None:
        self._claimed[os.path.realpath(target)] = label

    def settle(self) -> None:
        """Raises the refusal of an output claimed whose answer was still to come (a
        cluster's claims are answered while the layer is labelled); nothing here."""

    def confirm(self) -> None:
        """Raises where the outputs of a layer, claimed, may no longer be written (refused,
        or its run stopped meanwhile); nothing here."""


class Folders:
    """Creates missing folders, and removes again those it created that stay empty."""

    def __init__(self) -> None:
        self._created: list[Path] = []

    def make(self, folder: Path) -> None:
        """Creates ``folder`` and its missing parents; :class:`OutputError` when it cannot."""
        missing: list[Path] = []
        probe = folder
        while not os.path.lexists(probe) and probe != probe.parent:
            missing.append(probe)
            probe = probe.parent
        for level in reversed(missing):
            try:
                level.mkdir()
            except FileExistsError:
                if not level.is_dir():
                    raise OutputError(f"{level} exists and is not a folder") from None
            except OSError as error:
                raise OutputError(
                    f"cannot create the folder {level}: {error.strerror or error}") from None
            else:
                self._created.append(level)

    def remove_empty(self) -> None:
        for folder in reversed(self._created):
            try:
                folder.rmdir()
            except OSError:
                pass  # it holds outputs, or files of someone else
        self._created.clear()


def destination_of(
    option: str, text: str | None, many: bool, layered: bool, file_suffixes: tuple[str, ...],
    folder_suffix: str,
) -> Destination:
    """Where the output ``option`` ``text`` goes: a file, or a folder receiving
    NAME``folder_suffix`` per input; :class:`CommandLineError` where a rule forbids it."""
    if text is None:
        return Destination(option)
    target = Path(text)
    if (many and target.suffix.lower() in dataset_suffixes()
            and not text.endswith(("/", os.sep))):
        if os.path.lexists(target) and not target.is_dir():
            raise CommandLineError(f"{option} {text}: {target} exists and is not a folder, "
                                   f"which a {target.suffix.lower().lstrip('.').title()} "
                                   "dataset of several layers is")
        _check_folder(option, text, target)
        return Destination(option, folder=target, dataset=True)
    if _is_folder(text, many):
        if os.path.lexists(target) and not target.is_dir():
            raise CommandLineError(f"{option} {text}: {target} exists and is not a folder")
        _check_folder(option, text, target)
        return Destination(option, folder=target, suffix=folder_suffix)
    if not target.suffix:
        raise CommandLineError(
            f"{option} {text}: no file type; use {_listing(file_suffixes)}, {FOLDER_HINT}")
    if many:
        raise CommandLineError(
            f"{option} {text} names a file, but several inputs need a folder for their outputs"
            + (" (each layer of a .cli file or an .ilt archive counts as an input)"
               if layered else ""))
    if os.path.lexists(target) and not target.is_file():
        raise CommandLineError(f"{option} {text}: exists and is not a regular file")
    problem = _folder_problem(target.parent)
    if problem is not None:
        raise CommandLineError(f"{option} {text}: cannot write there: {problem}")
    return Destination(option, file=target)


def _check_folder(option: str, text: str, target: Path) -> None:
    if os.path.lexists(target):
        problem = _folder_problem(target)
        if problem is not None:
            raise CommandLineError(f"{option} {text}: cannot write there: {problem}")
        return
    # A new folder: the nearest one that exists must take it.
    existing = target.parent
    while not os.path.lexists(existing) and existing != existing.parent:
        existing = existing.parent
    if not existing.is_dir():
        raise CommandLineError(f"{option} {text}: cannot create the folder: "
                               f"{shown_folder(existing)} is not a folder")
    if not _writable(existing):
        raise CommandLineError(f"{option} {text}: cannot create the folder: "
                               f"{shown_folder(existing)} is not writable")


def _folder_problem(folder: Path) -> str | None:
    """Why files cannot be created in ``folder``, or None."""
    shown = shown_folder(folder)
    if not os.path.lexists(folder):
        return f"the folder {shown} does not exist"
    if not folder.is_dir():
        return f"{shown} is not a folder"
    if not _writable(folder):
        return f"the folder {shown} is not writable"
    return None


def _writable(folder: Path) -> bool:
    return os.access(folder, os.W_OK | os.X_OK)


def _listing(suffixes: tuple[str, ...]) -> str:
    return suffixes[0] if len(suffixes) == 1 else (
        ", ".join(suffixes[:-1]) + f" or {suffixes[-1]}")

