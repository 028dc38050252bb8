"""The ``stripemark`` command: scanline ids for scan-path files.

    stripemark                              annotate the built-in sample layer
    stripemark path.csv -o ids.npz          one file; x, y and ids to .npz or .csv (.npy: ids only)
    stripemark layers/ -o out/              every scan-path file of a folder; one output per input
    stripemark a.npz b.csv --plot pics/     pictures of the annotated paths
    stripemark part.cli --layer 3 --scanlines table.csv
                                            one layer of a .cli file; one row per scanline

Each input gets one summary line on standard output; a file that cannot be read or annotated
gets one error line on standard error instead, and the others are still processed. The exit
code is 0 when every input succeeded, 1 when any failed, 2 for a wrong command line (nothing
is written then) and 130 when interrupted.

No output ever replaces an input: an output that names one, by any spelling or link, is a
command-line error. Outputs are written to a temporary file beside the target and renamed into
place, so a failure or an interruption never leaves a partial file, and folders the run created
are removed again when they stay empty.
"""

from __future__ import annotations

import argparse
import errno
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path
from typing import IO, Any, NoReturn, Protocol

import numpy as np
import numpy.typing as npt
import stripemark

from . import common_layer, layers, samples
from .scanlines import SCANLINE_TABLE_FIELDS, scanline_table

PROGRAM = "stripemark"
SAMPLE_LABEL = "sample layer"
EXIT_INTERRUPTED = 130

IDS_SUFFIXES = (".npy", ".csv", ".npz")
PLOT_SUFFIXES = (".png", ".svg", ".pdf")
TABLE_SUFFIXES = (".csv",)
#: Marks the per-scanline tables written into a folder, so that they are never taken as inputs.
TABLE_MARKER = ".scanlines"

_INPUT_SUFFIXES = (".csv", ".npy", ".npz", ".txt", ".cli")
_CSV_ROWS_PER_WRITE = 65536


class Failure(Exception):
    """One input failed; the message says why."""


class CommandLineError(Exception):
    """The command line cannot be carried out as given; nothing has been written."""


Positions = tuple[layers.CoordinateArray, layers.CoordinateArray]


@dataclass
class Job:
    """One scan path to annotate: a file, one layer of a .cli file, or the sample layer."""

    label: str  # for messages
    name: str  # for the names of outputs written into a folder
    title: str  # for the picture
    path: Path | None  # None: the built-in sample layer
    reads: tuple[Path, ...] = ()  # the files it is read from
    positions: Positions | None = None  # already read (a .cli layer)


@dataclass
class Source:
    """One input of the command line or of a folder, and the jobs it stands for."""

    label: str
    reads: tuple[Path, ...] = ()
    job: Job | None = None  # a file of one scan path
    cli: common_layer.CommonLayers | None = None  # the chosen layers of a .cli file
    error: str | None = None  # why it yields no job

    @property
    def count(self) -> int:
        return len(self.cli) if self.cli is not None else 1

    def jobs(self) -> Iterator[Job]:
        if self.error is not None:
            raise Failure(self.error)
        if self.job is not None:
            yield self.job
            return
        assert self.cli is not None
        path = self.reads[0]
        # Each layer is sampled as it is taken, so that a file of many layers never needs all
        # of them in memory.
        try:
            for layer in self.cli:
                yield _layer_job(path, layer)
        except layers.LayerError as error:
            raise Failure(str(error)) from None


def _layer_job(path: Path, layer: common_layer.CommonLayer) -> Job:
    label = f"{path} layer {layer.index} (z {layer.z:g} mm)"
    return Job(label=label, name=_safe_name(layer.name),
               title=f"{path.name} layer {layer.index} (z {layer.z:g} mm)",
               path=path, reads=(path,), positions=(layer.x, layer.y))


def _safe_name(name: str) -> str:
    # Layer names come from a file name and numbers; keep them to characters that every file
    # system takes.
    return "".join(c if c.isalnum() or c in "._-+=@" else "_" for c in name) or "layer"


