"""The ``stripemark`` command: scanline ids for scan-path files.

    stripemark                          annotate the built-in sample layer
    stripemark path.csv -o ids.npy      one file; ids to .npy (or .csv, one scanline_id column)
    stripemark layers/ -o out/          every scan-path file of a folder; one ids file per input
    stripemark a.npz b.csv --plot pics/ pictures of the annotated paths

Each input gets one summary line on standard output; a file that cannot be read or annotated
gets one error line on standard error instead, and the others are still processed. The exit
code is 0 when every input succeeded, 1 when any failed and 2 for a wrong command line.
Outputs are written to a temporary file beside the target and renamed into place, so a failure
never leaves a partial file.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Protocol

import numpy as np
import numpy.typing as npt
import stripemark

from . import layers, samples

PROGRAM = "stripemark"
SAMPLE_LABEL = "sample layer"


class Failure(Exception):
    """One input failed; the message says why."""


@dataclass(frozen=True)
class Job:
    """One input: a file, or the built-in sample layer when ``path`` is None."""

    label: str
    path: Path | None

    @property
    def name(self) -> str:
        return "sample-layer" if self.path is None else layers.input_name(self.path)


@dataclass(frozen=True)
class Destination:
    """Where the outputs of one kind go: one named file, a folder, or nowhere."""

    file: Path | None = None
    folder: Path | None = None
    suffix: str = ""

    def for_job(self, job: Job) -> Path | None:
        if self.file is not None:
            return self.file
        if self.folder is not None:
            return self.folder / f"{job.name}{self.suffix}"
        return None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Number the scanlines of recorded laser scan paths.",
        epilog=(
            "Inputs: NAME.csv (header row; x and y columns by name), NAME_x.npy with "
            "NAME_y.npy, NAME.npz (arrays x and y), or a planned layer NAME.txt (tab-separated "
            "segment list), sampled at --rate. A folder stands for every such file in it."
        ),
    )
    parser.add_argument("inputs", nargs="*", type=Path, metavar="PATH",
                        help="scan-path files or folders of them (default: the sample layer)")
    parser.add_argument("-o", "--output", type=Path, metavar="OUT",
                        help="ids to OUT.npy or OUT.csv for one input; otherwise a folder that "
                             "receives NAME.scanline_id.npy (or .csv) per input")
    parser.add_argument("--format", choices=("npy", "csv"), default="npy",
                        help="file format of the ids written into an output folder (default npy)")
    parser.add_argument("--plot", type=Path, metavar="PNG",
                        help="picture of the path coloured by scanline: a .png file for one "
                             "input, otherwise a folder that receives NAME.png per input")
    parser.add_argument("--x-column", default="x", metavar="NAME",
                        help="name of the x column (CSV) or array (.npz); default x")
    parser.add_argument("--y-column", default="y", metavar="NAME",
                        help="name of the y column (CSV) or array (.npz); default y")
    parser.add_argument("--rate", type=_positive_float, default=layers.DEFAULT_RATE_HZ,
                        metavar="HZ", help="sample rate for planned layers (default 100000)")
    parser.add_argument("--grid", type=_positive_float, default=None, metavar="MM",
                        help="round positions sampled from planned layers to this step")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar (default: for several inputs on a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    jobs, failures = _expand(args.inputs)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib, which is not installed")
    many = len(jobs) + len(failures) > 1
    ids_to = _destination(parser, args.output, many, (".npy", ".csv"), f".scanline_id.{args.format}")
    plot_to = _destination(parser, args.plot, many, (".png",), ".png")

    failed = 0
    for label, message in failures:
        _report_error(label, message)
        failed += 1
    progress = _progress(len(jobs), args.progress if args.progress is not None else (
        len(jobs) > 1 and sys.stderr.isatty()))
    claimed: dict[Path, str] = {}
    try:
        for job in jobs:
            try:
                line = _process(job, args, ids_to, plot_to, claimed)
            except Failure as failure:
                progress.write(_error_line(job.label, str(failure)), sys.stderr)
                failed += 1
            else:
                progress.write(line, sys.stdout)
            progress.update()
    finally:
        progress.close()
    if many:
        total = len(jobs) + len(failures)
        print(f"{total} inputs: {total - failed} annotated, {failed} failed")
    return 1 if failed else 0


def _process(
    job: Job, args: argparse.Namespace, ids_to: Destination, plot_to: Destination,
    claimed: dict[Path, str],
) -> str:
    targets = [target for target in (ids_to.for_job(job), plot_to.for_job(job)) if target]
    for target in targets:
        earlier = claimed.get(target.resolve())
        if earlier is not None:
            raise Failure(f"its output {target} would overwrite that of {earlier}")
    x: layers.CoordinateArray
    y: layers.CoordinateArray
    if job.path is None:
        x, y = samples.sample_layer()
        hatch = None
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

    picture = None
    if plot_to.for_job(job) is not None:
        picture = _render(job, x, y, ids)
    ids_file = ids_to.for_job(job)
    if ids_file is not None:
        writer = _write_csv if ids_file.suffix.lower() == ".csv" else _write_npy
        _write_atomically(ids_file, lambda handle: writer(handle, ids))
    plot_file = plot_to.for_job(job)
    if plot_file is not None and picture is not None:
        _write_atomically(plot_file, lambda handle: handle.write(picture))
    for target in targets:
        claimed[target.resolve()] = job.label
    return _summary(job.label, ids, elapsed, hatch)


def _summary(
    label: str, ids: npt.NDArray[np.int32], elapsed: float, hatch: npt.NDArray[np.int32] | None
) -> str:
    scanlines = len(np.unique(ids[ids > 0]))
    unassigned = int(np.count_nonzero(ids < 0))
    line = (f"{label}: {len(ids)} points, {scanlines} scanlines, "
            f"{unassigned} points on no scanline, {_duration(elapsed)}")
    if hatch is not None:
        line += f" ({len(np.unique(hatch[hatch >= 0]))} planned hatches)"
    return line


def _duration(seconds: float) -> str:
    return f"{seconds * 1e3:.3g} ms" if seconds < 1 else f"{seconds:.2f} s"


def _render(job: Job, x: npt.NDArray[np.floating], y: npt.NDArray[np.floating],
            ids: npt.NDArray[np.int32]) -> bytes:
    from .plotting import render_png

    try:
        return render_png(x, y, ids, job.label)
    except (ValueError, RuntimeError, MemoryError) as error:
        raise Failure(f"cannot draw the picture: {error}") from None


# --- inputs and outputs ---------------------------------------------------------------------


def _expand(inputs: Sequence[Path]) -> tuple[list[Job], list[tuple[str, str]]]:
    """The jobs for the command line's paths, and the paths that yield none, with the reason."""
    if not inputs:
        return [Job(SAMPLE_LABEL, None)], []
    jobs: list[Job] = []
    failures: list[tuple[str, str]] = []
    for path in inputs:
        if path.is_dir():
            try:
                found = layers.find_inputs(path)
            except OSError as error:
                failures.append((str(path), f"cannot list the folder: {error.strerror or error}"))
                continue
            if not found:
                failures.append((str(path), "the folder holds no scan-path files"))
            jobs.extend(Job(str(entry), entry) for entry in found)
        else:
            jobs.append(Job(str(path), path))
    return jobs, failures


