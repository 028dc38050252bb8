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
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

import stripemark
from stripemark_cli import register_to_plan, scanline_table
from timing import best_of  # noqa: E402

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


def registration(args: argparse.Namespace) -> None:
    x, y, channels, plan = recorded_layer(args.points, args.hatches)
    ids = stripemark.annotate_scanlines(x, y)
    result = register_to_plan(x, y, ids, plan, power=channels["power"])
    matched = np.count_nonzero(result.table["planned_index"] >= 0)
    print(f"layer: {len(x)} points, {len(plan)} planned hatches, "
          f"{len(result.table)} scanlines, {matched} matched, {len(result.unmatched)} hatches "
          f"unmatched, distances up to {np.nanmax(result.table['distance_max']):.4f} mm")
    annotate = best_of(lambda: stripemark.annotate_scanlines(x, y), 5)
    table = best_of(lambda: scanline_table(x, y, ids, channels=channels), 5)
    register = best_of(lambda: register_to_plan(x, y, ids, plan, power=channels["power"]), 5)
    print(f"annotate_scanlines  {annotate * 1e3:8.1f} ms")
    print(f"scanline_table      {table * 1e3:8.1f} ms   (t, power and one sensor channel)")
    print(f"register_to_plan    {register * 1e3:8.1f} ms   (target: at most 200 ms)")


def run_command(layers: Path, out: Path, workers: int | None) -> tuple[float, float, float]:
    """One run of the command: wall clock, the time of the first layer's line, and the time per
    layer over the last half of the layers (the rate once everything has started: with a
    cluster, the client annotates the first layers alone while the workers start)."""
    found = timed_command([layers], out, workers, sampled=False)
    return found["wall"], found["first"], found["per_layer"]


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


# --- scaling: the 200-layer build against its bound ------------------------------------------


def make_layers_file(path: Path, layers: int) -> int:
    """One HDF5 file of ``layers`` recorded layers (X, Y, t, power and a float32 signal,
    about 257k points each), made from the five real planned layers, each sampled at 100 kHz
    with 1 µm of jitter and rounded to a galvo's step, seeded by its number; its points per
    layer."""
    import h5py

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
    import recorded_like

    missing = recorded_like.layers_missing()
    if missing:
        raise SystemExit(f"cannot make the build: {missing}")
    points = 0
    with h5py.File(path, "w") as handle:
        for number in range(layers):
            name = recorded_like.LAYER_NAMES[number % len(recorded_like.LAYER_NAMES)]
            found = recorded_like.recorded_layer(recorded_like.layer_path(name), sigma=1e-3,
                                                 seed=number, grid=recorded_like.GALVO_GRID)
            group = handle.create_group(f"layers/{number:04d}")
            group["X"], group["Y"] = found.x, found.y
            group["t"] = np.arange(len(found.x)) / RATE
            group["power"] = np.where(found.laser, 200.0, 0.0)
            group["signal"] = found.signal.astype(np.float32)
            points = max(points, len(found.x))
    return points


def deal(path: Path, shares: int, folder: Path) -> list[Path]:
    """The layers of ``path`` dealt into ``shares`` files, every ``shares``-th layer each."""
    import h5py

    files = [folder / f"share{shares}-{number}.h5" for number in range(shares)]
    with h5py.File(path, "r") as source:
        names = sorted(source["layers"])
        for number, target in enumerate(files):
            with h5py.File(target, "w") as handle:
                group = handle.create_group("layers")
                for name in names[number::shares]:
                    source.copy(source[f"layers/{name}"], group, name)
    return files


class Sampler:
    """The resident memory of a process and its descendants, every 50 ms: the peak of their
    sum, and of each worker process (a child of the fork server) its least and most."""

    def __init__(self, pid: int) -> None:
        import threading

        self.pid = pid
        self.total = 0
        self.workers: dict[int, list[int]] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        import psutil

        try:
            top = psutil.Process(self.pid)
        except psutil.Error:
            return
        while not self._stop.wait(0.05):
            try:
                family = [top, *top.children(recursive=True)]
            except psutil.Error:
                break
            total = 0
            for process in family:
                try:
                    rss = process.memory_info().rss
                    parent = process.parent()
                    forked = parent is not None and "forkserver" in " ".join(parent.cmdline())
                except psutil.Error:
                    continue
                total += rss
                if forked:
                    self.workers.setdefault(process.pid, []).append(rss)
            self.total = max(self.total, total)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


