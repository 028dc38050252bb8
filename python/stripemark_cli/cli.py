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
is written then) and 130 when interrupted. The run is set up by :mod:`stripemark_cli.run`
under the rules of :mod:`stripemark_cli.outputs`, and each layer goes through
:mod:`stripemark_cli.step`; this module holds the parser and the loop that reports each
layer.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Callable, Sequence
from fractions import Fraction
from typing import NoReturn

from .atomic import EXIT_INTERRUPTED, INTERRUPTED, check_interruption
from .formats import WRITTEN, inputs_shown, layered_shown
from .journal import package_version
from .layer import LayerError, ReadOptions, check_positive
from .outputs import CommandLineError
from .progress import Progress
from . import robust
from .run import Request, Run, start
from .step import (LASER_CHOICES, Failure, Labelling, index_ranges, laser_note,
                   registration_note, summary)

__all__ = ["LASER_CHOICES", "Failure", "PROGRAM", "build_parser", "index_ranges", "laser_note",
           "main", "registration_note", "report", "summary", "write"]

PROGRAM = "stripemark"
PLOT_EXTRA = "pip install 'stripemark[plot]'"


def report(progress: Progress, outcome: str | Failure) -> bool:
    """Writes one layer's summary line, or its error line; True for a failure. An interruption
    noted meanwhile ends the run here, once the layer, whose outputs are written, has its
    line."""
    write(progress, outcome)
    check_interruption()
    return isinstance(outcome, Failure)


def write(progress: Progress, outcome: str | Failure) -> None:
    """Writes one layer's summary line, or its error line, whatever else happens."""
    if isinstance(outcome, Failure):
        progress.write(f"{PROGRAM}: error: {outcome}", sys.stderr)
    else:
        progress.write(outcome, sys.stdout)


