"""The memory one recorded layer takes through the command, per point, measured.

    python benchmarks/layer_memory.py [--points 1000000,2000000,4000000,8000000]

For each count, an HDF5 layer of a serpentine raster is written twice, with positions alone
and with three float64 channels, and ``stripemark FILE -o OUT.npz`` runs on it in a
subprocess of its own; its peak resident memory (its own VmHWM as it ends, not ``ru_maxrss``,
which carries the resident size of the process that started it) is recorded. The slope of peak against points is the memory a point takes, positions
and ids and the labeller's working memory together; the difference between the two runs, per
channel, what a channel adds. The figures are what ``stripemark_cli.formats.limits`` assumes.

Needs h5py (the hdf5 extra). Prints figures; checks nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

import numpy as np

sys.path[:0] = [str(Path(__file__).resolve().parent),
                str(Path(__file__).resolve().parent.parent / "tests" / "python")]
from hostile_like import run_measured  # noqa: E402
from recorded_layer import serpentine  # noqa: E402

from stripemark_cli.sampling import on_grid  # noqa: E402


def peak_mb(arguments: list[str]) -> tuple[float, int]:
    """The peak resident memory (MB) of the command's own process (its VmHWM), and its exit
    status."""
    got = run_measured(arguments)
    if got.status:
        sys.stderr.write(got.stderr)
    return got.peak / 1e6, got.status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--points", default="1000000,2000000,4000000,8000000")
    args = parser.parse_args()
    import h5py

    counts = [int(text) for text in args.points.split(",")]
    print(f"nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}")
    print(f"{'points':>10} {'channels':>8} {'peak MB':>9}")
    figures: dict[int, list[tuple[int, float]]] = {0: [], 3: []}
    with tempfile.TemporaryDirectory() as folder:
        for count in counts:
            x, y, hatch = serpentine(count)
            for channels in figures:
                path = Path(folder) / f"layer_{count}_{channels}.h5"
                with h5py.File(path, "w") as handle:
                    handle["layers/0/X"] = on_grid(x, 1e-3)
                    handle["layers/0/Y"] = on_grid(y, 1e-3)
                    if channels:
                        handle["layers/0/P"] = np.where(hatch >= 0, 250.0, 0.0)
                        handle["layers/0/time"] = np.arange(len(x)) * 1e-5
                        handle["layers/0/photodiode"] = np.where(hatch >= 0, 1.0, 0.0)
                peak, status = peak_mb([str(path), "-o", str(Path(folder) / "out.npz")])
                if status:
                    print(f"exit {status} at {count} points", file=sys.stderr)
                    return 1
                figures[channels].append((len(x), peak))
                print(f"{len(x):>10} {channels:>8} {peak:>9.1f}")
                path.unlink()
    slopes = {}
    for channels, rows in figures.items():
        points, peaks = np.array(rows).T
        slope, base = np.polyfit(points, peaks * 1e6, 1)
        slopes[channels] = slope
        print(f"{channels} channels: {slope:.1f} bytes a point, {base / 1e6:.0f} MB at none")
    print(f"a float64 channel adds {(slopes[3] - slopes[0]) / 3:.1f} bytes a point")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
