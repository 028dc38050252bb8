"""Annotate a folder of layer files in parallel on Dask, one task per file.

    python examples/dask_layers.py LAYERS/                         # a cluster on this machine
    python examples/dask_layers.py LAYERS/ -o IDS/                 # the ids into another folder
    python examples/dask_layers.py LAYERS/ --scheduler tcp://host:8786

Every scan-path file of the folder (what ``stripemark`` reads: .csv, NAME_x.npy pairs, .npz,
planned .txt layers, .cli files) becomes one task, which reads the file, annotates it and
writes the ids as ``NAME.scanline_id.npy``, next to it or into the ``--output-dir`` folder; a
.cli file gives one ids file per layer, named after the layer. The tasks return a summary,
printed as they finish. A scheduler that cannot be reached within ``--timeout`` seconds ends
the run with one line on stderr.

On a real cluster every worker needs ``stripemark`` installed, and the folder and the output
folder at the same paths. The local cluster runs its workers as threads of this process by default: ``annotate_scanlines``
needs no GIL, so on a free-threaded interpreter the threads annotate in parallel without the
cost of pickling arrays between processes; ``--processes`` starts worker processes instead.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import stripemark
from stripemark_cli import common_layer, layers


class Outcome(NamedTuple):
    """What one task reports: counts on success, or the reason it failed."""

    path: str
    points: int = 0
    scanlines: int = 0
    unassigned: int = 0
    seconds: float = 0.0
    error: str | None = None
    layers: int = 1


def ids_path(source: Path, output_dir: Path | None = None, name: str | None = None) -> Path:
    """Where the ids of ``source`` go: beside it, or into ``output_dir``."""
    folder = source.parent if output_dir is None else output_dir
    return folder / f"{name or layers.input_name(source)}{layers.OUTPUT_MARKER}.npy"


def annotate_file(
    source: str,
    rate_hz: float = layers.DEFAULT_RATE_HZ,
    output_dir: str | None = None,
    speed: float = common_layer.DEFAULT_SPEED_MM_S,
) -> Outcome:
    """The task: annotate one file (each layer of a .cli file) and write the ids."""
    path = Path(source)
    folder = None if output_dir is None else Path(output_dir)
    try:
        if path.suffix.lower() == ".cli":
            scans = [(layer.name, layer.x, layer.y) for layer in
                     common_layer.iter_common_layers(path, rate=rate_hz, speed=speed)]
        else:
            scan = layers.read_path(path, rate_hz=rate_hz)
            scans = [(None, scan.x, scan.y)]
    except layers.LayerError as error:
        return Outcome(source, error=str(error))
    total = Outcome(source, layers=len(scans))
    for name, x, y in scans:
        started = time.perf_counter()
        try:
            ids = stripemark.annotate_scanlines(x, y)
        except ValueError as error:
            return Outcome(source, error=f"cannot annotate: {error}")
        seconds = time.perf_counter() - started
        problem = _write(ids_path(path, folder, name), ids)
        if problem is not None:
            return Outcome(source, error=problem)
        total = total._replace(points=total.points + len(ids),
                               scanlines=total.scanlines + len(np.unique(ids[ids > 0])),
                               unassigned=total.unassigned + int(np.count_nonzero(ids < 0)),
                               seconds=total.seconds + seconds)
    return total


def _write(target: Path, ids: npt.NDArray[np.int32]) -> str | None:
    """Writes ``ids`` through a temporary file, so that a failure leaves no partial file."""
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as handle:
            np.save(handle, ids, allow_pickle=False)
        os.replace(temporary, target)
    except OSError as error:
        temporary.unlink(missing_ok=True)
        return f"cannot write {target}: {error.strerror or error}"
    return None


def _claim_outputs(sources: list[Path], output_dir: Path | None) -> dict[str, str]:
    """The sources whose ids would replace those of an earlier one, with the reason.

    ``a.csv`` and ``a.npz`` both give ``a.scanline_id.npy``: the first in name order keeps it.
    The names of a .cli file's outputs are known only once it is read, so they are not checked.
    """
    claimed: dict[Path, Path] = {}
    clashes: dict[str, str] = {}
    for source in sources:
        if source.suffix.lower() == ".cli":
            continue
        target = ids_path(source, output_dir)
        earlier = claimed.setdefault(target, source)
        if earlier != source:
            clashes[str(source)] = f"its ids {target} would replace those of {earlier}"
    return clashes


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Annotate a folder of layer files in parallel on Dask, one task per file.")
    parser.add_argument("folder", type=Path, help="folder of layer files")
    parser.add_argument("-o", "--output-dir", type=Path, metavar="DIR",
                        help="folder for the ids files, created if missing (default: beside "
                             "each input)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--timeout", type=float, default=5.0, metavar="SECONDS",
                        help="how long to try to reach the scheduler (default 5)")
    parser.add_argument("--workers", type=int, default=1,
                        help="workers of the local cluster (default 1)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="threads per worker of the local cluster (default: one per core)")
    parser.add_argument("--processes", action="store_true",
                        help="run the local cluster's workers as processes, not threads")
    parser.add_argument("--rate", type=float, default=layers.DEFAULT_RATE_HZ, metavar="HZ",
                        help="sample rate for .txt and .cli layers (default 100000)")
    parser.add_argument("--speed", type=float, default=common_layer.DEFAULT_SPEED_MM_S,
                        metavar="MM_S", help="laser speed along the vectors of .cli files, in "
                        f"mm/s (default {common_layer.DEFAULT_SPEED_MM_S:g})")
    args = parser.parse_args(argv)

    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        print("dask_layers: needs dask and distributed (pip install 'stripemark[dask]')",
              file=sys.stderr)
        return 2
    if not args.folder.is_dir():
        parser.error(f"{args.folder} is not a folder")
    for option, value in (("--timeout", args.timeout), ("--rate", args.rate),
                          ("--speed", args.speed)):
        if not (value > 0 and math.isfinite(value)):
            parser.error(f"{option} must be a positive number, not {value:g}")
    output_dir: Path | None = args.output_dir
    if output_dir is not None and output_dir.exists() and not output_dir.is_dir():
        parser.error(f"{output_dir} exists and is not a folder")
    # The notes wait until the scheduler answers: a run that cannot start says only why.
    notes: list[str] = []
    found = layers.find_inputs(
        args.folder, on_skip=lambda path, reason: notes.append(f"skipped {path}: {reason}"))
    if not found:
        parser.error(f"{args.folder} holds no scan-path files")
    clashes = _claim_outputs(found, output_dir)
    sources = [str(path) for path in found if str(path) not in clashes]

    cluster: Any = None
    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout=args.timeout)
        except ValueError as error:
            print(f"dask_layers: error: {args.scheduler} is not a scheduler address: {error}",
                  file=sys.stderr)
            return 2
        except OSError as error:
            # Distributed retries until the timeout; its message says so and names the address.
            print(f"dask_layers: error: cannot reach the scheduler: {error}", file=sys.stderr)
            return 1
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               processes=args.processes, dashboard_address=None)
        client = Client(cluster)
    for note in notes:
        print(f"dask_layers: note: {note}", file=sys.stderr)
    created = None
    failed = len(clashes)
    for source, reason in clashes.items():
        print(f"dask_layers: error: {source}: {reason}", file=sys.stderr)
    try:
        try:
            created = _make_folder(output_dir)
        except OSError as error:
            print(f"dask_layers: error: cannot create {output_dir}: {error.strerror or error}",
                  file=sys.stderr)
            return 1
        # pure=False: a file may change between runs, so no result may be taken from a cache.
        futures = client.map(annotate_file, sources, rate_hz=args.rate, speed=args.speed,
                             output_dir=None if output_dir is None else str(output_dir),
                             pure=False)
        for future in as_completed(futures):
            outcome: Outcome = future.result()
            if outcome.error is not None:
                failed += 1
                print(f"dask_layers: error: {outcome.path}: {outcome.error}", file=sys.stderr)
            else:
                layer_count = f"{outcome.layers} layers, " if outcome.layers != 1 else ""
                print(f"{outcome.path}: {layer_count}{outcome.points} points, "
                      f"{outcome.scanlines} scanlines, {outcome.unassigned} points on no "
                      f"scanline, {outcome.seconds * 1e3:.1f} ms")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        if created is not None and not any(created.iterdir()):
            created.rmdir()
    print(f"{len(found)} files: {len(found) - failed} annotated, {failed} failed")
    return 1 if failed else 0


def _make_folder(folder: Path | None) -> Path | None:
    """Creates ``folder`` if it is missing; returns it when this run created it."""
    if folder is None or folder.is_dir():
        return None
    folder.mkdir(parents=True)
    return folder


if __name__ == "__main__":
    sys.exit(main())
