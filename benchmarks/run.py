"""Benchmarks of annotate_scanlines, printed as one table of figures measured in one run.

    python benchmarks/run.py [--quick] [--sizes 10000,100000,...]

Needs the test-only module (for timing stages 1 to 3 alone) in the directory named by
STRIPEMARK_TESTING_MODULES; tools/bench.sh sets that up. Times are the best of several
repetitions (wall clock, time.perf_counter).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import stripemark
import stripemark_cli
from stripemark_cli import _tolerant, samples

import shapes

# The tolerance of the robust rows: a micrometre, in the samples' millimetres.
ROBUST_TOLERANCE = 1e-3

HERE = os.path.dirname(os.path.abspath(__file__))


def best_of(fn, repeat, min_time=0.2):
    """Best wall time of fn(); repeats at least `repeat` times and at least min_time seconds."""
    best = float("inf")
    start = time.perf_counter()
    runs = 0
    while runs < repeat or (time.perf_counter() - start < min_time and runs < 1000):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        runs += 1
    return best


def testing_module():
    path = os.environ.get("STRIPEMARK_TESTING_MODULES")
    if path and path not in sys.path:
        sys.path.insert(0, path)
    import _stripemark_testing

    return _stripemark_testing


KINDS = {
    "oblique": samples.oblique_raster,
    "quantised": samples.quantised_raster,
    "islands": samples.island_raster,
}


def inputs(kind, n, dtype):
    x, y = KINDS[kind](n)
    return np.ascontiguousarray(x, dtype=dtype), np.ascontiguousarray(y, dtype=dtype)


def repeats_for(n):
    return 20 if n <= 10**5 else (9 if n <= 10**6 else 7)


def best_rows(runs):
    """Row by row, the best of each time over several runs of the same measurements."""
    merged = [dict(row) for row in runs[0]]
    for run in runs[1:]:
        for row, other in zip(merged, run):
            for key, value in other.items():
                if isinstance(value, float):
                    row[key] = min(row[key], value)
    return merged


def numpy_stages_1_2(x, y):
    """What a user would write for stages 1 and 2 with NumPy, for exactly equal values:
    runs where consecutive x differ, their mean y, groups where consecutive means differ,
    their mean x over runs."""
    starts = np.flatnonzero(np.diff(x)) + 1
    starts = np.concatenate(([0], starts))
    counts = np.diff(np.append(starts, len(x)))
    y_mean = np.add.reduceat(y, starts) / counts
    run_x = x[starts]
    gstarts = np.concatenate(([0], np.flatnonzero(np.diff(y_mean)) + 1))
    gcounts = np.diff(np.append(gstarts, len(y_mean)))
    group_x = np.add.reduceat(run_x, gstarts) / gcounts
    return len(group_x)


def floor_on_threads(x, y, out, pool):
    """The floor with the arrays cut in halves, one per thread of `pool`, at once."""
    h = len(x) // 2
    parts = [pool.submit(np.greater, x[a:b], y[a:b], out=out[a:b], casting="unsafe")
             for a, b in ((0, h), (h, len(x)))]
    for part in parts:
        part.result()


def measure_calls(sizes, dtypes):
    """Whole-call and stage 1-3 times and the floor, on this process's worker count; with two
    or more CPUs, also the floor shared by two threads."""
    t = testing_module()
    pool = ThreadPoolExecutor(2) if len(os.sched_getaffinity(0)) >= 2 else None
    rows = []
    for kind in KINDS:
        for n in sizes:
            for dtype in dtypes:
                x, y = inputs(kind, n, dtype)
                out = np.empty(n, dtype=np.int32)
                rep = repeats_for(n)
                call = best_of(lambda: stripemark.annotate_scanlines(x, y), rep)
                stages = best_of(lambda: t.stages_1_to_3(x, y), rep)
                floor = best_of(lambda: np.greater(x, y, out=out, casting="unsafe"), rep)
                tolerant = best_of(lambda: _tolerant.annotate(x, y, ROBUST_TOLERANCE, None, "exact"), rep)
                auto = best_of(lambda: stripemark_cli.annotate(x, y), rep)
                row = dict(kind=kind, n=n, dtype=np.dtype(dtype).name, call=call, stages=stages, floor=floor,
                           tolerant=tolerant, auto=auto)
                if pool is not None:
                    row["floor2"] = best_of(lambda: floor_on_threads(x, y, out, pool), rep)
                if kind == "quantised":
                    row["numpy_stages"] = best_of(lambda: numpy_stages_1_2(x, y), rep)
                rows.append(row)
    return rows


def shape_call(shape):
    """What labels a shape: annotate_scanlines, or the tolerant entry at the shape's tolerance."""
    if shape.tolerance is None:
        return stripemark.annotate_scanlines
    return lambda x, y: _tolerant.annotate(x, y, shape.tolerance, None, "exact")


