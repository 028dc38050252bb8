"""The robust labelling's time beside the exact labeller's and the floor, on the real layers
side by side (benchmarks/shapes.py), clean and with 1 µm of jitter.

    python benchmarks/robust_speed.py [--sizes 100000,260000,10000000] [--repeat 7]

Columns: floor (np.greater(x, y, out=int32 array)), exact (stripemark.annotate_scanlines),
tau (stripemark_cli.annotate at an explicit tolerance of 3 µm, rotate="none", ends="exact"),
defaults (stripemark_cli.annotate(x, y)), and the ratios the targets are stated in.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stripemark  # noqa: E402
import stripemark_cli  # noqa: E402

import shapes  # noqa: E402
from run import best_of, fmt_time  # noqa: E402

UM = 1e-3


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="100000,260000,10000000")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    missing = shapes.real_layers_missing()
    if missing:
        raise SystemExit(f"cannot measure: {missing}")
    print(f"nproc {len(os.sched_getaffinity(0))}, load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'n':>9} {'jitter':>6} {'dtype':7} {'floor':>11} {'exact':>11} {'tau':>11} {'defaults':>11} "
          f"{'def/exact':>9} {'def/floor':>9} {'tau/exact':>9}")
    for n in (int(s) for s in args.sizes.split(",")):
        for sigma in (0.0, 1 * UM):
            x64, y64 = shapes.real_layers(n, sigma=sigma)
            for dtype in (np.float64, np.float32):
                x = np.ascontiguousarray(x64, dtype=dtype)
                y = np.ascontiguousarray(y64, dtype=dtype)
                out = np.empty(n, np.int32)
                rep = args.repeat
                floor = best_of(lambda: np.greater(x, y, out=out, casting="unsafe"), rep)
                exact = best_of(lambda: stripemark.annotate_scanlines(x, y), rep)
                tau = best_of(lambda: stripemark_cli.annotate(x, y, tolerance=3 * UM, rotate="none",
                                                              ends="exact"), rep)
                defaults = best_of(lambda: stripemark_cli.annotate(x, y), rep)
                print(f"{n:>9} {sigma / UM:>4.0f}um {np.dtype(dtype).name:7} {fmt_time(floor)} "
                      f"{fmt_time(exact)} {fmt_time(tau)} {fmt_time(defaults)} {defaults / exact:9.2f} "
                      f"{defaults / floor:9.2f} {tau / exact:9.2f}", flush=True)


if __name__ == "__main__":
    main()
