"""The ``stripemark`` command: scanline ids for scan-path files.

    stripemark                              annotate the built-in sample layer
    stripemark path.csv -o ids.npz          one file; x, y and ids to .npz or .csv (.npy: ids only)
    stripemark layers/ -o out/              every scan-path file of a folder; one output per input
    stripemark a.npz b.csv --plot pics/     pictures of the annotated paths
    stripemark scan.npz --view layer.html   a page to explore the layer in the browser
    stripemark part.cli --layer 3 --scanlines table.csv
                                            one layer of a .cli file; one row per scanline
    stripemark scan.npz --plan part.txt --scanlines table.csv
                                            each scanline registered to its planned hatch
    stripemark build/ -o ids/ --workers 2   every layer of a build, one Dask task per layer
    stripemark scan.h5 --tolerance 3e-3 --rotate none
                                            a tolerance of 3 µm, chosen by hand; no turning

Positions are labelled by :func:`stripemark_cli.annotate`: at a tolerance chosen from their
jitter, turned first where their hatches lie along an axis (--tolerance, --rotate); on ideal
planned paths that is the exact labelling of ``stripemark.annotate_scanlines``. Each input gets
one summary line on standard output, which says what was chosen; a file that cannot be read or annotated
gets one error line on standard error instead, and the others are still processed. The exit
code is 0 when every input succeeded, 1 when any failed, 2 for a wrong command line (nothing
is written then) and 130 when interrupted. The rules on outputs are those of
:mod:`stripemark_cli.outputs`; this module holds the parser and the main loop.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import replace
from importlib import metadata
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

import numpy as np
import numpy.typing as npt

from .__main__ import EXIT_INTERRUPTED, INTERRUPTED
from .atomic import check_interruption
from .formats import inputs_shown
from .formats.base import Layers
from .inputs import InputGuard, Source, expand, file_source
from .layer import KIND_HATCH, Layer, LayerError, ReadOptions, check_positive
from .outputs import CommandLineError, OutputError, Outputs, check_requests
from .progress import Progress
from .registration import Registration, register_to_plan, with_registration
from . import robust
from .scanlines import measured_channels, scanline_count, scanline_table

if TYPE_CHECKING:
    from .viewer import ViewOutput

PROGRAM = "stripemark"
PLOT_EXTRA = "pip install 'stripemark[plot]'"


class Failure(Exception):
    """One input failed; the message says why."""


def report(progress: Progress, outcome: str | Failure) -> bool:
    """Writes one layer's summary line, or its error line; True for a failure. An interruption
    noted meanwhile ends the run here."""
    check_interruption()
    if isinstance(outcome, Failure):
        progress.write(f"{PROGRAM}: error: {outcome}", sys.stderr)
        return True
    progress.write(outcome, sys.stdout)
    return False


class OneLineParser(argparse.ArgumentParser):
    """An argument parser whose errors are one line: the usage would hide what is wrong."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _version() -> str:
    try:
        return metadata.version("stripemark")
    except metadata.PackageNotFoundError:
        return "(version unknown: the stripemark package is not installed)"


