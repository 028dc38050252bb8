"""Labels on every hatch strategy: how stripemark_cli.annotate keeps the hatches of island
checkerboards, parts at their own angles and single rasters, with dropouts, with and without
the laser channel, and what its regions cost.

    python benchmarks/regions_study.py [--quick] [--speed N [--dtype float32] [--speed-only]] [--seed N]
                                       [--boundaries SEEDS] [--sigma UM]

Tables (scores as in tests/python/recorded_like.py, every sampled hatch counted: "agree" is the
share of hatch points on the id that stands for their hatch, "whole" the hatches with at least
95 % of their points on one id no other hatch has; "ids" the scanlines given for the hatches
there are; "ms" the time of decide and label):

1. strategy x variant: checkerboards of square islands (2, 5 and 10 mm, two perpendicular
   families, layer angles from 0 to 90 degrees), square parts each at its own angle, with and
   without contours around them, at 100 kHz and 1000 mm/s (10 µm a sample); clean, 1 µm and
   3 µm of jitter, the 16-bit galvo grid with 1 µm;
2. dropouts: 1 % of the samples NaN, scattered or in bursts of 10, on the real layers with
   1 µm and on a checkerboard; agreement on the finite hatch samples against the same layer
   without dropouts;
3. hatch boundaries on the real layers with 2 µm (--sigma): how many of a hatch's first and
   last points carry another id (99th percentile and most, over hatches), and the share of the
   scanlines that register_to_plan (with the laser channel as power) finds starting and ending
   within two sample steps of their hatch's planned ends, without and with the laser channel;
   --boundaries SEEDS prints this table alone, over several seeds of the jitter;
4. with --speed N: the time of annotate on N points, the regional path against one decision
   for the whole layer (what annotate did before regions), single-direction layers, island
   layers and parts at their own angles, best of five, interleaved in one run; with --dtype
   float32 on the points in float32 (--speed-only: this table alone).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "python")]

import recorded_like as rl  # noqa: E402
import shapes  # noqa: E402
import sliced_like as sl  # noqa: E402
import stripemark_cli  # noqa: E402
from stripemark_cli import register_to_plan, regions, robust  # noqa: E402
from stripemark_cli.formats.planned import read_layer  # noqa: E402
from timing import best_of  # noqa: E402

UM = rl.UM
VARIANTS = sl.VARIANTS


def strategies(quick):
    out = {}
    angles = (0.0, 30.0, 67.0) if quick else (0.0, 15.0, 30.0, 45.0, 60.0, 67.0, 75.0, 90.0)
    for island in ((5.0,) if quick else (2.0, 5.0, 10.0)):
        count = max(2, int(round(20.0 / island)))
        for angle in angles:
            out[f"islands {island:g} mm {angle:g}/{angle + 90:g}"] = (
                lambda island=island, angle=angle, count=count, **s: sl.checkerboard(
                    island=island, angle_deg=angle, columns=count, rows=count, **s))
    out["parts 0/90/45/20"] = lambda **s: sl.square_parts(**s)
    out["12 parts, 3 mm, own angles"] = lambda **s: sl.square_parts(
        angles=(0.0, 90.0, 45.0, 20.0, 135.0, 70.0, 10.0, 100.0, 160.0, 30.0, 80.0, 5.0), size=3.0, gap=2.0, **s)
    out["islands 5 mm 0/90, 2 contours"] = lambda **s: sl.checkerboard(contours=2, **s)
    out["parts 0/90/45/20, 2 contours"] = lambda **s: sl.square_parts(contours=2, **s)
    out["raster 0 deg"] = lambda **s: sl.square_parts(angles=(0.0,), size=10.0, **s)
    out["raster 30 deg"] = lambda **s: sl.square_parts(angles=(30.0,), size=10.0, **s)
    return out


def truth(hatch):
    return np.where(hatch >= 0, hatch + 1, -1).astype(np.int32)


def labelled(x, y, **choices):
    started = time.perf_counter()
    decision = stripemark_cli.decide(x, y)
    ids = robust.label(x, y, decision, **choices)
    return ids, decision, time.perf_counter() - started


def strategy_table(quick, seed):
    print("## strategy x variant (agree %, whole/hatches, ids/hatches, regions, turns, ms)")
    print(f"| layer | {' | '.join(VARIANTS)} |")
    print("|---|" + "---|" * len(VARIANTS))
    worst = (1.0, 1.0)
    for name, make in strategies(quick).items():
        cells = []
        for variant in VARIANTS.values():
            path = make(seed=seed, **variant).recorded
            ids, decision, elapsed = labelled(path.x, path.y)
            s = rl.score(ids, path.hatch, truth(path.hatch))
            given = len(np.unique(ids[ids >= 1]))
            turns = sorted({round(r.rotation_deg, 1) for r in decision.regions})
            worst = (min(worst[0], s.agreement), min(worst[1], s.whole_all / s.hatches))
            cells.append(f"{100 * s.agreement:.2f} {s.whole_all}/{s.hatches} ids {given} "
                         f"r{len(decision.regions)} {'/'.join(f'{t:g}' for t in turns)} {elapsed * 1e3:.0f}")
        print(f"| {name} | {' | '.join(cells)} |")
    print(f"lowest agreement {100 * worst[0]:.2f} %, lowest share whole {100 * worst[1]:.2f} %")
    print()


def dropped(n, kind, seed):
    rng = np.random.default_rng(seed)
    lost = np.zeros(n, bool)
    if kind == "scattered":
        lost[rng.choice(n, n // 100, replace=False)] = True
    else:
        starts = rng.choice(n - 10, n // 1000, replace=False)
        lost[(starts[:, None] + np.arange(10)).ravel()] = True
    return lost


def dropout_table(seed):
    print("## dropouts: agreement on the finite hatch samples (% and whole), without -> with 1 % NaN")
    paths = {}
    if not rl.layers_missing():
        for name in rl.LAYER_NAMES:
            paths[f"layer {name} + 1 um"] = rl.recorded_layer(rl.layer_path(name), sigma=1 * UM, seed=seed)
    paths["islands 5 mm 0/90 + 1 um"] = sl.checkerboard(sigma=1 * UM, seed=seed).recorded
    for name, path in paths.items():
        row = []
        for kind in ("scattered", "bursts of 10"):
            lost = dropped(len(path.x), kind, seed)
            kept = ~lost
            x, y = path.x.copy(), path.y.copy()
            x[lost] = np.nan
            full = rl.score(labelled(path.x, path.y)[0][kept], path.hatch[kept], truth(path.hatch[kept]))
            ids, decision, _ = labelled(x, y)
            s = rl.score(ids[kept], path.hatch[kept], truth(path.hatch[kept]))
            row.append(f"{kind}: {100 * full.agreement:.2f} -> {100 * s.agreement:.2f} "
                       f"({full.whole_all} -> {s.whole_all} of {s.hatches}, {decision.dropouts} dropouts)")
        print(f"{name}: {'; '.join(row)}")
    print()


def boundary_errors(ids, hatch):
    """Per hatch, how many of its first and of its last points carry an id other than the one
    most of its points carry (counted from each end up to the first point on that id)."""
    out = []
    main, _ = rl.hatch_majority(ids, hatch)
    for h in np.flatnonzero(np.bincount(hatch[hatch >= 0]) > 0):
        points = ids[hatch == h]
        on = np.flatnonzero(points == main[h])
        if not len(on):
            out.append(len(points))
            continue
        out.append(max(int(on[0]), len(points) - 1 - int(on[-1])))
    return np.array(out)


def registered_within(path, clean, ids, plan, steps=2.0):
    """The share of the matched scanlines whose start and end lie within ``steps`` sample
    steps of their planned hatch's ends (registered with the laser channel as power; a hatch's
    step from the clean samples along it), and how many were matched."""
    table = register_to_plan(path.x, path.y, ids, plan, power=path.laser.astype(np.float64)).table
    table = table[table["planned_index"] >= 0]
    hatch = clean.hatch
    planned = len(plan.vectors)
    along = (hatch[1:] == hatch[:-1]) & (hatch[1:] >= 0)
    lengths = np.hypot(np.diff(clean.x), np.diff(clean.y))[along]
    step = (np.bincount(hatch[1:][along], weights=lengths, minlength=planned)
            / np.maximum(np.bincount(hatch[1:][along], minlength=planned), 1))[table["planned_index"]]
    within = (np.abs(table["start_offset"]) <= steps * step) & (np.abs(table["end_offset"]) <= steps * step)
    return float(np.mean(within)) if len(table) else math.nan, len(table)


def boundary_table(seeds, sigma_um=2.0):
    print(f"## hatch boundaries, real layers + {sigma_um:g} um: points at a hatch's start or end on another "
          "id (p99 / most over hatches), and the matched scanlines registered within two sample steps "
          f"of their hatch's ends; without and with the laser channel; seeds {','.join(map(str, seeds))} "
          "(the highest p99 and most, the lowest share)")
    if rl.layers_missing():
        print(f"skipped: {rl.layers_missing()}")
        return
    for name in rl.LAYER_NAMES:
        planned = read_layer(rl.layer_path(name), rate=100_000.0)
        clean = rl.recorded_layer(rl.layer_path(name))
        cells = {"geometry": [], "laser": []}
        for seed in seeds:
            path = rl.recorded_layer(rl.layer_path(name), sigma=sigma_um * UM, seed=seed)
            for kind, laser in (("geometry", None), ("laser", path.laser)):
                ids = labelled(path.x, path.y, laser=laser)[0]
                errors = boundary_errors(ids, path.hatch)
                cells[kind].append((np.percentile(errors, 99), errors.max(),
                                    *registered_within(path, clean, ids, planned)))
        row = []
        for kind, got in cells.items():
            p99, most, share, matched = (max(c[0] for c in got), max(c[1] for c in got),
                                         min(c[2] for c in got), min(c[3] for c in got))
            row.append(f"{kind} {p99:.0f} / {most}, registered {100 * share:.1f} % of {matched}")
        print(f"{name}: {'; '.join(row)}")
    print(f"nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    print()


def whole_layer(x, y):
    """annotate as before regions: one region, one decision for the whole layer, and the
    stages' boundaries."""
    found, moved = robust.find_regions, robust.tightened
    robust.find_regions = lambda x, y: (np.zeros(1, np.int64), np.array([np.nan]))
    robust.tightened = lambda x, y, ids, tolerance, **_: ids
    try:
        return stripemark_cli.annotate(x, y)
    finally:
        robust.find_regions, robust.tightened = found, moved


