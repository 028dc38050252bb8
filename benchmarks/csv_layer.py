"""A recorded layer read from CSV against the same layer from .npz, end to end through the command.

    python benchmarks/csv_layer.py [--points 257000] [--repeat 5]

A layer of --points samples of a serpentine raster with a time base, a laser power and a
photodiode signal is written, through the command's own writers, as ``layer.csv`` (header
``t,x,y,power,photodiode``), as ``positions.csv`` (x and y alone) and as ``layer.npz`` (the same
arrays). Each is then timed, best of --repeat runs
(wall clock): read alone (``read_layers``), and end to end (``stripemark FILE -o ids.npz``:
read, annotated, written). Prints figures and the ratio CSV / .npz; checks nothing.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import tempfile
from pathlib import Path

import numpy as np

from stripemark_cli import read_layers
from stripemark_cli.cli import main as command
from stripemark_cli.formats import csv_, npz
from timing import best_of  # noqa: E402


def layer(points: int) -> dict[str, np.ndarray]:
    """A raster of 20 mm hatches 0.1 mm apart at 780 mm/s, sampled at 100 kHz, with jitter."""
    per_hatch = int(20.0 / 780.0 * 1e5)
    k = np.arange(points)
    line, along = k // per_hatch, (k % per_hatch) * 20.0 / per_hatch
    rng = np.random.default_rng(3)
    x = np.where(line % 2 == 0, along, 20.0 - along) + rng.normal(0, 1e-3, points)
    y = 0.1 * line + rng.normal(0, 1e-3, points)
    on = (k % per_hatch) < per_hatch - 20
    return {"t": k * 1e-5, "x": x, "y": y, "power": np.where(on, 250.0, 0.0),
            "photodiode": np.where(on, 1.0 + 0.01 * line, 0.0) + rng.normal(0, 0.01, points)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=257_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    columns = layer(args.points)
    with tempfile.TemporaryDirectory() as folder:
        root = Path(folder)
        with open(root / "layer.csv", "wb") as handle:
            csv_.write_columns(handle, columns)
        with open(root / "positions.csv", "wb") as handle:
            csv_.write_columns(handle, {"x": columns["x"], "y": columns["y"]})
        with open(root / "layer.npz", "wb") as handle:
            npz.FORMAT.write(handle, columns)  # type: ignore[misc]
        print(f"{args.points} points; load average {os.getloadavg()[0]:.1f} on "
              f"{os.cpu_count()} CPUs; best of {args.repeat}")
        figures = {}
        for name in ("layer.csv", "positions.csv", "layer.npz"):
            path = root / name
            (read,) = read_layers(path)
            kept = sorted(read.channels)
            figures[name, "read"] = best_of(lambda: list(read_layers(path)), args.repeat)

            def run() -> None:
                with contextlib.redirect_stdout(io.StringIO()):
                    assert command([str(path), "-o", str(root / "ids.npz")]) == 0
            figures[name, "end to end"] = best_of(run, args.repeat)
            print(f"{name:13s} read {figures[name, 'read']:.3f} s, end to end "
                  f"{figures[name, 'end to end']:.3f} s; channels {', '.join(kept) or 'none'}")
        for step in ("read", "end to end"):
            for name in ("layer.csv", "positions.csv"):
                print(f"{name} / layer.npz, {step}: "
                      f"{figures[name, step] / figures['layer.npz', step]:.2f}")


if __name__ == "__main__":
    main()
