"""Writing a file completely or not at all.

The content goes to a temporary file beside the target, which is renamed over the target once
it is complete: a failure or an interruption at any point leaves the target as it was and no
temporary file behind. The temporary file is created with ``O_CREAT | O_EXCL`` and mode 0o666,
so that it gets the permissions any new file of the process gets (the umask applies), without
touching the process-wide umask, which other threads share.
"""

from __future__ import annotations

import errno
import os
import secrets
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import IO

__all__ = ["EXIT_INTERRUPTED", "INTERRUPTED", "WriteError", "check_interruption",
           "interruptions_held", "note_interruption", "write_atomically"]

#: The one line, and the exit code, of a run that was interrupted.
INTERRUPTED = "stripemark: interrupted; complete outputs are kept, nothing partial is left"
EXIT_INTERRUPTED = 130

_ATTEMPTS = 100

# The interruptions the command's SIGINT handler has seen. Python only reports an exception
# raised in a destructor or a weakref callback, so a Ctrl-C that happens to land in one would
# be lost, and the run would go on and finish; noted here too, it still stops the run before the
# next file is completed.
_interruptions: list[int] = []

# How many holds are open (:func:`interruptions_held`): while any is, an interruption is only
# noted.
_holds: list[int] = [0]


def note_interruption(number: int, frame: object) -> None:
    """A SIGINT handler: notes the interruption, then raises KeyboardInterrupt as Python's own
    handler does, unless it is held."""
    _interruptions.append(number)
    if not _holds[0]:
        raise KeyboardInterrupt


def check_interruption() -> None:
    """Raises KeyboardInterrupt if an interruption was noted, even one whose KeyboardInterrupt
    was lost; not while it is held."""
    if _interruptions and not _holds[0]:
        raise KeyboardInterrupt


@contextmanager
def interruptions_held() -> Iterator[None]:
    """Holds an interruption (under :func:`note_interruption`) until the block ends, then
    raises it: for work that must not be cut in two, such as a layer whose outputs are being
    written, up to its summary line. A layer with one output written and the next not, or
    all written and no line, would be a layer done that the run never names."""
    _holds[0] += 1
    try:
        yield
    finally:
        _holds[0] -= 1
    check_interruption()


class WriteError(Exception):
    """A file that could not be written; the message names it and says why, in one line."""


def write_atomically(target: Path, write: Callable[[IO[bytes]], object]) -> None:
    """Calls ``write`` with a binary file that becomes ``target`` when ``write`` returns.

    Raises :class:`WriteError` for a failure of the file system; whatever ``write`` raises
    otherwise (or an interruption) propagates. Either way nothing partial is left.
    """
    target = Path(target)
    # The temporary file's name is kept before the file is created, so that an interruption
    # at any point, even the moment it appears, removes it again.
    created: list[Path] = []
    try:
        descriptor = _create(target, created)
        with os.fdopen(descriptor, "wb") as handle:
            write(handle)
        check_interruption()
        os.replace(created[0], target)
    except BaseException as error:
        for temporary in created:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
        if isinstance(error, OSError):
            raise WriteError(f"cannot write {target}: {_problem(target, error)}") from None
        raise


def _create(target: Path, created: list[Path]) -> int:
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(_ATTEMPTS):
        temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.tmp")
        created.append(temporary)
        try:
            return os.open(temporary, flags, 0o666)
        except FileExistsError:
            created.pop()  # not this call's: left alone
            continue
        except OSError as error:
            created.pop()
            raise WriteError(f"cannot write {target}: {_problem(target, error)}") from None
    raise WriteError(f"cannot write {target}: no free temporary name beside it")


def _problem(target: Path, error: OSError) -> str:
    folder = shown_folder(target.parent)
    if error.errno == errno.ENOENT and not os.path.lexists(target.parent):
        return f"the folder {folder} does not exist"
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return f"the folder {folder} is not writable ({error.strerror})"
    if error.errno == errno.ENOTDIR:
        return f"{folder} is not a folder"
    return str(error.strerror or error)


def shown_folder(folder: Path) -> str:
    """A folder as messages name it."""
    return str(folder) if str(folder) != "." else "'.' (the current folder)"
