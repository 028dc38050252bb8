"""Annotate a folder of layer files in parallel on Dask, one task per file.

    python examples/dask_layers.py LAYERS/                         # a cluster on this machine
    python examples/dask_layers.py LAYERS/ -o IDS/                 # the ids into another folder
    python examples/dask_layers.py LAYERS/ --scheduler tcp://host:8786

Every scan-path file of the folder (what ``stripemark`` reads: .csv, NAME_x.npy pairs, .npz,
planned .txt layers, .cli files, .ilt archives) becomes one task, which reads the file,
annotates it and writes the ids as ``NAME.scanline_id.npy``, next to it or into the
``--output-dir`` folder; a file of layers gives one ids file per layer, named after the layer.
The tasks return a summary, printed as they finish. A scheduler that cannot be reached within
``--timeout`` seconds ends the run with one line on stderr.

The reading, the names of the outputs, the rule that no output replaces an input or another
input's output, the writing of each file completely or not at all, and the creation and
removal of the output folder are those of the ``stripemark`` command (``stripemark_cli``).

On a real cluster every worker needs ``stripemark`` installed, and the folder and the output
folder at the same paths. The local cluster runs its workers as threads of this process by
default: ``annotate_scanlines`` needs no GIL, so on a free-threaded interpreter the threads
annotate in parallel without the cost of pickling arrays between processes; ``--processes``
starts worker processes instead.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import IO, Any, NamedTuple

import numpy as np
import stripemark
from stripemark_cli.atomic import WriteError, write_atomically
from stripemark_cli.cli import OneLineParser, positive_number
from stripemark_cli.formats import format_for, open_layers
from stripemark_cli.formats.npy import write_array
from stripemark_cli.inputs import InputGuard, find_inputs
from stripemark_cli.layer import LayerError, ReadOptions
from stripemark_cli.outputs import Claims, Folders, OutputError, ids_file_name

PROGRAM = "dask_layers"


class Outcome(NamedTuple):
    """What one task reports: counts on success, or the reason it failed."""

    path: str
    points: int = 0
    scanlines: int = 0
    unassigned: int = 0
    seconds: float = 0.0
    error: str | None = None
    layers: int = 1


def ids_path(source: Path, output_dir: Path | None, name: str) -> Path:
    """Where the ids of the scan path ``name`` read from ``source`` go."""
    return (source.parent if output_dir is None else output_dir) / ids_file_name(name)


def annotate_file(
    source: str,
    rate_hz: float = ReadOptions.rate,
    output_dir: str | None = None,
    speed: float = ReadOptions.speed,
) -> Outcome:
    """The task: annotate one file (each layer of a file of layers) and write the ids."""
    path = Path(source)
    folder = None if output_dir is None else Path(output_dir)
    total = Outcome(source, layers=0)
    try:
        for layer in open_layers(path, ReadOptions(rate=rate_hz, speed=speed)):
            started = time.perf_counter()
            try:
                ids = stripemark.annotate_scanlines(layer.x, layer.y)
            except ValueError as error:
                return Outcome(source, error=f"cannot annotate: {error}")
            seconds = time.perf_counter() - started
            try:
                write_atomically(ids_path(path, folder, layer.name),
                                 lambda handle: _write_ids(handle, ids))
            except WriteError as error:
                return Outcome(source, error=str(error))
            total = total._replace(points=total.points + len(ids),
                                   scanlines=total.scanlines + len(np.unique(ids[ids > 0])),
                                   unassigned=total.unassigned + int(np.count_nonzero(ids < 0)),
                                   seconds=total.seconds + seconds, layers=total.layers + 1)
    except LayerError as error:
        return Outcome(source, error=str(error))
    return total


def _write_ids(handle: IO[bytes], ids: np.ndarray[Any, Any]) -> None:
    write_array(handle, {"scanline_id": ids})


def _clashes(sources: list[Path], output_dir: Path | None) -> dict[str, str]:
    """The sources whose ids would replace an input or those of an earlier source, with the
    reason; the first in name order keeps a name. The names of the outputs of a file of layers
    are known only once it is read, so they are not checked here."""
    claims = Claims(InputGuard(path for source in sources
                               for path in format_for(source).reads(source)))  # type: ignore[union-attr]
    clashes: dict[str, str] = {}
    for source in sources:
        kind = format_for(source)
        assert kind is not None
        if kind.layered:
            continue
        target = ids_path(source, output_dir, kind.name_of(source))
        try:
            claims.check(target)
        except OutputError as error:
            clashes[str(source)] = str(error)
        else:
            claims.record(target, str(source))
    return clashes


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is not a positive number")
    return value


def _address(text: str) -> str:
    if not text.strip():
        raise argparse.ArgumentTypeError("an empty address; leave --scheduler out for a local "
                                         "cluster")
    return text


def main(argv: Sequence[str] | None = None) -> int:
    parser = OneLineParser(
        prog=PROGRAM,
        description="Annotate a folder of layer files in parallel on Dask, one task per file.")
    parser.add_argument("folder", type=Path, help="folder of layer files")
    parser.add_argument("-o", "--output-dir", type=Path, metavar="DIR",
                        help="folder for the ids files, created if missing (default: beside "
                             "each input)")
    parser.add_argument("--scheduler", metavar="ADDRESS", type=_address,
                        help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--timeout", type=positive_number, default=5.0, metavar="SECONDS",
                        help="how long to try to reach the scheduler (default 5)")
    parser.add_argument("--workers", type=_positive_int, default=1,
                        help="workers of the local cluster (default 1)")
    parser.add_argument("--threads", type=_positive_int, default=os.cpu_count() or 1,
                        help="threads per worker of the local cluster (default: one per core)")
    parser.add_argument("--processes", action="store_true",
                        help="run the local cluster's workers as processes, not threads")
    parser.add_argument("--rate", type=positive_number, default=ReadOptions.rate, metavar="HZ",
                        help=f"sample rate for planned layers (default {ReadOptions.rate:g})")
    parser.add_argument("--speed", type=positive_number, default=ReadOptions.speed,
                        metavar="MM_S", help="laser speed along .cli vectors where the file "
                        f"gives none, in mm/s (default {ReadOptions.speed:g})")
    args = parser.parse_args(argv)

    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        print(f"{PROGRAM}: needs dask and distributed (pip install 'stripemark[dask]')",
              file=sys.stderr)
        return 2
    if not args.folder.is_dir():
        parser.error(f"{args.folder} is not a folder")
    output_dir: Path | None = args.output_dir
    if output_dir is not None and output_dir.exists() and not output_dir.is_dir():
        parser.error(f"{output_dir} exists and is not a folder")
    # The notes wait until the scheduler answers: a run that cannot start says only why.
    notes: list[str] = []
    found = find_inputs(
        args.folder, on_skip=lambda path, reason: notes.append(f"skipped {path}: {reason}"))
    if not found:
        parser.error(f"{args.folder} holds no scan-path files")
    clashes = _clashes(found, output_dir)
    sources = [str(path) for path in found if str(path) not in clashes]

    cluster: Any = None
    if args.scheduler is not None:
        try:
            client = Client(args.scheduler, timeout=args.timeout)
        except ValueError as error:
            print(f"{PROGRAM}: error: {args.scheduler} is not a scheduler address: {error}",
                  file=sys.stderr)
            return 2
        except OSError as error:
            # Distributed retries until the timeout; its message says so and names the address.
            print(f"{PROGRAM}: error: cannot reach the scheduler: {error}", file=sys.stderr)
            return 1
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               processes=args.processes, dashboard_address=None)
        client = Client(cluster)
    for note in notes:
        print(f"{PROGRAM}: note: {note}", file=sys.stderr)
    folders = Folders()
    failed = len(clashes)
    for source, reason in clashes.items():
        print(f"{PROGRAM}: error: {source}: {reason}", file=sys.stderr)
    try:
        if output_dir is not None:
            try:
                folders.make(output_dir)
            except OutputError as error:
                print(f"{PROGRAM}: error: -o {output_dir}: {error}", file=sys.stderr)
                return 1
        # pure=False: a file may change between runs, so no result may be taken from a cache.
        futures = client.map(annotate_file, sources, rate_hz=args.rate, speed=args.speed,
                             output_dir=None if output_dir is None else str(output_dir),
                             pure=False)
        for future in as_completed(futures):
            outcome: Outcome = future.result()
            if outcome.error is not None:
                failed += 1
                print(f"{PROGRAM}: error: {outcome.path}: {outcome.error}", file=sys.stderr)
            else:
                layer_count = f"{outcome.layers} layers, " if outcome.layers != 1 else ""
                print(f"{outcome.path}: {layer_count}{outcome.points} points, "
                      f"{outcome.scanlines} scanlines, {outcome.unassigned} points on no "
                      f"scanline, {outcome.seconds * 1e3:.1f} ms")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        folders.remove_empty()
    print(f"{len(found)} files: {len(found) - failed} annotated, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