def measure_shapes(sizes, dtypes):
    """The floor and the whole call on each shape of recorded paths, on this process's CPUs."""
    rows = []
    for shape in shapes.SHAPES:
        if shape.label == shapes.REAL and shapes.real_layers_missing():
            continue
        call = shape_call(shape)
        for n in sizes:
            for dtype in dtypes:
                x, y = shapes.inputs(shape, n, dtype)
                out = np.empty(n, dtype=np.int32)
                rep = repeats_for(n)
                rows.append(dict(kind=shape.label, n=n, dtype=np.dtype(dtype).name,
                                 call=best_of(lambda: call(x, y), rep),
                                 floor=best_of(lambda: np.greater(x, y, out=out, casting="unsafe"), rep)))
    return rows


def in_subprocess(args, cpus=None):
    cmd = [sys.executable, os.path.abspath(__file__), *args]
    if cpus is not None:
        cmd = ["taskset", "-c", cpus, *cmd]
    done = subprocess.run(cmd, check=True, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def threads_throughput(n=200_000, calls=30, rounds=7):
    """Calls per second of one thread against two threads calling at once (both stages stay on
    the calling thread at this size), as the median of alternating rounds; beside it the same
    for a pure-NumPy workload of about the same length, to show what the machine itself gives
    two threads."""
    x, y = inputs("oblique", n, np.float64)
    out = np.empty(n, dtype=np.int32)
    stripemark.annotate_scanlines(x, y)

    def ours():
        stripemark.annotate_scanlines(x, y)

    def numpy_work():
        # Reads both inputs and writes an int32 array several times: a memory-bound loop of
        # NumPy calls that release no lock a thread shares.
        for _ in range(8):
            np.greater(x, y, out=out, casting="unsafe")

    def run(fn, threads):
        barrier = threading.Barrier(threads + 1)

        def work():
            barrier.wait()
            for _ in range(calls):
                fn()

        pool = [threading.Thread(target=work) for _ in range(threads)]
        for th in pool:
            th.start()
        barrier.wait()
        t0 = time.perf_counter()
        for th in pool:
            th.join()
        return threads * calls / (time.perf_counter() - t0)

    def ratios(fn):
        one, two = [], []
        for _ in range(rounds):  # in turns, so that a drift of the machine's speed hits both alike
            one.append(run(fn, 1))
            two.append(run(fn, 2))
        ratio = [b / a for a, b in zip(one, two)]
        return float(np.median(one)), float(np.median(two)), float(np.median(ratio))

    return ratios(ours), ratios(numpy_work)


def busy_core(cpu):
    """A process that keeps one CPU busy with NumPy arithmetic until it is killed."""
    code = "import numpy as np\na = np.ones(100_000)\nwhile True:\n    a *= 1.0000001\n"
    return subprocess.Popen(["taskset", "-c", cpu, sys.executable, "-c", code])


def measure_contended(n, dtypes, rounds=7):
    """Median wall and CPU time (process time, all threads) per call, for the three inputs."""
    rows = []
    for kind in KINDS:
        for dtype in dtypes:
            x, y = inputs(kind, n, dtype)
            stripemark.annotate_scanlines(x, y)
            walls, cpus = [], []
            for _ in range(rounds):
                c0, t0 = time.process_time(), time.perf_counter()
                stripemark.annotate_scanlines(x, y)
                walls.append(time.perf_counter() - t0)
                cpus.append(time.process_time() - c0)
            rows.append(dict(kind=kind, dtype=np.dtype(dtype).name, wall=float(np.median(walls)),
                             cpu=float(np.median(cpus))))
    return rows


def call_overhead():
    x = np.linspace(0.0, 1.0, 10)
    y = np.linspace(1.0, 0.0, 10)
    reps = 20000

    def loop(fn):
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            for _ in range(reps):
                fn(x, y)
            best = min(best, (time.perf_counter() - t0) / reps)
        return best

    return loop(stripemark.annotate_scanlines), loop(np.add)


def peak_memory(kind, n, dtype_name):
    """Bytes per point of extra peak RSS during one call (run in a fresh process)."""
    x, y = inputs(kind, n, np.dtype(dtype_name))
    stripemark.annotate_scanlines(x[:1000], y[:1000])  # NumPy's C API and the pool, up front
    # Writing 5 to clear_refs resets the peak RSS to the current RSS.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = _vm_hwm()
    ids = stripemark.annotate_scanlines(x, y)
    after = _vm_hwm()
    del ids
    return (after - before) / n


def _vm_hwm():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:8.1f} us"
    return f"{seconds * 1e3:8.2f} ms"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes only (a smoke run)")
    parser.add_argument("--sizes", help="comma-separated point counts")
    parser.add_argument("--worker", choices=["calls", "shapes", "peak", "contended"], help=argparse.SUPPRESS)
    parser.add_argument("--args", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.sizes:
        sizes = [int(s) for s in opts.sizes.split(",")]
    else:
        sizes = [10**4, 10**5] if opts.quick else [10**4, 10**5, 10**6, 10**7]
    dtypes = [np.float64, np.float32]

    if opts.worker == "calls":
        print(json.dumps(measure_calls(sizes, dtypes)))
        return
    if opts.worker == "shapes":
        print(json.dumps(measure_shapes(sizes, dtypes)))
        return
    if opts.worker == "contended":
        print(json.dumps(measure_contended(sizes[-1], dtypes)))
        return
    if opts.worker == "peak":
        kind, n, dtype = json.loads(opts.args)
        print(json.dumps(peak_memory(kind, n, dtype)))
        return

    cpus = len(os.sched_getaffinity(0))
    print(f"# stripemark benchmarks: {sys.version.split()[0]}, GIL enabled: {sys._is_gil_enabled()}, CPUs: {cpus}")
    size_arg = ["--sizes", ",".join(map(str, sizes))]
    # This machine's speed drifts over minutes (other guests, clock changes), so the two worker
    # counts are measured in turns, twice each unless quick, and each figure is the best seen.
    rounds = 1 if opts.quick else 2
    wide_runs, narrow_runs = [], []
    for _ in range(rounds):
        wide_runs.append(in_subprocess(["--worker", "calls", *size_arg]))
        narrow_runs.append(in_subprocess(["--worker", "calls", *size_arg], cpus="0"))
    wide, narrow = best_rows(wide_runs), best_rows(narrow_runs)

    print()
    print("## annotate_scanlines, whole call and stages 1-3, W = all CPUs against W = 1 (taskset -c 0)")
    header = (
        f"{'path':10} {'n':>9} {'dtype':7} {'floor':>11} {'call W=1':>11} {'x floor':>7} "
        f"{'call W=2':>11} {'W1/W2':>6} {'st1-3 W=1':>11} {'st1-3 W=2':>11} {'W1/W2':>6} {'floor 1/2':>9} "
        f"{'numpy 1+2':>11}"
    )
    print(header)
    print("-" * len(header))
    for w2, w1 in zip(wide, narrow):
        numpy_col = fmt_time(w1["numpy_stages"]) if "numpy_stages" in w1 else f"{'':>11}"
        print(
            f"{w1['kind']:10} {w1['n']:>9} {w1['dtype']:7} {fmt_time(w1['floor'])} {fmt_time(w1['call'])} "
            f"{w1['call'] / w1['floor']:7.1f} {fmt_time(w2['call'])} {w1['call'] / w2['call']:6.2f} "
            f"{fmt_time(w1['stages'])} {fmt_time(w2['stages'])} {w1['stages'] / w2['stages']:6.2f} "
            f"{(w2['floor'] / w2['floor2'] if 'floor2' in w2 else float('nan')):9.2f} {numpy_col}"
        )
    print()
    print("floor: np.greater(x, y, out=int32 array, casting='unsafe'), one pass reading both inputs;")
    print("st1-3: stages 1 to 3 (runs, groups, turns) as the call routes them, without stages 4 and 5;")
    print("floor 1/2: the floor on one thread over the floor shared by two threads, halves at once: what")
    print("two CPUs give a pass that only streams memory;")
    print("numpy 1+2: NumPy-vectorised stages 1 and 2 (np.diff / np.flatnonzero / np.add.reduceat), W = 1,")
    print("on the quantised raster, whose equal values are exactly equal.")

    print()
    print(f"## The robust labelling against annotate_scanlines on the same input: an explicit tolerance of "
          f"{ROBUST_TOLERANCE * 1e3:g} µm, and auto (estimate included)")
    header = (f"{'path':10} {'n':>9} {'dtype':7} {'call W=1':>11} {'tol W=1':>11} {'x call':>6} {'auto W=1':>11} "
              f"{'x call':>6} {'call W=2':>11} {'tol W=2':>11} {'x call':>6} {'auto W=2':>11} {'x call':>6}")
    print(header)
    print("-" * len(header))
    for w2, w1 in zip(wide, narrow):
        print(f"{w1['kind']:10} {w1['n']:>9} {w1['dtype']:7} " + " ".join(
            f"{fmt_time(w['call'])} {fmt_time(w['tolerant'])} {w['tolerant'] / w['call']:6.2f} "
            f"{fmt_time(w['auto'])} {w['auto'] / w['call']:6.2f}" for w in (w1, w2)))
    print("tol: stripemark_cli's tolerant entry with the tolerance given; auto: stripemark_cli.annotate(x, y),")
    print("which estimates the jitter (none on these ideal paths) and chooses the tolerance and the rotation.")

    # A smoke run times the shapes at the smallest size only.
    print_shapes(["--sizes", str(sizes[0])] if opts.quick else size_arg, rounds, cpus)

    (one, two, ratio), (np_one, np_two, np_ratio) = threads_throughput()
    print()
    print("## Two Python threads calling at once, 200000-point oblique float64 raster, medians of 7 rounds")
    print(f"annotate_scanlines: one thread {one:8.1f} calls/s   two threads {two:8.1f} calls/s   ratio {ratio:5.2f}")
    print(f"NumPy workload:     one thread {np_one:8.1f} calls/s   two threads {np_two:8.1f} calls/s   ratio {np_ratio:5.2f}")
    print("(NumPy workload: 8 x np.greater on the same arrays into an int32 array, per call)")

    if cpus >= 2 and not opts.quick:
        n_busy = sizes[-1]
        busy = busy_core("1")
        try:
            time.sleep(0.5)
            wide_busy = in_subprocess(["--worker", "contended", "--sizes", str(n_busy)])
            narrow_busy = in_subprocess(["--worker", "contended", "--sizes", str(n_busy)], cpus="0")
        finally:
            busy.kill()
            busy.wait()
        print()
        print(f"## Oversubscribed: another process keeps CPU 1 busy; n = {n_busy}, medians of 7 calls")
        print(f"{'path':10} {'dtype':7} {'wall W=1':>11} {'wall W=2':>11} {'W2/W1':>6} {'cpu W=1':>11} {'cpu W=2':>11} {'W2/W1':>6}")
        for w2, w1 in zip(wide_busy, narrow_busy):
            print(f"{w1['kind']:10} {w1['dtype']:7} {fmt_time(w1['wall'])} {fmt_time(w2['wall'])} "
                  f"{w2['wall'] / w1['wall']:6.2f} {fmt_time(w1['cpu'])} {fmt_time(w2['cpu'])} {w2['cpu'] / w1['cpu']:6.2f}")
        print("wall: time per call; cpu: process time per call, all threads; W=1 runs under taskset -c 0.")

    ours, ufunc = call_overhead()
    print()
    print("## Call overhead, 10 points")
    print(f"annotate_scanlines: {ours * 1e9:7.0f} ns   np.add on 10 elements: {ufunc * 1e9:7.0f} ns   ratio {ours / ufunc:5.2f}")

    n_peak = sizes[-1]
    print()
    print(f"## Peak extra memory of one call, n = {n_peak}, fresh process (VmHWM after - before)")
    print(f"{'path':10} {'dtype':7} {'W':>2} {'bytes/pt':>9}   working lists + result")
    for kind in ("oblique", "quantised"):
        for dtype, size in (("float64", 8), ("float32", 4)):
            for label, cpu in (("1", "0"), (str(cpus), None)):
                per_point = in_subprocess(["--worker", "peak", "--args", json.dumps([kind, n_peak, dtype])], cpus=cpu)
                print(f"{kind:10} {dtype:7} {label:>2} {per_point:9.1f}   {_expected_lists(kind, n_peak, size, int(label))}")


def print_shapes(size_arg, rounds, cpus):
    """The table of the shapes of recorded paths: W = 1 (taskset -c 0) against W = 2 (taskset
    -c 0,1), measured in turns, each figure the best seen."""
    one_runs, two_runs = [], []
    for _ in range(rounds):
        one_runs.append(in_subprocess(["--worker", "shapes", *size_arg], cpus="0"))
        if cpus >= 2:
            two_runs.append(in_subprocess(["--worker", "shapes", *size_arg], cpus="0,1"))
    one = best_rows(one_runs)
    two = best_rows(two_runs) if two_runs else [None] * len(one)
    print()
    print("## Shapes of recorded paths, whole call, W = 1 (taskset -c 0) against W = 2 (taskset -c 0,1)")
    header = (f"{'path':12} {'n':>9} {'dtype':7} {'floor':>11} {'call W=1':>11} {'x floor':>7} "
              f"{'call W=2':>11} {'W1/W2':>6}")
    print(header)
    print("-" * len(header))
    for w1, w2 in zip(one, two):
        wide = (f"{fmt_time(w2['call'])} {w1['call'] / w2['call']:6.2f}" if w2 is not None
                else f"{'':>11} {'':>6}")
        print(f"{w1['kind']:12} {w1['n']:>9} {w1['dtype']:7} {fmt_time(w1['floor'])} {fmt_time(w1['call'])} "
              f"{w1['call'] / w1['floor']:7.1f} {wide}")
    for line in shapes.NOTES:
        print(line)
    missing = shapes.real_layers_missing()
    if missing:
        print(f"real layers: skipped, {missing}")


def _expected_lists(kind, n, size, workers):
    record = 2 * size + 16
    if workers >= 2 and n >= 500_000:
        return (f"4 (result) + {record} per run kept: the first 64 of each chunk where runs are dense, "
                "else up to 250064 per chunk")
    return "4 (result, written in place); stages 1-3 are streamed"


if __name__ == "__main__":
    main()
