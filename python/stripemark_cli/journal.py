"""The record of a build's finished layers, by which ``--resume`` knows what is done.

A layer is done when every output it asked for is written; only then does the client add a
line to the record: the input (each file it reads, with its size and modification time), the
layer's position in it, a digest of the settings that shape the outputs, and each output's
real path, size and SHA-256, with the layer's summary line. A resumed build skips a layer only
when its line matches all of that as found now: the input unchanged, the same settings, and
every output present with the size and hash written. So a partial output (which the atomic
writer never leaves, but a file cut short afterwards), a file another program put there, an
output of other settings or of a changed input is never taken as done; the layer is annotated
again. A line is one ``write`` of whole JSON ending in a newline: a record cut short by an
interruption ends in a partial line, which is ignored (and closed before the next line), so
the worst an interruption costs is a layer annotated again.

The record lives beside the outputs, in the first output folder (``.stripemark-done.jsonl``),
or beside the first output file or dataset (``.NAME.stripemark-done.jsonl``).
"""

from __future__ import annotations

import hashlib
import json
import os
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import IO, Any, NamedTuple

__all__ = ["Journal", "Written", "identity", "record_path", "settings_digest", "written"]

RECORD_NAME = ".stripemark-done.jsonl"


class Written(NamedTuple):
    """One output as written: its real path, size and SHA-256."""

    path: str
    size: int
    sha256: str


def digest_of(path: str) -> str:
    with open(path, "rb") as handle:
        return hashlib.file_digest(handle, "sha256").hexdigest()


def written(paths: Iterable[str]) -> list[Written]:
    """The outputs at ``paths`` as they are now."""
    return [Written(path, os.stat(path).st_size, digest_of(path)) for path in paths]


def record_path(first: Path, folder: bool) -> Path:
    """Where the record of a build lives, given its first output (a folder of files, or a
    file or dataset)."""
    return first / RECORD_NAME if folder else first.parent / f".{first.name}{RECORD_NAME}"


def identity(reads: Iterable[Path]) -> list[list[Any]]:
    """What says an input is unchanged: each file it reads, its size and modification time."""
    found = []
    for path in reads:
        status = os.stat(path)
        found.append([os.path.realpath(path), status.st_size, status.st_mtime_ns])
    return found


class Journal:
    """The record at ``path`` of the layers done under ``settings`` (a digest)."""

    def __init__(self, path: Path, settings: str) -> None:
        self.path = path
        self.settings = settings
        self._handle: IO[bytes] | None = None

    def done(self) -> dict[tuple[str, int], dict[str, Any]]:
        """The last whole line of each (input, position) under these settings."""
        found: dict[tuple[str, int], dict[str, Any]] = {}
        try:
            with open(self.path, encoding="utf-8") as handle:
                for line in handle:
                    if not line.endswith("\n"):
                        break  # cut short by an interruption
                    try:
                        entry = json.loads(line)
                        key = (str(entry["input"]), int(entry["position"]))
                    except (ValueError, KeyError, TypeError):
                        continue  # not one of ours
                    if isinstance(entry, dict) and entry.get("settings") == self.settings:
                        found[key] = entry
        except (FileNotFoundError, NotADirectoryError, UnicodeDecodeError):
            pass
        return found

    @staticmethod
    def still_done(entry: Mapping[str, Any], reads: list[list[Any]]) -> list[str] | None:
        """The outputs of ``entry`` when they and its input (``reads``, its
        :func:`identity` now) are as recorded; else None."""
        try:
            if entry["reads"] != reads:
                return None
            outputs = [Written(*output) for output in entry["outputs"]]
            if not outputs:
                return None
            for output in outputs:
                if (os.stat(output.path).st_size != output.size
                        or digest_of(output.path) != output.sha256):
                    return None
        except (OSError, KeyError, TypeError, ValueError):
            return None
        return [output.path for output in outputs]

    def add(self, input_key: str, position: int, reads: list[list[Any]], label: str,
            outputs: list[Written], line: str) -> None:
        """Records a layer done: one line, written whole; ``reads`` is the input's
        :func:`identity` as it was when the layer was handed out."""
        if self._handle is None:
            self._handle = open(self.path, "ab+")
            end = self._handle.seek(0, os.SEEK_END)
            if end:
                self._handle.seek(end - 1)
                if self._handle.read(1) != b"\n":
                    self._handle.write(b"\n")  # closes a line an interruption cut short
        entry = {"input": input_key, "position": position, "settings": self.settings,
                 "reads": reads, "label": label,
                 "outputs": [list(output) for output in outputs], "line": line}
        self._handle.write((json.dumps(entry) + "\n").encode())
        self._handle.flush()

    def close(self) -> None:
        if self._handle is not None:
            self._handle.close()
            self._handle = None


def settings_digest(settings: Mapping[str, Any]) -> str:
    """A digest of the settings that shape the outputs."""
    text = json.dumps(settings, sort_keys=True, default=str)
    return hashlib.sha256(text.encode()).hexdigest()
