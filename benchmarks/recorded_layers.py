"""Benchmarks of the per-scanline work on recorded layers, printed as figures (never timed tests).

    python benchmarks/recorded_layers.py registration     # register_to_plan, 10^6 points
    python benchmarks/recorded_layers.py build [--layers 50 --points 1000000 --workers 2 --repeat 3]

``registration``: a layer of 10^6 points along 1,000 planned hatches, each lased slightly off
its plan, with a power channel: the time of ``scanline_table`` with its channels and of
``register_to_plan`` (best of 5).

``build``: a folder of ``--layers`` .npz layers of ``--points`` points each (positions, t and
power, written once into a temporary folder), annotated and tabled by the ``stripemark`` command
with ``--workers N`` (a local cluster of N worker processes) against the command without a
cluster (one process, layer after layer) and against ``--workers 1`` (one worker process), each
run as its own command, ``--repeat`` times interleaved, wall clock; the medians and their
ratios. The output is written as each layer finishes. For the bound of N processes on the
machine, N commands without a cluster run at once, each on every N-th layer.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import stripemark
from stripemark_cli import register_to_plan, scanline_table

RATE = 100_000.0


def recorded_layer(points: int, hatches: int, seed: int = 0):
    """A serpentine of ``hatches`` hatches sampled at 100 kHz, about ``points`` points in all,
    each hatch 0.78 m/s, a few µm off its plan; with t, power and a sensor channel."""
    rng = np.random.default_rng(seed)
    per_hatch = points // hatches
    jump = 8  # 0.1 mm at about 1.3 m/s
    lased = per_hatch - jump
    length = lased * 0.0078
    plan = np.zeros((hatches, 4))
    xs, ys, power = [], [], []
    for k in range(hatches):
        y0 = 0.1 * k
        start, end = (0.0, length) if k % 2 == 0 else (length, 0.0)
        plan[k] = (start, y0, end, y0)
        side = rng.normal(0, 0.003)
        shift = rng.normal(0, 0.01)
        # Hatches along x at a slight angle, so that the path reverses in y at each turn.
        xs.append(np.linspace(start, end, lased) + shift)
        ys.append(np.full(lased, y0 + side))
        power.append(np.full(lased, 200.0))
        nxt = 0.1 * (k + 1)
        xs.append(np.full(jump, end + shift))
        ys.append(np.linspace(y0 + side, nxt, jump, endpoint=False))
        power.append(np.zeros(jump))
    x = np.concatenate(xs)
    y = np.concatenate(ys)
    # Tilt: hatches exactly along x never reverse in y.
    angle = np.radians(20.0)
    x, y = x * np.cos(angle) - y * np.sin(angle), x * np.sin(angle) + y * np.cos(angle)
    rotated = plan.copy()
    for a, b in ((0, 1), (2, 3)):
        rotated[:, a] = plan[:, a] * np.cos(angle) - plan[:, b] * np.sin(angle)
        rotated[:, b] = plan[:, a] * np.sin(angle) + plan[:, b] * np.cos(angle)
    t = np.arange(len(x)) / RATE
    sensor = rng.normal(1.0, 0.05, len(x))
    return (np.ascontiguousarray(x), np.ascontiguousarray(y),
            {"t": t, "power": np.concatenate(power), "diode": sensor}, rotated)


def best_of(function, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - started)
    return best


def registration(args: argparse.Namespace) -> None:
    x, y, channels, plan = recorded_layer(args.points, args.hatches)
    ids = stripemark.annotate_scanlines(x, y)
    result = register_to_plan(x, y, ids, plan, power=channels["power"])
    matched = np.count_nonzero(result.table["planned_index"] >= 0)
    print(f"layer: {len(x)} points, {len(plan)} planned hatches, "
          f"{len(result.table)} scanlines, {matched} matched, {len(result.unmatched)} hatches "
          f"unmatched, distances up to {np.nanmax(result.table['distance_max']):.4f} mm")
    annotate = best_of(lambda: stripemark.annotate_scanlines(x, y))
    table = best_of(lambda: scanline_table(x, y, ids, channels=channels))
    register = best_of(lambda: register_to_plan(x, y, ids, plan, power=channels["power"]))
    print(f"annotate_scanlines  {annotate * 1e3:8.1f} ms")
    print(f"scanline_table      {table * 1e3:8.1f} ms   (t, power and one sensor channel)")
    print(f"register_to_plan    {register * 1e3:8.1f} ms   (target: at most 200 ms)")


def run_command(layers: Path, out: Path, workers: int | None) -> tuple[float, float, float]:
    """One run of the command: wall clock, the time of the first layer's line, and the time per
    layer over the last half of the layers (the rate once everything has started: with a
    cluster, the client annotates the first layers alone while the workers start)."""
    command = [sys.executable, "-m", "stripemark_cli", str(layers), "-o", f"{out}/",
               "--scanlines", f"{out}/", "--no-progress"]
    if workers is not None:
        command += ["--workers", str(workers)]
    started = time.perf_counter()
    arrivals = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as child:
        assert child.stdout is not None
        for _ in child.stdout:
            arrivals.append(time.perf_counter() - started)
        error = child.stderr.read() if child.stderr else ""
    elapsed = time.perf_counter() - started
    if child.returncode != 0:
        raise SystemExit(f"the build failed: {error.strip()}")
    # The last line is the count of inputs; the one before it is the last layer's.
    lines = arrivals[:-1]
    half = max(len(lines) // 2, 1)
    per_layer = (lines[-1] - lines[-1 - half]) / half if len(lines) > 1 else 0.0
    return elapsed, lines[0], per_layer


def run_at_once(folders: list[Path], out: Path) -> float:
    """The command without a cluster on each folder, all started together: the wall clock
    until the last ends."""
    started = time.perf_counter()
    children = [subprocess.Popen([sys.executable, "-m", "stripemark_cli", str(folder), "-o",
                                  f"{out}{number}/", "--scanlines", f"{out}{number}/",
                                  "--no-progress"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
                for number, folder in enumerate(folders)]
    for child in children:
        _, error = child.communicate()
        if child.returncode != 0:
            raise SystemExit(f"the build failed: {error.strip()}")
    return time.perf_counter() - started


def build(args: argparse.Namespace) -> None:
    with tempfile.TemporaryDirectory(prefix="stripemark-build-") as folder:
        layers = Path(folder) / "layers"
        layers.mkdir()
        x, y, channels, _ = recorded_layer(args.points, args.points // 1000)
        for number in range(args.layers):
            np.savez(layers / f"layer{number:04d}.npz", x=x, y=y, **channels)
        # The same layers dealt into one folder per worker, for the bound below.
        shares = [Path(folder) / f"share{number}" for number in range(args.workers)]
        for share in shares:
            share.mkdir()
        for number in range(args.layers):
            name = f"layer{number:04d}.npz"
            (shares[number % args.workers] / name).symlink_to(layers / name)
        print(f"{args.layers} layers of {len(x)} points (.npz with t, power, diode), "
              f"{os.cpu_count()} cores, {args.repeat} runs of each, interleaved")
        # The command without a cluster is what a user runs otherwise: one process, one layer
        # after another. --workers 1 pays the same cluster start as --workers N.
        ways = {"sequential": None, "--workers 1": 1, f"--workers {args.workers}": args.workers}
        runs: dict[str, list[tuple[float, float, float]]] = {name: [] for name in ways}
        # The bound: N commands at once without a cluster, each on its share of the layers.
        bound: list[float] = []
        for _ in range(args.repeat):
            for name, workers in ways.items():
                figures = run_command(layers, Path(folder) / f"out-{workers}", workers)
                runs[name].append(figures)
                print(f"{name:>12}: {figures[0]:.2f} s, first layer after {figures[1]:.2f} s, "
                      f"{figures[2] * 1e3:.0f} ms per layer over the last half")
            bound.append(run_at_once(shares, Path(folder) / "out-share"))
            print(f"{args.workers} commands at once on a share each, no cluster: "
                  f"{bound[-1]:.2f} s")
        medians = {name: [statistics.median(run[i] for run in found) for i in range(3)]
                   for name, found in runs.items()}
        print("medians:")
        for name, (elapsed, first, per_layer) in medians.items():
            print(f"{name:>12}: {elapsed:.2f} s, first layer after {first:.2f} s, "
                  f"{per_layer * 1e3:.0f} ms per layer over the last half")
        print(f"{args.workers} commands at once on a share each, no cluster: "
              f"{statistics.median(bound):.2f} s")
        many = medians[f"--workers {args.workers}"]
        print(f"the bound of {args.workers} processes here (sequential against {args.workers} "
              f"commands at once): {medians['sequential'][0] / statistics.median(bound):.2f} "
              f"times as fast")
        for name in ("sequential", "--workers 1"):
            one = medians[name]
            print(f"{args.workers} workers against {name}: {one[0] / many[0]:.2f} times as fast "
                  f"(target: at least 1.7); over the last half of the layers "
                  f"{one[2] / many[2]:.2f} times as fast")
        print(f"load average at the end: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("which", choices=("registration", "build"))
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--hatches", type=int, default=1000)
    parser.add_argument("--layers", type=int, default=50)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    registration(args) if args.which == "registration" else build(args)


if __name__ == "__main__":
    main()
