"""The ids of the robust labelling, old against new: a digest of every labelling of the real
layers' recorded-like variants (tests/python/recorded_like.py), float64 and float32, written by
one build and checked by another.

    python benchmarks/ids_unchanged.py --write before.json     # on the build before a change
    python benchmarks/ids_unchanged.py --check before.json     # on the build after it

Each case is labelled by stripemark_cli.annotate with its defaults, at an explicit tolerance with
explicit turns (0, 13 and 100 degrees) under both acceptances of part ends, and turned alone by
stripemark_cli.robust.rotate; the real layers side by side (benchmarks/shapes.py) at 1.03·10^7
points add the routes of large inputs. The worker count is the process's CPUs: run it under
`taskset -c N` and `taskset -c N,M` for W = 1 and 2.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "python")]

import recorded_like as rl  # noqa: E402
import stripemark_cli  # noqa: E402
from stripemark_cli import robust  # noqa: E402

import shapes  # noqa: E402

UM = 1e-3


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()[:24]


def labellings(x, y):
    """Every labelling of one path, by name."""
    yield "defaults", lambda: stripemark_cli.annotate(x, y)
    for ends in ("label", "exact"):
        for turn in (0.0, 13.0, 100.0):
            yield f"3um turn {turn:g} {ends}", lambda turn=turn, ends=ends: stripemark_cli.annotate(
                x, y, tolerance=3 * UM, rotate=turn, ends=ends)
    yield "exact none exact", lambda: stripemark_cli.annotate(x, y, tolerance="exact", rotate="none", ends="exact")
    for turn in (13.0, -77.5):
        yield f"rotate {turn:g}", lambda turn=turn: robust.rotate(x, y, turn)


def paths(large):
    for name in rl.LAYER_NAMES:
        for case, changes in rl.LAYER_CASES.items():
            found = rl.recorded_layer(rl.layer_path(name), seed=1, **changes)
            yield f"{name} {case}", found.x, found.y
    if large:
        for sigma in (0.0, 1 * UM):
            x, y = shapes.real_layers(10_300_000, sigma=sigma)
            yield f"side by side {sigma / UM:g}um", x, y


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--write", metavar="FILE")
    action.add_argument("--check", metavar="FILE")
    parser.add_argument("--no-large", action="store_true", help="leave out the 1.03·10^7-point paths")
    args = parser.parse_args()
    missing = rl.layers_missing()
    if missing:
        raise SystemExit(f"cannot compare: {missing}")
    workers = len(os.sched_getaffinity(0))
    found = {}
    for title, x64, y64 in paths(not args.no_large):
        for dtype in (np.float64, np.float32):
            x = np.ascontiguousarray(x64, dtype=dtype)
            y = np.ascontiguousarray(y64, dtype=dtype)
            for name, run in labellings(x, y):
                result = run()
                found[f"W={workers} {title} {np.dtype(dtype).name} {name}"] = digest(
                    *(result if isinstance(result, tuple) else (result,)))
    if args.write:
        with open(args.write, "w") as out:
            json.dump(found, out, indent=0, sort_keys=True)
        print(f"{len(found)} labellings written to {args.write}")
        return
    with open(args.check) as given:
        before = json.load(given)
    compared = [key for key in found if key in before]
    differ = [key for key in compared if found[key] != before[key]]
    absent = [key for key in found if key not in before]
    for key in differ:
        print(f"differs: {key}")
    if absent:
        print(f"{len(absent)} labellings not in {args.check} (another worker count?), first: {absent[0]}")
    print(f"{len(compared) - len(differ)} passed, {len(differ)} failed")
    sys.exit(1 if differ or not compared else 0)


if __name__ == "__main__":
    main()