def _destination(
    parser: argparse.ArgumentParser, target: Path | None, many: bool,
    file_suffixes: tuple[str, ...], folder_suffix: str,
) -> Destination:
    if target is None:
        return Destination()
    names_file = target.suffix.lower() in file_suffixes and not target.is_dir()
    if names_file and not many:
        return Destination(file=target)
    if names_file:
        parser.error(f"{target} names a file, but several inputs need a folder for their outputs")
    if target.exists() and not target.is_dir():
        parser.error(f"{target} exists and is not a folder")
    try:
        target.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"cannot create the folder {target}: {error.strerror or error}")
    return Destination(folder=target, suffix=folder_suffix)


def _write_npy(handle: IO[bytes], ids: npt.NDArray[np.int32]) -> None:
    np.save(handle, ids, allow_pickle=False)


def _write_csv(handle: IO[bytes], ids: npt.NDArray[np.int32]) -> None:
    handle.write(b"scanline_id\n")
    if len(ids):
        handle.write("\n".join(map(str, ids.tolist())).encode("ascii"))
        handle.write(b"\n")


def _write_atomically(target: Path, write: Callable[[IO[bytes]], object]) -> None:
    """Writes ``target`` through a temporary file in its folder, renamed over it when complete."""
    folder = target.parent
    try:
        descriptor, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp",
                                                 dir=folder)
    except OSError as error:
        raise Failure(f"cannot write {target}: {error.strerror or error}") from None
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
            raise Failure(f"cannot write {target}: {error.strerror or error}") from None
        raise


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


def _report_error(label: str, message: str) -> None:
    print(_error_line(label, message), file=sys.stderr)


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