@dataclass(frozen=True)
class Destination:
    """Where the outputs of one kind go: one named file, a folder, or nowhere."""

    option: str = ""
    file: Path | None = None
    folder: Path | None = None
    suffix: str = ""

    def for_job(self, job: Job) -> Path | None:
        if self.file is not None:
            return self.file
        if self.folder is not None:
            return self.folder / f"{job.name}{self.suffix}"
        return None


def _version() -> str:
    try:
        return metadata.version("stripemark")
    except metadata.PackageNotFoundError:
        return "(version unknown: the stripemark package is not installed)"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Number the scanlines of recorded laser scan paths.",
        epilog=(
            "Inputs: NAME.csv (header row; x and y columns by name), NAME_x.npy with "
            "NAME_y.npy, NAME.npz (arrays x and y), a planned layer NAME.txt (tab-separated "
            "segment list) or a Common Layer Interface file NAME.cli (ASCII or binary), the last "
            "two sampled at --rate. A folder stands for every such file in it. An output that "
            "names a folder takes an existing folder, a name ending in '/', or any name without "
            "a suffix when there are several inputs; each layer of a .cli file counts as an "
            "input. Exit codes: 0 all annotated, 1 some failed, 2 wrong command line, "
            "130 interrupted."
        ),
    )
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="scan-path files or folders of them (default: the sample layer)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="OUT.csv or OUT.npz: x, y and scanline_id of every point; OUT.npy: "
                             "the ids alone. For several inputs a folder, which receives "
                             "NAME.scanline_id.npy (or --format) per input")
    parser.add_argument("--format", choices=("npy", "csv", "npz"), default=None,
                        help="file format of the outputs written into an -o folder (default npy)")
    parser.add_argument("--plot", metavar="PICTURE",
                        help="picture of the path coloured by scanline, as .png, .svg or .pdf; "
                             "for several inputs a folder, which receives NAME.png per input")
    parser.add_argument("--scanlines", metavar="TABLE",
                        help="TABLE.csv: one row per scanline (first and last point, count, "
                             "start, end, length, angle, mean step); for several inputs a "
                             "folder, which receives NAME.scanlines.csv per input")
    parser.add_argument("--x-column", default="x", metavar="NAME",
                        help="name of the x column (CSV) or array (.npz); default x")
    parser.add_argument("--y-column", default="y", metavar="NAME",
                        help="name of the y column (CSV) or array (.npz); default y")
    parser.add_argument("--rate", type=_positive_float, default=layers.DEFAULT_RATE_HZ,
                        metavar="HZ",
                        help=f"sample rate for .txt and .cli layers (default "
                             f"{layers.DEFAULT_RATE_HZ:g})")
    parser.add_argument("--grid", type=_positive_float, default=None, metavar="MM",
                        help="round positions sampled from .txt and .cli layers to this step")
    parser.add_argument("--layer", metavar="Z_OR_INDEX",
                        help="the layer of a .cli file to annotate: an index counted from 0 "
                             "(3) or a height in mm (0.09); default every layer")
    parser.add_argument("--speed", type=_positive_float, default=common_layer.DEFAULT_SPEED_MM_S,
                        metavar="MM_S",
                        help=f"laser speed along the vectors of a .cli file, in mm/s (default "
                             f"{common_layer.DEFAULT_SPEED_MM_S:g}); jumps move at it too")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar (default: for several inputs on a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    outputs = _Outputs()
    try:
        return _run(args, outputs)
    except CommandLineError as error:
        _fail_command_line(parser, str(error))
    except KeyboardInterrupt:
        outputs.discard_pending()
        sys.stderr.write(f"{PROGRAM}: interrupted; complete outputs are kept, "
                         "nothing partial is left\n")
        return EXIT_INTERRUPTED
    finally:
        outputs.remove_empty_folders()


def _fail_command_line(parser: argparse.ArgumentParser, message: str) -> NoReturn:
    # One line, unlike argparse's own errors: the usage would hide what is wrong.
    parser.exit(2, f"{PROGRAM}: error: {message}\n")


def _run(args: argparse.Namespace, outputs: _Outputs) -> int:
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise CommandLineError("--plot needs matplotlib, which is not installed") from None
    # Outputs are checked twice: what needs no inputs before any file is read, the rest once
    # the inputs are known, and all of it before anything is written.
    kinds = [("-o", args.output, IDS_SUFFIXES), ("--plot", args.plot, PLOT_SUFFIXES),
             ("--scanlines", args.scanlines, TABLE_SUFFIXES)]
    for option, target, suffixes in kinds:
        if target is not None:
            _check_output_spelling(option, target, suffixes)
    sources, notes = _expand(args)
    many = sum(source.count for source in sources) > 1
    folder_suffixes = {
        "-o": f"{layers.OUTPUT_MARKER}.{args.format or 'npy'}",
        "--plot": ".png",
        "--scanlines": f"{TABLE_MARKER}.csv",
    }
    # Only a .cli file can make one input many.
    layered = any(source.cli is not None for source in sources)
    destinations = [
        _destination(option, target, many, layered, suffixes, folder_suffixes[option])
        for option, target, suffixes in kinds
    ]
    ids_to = destinations[0]
    if args.format is not None and ids_to.file is not None and (
            ids_to.file.suffix.lower() != f".{args.format}"):
        raise CommandLineError(f"--format {args.format} contradicts -o {args.output}")
    known = [source.job for source in sources if source.job is not None]
    guard = _InputGuard(path for source in sources for path in source.reads)
    _check_targets(destinations, known, guard)
    for destination in destinations:
        if destination.folder is not None:
            outputs.make_folder(destination.folder, destination.option)

    for note in notes:
        print(note, file=sys.stderr)
    failed = annotated = 0
    progress = _progress(len(sources), args.progress if args.progress is not None else (
        len(sources) > 1 and sys.stderr.isatty()))
    claimed: dict[Path, str] = {}
    try:
        for source in sources:
            jobs = source.jobs()
            while True:
                job: Job | None = None
                try:
                    job = next(jobs, None)
                    if job is None:
                        break
                    line = _process(job, args, destinations, claimed, guard, outputs)
                except Failure as failure:
                    # A failure while reading the next layer of a .cli file ends that file.
                    label = source.label if job is None else job.label
                    progress.write(_error_line(label, str(failure)), sys.stderr)
                    failed += 1
                else:
                    progress.write(line, sys.stdout)
                    annotated += 1
            progress.update()
    finally:
        progress.close()
    total = annotated + failed
    if total > 1:
        print(f"{total} inputs: {annotated} annotated, {failed} failed")
    return 1 if failed else 0


def _process(
    job: Job, args: argparse.Namespace, destinations: list[Destination],
    claimed: dict[Path, str], guard: _InputGuard, outputs: _Outputs,
) -> str:
    ids_to, plot_to, table_to = (destination.for_job(job) for destination in destinations)
    targets = [target for target in (ids_to, plot_to, table_to) if target is not None]
    for target in targets:
        earlier = claimed.get(target.resolve())
        if earlier is not None:
            raise Failure(f"its output {target} would overwrite that of {earlier}")
        if job.positions is not None:
            # The outputs of a .cli layer are named only once the layer is read.
            reader = guard.input_at(target)
            if reader is not None:
                raise Failure(f"its output {target} is the input {reader}; nothing is written")
    x: layers.CoordinateArray
    y: layers.CoordinateArray
    hatch = None
    if job.positions is not None:
        x, y = job.positions
        job.positions = None  # the job holds the layer no longer than needed
    elif job.path is None:
        x, y = samples.sample_layer()
    else:
        try:
            x, y, hatch = layers.read_path(job.path, x_name=args.x_column, y_name=args.y_column,
                                           rate_hz=args.rate, grid=args.grid)
        except layers.LayerError as error:
            raise Failure(str(error)) from None
    started = time.perf_counter()
    try:
        ids = stripemark.annotate_scanlines(x, y)
    except ValueError as error:
        raise Failure(f"cannot annotate: {error}") from None
    elapsed = time.perf_counter() - started

    # Everything is computed before anything is written, so a failure leaves no outputs of
    # this input at all.
    picture = _render(job, x, y, ids, plot_to.suffix) if plot_to is not None else None
    table = scanline_table(x, y, ids) if table_to is not None else None
    if ids_to is not None:
        suffix = ids_to.suffix.lower()
        if suffix == ".csv":
            outputs.write(ids_to, lambda handle: _write_positions_csv(handle, x, y, ids))
        elif suffix == ".npz":
            outputs.write(ids_to, lambda handle: _write_npz(handle, x, y, ids))
        else:
            outputs.write(ids_to, lambda handle: _write_npy(handle, ids))
    if plot_to is not None and picture is not None:
        outputs.write(plot_to, lambda handle: handle.write(picture))
    if table_to is not None and table is not None:
        outputs.write(table_to, lambda handle: _write_table_csv(handle, table))
    for target in targets:
        claimed[target.resolve()] = job.label
    return _summary(job.label, ids, elapsed, hatch)


def _summary(
    label: str, ids: npt.NDArray[np.int32], elapsed: float, hatch: npt.NDArray[np.int32] | None
) -> str:
    points = len(ids)
    scanlines = len(np.unique(ids[ids > 0]))
    line = f"{label}: {_count(points, 'point')}, {_count(scanlines, 'scanline')}"
    if points:
        unassigned = int(np.count_nonzero(ids < 0))
        line += f", {_percent(unassigned, points)} of points on no scanline (-1)"
    if hatch is not None:
        # Hatches are numbered in file order, those too short to be sampled included.
        planned = int(hatch.max()) + 1 if len(hatch) and hatch.max() >= 0 else 0
        line += f"; {_count(planned, 'hatch', 'hatches')} planned"
    return f"{line}; annotated in {_duration(elapsed)}"


def _count(number: int, singular: str, plural: str | None = None) -> str:
    return f"{number} {singular if number == 1 else plural or singular + 's'}"


def _percent(part: int, whole: int) -> str:
    share = 100.0 * part / whole
    if part == 0 or part == whole:
        return f"{share:.0f} %"
    # Never 0.0 % for some points, nor 100.0 % for not quite all.
    if share < 0.1:
        return f"{share:.1g} %"
    if share > 99.9:
        return f"{min(share, 99.99):.2f} %"
    return f"{share:.1f} %"


def _duration(seconds: float) -> str:
    return f"{seconds * 1e3:.3g} ms" if seconds < 1 else f"{seconds:.2f} s"


def _render(job: Job, x: npt.NDArray[np.floating], y: npt.NDArray[np.floating],
            ids: npt.NDArray[np.int32], suffix: str) -> bytes:
    from .plotting import render

    try:
        return render(x, y, ids, job.title, file_format=suffix.lower().lstrip("."))
    except (ValueError, RuntimeError, MemoryError) as error:
        raise Failure(f"cannot draw the picture: {error}") from None


# --- inputs ---------------------------------------------------------------------------------


def _expand(args: argparse.Namespace) -> tuple[list[Source], list[str]]:
    """The inputs the command line names, in its order (those that cannot be read carry the
    reason), and one note for every file of a folder that was left out although it has an
    input's suffix."""
    if not args.inputs:
        sample = Job(SAMPLE_LABEL, "sample-layer", SAMPLE_LABEL, None)
        return [Source(SAMPLE_LABEL, job=sample)], []
    sources: list[Source] = []
    notes: list[str] = []

    def skipped(path: Path, reason: str) -> None:
        notes.append(f"{PROGRAM}: note: {path}: skipped, {reason}")

    for text in args.inputs:
        path = Path(text)
        as_folder = text.endswith(("/", os.sep))
        if path.is_dir():
            try:
                found = layers.find_inputs(path, on_skip=skipped)
            except OSError as error:
                sources.append(Source(text, error="cannot list the folder: "
                                                  f"{error.strerror or error}"))
                continue
            if not found:
                sources.append(Source(text, error="the folder holds no scan-path files"))
            sources.extend(_file_source(str(entry), entry, args) for entry in found)
            continue
        try:
            path.stat()
        except FileNotFoundError:
            problem: str | None = "no such folder" if as_folder else "no such file"
        except OSError as error:
            problem = f"cannot open: {error.strerror or error}"
        else:
            problem = "not a folder" if as_folder else None
        if problem is not None:
            sources.append(Source(text, error=problem))
        else:
            sources.append(_file_source(text, path, args))
    return sources, notes


def _file_source(label: str, path: Path, args: argparse.Namespace) -> Source:
    suffix = path.suffix.lower()
    if suffix not in _INPUT_SUFFIXES:
        return Source(label, error=(
            f"unknown file type {path.suffix or '(no suffix)'!r}: expected .csv, .npz, "
            "NAME_x.npy with NAME_y.npy, a .txt layer or a .cli file"))
    if suffix == ".cli":
        try:
            chosen = common_layer.iter_common_layers(
                path, rate=args.rate, speed=args.speed, layer=args.layer, grid=args.grid)
        except layers.LayerError as error:
            return Source(label, error=str(error))
        if not len(chosen):
            return Source(label, error="the file holds no layers")
        return Source(label, (path,), cli=chosen)
    reads: tuple[Path, ...] = (path,)
    pair = layers.input_name(path) if suffix == ".npy" else None
    if pair is not None and pair != path.stem:
        reads = (path.with_name(f"{pair}_x.npy"), path.with_name(f"{pair}_y.npy"))
    job = Job(label, layers.input_name(path), path.name, path, reads)
    return Source(label, reads, job=job)


class _InputGuard:
    """The files the run reads, by every name that leads to them."""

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


# --- outputs --------------------------------------------------------------------------------


def _check_output_spelling(option: str, text: str, suffixes: tuple[str, ...]) -> None:
    """Rejects an output that is neither a file of a supported type nor possibly a folder."""
    path = Path(text)
    if text.endswith(("/", os.sep)) or path.is_dir():
        return
    suffix = path.suffix.lower()
    if suffix in suffixes or not suffix:
        # A name without a suffix is a folder for several inputs; that is checked once the
        # inputs are known.
        return
    raise CommandLineError(
        f"{option} {text}: cannot write {suffix!r} files; use {_listing(suffixes)}, or a folder "
        "(an existing one, or a name ending in '/')")


def _destination(
    option: str, text: str | None, many: bool, layered: bool, file_suffixes: tuple[str, ...],
    folder_suffix: str,
) -> Destination:
    if text is None:
        return Destination(option)
    target = Path(text)
    if text.endswith(("/", os.sep)) or target.is_dir():
        if os.path.lexists(target) and not target.is_dir():
            raise CommandLineError(f"{option} {text}: {target} exists and is not a folder")
        _check_folder(option, text, target)
        return Destination(option, folder=target, suffix=folder_suffix)
    if not target.suffix:
        if not many:
            raise CommandLineError(
                f"{option} {text}: no file type; use {_listing(file_suffixes)}, or a folder "
                "(an existing one, or a name ending in '/')")
        _check_folder(option, text, target)
        return Destination(option, folder=target, suffix=folder_suffix)
    if many:
        raise CommandLineError(
            f"{option} {text} names a file, but several inputs need a folder for their outputs"
            + (" (each layer of a .cli file counts as an input)" if layered else ""))
    _check_file(option, text, target)
    return Destination(option, file=target)


def _check_file(option: str, text: str, target: Path) -> None:
    if os.path.lexists(target) and not target.is_file():
        raise CommandLineError(f"{option} {text}: exists and is not a regular file")
    problem = _folder_problem(target.parent)
    if problem is not None:
        raise CommandLineError(f"{option} {text}: cannot write there: {problem}")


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
        raise CommandLineError(
            f"{option} {text}: cannot create the folder: {_shown(existing)} is not a folder")
    if not _writable(existing):
        raise CommandLineError(
            f"{option} {text}: cannot create the folder: {_shown(existing)} is not writable")


def _folder_problem(folder: Path) -> str | None:
    """Why files cannot be created in ``folder``, or None."""
    shown = _shown(folder)
    if not os.path.lexists(folder):
        return f"the folder {shown} does not exist"
    if not folder.is_dir():
        return f"{shown} is not a folder"
    if not _writable(folder):
        return f"the folder {shown} is not writable"
    return None


def _writable(folder: Path) -> bool:
    return os.access(folder, os.W_OK | os.X_OK)


def _shown(folder: Path) -> str:
    return str(folder) if str(folder) != "." else "'.' (the current folder)"


def _listing(suffixes: tuple[str, ...]) -> str:
    return suffixes[0] if len(suffixes) == 1 else (
        ", ".join(suffixes[:-1]) + f" or {suffixes[-1]}")


def _check_targets(destinations: list[Destination], jobs: list[Job], guard: _InputGuard) -> None:
    """Refuses outputs that would replace an input, or each other, before anything is written."""
    named: dict[str, str] = {}
    for destination in destinations:
        if destination.file is not None:
            targets = [destination.file]
            key = os.path.realpath(destination.file)
            if key in named:
                raise CommandLineError(f"{named[key]} and {destination.option} both name "
                                       f"{destination.file}")
            named[key] = destination.option
        else:
            targets = [target for target in map(destination.for_job, jobs) if target is not None]
        for target in targets:
            reader = guard.input_at(target)
            if reader is not None:
                raise CommandLineError(f"{destination.option} {target} is the input {reader}; "
                                       "refusing to overwrite an input")


class _Outputs:
    """Writes outputs completely or not at all, and undoes what an interrupted run leaves."""

    def __init__(self) -> None:
        self._pending: set[str] = set()
        self._created: list[Path] = []

    def make_folder(self, folder: Path, option: str) -> None:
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
                    raise CommandLineError(f"{option} {folder}: {level} exists and is not a "
                                           "folder") from None
            except OSError as error:
                raise CommandLineError(
                    f"{option} {folder}: cannot create the folder {level}: "
                    f"{error.strerror or error}") from None
            else:
                self._created.append(level)

    def remove_empty_folders(self) -> None:
        for folder in reversed(self._created):
            try:
                folder.rmdir()
            except OSError:
                pass  # it holds outputs, or files of someone else
        self._created.clear()

    def discard_pending(self) -> None:
        for temporary in list(self._pending):
            try:
                os.unlink(temporary)
            except OSError:
                pass
        self._pending.clear()

    def write(self, target: Path, write: Callable[[IO[bytes]], object]) -> None:
        """Writes ``target`` through a temporary file beside it, renamed over it when complete."""
        try:
            descriptor, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp",
                                                     dir=target.parent)
        except OSError as error:
            raise Failure(f"cannot write {target}: {_write_problem(target, error)}") from None
        self._pending.add(temporary)
        try:
            with os.fdopen(descriptor, "wb") as handle:
                write(handle)
            # mkstemp makes the file private; give it the permissions a plain open would.
            os.chmod(temporary, 0o666 & ~_umask())
            os.replace(temporary, target)
        except BaseException as error:
            try:
                os.unlink(temporary)
            except FileNotFoundError:
                pass
            if isinstance(error, OSError):
                raise Failure(f"cannot write {target}: {_write_problem(target, error)}") from None
            raise
        finally:
            self._pending.discard(temporary)


