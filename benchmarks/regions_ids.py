"""The ids of stripemark_cli.annotate on a fixed corpus, kept to compare one version of the
region plumbing with another: the five real layers and the island and part strategies of the
regions study, under every recorded-like variant (tests/python/sliced_like.py), in float64 and
float32, also with scattered dropouts.

    python benchmarks/regions_ids.py save FILE     # the ids of this version
    python benchmarks/regions_ids.py compare FILE  # this version's against them, point counts

A change meant to leave the labels as they are (a faster search, less copying) should report
0 points changed everywhere.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "python")]

import recorded_like as rl  # noqa: E402
import sliced_like as sl  # noqa: E402
import stripemark_cli  # noqa: E402

UM = rl.UM


def corpus():
    """(name, make(variant) -> (x, y)) for every layer of the corpus."""
    out = []
    if rl.layers_missing():
        print(f"real layers skipped: {rl.layers_missing()}")
    else:
        for name in rl.LAYER_NAMES:
            out.append((f"layer {name}", lambda v, name=name: _xy(rl.recorded_layer(rl.layer_path(name), seed=1, **v))))
    out += [
        ("islands 5 mm 0/90", lambda v: _xy(sl.checkerboard(seed=1, **v).recorded)),
        ("islands 2 mm 30/120", lambda v: _xy(sl.checkerboard(island=2.0, angle_deg=30.0, columns=8, rows=8,
                                                              seed=1, **v).recorded)),
        ("islands 5 mm 0/90, 2 contours", lambda v: _xy(sl.checkerboard(contours=2, seed=1, **v).recorded)),
        ("parts 0/90/45/20", lambda v: _xy(sl.square_parts(seed=1, **v).recorded)),
        ("12 parts, 3 mm", lambda v: _xy(sl.square_parts(
            angles=(0.0, 90.0, 45.0, 20.0, 135.0, 70.0, 10.0, 100.0, 160.0, 30.0, 80.0, 5.0), size=3.0, gap=2.0,
            seed=1, **v).recorded)),
        ("raster 0 deg", lambda v: _xy(sl.square_parts(angles=(0.0,), size=10.0, seed=1, **v).recorded)),
    ]
    return out


def _xy(path):
    return path.x, path.y


def cases():
    """Every (key, x, y) labelled: layer x variant x dtype x (finite, 1 % NaN)."""
    for name, make in corpus():
        for variant, choices in sl.VARIANTS.items():
            x64, y64 = make(choices)
            for dtype in (np.float64, np.float32):
                x, y = x64.astype(dtype), y64.astype(dtype)
                yield f"{name} | {variant} | {np.dtype(dtype).name}", x, y
                lost = np.random.default_rng(2).choice(len(x), len(x) // 100, replace=False)
                x, y = x.copy(), y.copy()
                x[lost] = np.nan
                yield f"{name} | {variant} | {np.dtype(dtype).name} | 1 % NaN", x, y


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", choices=("save", "compare"))
    parser.add_argument("file")
    args = parser.parse_args()
    if args.action == "save":
        np.savez_compressed(args.file, **{key: stripemark_cli.annotate(x, y) for key, x, y in cases()})
        return
    kept = np.load(args.file)
    changed_cases = 0
    for key, x, y in cases():
        ids = stripemark_cli.annotate(x, y)
        if key not in kept:
            print(f"{key}: not in {args.file}")
            continue
        changed = int(np.count_nonzero(ids != kept[key]))
        changed_cases += changed > 0
        print(f"{key}: {len(ids)} points, {changed} changed")
    print(f"{changed_cases} of {len(kept.files)} cases changed")


if __name__ == "__main__":
    main()