def positive_number(text: str) -> float:
    """An argparse type: a positive finite number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    try:
        return check_positive(text, value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text} is not a positive finite number") from None


def _names(text: str) -> tuple[str, ...]:
    """An argparse type: names separated by commas, none empty."""
    names = tuple(part.strip() for part in text.split(","))
    if not all(names):
        raise argparse.ArgumentTypeError(f"{text!r} holds an empty name")
    return names


def _whole_number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < least:
        raise argparse.ArgumentTypeError(
            f"{text} is negative" if least == 0 else f"{text} is not a positive number")
    return value


def _count_option(text: str) -> int:
    """An argparse type: a whole number of at least 0."""
    return _whole_number(text, 0)


def positive_int(text: str) -> int:
    """An argparse type: a whole number of at least 1."""
    return _whole_number(text, 1)


def _lag_option(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of samples") from None


def _memory_option(text: str) -> int:
    from .formats.limits import parse_size
    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _choice_option(check: Callable[[object], str | float], text: str) -> str | float:
    """An argparse type for a choice of the robust labelling: a word of its, or a number."""
    try:
        value: object = float(text)
    except ValueError:
        value = text
    try:
        return check(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def tolerance_option(text: str) -> str | float:
    """An argparse type: auto, exact or a non-negative tolerance."""
    return _choice_option(robust.tolerance_choice_of, text)


def rotate_option(text: str) -> str | float:
    """An argparse type: auto, none or degrees."""
    return _choice_option(robust.rotate_choice_of, text)


def scheduler_address(text: str) -> str:
    """An argparse type: a scheduler address; an empty one is a mistake, not a local cluster."""
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty address; leave --scheduler out for a local "
                                         "cluster")
    return text


def build_parser() -> argparse.ArgumentParser:
    defaults = ReadOptions()
    parser = OneLineParser(
        prog=PROGRAM,
        description="Number the scanlines of recorded laser scan paths.",
        epilog=(
            f"Inputs: {inputs_shown()}; planned layers (.txt, .cli, .ilt, HDF5 scans) are "
            "sampled at --rate. A folder stands for every such file in it. An output that names "
            "a folder takes an existing folder, a name ending in '/', or any name without a "
            "suffix when there are several inputs; each layer of a .cli, HDF5 or TDMS file or "
            "an .ilt archive counts as an input. Exit codes: 0 all annotated, 1 some failed, "
            "2 wrong command line, 130 interrupted."
        ),
    )
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="scan-path files or folders of them (default: the sample layer)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="OUT.csv, OUT.npz or OUT.parquet: x, y, every channel and "
                             "scanline_id of every point; OUT.npy: the ids alone. For several "
                             "inputs a folder, which receives NAME.scanline_id.npy (or --format) "
                             "per input, or OUT.parquet, a dataset partitioned by layer")
    parser.add_argument("--format", choices=("npy", "csv", "npz", "parquet"), default=None,
                        help="file format of the outputs written into an -o folder (default npy)")
    parser.add_argument("--plot", metavar="PICTURE",
                        help="picture of the path coloured by scanline, as .png, .svg or .pdf; "
                             "for several inputs a folder, which receives NAME.png per input "
                             f"(needs matplotlib: {PLOT_EXTRA})")
    parser.add_argument("--view", metavar="PAGE",
                        help="PAGE.html: the layer in the browser, zoomable, each scanline's "
                             "numbers under the pointer, coloured by id, a channel or the "
                             "deviation from the --plan; for several inputs a folder, which "
                             "receives NAME.html per input (needs plotly: "
                             "pip install 'stripemark[view]')")
    parser.add_argument("--scanlines", metavar="TABLE",
                        help="TABLE.csv or TABLE.parquet: one row per scanline (first and "
                             "last point, count, start, end, length, angle, mean step, "
                             "duration, mean speed, the jump to the next; mean, spread, "
                             "minimum and maximum of each channel where the laser is on); "
                             "for several inputs a folder, which receives "
                             "NAME.scanlines.csv per input, or TABLE.parquet, a dataset "
                             "partitioned by layer")
    parser.add_argument("--x-column", default=defaults.x_column, metavar="NAME",
                        help="name of the x column (CSV) or array (.npz); default x")
    parser.add_argument("--y-column", default=defaults.y_column, metavar="NAME",
                        help="name of the y column (CSV) or array (.npz); default y")
    parser.add_argument("--rate", type=positive_number, default=defaults.rate, metavar="HZ",
                        help=f"sample rate for planned layers (.txt, .cli, .ilt), and of "
                             f"recorded positions without a time channel t for the durations "
                             f"of the --scanlines table (default {defaults.rate:g})")
    parser.add_argument("--grid", type=positive_number, default=None, metavar="MM",
                        help="round positions sampled from planned layers to this step")
    parser.add_argument("--layer", metavar="Z_OR_INDEX",
                        help="the layer of a .cli file or of each member of an .ilt archive: "
                             "an index counted from 0 (3) or a height in mm (0.09); of an HDF5 "
                             "or TDMS file: a group's name or an index; default every layer")
    parser.add_argument("--speed", type=positive_number, default=defaults.speed, metavar="MM_S",
                        help=f"laser speed along .cli vectors, in mm/s, where the file gives "
                             f"none ($$SPEED, an .ilt parameter file; default "
                             f"{defaults.speed:g}); jumps move at the speed of the vector "
                             "they lead to")
    parser.add_argument("--channels", type=_names, metavar="NAME,...",
                        help="the channels of HDF5, TDMS and text-export layers to read, by "
                             "their names in the file (default every one)")
    parser.add_argument("--columns", type=_names, metavar="X,Y[,CHANNEL...]",
                        help="the columns of a text export by name or index from 0, each "
                             "COLUMN or NAME=COLUMN: x, y, then channels (a .csv file given "
                             "this is read as an export)")
    parser.add_argument("--skip-rows", type=_count_option, default=0, metavar="N",
                        help="lines to skip at the start of a text export, before its header")
    parser.add_argument("--lag", type=_lag_option, default=0, metavar="N",
                        help="shift the sensor channels by N samples against the positions: "
                             "each position gets the sensor value recorded N samples later")
    parser.add_argument("--memory", type=_memory_option, metavar="SIZE",
                        help="the most memory a layer may take, such as 4G or 512M, checked "
                             "before it is read (default what the machine has available: the "
                             "least of the cgroup limit, RLIMIT_AS and MemAvailable)")
    parser.add_argument("--plan", metavar="FILE",
                        help="the planned layer of the recorded inputs (.txt, .cli, .ilt or "
                             "planned HDF5; of a file of many layers, the layer of the same "
                             "index): each scanline is matched to its planned hatch, the "
                             "--scanlines table gains the distances and offsets from it, and "
                             "the summary line counts the hatches no scanline matched")
    parser.add_argument("--tolerance", type=tolerance_option, default="auto",
                        metavar="auto|exact|MM",
                        help="how close two positions must be to count as equal: auto (default) "
                             "chooses it from the jitter estimated from the positions, and is "
                             "exact where they do not jitter; exact: machine epsilon, as "
                             "stripemark.annotate_scanlines; or a tolerance in mm")
    parser.add_argument("--rotate", type=rotate_option, default="auto", metavar="auto|none|DEGREES",
                        help="turn the path before labelling: auto (default) only where its "
                             "hatches lie along or near an axis, which the labeller cannot "
                             "number unturned; none; or by DEGREES counterclockwise. The ids "
                             "belong to the points as given")
    parser.add_argument("--ends", choices=robust.ENDS_CHOICES, default="label",
                        help="which turns end scanlines: label (default) also numbers the "
                             "hatches at the ends of parts, where the hatch ends step further "
                             "along the hatches than across them; exact: only the turns that "
                             "stripemark.annotate_scanlines accepts")
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--workers", type=positive_int, metavar="N",
                         help="annotate one layer per Dask task on a local cluster of N worker "
                              "processes (needs dask and distributed)")
    cluster.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS",
                         help="annotate one layer per task on the Dask cluster of this "
                              "scheduler (tcp://host:8786); its workers need stripemark and the "
                              "files at the same paths")
    parser.add_argument("--timeout", type=positive_number, default=5.0, metavar="SECONDS",
                        help="how long to try to reach the --scheduler (default 5)")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar if tqdm is installed (default: for several "
                               "inputs on a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    run = _Run(args)
    try:
        return run.all()
    except CommandLineError as error:
        parser.exit(2, f"{PROGRAM}: error: {error}\n")
    except KeyboardInterrupt:
        # The output being written removes its temporary file as the interruption passes.
        sys.stderr.write(INTERRUPTED + "\n")
        return EXIT_INTERRUPTED
    finally:
        if run.outputs is not None:
            run.outputs.remove_empty_folders()


class _Run:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.outputs: Outputs | None = None
        self.guard: InputGuard | None = None
        self.view: ViewOutput | None = None
        # The plan's layers by index: their vectors and kinds (plain arrays, which pickle).
        self.plans: dict[int | None, tuple[npt.NDArray[np.float64], npt.NDArray[np.int8]]] = {}
        self.options = ReadOptions(x_column=args.x_column, y_column=args.y_column,
                                   rate=args.rate, grid=args.grid, layer=args.layer,
                                   speed=args.speed, channels=args.channels,
                                   columns=args.columns, skip_rows=args.skip_rows, lag=args.lag,
                                   memory=args.memory)

    def all(self) -> int:
        args = self.args
        if args.plot is not None:
            try:
                import matplotlib  # noqa: F401
            except ImportError:
                raise CommandLineError(
                    f"--plot needs matplotlib, which is not installed: {PLOT_EXTRA}") from None
        check_requests(args.output, args.plot, args.scanlines)
        if args.format == "parquet" or any(
                text is not None and text.rstrip("/").lower().endswith(".parquet")
                for text in (args.output, args.scanlines)):
            from .formats.parquet import pyarrow_modules

            try:
                pyarrow_modules()
            except ImportError as error:
                raise CommandLineError(str(error)) from None
        notes: list[str] = []
        sources = expand(args.inputs, on_skip=lambda path, reason: notes.append(
            f"{PROGRAM}: note: {path}: skipped, {reason}"))
        # Only a file of layers can make one input many; it is opened at once to count them.
        opened: dict[int, Layers | LayerError] = {}
        many = len(sources) > 1
        if not many and sources[0].layered:
            opened[0] = self._open(sources[0])
            many = not isinstance(opened[0], LayerError) and len(opened[0]) > 1
        plan = None if args.plan is None else file_source(args.plan, Path(args.plan))
        guard = InputGuard([path for source in sources for path in source.reads]
                           + list(plan.reads if plan is not None else ()))
        self.guard = guard
        if plan is not None:
            self.plans = self._read_plan(plan)
        self.outputs = Outputs(
            args.output, args.plot, args.scanlines, args.format, many=many,
            layered=any(source.layered for source in sources), guard=guard,
            known=[(source.name, source.label) for source in sources
                   if not source.layered and source.error is None])
        if args.view is not None:
            from .viewer import ViewOutput

            self.view = ViewOutput(args.view, many=many, layered=any(
                source.layered for source in sources), guard=guard, outputs=self.outputs,
                cluster=args.workers is not None or args.scheduler is not None)
        self.outputs.make_folders()
        if args.layer is not None:
            notes.extend(f"{PROGRAM}: note: {source.label}: --layer is ignored: "
                         f"{source.kind.shown if source.kind else 'the sample layer'} holds one "
                         "scan path" for source in sources
                         if source.error is None and not source.layered)
        for note in notes:
            print(note, file=sys.stderr)

        failed = annotated = 0
        shown = args.progress if args.progress is not None else (
            len(sources) > 1 and sys.stderr.isatty())
        if args.workers is not None or args.scheduler is not None:
            from .builds import ClusterUnavailable, run_build

            try:
                annotated, failed = run_build(self, sources, opened, args.scheduler,
                                              args.workers or 1, args.timeout, shown)
            except ClusterUnavailable as error:
                print(f"{PROGRAM}: error: {error}", file=sys.stderr)
                return error.code
            return self._totals(annotated, failed)
        progress = Progress(len(sources), shown)
        try:
            for number, source in enumerate(sources):
                layers = opened.pop(number) if number in opened else self._open(source)
                for outcome in self._layers(source, layers):
                    if report(progress, outcome):
                        failed += 1
                    else:
                        annotated += 1
                progress.update()
        finally:
            progress.close()
        return self._totals(annotated, failed)

    @staticmethod
    def _totals(annotated: int, failed: int) -> int:
        total = annotated + failed
        if total > 1:
            print(f"{total} inputs: {annotated} annotated, {failed} failed")
        return 1 if failed else 0

    def _read_plan(self, plan: Source) -> dict[
            int | None, tuple[npt.NDArray[np.float64], npt.NDArray[np.int8]]]:
        """The vectors of every layer of the plan, by layer index; refused in one line before
        anything is written when the plan cannot be read or plans nothing."""
        shown = f"--plan {plan.label}"
        found: dict[int | None, list[tuple[npt.NDArray[np.float64], npt.NDArray[np.int8]]]] = {}
        try:
            for layer in plan.open(self.options if plan.layered
                                   else replace(self.options, layer=None)):
                if layer.vectors is None:
                    raise CommandLineError(
                        f"{shown}: not a planned layer: it carries no planned vectors (use a "
                        ".txt, .cli, .ilt or planned HDF5 file)")
                kinds = (np.full(len(layer.vectors), KIND_HATCH, dtype=np.int8)
                         if layer.vector_kinds is None else layer.vector_kinds)
                found.setdefault(layer.index, []).append((layer.vectors, kinds))
        except LayerError as error:
            raise CommandLineError(f"{shown}: {error}") from None
        if not found:
            raise CommandLineError(f"{shown}: the file holds no layers")
        # The members of an archive that share a layer index plan that layer together.
        return {index: (np.concatenate([v for v, _ in parts]),
                        np.concatenate([k for _, k in parts])) for index, parts in found.items()}

    def _register(self, layer: Layer, ids: npt.NDArray[np.int32]) -> Registration:
        if len(self.plans) == 1:
            vectors, kinds = next(iter(self.plans.values()))
        elif layer.index in self.plans:
            vectors, kinds = self.plans[layer.index]
        elif layer.index is None:
            raise Failure(f"the plan {self.args.plan} holds {len(self.plans)} layers: name the "
                          "one of this scan path with --layer")
        else:
            raise Failure(f"the plan {self.args.plan} holds {len(self.plans)} layers, none of "
                          f"index {layer.index}")
        plan = Layer(np.zeros(0), np.zeros(0), "plan", vectors=vectors, vector_kinds=kinds)
        return register_to_plan(layer.x, layer.y, ids, plan, power=layer.channels.get("power"))

    @staticmethod
    def label(source: Source, layer: Layer) -> str:
        """How messages name a layer of ``source``."""
        return f"{source.label} {layer.where}" if layer.where else source.label

    def _open(self, source: Source) -> Layers | LayerError:
        # --layer chooses among the layers of files that have them; the others were noted.
        options = self.options if source.layered else replace(self.options, layer=None)
        try:
            return source.open(options)
        except LayerError as error:
            return error

    def _layers(self, source: Source, layers: Layers | LayerError) -> Iterator[str | Failure]:
        """The summary line or the failure of each layer of ``source``, as each is done."""
        if isinstance(layers, LayerError):
            yield Failure(f"{source.label}: {layers}")
            return
        if not len(layers):
            yield Failure(f"{source.label}: the file holds no layers")
            return
        iterator = iter(layers)
        while True:
            try:
                layer = next(iterator, None)
            except LayerError as error:
                # A failure while reading the next layer ends the file.
                yield Failure(f"{source.label}: {error}")
                return
            if layer is None:
                return
            label = self.label(source, layer)
            try:
                outcome: str | Failure = self._annotate(source, layer, label)
            except Failure as failure:
                outcome = Failure(f"{label}: {failure}")
            del layer  # each layer is held no longer than needed
            yield outcome

    def _annotate(self, source: Source, layer: Layer, label: str) -> str:
        assert self.outputs is not None
        try:
            targets = self.outputs.claim(layer.name, label)
        except OutputError as error:
            raise Failure(str(error)) from None
        x, y = layer.x, layer.y
        started = time.perf_counter()
        try:
            decision = robust.decide(x, y, tolerance=self.args.tolerance, rotate=self.args.rotate)
            ids = robust.label(x, y, decision, ends=self.args.ends)
        except (TypeError, ValueError) as error:
            raise Failure(f"cannot annotate: {error}") from None
        elapsed = time.perf_counter() - started
        # Everything is computed before anything is written, so a failure leaves no outputs of
        # this input at all.
        picture = None
        if targets[1] is not None:
            title = source.path.name if source.path is not None else source.label
            picture = _render(x, y, ids, f"{title} {layer.where}".strip(), targets[1].suffix)
        table = (scanline_table(x, y, ids, channels=measured_channels(layer.channels),
                                rate=self.options.rate) if targets[2] is not None else None)
        registration = self._register(layer, ids) if self.plans else None
        if table is not None and registration is not None:
            table = with_registration(table, registration)
        try:
            page = None if self.view is None else self.view.prepare(
                layer.name, label, x, y, ids, layer.channels, table, registration,
                self.options.rate, f"{source.label} {layer.where}".strip())
            self.outputs.write(label, targets,
                               {"x": x, "y": y, **layer.channels, "scanline_id": ids}, picture,
                               table)
            if page is not None:
                page.write()
        except OutputError as error:
            raise Failure(str(error)) from None
        line = summary(label, ids, elapsed, layer.hatches, robust.decision_note(decision, x.dtype))
        return line if registration is None else line + registration_note(registration)


def registration_note(registration: Registration) -> str:
    """What the summary line says of a registration: how many hatches matched, which not."""
    matched = registration.table["planned_index"]
    hatches = len(np.unique(matched[matched >= 0])) + len(registration.unmatched)
    line = (f"; plan: {_count(len(np.unique(matched[matched >= 0])), 'hatch', 'hatches')} of "
            f"{hatches} matched")
    if len(registration.unmatched):
        line += f", unmatched: {index_ranges(registration.unmatched)}"
    return line


def index_ranges(indices: npt.NDArray[np.int64], shown: int = 8) -> str:
    """Increasing indices as ranges, ``0-24, 30, 153-165``; the first ``shown`` ranges."""
    breaks = np.flatnonzero(np.diff(indices) != 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [len(indices) - 1]))
    ranges = [f"{indices[a]}" if a == b else f"{indices[a]}-{indices[b]}"
              for a, b in zip(starts, ends)]
    more = len(ranges) - shown
    return ", ".join(ranges[:shown]) + (f" and {more} more" if more > 0 else "")


def summary(label: str, ids: npt.NDArray[np.int32], elapsed: float, hatches: int | None,
            decided: str | None = None) -> str:
    """The summary line of one annotated scan path; ``hatches`` is the count a planned layer's
    file gives (None for recorded positions), ``decided`` what the labelling chose
    (:func:`~stripemark_cli.robust.decision_note`)."""
    points = len(ids)
    scanlines = scanline_count(ids)
    line = f"{label}: {_count(points, 'point')}, {_count(scanlines, 'scanline')}"
    if points:
        unassigned = int(np.count_nonzero(ids < 0))
        line += f", {_percent(unassigned, points)} of points on no scanline (-1)"
    if hatches == 0:
        line += ("; no hatches planned: contours and supports only, whose ids mark stretches "
                 "between turns of those, not hatches")
    elif hatches is not None:
        line += f"; {_count(hatches, 'hatch', 'hatches')} planned"
    if decided:
        line += f"; {decided}"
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


def _render(x: npt.NDArray[np.floating], y: npt.NDArray[np.floating],
            ids: npt.NDArray[np.int32], title: str, suffix: str) -> bytes:
    from .plotting import render

    try:
        return render(x, y, ids, title, file_format=suffix.lower().lstrip("."))
    except (ValueError, RuntimeError, MemoryError) as error:
        raise Failure(f"cannot draw the picture: {error}") from None


