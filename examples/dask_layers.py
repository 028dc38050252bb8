"""Annotate a folder of layer files in parallel on Dask, one task per file.

    python examples/dask_layers.py LAYERS/                         # a cluster on this machine
    python examples/dask_layers.py LAYERS/ --scheduler tcp://host:8786

Every scan-path file of the folder (what ``stripemark`` reads: .csv, NAME_x.npy pairs, .npz,
planned .txt layers) becomes one task, which reads the file, annotates it and writes the ids
next to it as ``NAME.scanline_id.npy``. The tasks return a summary, printed as they finish.

On a real cluster every worker needs ``stripemark`` installed and the folder at the same path.
The local cluster runs its workers as threads of this process by default: ``annotate_scanlines``
needs no GIL, so on a free-threaded interpreter the threads annotate in parallel without the
cost of pickling arrays between processes; ``--processes`` starts worker processes instead.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import stripemark
from stripemark_cli import layers


class Outcome(NamedTuple):
    """What one task reports: counts on success, or the reason it failed."""

    path: str
    points: int = 0
    scanlines: int = 0
    unassigned: int = 0
    seconds: float = 0.0
    error: str | None = None


def ids_path(source: Path) -> Path:
    return source.with_name(f"{layers.input_name(source)}{layers.OUTPUT_MARKER}.npy")


def annotate_file(source: str, rate_hz: float = layers.DEFAULT_RATE_HZ) -> Outcome:
    """The task: annotate one file and write its ids beside it (through a temporary file)."""
    path = Path(source)
    try:
        scan = layers.read_path(path, rate_hz=rate_hz)
    except layers.LayerError as error:
        return Outcome(source, error=str(error))
    started = time.perf_counter()
    try:
        ids = stripemark.annotate_scanlines(scan.x, scan.y)
    except ValueError as error:
        return Outcome(source, error=f"cannot annotate: {error}")
    seconds = time.perf_counter() - started
    target = ids_path(path)
    temporary = target.with_name(f".{target.name}.{os.getpid()}.tmp")
    try:
        with open(temporary, "wb") as handle:
            np.save(handle, ids, allow_pickle=False)
        os.replace(temporary, target)
    except OSError as error:
        temporary.unlink(missing_ok=True)
        return Outcome(source, error=f"cannot write {target.name}: {error.strerror or error}")
    return Outcome(source, len(ids), len(np.unique(ids[ids > 0])),
                   int(np.count_nonzero(ids < 0)), seconds)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="Annotate a folder of layer files in parallel on Dask, one task per file.")
    parser.add_argument("folder", type=Path, help="folder of layer files")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, default=1,
                        help="workers of the local cluster (default 1)")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="threads per worker of the local cluster (default: one per core)")
    parser.add_argument("--processes", action="store_true",
                        help="run the local cluster's workers as processes, not threads")
    parser.add_argument("--rate", type=float, default=layers.DEFAULT_RATE_HZ, metavar="HZ",
                        help="sample rate for planned layers (default 100000)")
    args = parser.parse_args(argv)

    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        print("dask_layers: needs dask and distributed (pip install 'stripemark[dask]')",
              file=sys.stderr)
        return 2
    if not args.folder.is_dir():
        parser.error(f"{args.folder} is not a folder")
    sources = [str(path) for path in layers.find_inputs(args.folder)]
    if not sources:
        parser.error(f"{args.folder} holds no scan-path files")

    cluster: Any = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=args.threads,
                               processes=args.processes, dashboard_address=None)
        client = Client(cluster)
    failed = 0
    try:
        # pure=False: a file may change between runs, so no result may be taken from a cache.
        futures = client.map(annotate_file, sources, rate_hz=args.rate, pure=False)
        for future in as_completed(futures):
            outcome: Outcome = future.result()
            if outcome.error is not None:
                failed += 1
                print(f"dask_layers: error: {outcome.path}: {outcome.error}", file=sys.stderr)
            else:
                print(f"{outcome.path}: {outcome.points} points, {outcome.scanlines} scanlines, "
                      f"{outcome.unassigned} points on no scanline, "
                      f"{outcome.seconds * 1e3:.1f} ms")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(f"{len(sources)} files: {len(sources) - failed} annotated, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