def _write_problem(target: Path, error: OSError) -> str:
    folder = _shown(target.parent)
    if error.errno == errno.ENOENT and not os.path.lexists(target.parent):
        return f"the folder {folder} does not exist"
    if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
        return f"the folder {folder} is not writable ({error.strerror})"
    if error.errno == errno.ENOTDIR:
        return f"{folder} is not a folder"
    return str(error.strerror or error)


def _write_npy(handle: IO[bytes], ids: npt.NDArray[np.int32]) -> None:
    np.save(handle, ids, allow_pickle=False)


def _write_npz(handle: IO[bytes], x: npt.NDArray[Any], y: npt.NDArray[Any],
               ids: npt.NDArray[np.int32]) -> None:
    np.savez(handle, x=x, y=y, scanline_id=ids)


def _write_positions_csv(handle: IO[bytes], x: npt.NDArray[Any], y: npt.NDArray[Any],
                         ids: npt.NDArray[np.int32]) -> None:
    _write_csv_columns(handle, ("x", "y", "scanline_id"), (x, y, ids))


def _write_table_csv(handle: IO[bytes], table: npt.NDArray[Any]) -> None:
    _write_csv_columns(handle, SCANLINE_TABLE_FIELDS,
                       tuple(table[name] for name in SCANLINE_TABLE_FIELDS))