#: The parts of the speed table, each hatched at its own angle of these in turn.
PART_ANGLES = (0.0, 90.0, 45.0, 20.0, 135.0, 70.0, 10.0, 100.0, 160.0, 30.0, 80.0, 5.0)


def speed_table(n, repeat=5, dtype=np.float64):
    print(f"## speed at {n:.3g} points in {np.dtype(dtype).name}, best of {repeat}: one decision for the "
          f"layer (before) -> regions; regions found alone, boundaries moved alone")
    layers = {
        "serpentine 67 deg, 16-bit grid": shapes.serpentine(n, 67.0, 1000, grid=shapes.GRID_16),
        "rasters along x": shapes.rasters(n, 0.0, 600),
    }
    if not shapes.real_layers_missing():
        layers["real layers + 1 um"] = shapes.real_layers(n)
    side = max(2, int(round((n / 31_000) ** 0.5)))
    path = sl.checkerboard(columns=side, rows=side, sigma=1 * UM).recorded
    layers[f"islands 5 mm 0/90 + 1 um, {side}x{side}"] = (path.x, path.y)
    # Parts of 8 mm hold about 74,000 samples each, with the jumps between their hatches.
    count = max(2, int(round(n / 83_000)))
    path = sl.square_parts(angles=[PART_ANGLES[k % len(PART_ANGLES)] for k in range(count)], size=8.0,
                           sigma=1 * UM).recorded
    layers[f"{count} parts 8 mm, own angles + 1 um"] = (path.x, path.y)
    for name, (x, y) in layers.items():
        x, y = np.ascontiguousarray(x, dtype), np.ascontiguousarray(y, dtype)
        # Interleaved, so that a change of the machine's load falls on both alike.
        before, after, found, moved = math.inf, math.inf, math.inf, math.inf
        decision = stripemark_cli.decide(x, y)
        ids = whole_layer(x, y)
        for _ in range(repeat):
            before = min(before, best_of(lambda: whole_layer(x, y), 1))
            after = min(after, best_of(lambda: stripemark_cli.annotate(x, y), 1))
            found = min(found, best_of(lambda: regions.find_regions(x, y), 1))
            moved = min(moved, best_of(lambda: regions.tightened(x, y, ids, decision.tolerance), 1))
        moving = decision.tolerance > float(np.finfo(x.dtype).eps)
        print(f"{name} ({len(x):.3g} points, {len(decision.regions)} regions): {1e3 * before:.1f} -> "
              f"{1e3 * after:.1f} ms ({after / before:.2f} x); find_regions {1e3 * found:.1f} ms; "
              + (f"moved boundaries {1e3 * moved:.1f} ms" if moving else "no boundaries moved (exact)"))
    print(f"nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer island sizes and angles")
    parser.add_argument("--speed", type=int, default=0, metavar="N", help="also time annotate on N points")
    parser.add_argument("--dtype", choices=("float64", "float32"), default="float64",
                        help="the points' dtype in the speed table")
    parser.add_argument("--speed-only", action="store_true", help="the speed table alone")
    parser.add_argument("--seed", type=int, default=1, help="seed of the jitter and the dropouts")
    parser.add_argument("--boundaries", metavar="SEEDS", help="only the boundary table, over these "
                        "comma-separated seeds of the jitter (e.g. 1,2,3,4,5)")
    parser.add_argument("--sigma", type=float, default=2.0, metavar="UM",
                        help="the jitter of the boundary table, in µm (default 2)")
    args = parser.parse_args()
    if args.boundaries:
        boundary_table([int(s) for s in args.boundaries.split(",")], args.sigma)
        return
    if not args.speed_only:
        strategy_table(args.quick, args.seed)
        dropout_table(args.seed)
        boundary_table([args.seed], args.sigma)
    if args.speed:
        speed_table(args.speed, dtype=np.dtype(args.dtype).type)


if __name__ == "__main__":
    main()