def timed_command(inputs: list[Path], out: Path, workers: int | None,
                  sampled: bool = True) -> dict[str, Any]:
    """One run of the command on ``inputs``: wall clock, the time of the first layer's line,
    the time per layer over the last half of the layers, and where ``sampled``, peak memory
    and each worker's memory."""
    command = [sys.executable, "-m", "stripemark_cli", *map(str, inputs), "-o", f"{out}/",
               "--scanlines", f"{out}/", "--no-progress"]
    if workers is not None:
        command += ["--workers", str(workers)]
    started = time.perf_counter()
    arrivals = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True) as child:
        sampler = Sampler(child.pid) if sampled else None
        assert child.stdout is not None
        for _ in child.stdout:
            arrivals.append(time.perf_counter() - started)
        error = child.stderr.read() if child.stderr else ""
    elapsed = time.perf_counter() - started
    if sampler is not None:
        sampler.stop()
    if child.returncode != 0:
        raise SystemExit(f"the build failed: {error.strip()}")
    # The last line is the count of inputs; the one before it is the last layer's.
    lines = arrivals[:-1]
    half = max(len(lines) // 2, 1)
    per_layer = (lines[-1] - lines[-1 - half]) / half if len(lines) > 1 else 0.0
    figures: dict[str, Any] = {"wall": elapsed, "first": lines[0], "per_layer": per_layer}
    if sampler is not None:
        figures.update(peak=sampler.total, workers=sampler.workers)
    return figures


def at_once(files: list[Path], out: Path) -> dict[str, Any]:
    """The command without a cluster on each file, all started together."""
    started = time.perf_counter()
    children = [subprocess.Popen([sys.executable, "-m", "stripemark_cli", str(path), "-o",
                                  f"{out}{number}/", "--scanlines", f"{out}{number}/",
                                  "--no-progress"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
                for number, path in enumerate(files)]
    samplers = [Sampler(child.pid) for child in children]
    for child in children:
        _, error = child.communicate()
        if child.returncode != 0:
            raise SystemExit(f"the build failed: {error.strip()}")
    elapsed = time.perf_counter() - started
    for sampler in samplers:
        sampler.stop()
    return {"wall": elapsed, "peak": sum(sampler.total for sampler in samplers)}


def phases(path: str, positions: list[int]) -> dict[str, float]:
    """Where a layer's time goes, median over ``positions``, in seconds: reading it through
    the command's reader, labelling, the table, writing ids and table as the command does;
    and the floor, h5py reading the layer's datasets and np.save of its ids."""
    import h5py

    from stripemark_cli import robust
    from stripemark_cli.atomic import write_atomically
    from stripemark_cli.formats import format_for
    from stripemark_cli.formats.hdf5 import HDF5Layers
    from stripemark_cli.heap import keep_freed_memory
    from stripemark_cli.layer import ReadOptions
    from stripemark_cli.scanlines import measured_channels

    # As the command and each task of a build set them: without, the table alone took twice
    # as long, its arrays mapped afresh each layer.
    keep_freed_memory()
    out = Path(tempfile.mkdtemp(prefix="stripemark-phases-"))
    layers = HDF5Layers(Path(path), ReadOptions())
    found: dict[str, list[float]] = {name: [] for name in
                                     ("read", "label", "table", "write", "floor")}
    table_kind = format_for(out / "a.scanlines.csv")
    ids_kind = format_for(out / "a.scanline_id.npy")
    assert table_kind is not None and ids_kind is not None
    for position in positions:
        clock = time.perf_counter()
        layer = layers.layer_at(position)
        then = time.perf_counter()
        found["read"].append(then - clock)
        decision = robust.decide(layer.x, layer.y)
        ids = robust.label(layer.x, layer.y, decision)
        clock, then = then, time.perf_counter()
        found["label"].append(then - clock)
        table = scanline_table(layer.x, layer.y, ids, channels=measured_channels(layer.channels),
                               rate=RATE)
        clock, then = then, time.perf_counter()
        found["table"].append(then - clock)
        fields = {name: table[name] for name in table.dtype.names or ()}
        write_atomically(out / f"{position}.scanline_id.npy",
                         lambda handle: ids_kind.write(handle, {"scanline_id": ids}))
        write_atomically(out / f"{position}.scanlines.csv",
                         lambda handle: table_kind.write(handle, fields))
        clock, then = then, time.perf_counter()
        found["write"].append(then - clock)
        with h5py.File(path, "r") as handle:
            group = handle[f"layers/{position:04d}"]
            arrays = [group[name][()] for name in group]
        np.save(out / f"{position}.floor.npy", ids)
        found["floor"].append(time.perf_counter() - then)
        del arrays, layer
    for item in out.iterdir():
        item.unlink()
    out.rmdir()
    return {name: statistics.median(values) for name, values in found.items()}


def memory(path: str, count: int) -> dict[str, Any]:
    """On a worker: its resident memory idle (up, nothing read yet), then after each of
    ``count`` layers annotated, tabled and written as a task does, with the arrays of the
    layer still held; in bytes."""
    import psutil

    from stripemark_cli import robust
    from stripemark_cli.atomic import write_atomically
    from stripemark_cli.formats import format_for
    from stripemark_cli.formats.hdf5 import HDF5Layers
    from stripemark_cli.heap import keep_freed_memory
    from stripemark_cli.layer import ReadOptions
    from stripemark_cli.scanlines import measured_channels

    keep_freed_memory()
    process = psutil.Process()
    idle = process.memory_info().rss
    out = Path(tempfile.mkdtemp(prefix="stripemark-memory-"))
    layers = HDF5Layers(Path(path), ReadOptions())
    table_kind = format_for(out / "a.scanlines.csv")
    ids_kind = format_for(out / "a.scanline_id.npy")
    assert table_kind is not None and ids_kind is not None
    after = []
    for position in range(count):
        layer = layers.layer_at(position)
        ids = robust.label(layer.x, layer.y, robust.decide(layer.x, layer.y))
        table = scanline_table(layer.x, layer.y, ids, channels=measured_channels(layer.channels),
                               rate=RATE)
        fields = {name: table[name] for name in table.dtype.names or ()}
        write_atomically(out / "a.scanline_id.npy",
                         lambda handle: ids_kind.write(handle, {"scanline_id": ids}))
        write_atomically(out / "a.scanlines.csv", lambda handle: table_kind.write(handle, fields))
        after.append(process.memory_info().rss)
        del layer, ids, table, fields
    for item in out.iterdir():
        item.unlink()
    out.rmdir()
    return {"idle": idle, "after": after}


def scaling(args: argparse.Namespace) -> None:
    from stripemark_cli import builds

    counts = sorted({int(text) for text in args.processes.split(",")})
    with tempfile.TemporaryDirectory(prefix="stripemark-scaling-") as folder:
        root = Path(folder)
        path = root / "layers.h5"
        started = time.perf_counter()
        points = make_layers_file(path, args.layers)
        shares = {count: deal(path, count, root) for count in counts}
        print(f"{args.layers} layers of up to {points} points in one HDF5 file "
              f"({path.stat().st_size / 1e9:.2f} GB; made in {time.perf_counter() - started:.0f} s), "
              f"{os.cpu_count()} cores, load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
        # Where a layer's time goes: in this process, as the client annotates, and as a task on a
        # worker of the command's own local cluster.
        sample = list(range(0, args.layers, max(args.layers // 20, 1)))
        here = phases(str(path), sample)
        client, cluster = builds.connect(None, 1, 5.0)
        try:
            # The memory first, so that its idle baseline is a worker as it comes up.
            held = client.submit(memory, str(path), args.layers, pure=False).result()
            there = client.submit(phases, str(path), sample, pure=False).result()
        finally:
            client.close()
            cluster.close()
        print(f"per layer (median of {len(sample)}), ms:    read  label  table  write  "
              "(sum)  floor (h5py read + np.save); no plan, so no registration")
        for name, found in (("client", here), ("worker", there)):
            total = sum(found[key] for key in ("read", "label", "table", "write"))
            print(f"{name:>28}: {found['read'] * 1e3:6.1f} {found['label'] * 1e3:6.1f} "
                  f"{found['table'] * 1e3:6.1f} {found['write'] * 1e3:6.1f} {total * 1e3:6.1f} "
                  f"{found['floor'] * 1e3:6.1f}")
        worker_sum = sum(there[key] for key in ("read", "label", "table", "write"))
        after = held["after"]
        print(f"a worker's memory: {held['idle'] / 1e6:.0f} MB idle; above it, after the first "
              f"layer {(after[0] - held['idle']) / 1e6:.0f} MB, at most "
              f"{(max(after) - held['idle']) / 1e6:.0f} MB, after the last "
              f"{(after[-1] - held['idle']) / 1e6:.0f} MB ({len(after)} layers; one layer's "
              f"arrays {points * 40 / 1e6:.1f} MB)")
        ways: list[tuple[str, Any]] = [("serial", None), ("--workers 1", 1)]
        for count in counts:
            ways += [(f"bound {count}", count), (f"--workers {count}", count)]
        runs: dict[str, list[dict[str, Any]]] = {name: [] for name, _ in ways}
        for repeat in range(args.repeat):
            for name, count in ways:
                out = root / "out"
                if name.startswith("bound"):
                    found = at_once(shares[count], out)
                else:
                    found = timed_command([path], out, None if name == "serial" else count)
                runs[name].append(found)
                for stale in root.glob("out*"):
                    shutil.rmtree(stale)
                extra = (f", {found['per_layer'] * 1e3:.0f} ms a layer over the last half"
                         if "per_layer" in found else "")
                print(f"{name:>12}: {found['wall']:6.2f} s, {args.layers / found['wall']:5.1f} "
                      f"layers/s, peak {found['peak'] / 1e6:5.0f} MB{extra}; load "
                      f"{os.getloadavg()[0]:.1f}", flush=True)
        wall = {name: statistics.median(run["wall"] for run in found)
                for name, found in runs.items()}
        print(f"medians of {args.repeat} ({os.cpu_count()} cores, load average "
              f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}):")
        print(f"{'run':>12}  {'wall s':>7}  {'layers/s':>8}  {'of bound':>8}  per layer")
        for name, _ in ways:
            count = int(name.split()[-1]) if name != "serial" else 1
            bound = wall.get(f"bound {count}", wall["serial"])
            per = statistics.median(run.get("per_layer", 0.0) for run in runs[name])
            shown = f"{per * count * 1e3:.0f} ms a worker" if per else ""
            if name.startswith("bound"):
                shown = f"{wall[name] * count / args.layers * 1e3:.0f} ms a process"
            if name == "serial":
                shown = f"{wall[name] / args.layers * 1e3:.0f} ms"
            print(f"{name:>12}  {wall[name]:7.2f}  {args.layers / wall[name]:8.1f}  "
                  f"{bound / wall[name]:8.2f}  {shown}")
        # What a layer costs a task beyond its own work: the rate of --workers 1 once it runs
        # (the last half of the layers) less the worker's phases.
        one = statistics.median(run["per_layer"] for run in runs["--workers 1"])
        serial_rate = statistics.median(run["per_layer"] for run in runs["serial"])
        print(f"per layer over the last half: serial {serial_rate * 1e3:.1f} ms, --workers 1 "
              f"{one * 1e3:.1f} ms ({one / serial_rate:.2f} x serial); the worker's phases "
              f"{worker_sum * 1e3:.1f} ms, so the task and its reporting "
              f"{(one - worker_sum) * 1e3:.1f} ms")
        for count in counts:
            many = statistics.median(run["per_layer"] for run in runs[f"--workers {count}"])
            plain = wall[f"bound {count}"] * count / args.layers
            print(f"--workers {count}: {many * count * 1e3:.1f} ms a layer on each worker, "
                  f"{many * count / plain:.2f} x one of the {count} plain processes "
                  f"({plain * 1e3:.1f} ms, start and end included)")
        layer_bytes = points * (4 * 8 + 4 + 4)  # X, Y, t, power, signal and the ids
        print(f"one layer's arrays: {layer_bytes / 1e6:.1f} MB")
        for name, found in runs.items():
            seen = [rss for run in found for rss in run.get("workers", {}).values()]
            if seen:
                base = statistics.median(min(rss) for rss in seen)
                peak = max(max(rss) for rss in seen)
                end = statistics.median(rss[-1] for rss in seen)
                print(f"{name:>12}: each worker from {base / 1e6:.0f} MB idle, at most "
                      f"{peak / 1e6:.0f} MB ({(peak - base) / layer_bytes:.1f} layers' arrays "
                      f"above), {end / 1e6:.0f} MB at the end")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("which", choices=("registration", "build", "scaling"))
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--hatches", type=int, default=1000)
    parser.add_argument("--layers", type=int, default=50)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--processes", default=f"2,{os.cpu_count() or 2}",
                        help="scaling: the counts of workers and of plain processes")
    args = parser.parse_args()
    {"registration": registration, "build": build, "scaling": scaling}[args.which](args)


if __name__ == "__main__":
    main()