def _write_csv_columns(handle: IO[bytes], names: Sequence[str],
                       columns: Sequence[npt.NDArray[Any]]) -> None:
    # repr gives the shortest text that reads back as the same float64, and nan / inf for the
    # values CSV readers take as such.
    handle.write((",".join(names) + "\n").encode("ascii"))
    rows = len(columns[0]) if columns else 0
    for start in range(0, rows, _CSV_ROWS_PER_WRITE):
        stop = start + _CSV_ROWS_PER_WRITE
        lists = [column[start:stop].tolist() for column in columns]
        handle.write("".join(
            ",".join(map(repr, row)) + "\n" for row in zip(*lists)).encode("ascii"))


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _positive_float(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not (value > 0 and value != float("inf")):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


# --- messages and progress ------------------------------------------------------------------


def _error_line(label: str, message: str) -> str:
    return f"{PROGRAM}: error: {label}: {message}"


class Progress(Protocol):
    def write(self, line: str, stream: IO[str]) -> None: ...
    def update(self) -> None: ...
    def close(self) -> None: ...


class _Silent:
    def write(self, line: str, stream: IO[str]) -> None:
        print(line, file=stream, flush=True)

    def update(self) -> None:
        pass

    def close(self) -> None:
        pass


class _TinyBar:
    """A one-line progress bar on standard error, for when tqdm is not installed."""

    width = 30

    def __init__(self, total: int) -> None:
        self._total = total
        self._done = 0
        self._draw()

    def write(self, line: str, stream: IO[str]) -> None:
        self._clear()
        print(line, file=stream, flush=True)
        self._draw()

    def update(self) -> None:
        self._done += 1
        self._draw()

    def close(self) -> None:
        self._clear()

    def _draw(self) -> None:
        filled = self.width * self._done // max(self._total, 1)
        bar = "#" * filled + "." * (self.width - filled)
        sys.stderr.write(f"\r[{bar}] {self._done}/{self._total} files")
        sys.stderr.flush()

    def _clear(self) -> None:
        sys.stderr.write("\r" + " " * (self.width + 24) + "\r")
        sys.stderr.flush()


class _TqdmBar:
    def __init__(self, total: int) -> None:
        from tqdm import tqdm

        self._tqdm = tqdm
        self._bar = tqdm(total=total, unit="file", file=sys.stderr, leave=False)

    def write(self, line: str, stream: IO[str]) -> None:
        self._tqdm.write(line, file=stream)

    def update(self) -> None:
        self._bar.update(1)

    def close(self) -> None:
        self._bar.close()


def _progress(total: int, shown: bool) -> Progress:
    if not shown:
        return _Silent()
    try:
        return _TqdmBar(total)
    except ImportError:
        return _TinyBar(total)