class OneLineParser(argparse.ArgumentParser):
    """An argument parser whose errors are one line: the usage would hide what is wrong."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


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


def _choice_option(check: Callable[[object], str | float], text: str,
                   exact: bool = False) -> str | float:
    """An argparse type for a choice of the robust labelling: a word of its, or a number.

    With ``exact``, a finite number goes to the check as the exact value written: float()
    would round 1e-400 to 0 and -1e-400 to -0 before the check could refuse them.
    """
    try:
        value: object = float(text)
    except ValueError:
        value = text
    else:
        if exact and math.isfinite(float(text)):
            try:
                value = _Written(text.strip())
            except ValueError:
                pass
    try:
        return check(value)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


class _Written(Fraction):
    """A number as exactly as it was written, and shown as written in messages."""

    def __repr__(self) -> str:
        return self._text

    def __new__(cls, text: str) -> "_Written":
        number = super().__new__(cls, text)
        number._text = text
        return number

    _text: str


def tolerance_option(text: str) -> str | float:
    """An argparse type: auto, exact or a non-negative tolerance."""
    return _choice_option(robust.tolerance_choice_of, text, exact=True)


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
            f"suffix when there are several inputs; each layer of {layered_shown()} counts as "
            "an input. Exit codes: 0 all annotated, 1 some failed, 2 wrong command line, 130 "
            "interrupted."
        ),
    )
    parser.add_argument("inputs", nargs="*", metavar="PATH",
                        help="scan-path files or folders of them (default: the sample layer)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="OUT.csv, OUT.npz or OUT.parquet: x, y, every channel and "
                             "scanline_id of every point; OUT.npy: the ids alone. For several "
                             "inputs a folder, which receives NAME.scanline_id.npy (or --format) "
                             "per input, or OUT.parquet, a dataset partitioned by layer")
    parser.add_argument("--format", choices=tuple(kind.name for kind in WRITTEN), default=None,
                        help="file format of the outputs written into an -o folder (default "
                             f"{WRITTEN[0].name})")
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
                        help="the channels of HDF5, TDMS, CSV, .npz and text-export layers to "
                             "read, by their names in the file (default every one)")
    parser.add_argument("--skip-broken", action="store_true",
                        help="leave out, with a note, HDF5 and TDMS layer groups that lack a "
                             "position dataset, instead of refusing the file")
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
                             "planned HDF5): each scanline is matched to its planned hatch, the "
                             "--scanlines table gains the distances and offsets from it, and "
                             "the summary line counts the hatches no scanline matched. Of a "
                             "plan of many layers, the one of the same number in its name "
                             "(layer_52, 0000052.txt; a .cli layer's place in its file), else "
                             "of the same height; by index only "
                             "where neither names a number or height; no match fails the layer")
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
    parser.add_argument("--laser", choices=LASER_CHOICES, default="cut",
                        help="where the positions carry a power channel: cut (default) ends "
                             "scanlines exactly at the laser's on and off edges, and points "
                             "with the laser off are on no scanline (-1), so that per-scanline "
                             "figures hold lased points alone; keep: cut alike, but points "
                             "with the laser off keep the scanline the geometry gives them; "
                             "ignore: the geometry alone")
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
    parser.add_argument("--resume", action="store_true",
                        help="with --workers or --scheduler: skip the layers an earlier build "
                             "of the same settings finished, whose outputs are unchanged")
    progress = parser.add_mutually_exclusive_group()
    progress.add_argument("--progress", dest="progress", action="store_true", default=None,
                          help="show a progress bar, one step a layer, if tqdm is installed "
                               "(default: where standard error is a terminal)")
    progress.add_argument("--no-progress", dest="progress", action="store_false")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    started: list[Run] = []
    try:
        return _run(args, started)
    except CommandLineError as error:
        parser.exit(2, f"{PROGRAM}: error: {error}\n")
    except KeyboardInterrupt:
        # The output being written removes its temporary file as the interruption passes.
        sys.stderr.write(INTERRUPTED + "\n")
        return EXIT_INTERRUPTED
    finally:
        for run in started:
            run.step.outputs.remove_empty_folders()


def _run(args: argparse.Namespace, started: list[Run]) -> int:
    """The run the command line asks for, its lines reported; its exit code. ``started``
    receives the run once it is set up, so that the folders it made are removed again if they
    stay empty."""
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise CommandLineError(
                f"--plot needs matplotlib, which is not installed: {PLOT_EXTRA}") from None
    if args.resume and args.workers is None and args.scheduler is None:
        raise CommandLineError("--resume needs --workers or --scheduler: builds keep the "
                               "record of the layers they finished")
    options = ReadOptions(x_column=args.x_column, y_column=args.y_column, rate=args.rate,
                          grid=args.grid, layer=args.layer, speed=args.speed,
                          channels=args.channels, columns=args.columns,
                          skip_rows=args.skip_rows, lag=args.lag,
                          skip_broken=args.skip_broken, memory=args.memory)
    starting = None
    if args.workers is not None:
        from .builds import start_early

        starting = start_early(args.workers, args.scheduler)
    try:
        run = start(Request(args.inputs, options, Labelling(args.tolerance, args.rotate,
                                                            args.ends, args.laser),
                            output=args.output, plot=args.plot, scanlines=args.scanlines,
                            file_format=args.format, plan=args.plan, view=args.view,
                            cluster=args.workers is not None or args.scheduler is not None))
    except BaseException:
        if starting is not None:
            from .builds import discard

            discard(starting)
        raise
    started.append(run)
    for note in run.notes:
        print(f"{PROGRAM}: note: {note}", file=sys.stderr)

    step, sources, opened = run.step, run.sources, run.opened
    shown = args.progress if args.progress is not None else sys.stderr.isatty()
    if args.workers is not None or args.scheduler is not None:
        from .builds import ClusterUnavailable, run_build

        try:
            annotated, failed = run_build(step, sources, opened, args.scheduler,
                                          args.workers or 1, args.timeout, shown, report,
                                          write, resume=args.resume, settings=vars(args),
                                          starting=starting)
        except ClusterUnavailable as error:
            print(f"{PROGRAM}: error: {error}", file=sys.stderr)
            return error.code
        return _totals(annotated, failed)
    failed = annotated = 0
    # One step a layer: a file of many layers adds its own once it is opened.
    progress = Progress(len(sources), shown)
    try:
        for number, source in enumerate(sources):
            layers = opened.pop(number) if number in opened else step.open(source)
            if not isinstance(layers, LayerError) and len(layers) > 1:
                progress.add(len(layers) - 1)
            for outcome in step.outcomes(source, layers):
                if report(progress, outcome):
                    failed += 1
                else:
                    annotated += 1
                progress.update()
    finally:
        progress.close()
    return _totals(annotated, failed)


def _totals(annotated: int, failed: int) -> int:
    total = annotated + failed
    if total > 1:
        print(f"{total} inputs: {annotated} annotated, {failed} failed")
    return 1 if failed else 0
