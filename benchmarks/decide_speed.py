"""What the robust decision costs beside the labelling, from 10^4 to 10^7 points.

    python benchmarks/decide_speed.py [--sizes 1e4,1e5,2.6e5,1e7] [--repeat 7] [--layer NAME]

The real layer (tests/python/recorded_like.py) sampled at the rate that gives each size, clean
and with 1 µm of jitter, in float64 and float32. Columns, best of --repeat calls each, in ms:
"floor" is one NumPy pass reading both inputs into a preallocated int32 array
(``np.greater(x, y, out=...)``); "exact" ``stripemark.annotate_scanlines``; "decide"
``stripemark_cli.decide``; "explicit τ" ``stripemark_cli.annotate`` at a tolerance of 1 µm
without a turn; "defaults" ``stripemark_cli.annotate(x, y)``. Run it under ``taskset`` to pin
the CPUs it may use.
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "python")]

import recorded_like as rl  # noqa: E402
import stripemark  # noqa: E402
import stripemark_cli  # noqa: E402
from timing import best_of  # noqa: E402

UM = 1e-3
#: The layer's point count at 100 kHz, from which the rate of each size is chosen.
LAYER_RATE = 100_000.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1e4,1e5,2.6e5,1e7")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--layer", default=rl.LAYER_NAMES[0])
    args = parser.parse_args()
    missing = rl.layers_missing((args.layer,))
    if missing:
        print(f"skipped: {missing}")
        return 0
    path = rl.layer_path(args.layer)
    at_100k = len(rl.recorded_layer(path).x)
    load = os.getloadavg()
    print(f"# nproc {os.cpu_count()}, CPUs allowed {len(os.sched_getaffinity(0))}, "
          f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print("| points | variant | dtype | floor | exact | decide | × floor | explicit τ | × exact | defaults |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for size in (float(s) for s in args.sizes.split(",")):
        rate = LAYER_RATE * size / at_100k
        for variant, sigma in (("clean", 0.0), ("1 µm", 1 * UM)):
            recorded = rl.recorded_layer(path, sigma=sigma, rate_hz=rate)
            for dtype in (np.float64, np.float32):
                x, y = recorded.x.astype(dtype), recorded.y.astype(dtype)
                out = np.empty(len(x), np.int32)
                floor = best_of(lambda: np.greater(x, y, out=out), args.repeat) * 1e3
                exact = best_of(lambda: stripemark.annotate_scanlines(x, y), args.repeat) * 1e3
                decide = best_of(lambda: stripemark_cli.decide(x, y), args.repeat) * 1e3
                explicit = best_of(lambda: stripemark_cli.annotate(x, y, tolerance=1 * UM,
                                                                  rotate="none"),
                                   args.repeat) * 1e3
                defaults = best_of(lambda: stripemark_cli.annotate(x, y), args.repeat) * 1e3
                print(f"| {len(x):.3g} | {variant} | {np.dtype(dtype).name} | {floor:.3g} | {exact:.3g} | "
                      f"{decide:.3g} | {decide / floor:.2f} | {explicit:.3g} | {explicit / exact:.2f} | "
                      f"{defaults:.3g} |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
