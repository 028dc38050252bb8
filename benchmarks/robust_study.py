"""How labels survive recorded positions: the five stages compared at machine epsilon, at fixed
tolerances and at the tolerance and rotation that stripemark_cli.robust chooses, on recorded-like
versions of the real layers and on generated rasters.

    python benchmarks/robust_study.py [--layers NAME,...] [--sweep] [--seed N] [--stages numba]

The tolerant stages are the package's native tolerant entry (stripemark_cli._tolerant), which
stripemark_cli.annotate drives; with --stages numba, the Numba peer (benchmarks/numba_peer.py)
with its tolerance set, where Numba can be had (tools/robust_study.sh sets that up). Before
anything is measured the stages at machine epsilon are checked to give the ids of
stripemark.annotate_scanlines on every clean layer, float64 and float32; and where both are at
hand, the Numba peer to give the native ids at every tolerance of the table.

Scores (tests/python/recorded_like.py): "agree" is the share of the points of the counted
hatches that carry the id standing for their hatch; "whole" counts the counted hatches that
have at least 95 % of their points on one id that is no other hatch's main id. The hatches
counted are those the exact labeller labels on the clean layer; "all" gives whole hatches out
of every sampled hatch. For the rasters every hatch is counted, against the exact labelling of
the same raster at 30 degrees.

--sweep also prints the figures the rules were chosen from: the tolerance at several multiples
of the jitter estimate and of the grid step, and the directions the hatches could be turned to.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "python")]

import numba_peer  # noqa: E402
import recorded_like as rl  # noqa: E402
import stripemark  # noqa: E402
from stripemark_cli import _tolerant, robust  # noqa: E402

UM = rl.UM

LAYER_CASES = tuple(rl.LAYER_CASES.items())
FIXED = (1 * UM, 3 * UM, 10 * UM)
RASTER_ANGLES = (0.0, 90.0, 180.0, 270.0, 5.0, 30.0, 45.0, 60.0)
RASTER_SIGMAS = (0.0, 1 * UM, 3 * UM)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", metavar="DIR",
                        help="the folder of the real layers (default: $STRIPEMARK_LAYERS, else "
                             "shared/data/peregrine-layers beside the repository)")
    parser.add_argument("--layers", default=",".join(rl.LAYER_NAMES), help="comma-separated layer names")
    parser.add_argument("--seed", type=int, default=1, help="seed of the jitter")
    parser.add_argument("--sweep", action="store_true", help="also print the figures the rules were chosen from")
    parser.add_argument("--stages", choices=("native", "numba"), default="native",
                        help="the tolerant stages measured (default native)")
    parser.add_argument("--ends", choices=robust.ENDS_CHOICES, default="label",
                        help="the acceptance of turns of the native stages at a tolerance (default "
                             "label, as stripemark_cli.annotate); the exact column keeps the "
                             "exact labeller's")
    opts = parser.parse_args()
    if opts.data:
        rl.LAYER_DIR = Path(opts.data)
    peer = numba_peer.define() if numba_peer.numba is not None else None
    if opts.stages == "numba" and peer is None:
        print("## robust study: skipped, Numba is not installed for this interpreter")
        return 0

    def native(x, y, tolerance=None):
        if tolerance is None:
            return _tolerant.annotate(x, y, float(np.finfo(x.dtype).eps), None, "exact")
        return _tolerant.annotate(x, y, tolerance, None, opts.ends)

    def numba_stages(x, y, tolerance=None):
        acceptance = numba_peer.REVERSAL_RUNS if tolerance is not None and opts.ends == "label" else numba_peer.LINE_DISTANCE
        return peer(x, y, numba_peer.constants(x.dtype, tolerance), acceptance)

    stages = numba_stages if opts.stages == "numba" else native

    names = [name for name in opts.layers.split(",") if name]
    missing = rl.layers_missing(names)
    if missing:
        print(f"## robust study: {missing}")
        return 1
    started = time.perf_counter()
    failed = not rl.check_against_module(
        names, stages, "The tolerant stages at machine epsilon against annotate_scanlines, clean layers")
    if peer is not None and opts.stages == "native":
        failed |= not check_peer(names, native, numba_stages, opts.seed)
    layer_table(names, stages, opts.seed, opts.sweep)
    failed |= not raster_table(stages, opts.seed, opts.sweep)
    print(f"\n(all in {time.perf_counter() - started:.0f} s)")
    return 1 if failed else 0


def check_peer(names, native, numba_stages, seed):
    print("\n## The native tolerant entry against the Numba peer at the tolerances of the table")
    same = True
    for name in names:
        row = []
        for case, changes in LAYER_CASES[:4]:
            path = rl.recorded_layer(rl.layer_path(name), seed=seed, **changes)
            equal = all(np.array_equal(native(path.x, path.y, t), numba_stages(path.x, path.y, t))
                        for t in (None, *FIXED))
            same &= equal
            row.append(f"{case} {'equal' if equal else 'DIFFER'}")
        print(f"{name}: {', '.join(row)}")
    return same


def cell(s, all_hatches=True):
    text = f"{100 * s.agreement:5.1f} % {s.whole:3d}/{s.counted:<3d}"
    if all_hatches:
        text += f" ({s.whole_all:3d}/{s.hatches})"
    return text


def auto(stages, path, **choices):
    decision = robust.decide(path.x, path.y, **choices)
    return decision, robust.label(path.x, path.y, decision, lambda x, y, t: stages(x, y, t))


def describe(decision):
    grid = f", grid {decision.grid / UM:.2f} um" if decision.grid else ""
    turn = f", rotated {decision.rotation_deg:+.1f} deg" if decision.rotation_deg else ""
    tol = "exact" if decision.tolerance < 1e-12 else f"tolerance {decision.tolerance / UM:.2f} um"
    return f"jitter {decision.jitter / UM:.3f} um{grid}, {tol}{turn}"


def layer_table(names, stages, seed, sweep):
    print("\n## Real layers sampled at 100 kHz: agree, whole/counted (whole/all hatches)")
    header = f"{'layer':8} {'case':15} {'exact':>25} " + " ".join(
        f"{'tol ' + format(t / UM, 'g') + ' um':>25}" for t in FIXED) + f" {'auto':>25}  auto chose"
    print(header)
    print("-" * len(header))
    minima = {}
    for name in names:
        clean = rl.recorded_layer(rl.layer_path(name))
        reference = stripemark.annotate_scanlines(clean.x, clean.y)
        for case, changes in LAYER_CASES:
            path = rl.recorded_layer(rl.layer_path(name), seed=seed, **changes)
            scores = [rl.score(stages(path.x, path.y), path.hatch, reference)]
            scores += [rl.score(stages(path.x, path.y, t), path.hatch, reference) for t in FIXED]
            decision, ids = auto(stages, path)
            chosen = rl.score(ids, path.hatch, reference)
            note = describe(decision)
            if case == "clean":
                kept, scanlines = rl.scanlines_kept(ids, reference, path.hatch)
                if np.array_equal(ids, reference):
                    note += ", ids identical to exact"
                else:
                    # The end-of-part acceptance adds scanlines: the exact ones must keep their points.
                    note += f", {kept} of the {scanlines} exact scanlines kept"
            print(f"{name:8} {case:15} " + " ".join(f"{cell(s):>25}" for s in scores + [chosen]) + f"  {note}")
            low = minima.setdefault(case, [1.0, 1.0])
            low[0] = min(low[0], chosen.agreement)
            low[1] = min(low[1], chosen.whole / max(chosen.counted, 1))
            if sweep:
                sweep_case(stages, path, reference)
    print("\nauto, lowest over the layers: " + "; ".join(
        f"{case}: {100 * a:.1f} % agree, {100 * w:.1f} % whole" for case, (a, w) in minima.items()))


def sweep_case(stages, path, reference):
    """The case under the other rules measured: the tolerance at 3 to 6 times the jitter (and
    at 1.5 to 3 grid steps on a grid), each with the rotation the rule then gives; and, where
    the rule turns the hatches, the other directions they could be turned to."""
    jitter = robust.estimate_jitter(path.x, path.y)
    grid = robust.grid_step(path.x, path.y)
    direction = robust.hatch_direction(path.x, path.y)
    across = robust.across_advance(path.x, path.y, direction)
    floor = robust.rounding_floor(path.x, path.y)

    def measure(tolerance, turn):
        x, y = robust.rotate(path.x, path.y, turn)
        s = rl.score(stages(x, y, tolerance), path.hatch, reference)
        return f"{100 * s.agreement:5.1f}% {s.whole}"

    parts = []
    for factor in (3.0, 4.0, 5.0, 6.0):
        for grid_factor in ((1.5, 2.2, 3.0) if grid else (robust.GRID_FACTOR,)):
            tolerance = robust.choose_tolerance(jitter, grid, path.x.dtype, factor=factor, grid_factor=grid_factor)
            turn = robust.choose_rotation(direction, across, tolerance, floor)
            label = f"{factor:g}s" + (f"/{grid_factor:g}g" if grid else "") + (" rot" if turn else "")
            parts.append(f"{label} {measure(tolerance, turn)}")
    tolerance = robust.choose_tolerance(jitter, grid, path.x.dtype)
    if robust.choose_rotation(direction, across, tolerance, floor):
        for target in (30.0, 45.0, 60.0, 70.0, 80.0, 100.0, 110.0, 120.0, 135.0, 150.0):
            turn = robust.choose_rotation(direction, across, tolerance, floor, target_deg=target)
            parts.append(f"to {target:g} {measure(tolerance, turn)}")
    print(f"{'':24} sweep (across {across / UM:.3f} um/sample): " + " | ".join(parts))


def raster_table(stages, seed, sweep):
    reference_path = rl.raster(30.0)
    reference = stripemark.annotate_scanlines(reference_path.x, reference_path.y)
    best = rl.score(reference, reference_path.hatch, reference)
    print(f"\n## Serpentine rasters, 200 hatches of 600 points: agree, whole/{best.counted}"
          " (the hatches the exact labeller labels at 30 degrees)")
    header = f"{'angle':>6} {'jitter':>7} {'exact':>16} {'auto':>16}  auto chose"
    print(header)
    print("-" * len(header))
    identical = True
    for sigma in RASTER_SIGMAS:
        for angle in RASTER_ANGLES:
            path = rl.raster(angle, sigma=sigma, seed=seed)
            exact_ids = stages(path.x, path.y)
            exact = rl.score(exact_ids, path.hatch, reference)
            decision, ids = auto(stages, path)
            chosen = rl.score(ids, path.hatch, reference)
            note = describe(decision)
            if sigma == 0 and exact.whole == best.whole:
                # The exact labeller labels this raster fully: auto must leave its ids alone.
                same = np.array_equal(ids, exact_ids)
                identical &= same
                note += ", ids identical to exact" if same else ", IDS DIFFER FROM EXACT"
            print(f"{angle:6g} {sigma / UM:4g} um {cell(exact, False):>16} {cell(chosen, False):>16}  {note}")
            if sweep:
                sweep_case(stages, path, reference)
    return identical


if __name__ == "__main__":
    sys.exit(main())
