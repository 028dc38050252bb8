"""A peer for the benchmarks: the five stages as a scientist would write them with Numba, one
thread, straight from their rules, timed beside annotate_scanlines on the same inputs.

    python benchmarks/numba_peer.py [--sizes 10000000]

Numba runs on an interpreter with the GIL; tools/numba_peer.sh sets one up. Run it with the
module on one worker (taskset -c 0), whose stages then take the sequential forms that this
peer computes, so that the ids are checked equal before either is timed. Times are the best
of several calls (wall clock); the peer's first call, which compiles it, is not timed.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

try:
    import numba
except ImportError:  # the peer is optional
    numba = None

import stripemark
from stripemark_cli import samples

# Constants in the element type, read from an array so that Numba types them as T.
ZERO, HALF, THREE_QUARTERS, ONE, HUNDRED, FLOOR, EPS = range(7)


def constants(dtype, tolerance=None):
    """The constants for element type ``dtype``. ``tolerance`` takes the place of machine
    epsilon in every "equal within tolerance" test (runs, groups, the slope carry, the vertical
    reference line), cast to the element type; None keeps epsilon."""
    eps = np.finfo(dtype).eps if tolerance is None else tolerance
    return np.array([0.0, 0.5, 0.75, 1.0, 100.0, 1e-8, eps], dtype=dtype)


def define():
    """The peer's annotate(x, y, c), compiled on its first call; c from constants()."""
    return _define()


def _define():
    njit = numba.njit(cache=False, nogil=True)

    # The working arrays come from NumPy, as a caller would allocate them: NumPy asks for huge
    # pages for large arrays, where Numba's own allocations fault in every 4 KiB page.
    @njit
    def segment(x, y, c, rx, ry, rfirst, rlast):
        # One slot of the element type: a count stored there is rounded to T as the stage asks.
        as_t = np.empty(1, x.dtype)
        n = len(x)
        r = 0
        first, key, total, count = 0, x[0], y[0], 1
        for j in range(1, n):
            if abs(x[j] - key) < c[EPS]:
                total = total + y[j]
                count += 1
            else:
                as_t[0] = count
                rx[r], ry[r], rfirst[r], rlast[r] = key, total / as_t[0], first, j - 1
                r += 1
                first, key, total, count = j, x[j], y[j], 1
        as_t[0] = count
        rx[r], ry[r], rfirst[r], rlast[r] = key, total / as_t[0], first, n - 1
        return r + 1

    @njit
    def consolidate(rx, ry, rfirst, rlast, c, gx, gy, gfirst, glast):
        as_t = np.empty(1, rx.dtype)
        r = len(rx)
        g = 0
        ref, first, total, count = ry[0], rfirst[0], rx[0], 1
        for k in range(1, r):
            if abs(ry[k] - ref) < c[EPS]:
                total = total + rx[k]
                count += 1
            else:
                as_t[0] = count
                gx[g], gy[g], gfirst[g], glast[g] = total / as_t[0], ref, first, rlast[k - 1]
                g += 1
                ref, first, total, count = ry[k], rfirst[k], rx[k], 1
        as_t[0] = count
        gx[g], gy[g], gfirst[g], glast[g] = total / as_t[0], ref, first, rlast[r - 1]
        return g + 1

    @njit
    def slope(ax, ay, bx, by, fallback, c):
        if abs(ax - bx) < c[EPS]:
            return fallback
        d = by - ay
        if not (bx > ax):
            d = -d
        return d / (bx - ax)

    @njit
    def sign(v, c):
        if np.isnan(v):
            return v
        return -c[ONE] if np.signbit(v) else c[ONE]

    @njit
    def line_dist(ax, ay, bx, by, x, y, c):
        if abs(ax - bx) < c[EPS]:
            dx = x - bx
            return dx * dx
        k = (by - ay) / (bx - ax)
        cc = ay - ax * k
        t = (x * k - y) + cc
        return (t * t) / (k * k + c[ONE])

    @njit
    def detect_turns(gx, gy, gfirst, glast, c, idx, side, dprev, dline):
        # The turns of both lists in the order found: group index, list (0: set_a, 1: set_b)
        # and the two distances.
        m = len(gx)
        count = 0
        if m < 2:
            return idx[:0], side[:0], dprev[:0], dline[:0]
        # The x and y of each list's last record, group 0 (the seed) to begin with.
        ax, ay, bx, by = gx[0], gy[0], gx[0], gy[0]
        s_prev = slope(gx[0], gy[0], gx[1], gy[1], c[ONE], c)
        for j in range(1, m - 1):
            s = slope(gx[j], gy[j], gx[j + 1], gy[j + 1], s_prev, c)
            sj, sp = sign(s, c), sign(s_prev, c)
            if not (sj == sp):
                to_a = s < c[ZERO]
                lx, ly = (ax, ay) if to_a else (bx, by)
                dy = ly - gy[j]
                dx = lx - gx[j]
                line = line_dist(ax, ay, bx, by, gx[j], gy[j], c)
                idx[count], side[count], dprev[count], dline[count] = j, 0 if to_a else 1, dy * dy + dx * dx, line
                count += 1
                if to_a:
                    ax, ay = gx[j], gy[j]
                else:
                    bx, by = gx[j], gy[j]
            s_prev = s
        # set_a loses its seed and its first turn, set_b its seed: drop the first set_a turn.
        keep = np.ones(count, np.bool_)
        for i in range(count):
            if side[i] == 0:
                keep[i] = False
                break
        return idx[:count][keep], side[:count][keep], dprev[:count][keep], dline[:count][keep]

    @njit
    def threshold(dline, c):
        sample = np.sort(dline[dline > c[FLOOR]])
        if len(sample) == 0:
            return c[ONE]
        value = sample[len(sample) // 2] * c[HUNDRED]
        return value if value > c[ONE] else c[ONE]

    @njit
    def reverses(ax, ay, bx, by, c):
        d = ax * bx + ay * by
        la = ax * ax + ay * ay
        lb = bx * bx + by * by
        return d < c[ZERO] and d * d > (la * lb) * c[THREE_QUARTERS]

    @njit
    def assign_ids(tx, ty, tfirst, tlast, dprev, dline, thr, ids, c):
        n = len(ids)
        m = len(tx)
        if m < 2:
            return ids
        ident, cursor, is_open = 1, 0, False
        for j in range(1, m):
            accepted = False
            if not (dprev[j] > thr) and not (c[HALF] * dprev[j] > dline[j]):
                ux, uy = tx[j] - tx[j - 1], ty[j] - ty[j - 1]
                before = j >= 2 and reverses(tx[j - 1] - tx[j - 2], ty[j - 1] - ty[j - 2], ux, uy, c)
                after = j + 1 < m and reverses(ux, uy, tx[j + 1] - tx[j], ty[j + 1] - ty[j], c)
                accepted = before or after
            if accepted:
                split = tfirst[j] + (tlast[j] - tfirst[j]) // 2
                begin = cursor if is_open else tlast[j - 1] + 1
                if begin <= split:
                    ids[begin : min(split + 1, n)] = ident
                ident += 1
                cursor, is_open = split + 1, True
            else:
                if is_open:
                    if cursor < tfirst[j]:
                        ids[cursor : min(tfirst[j], n)] = ident
                    ident += 1
                is_open = False
        return ids

    @njit
    def finish(gx, gy, gfirst, glast, c, turns, ids):
        idx, _side, dprev, dline = detect_turns(gx, gy, gfirst, glast, c, *turns)
        order = np.argsort(idx, kind="mergesort")
        idx, dprev, dline = idx[order], dprev[order], dline[order]
        thr = threshold(dline, c)
        return assign_ids(gx[idx], gy[idx], gfirst[idx], glast[idx], dprev, dline, thr, ids, c)

    def annotate(x, y, c):
        n = len(x)
        if n == 0:
            return np.empty(0, np.int32)
        runs = [np.empty(n, x.dtype), np.empty(n, x.dtype), np.empty(n, np.int64), np.empty(n, np.int64)]
        r = segment(x, y, c, *runs)
        runs = [a[:r] for a in runs]
        groups = [np.empty(r, x.dtype), np.empty(r, x.dtype), np.empty(r, np.int64), np.empty(r, np.int64)]
        g = consolidate(*runs, c, *groups)
        turns = (np.empty(g, np.int64), np.empty(g, np.int8), np.empty(g, x.dtype), np.empty(g, x.dtype))
        return finish(*(a[:g] for a in groups), c, turns, np.full(n, -1, np.int32))

    return annotate


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000000", help="comma-separated point counts")
    opts = parser.parse_args()
    if numba is None:
        print("## Numba peer: skipped, Numba is not installed for this interpreter")
        return 0
    annotate = _define()
    workers = len(os.sched_getaffinity(0))
    print(f"## Numba peer: the five stages with Numba {numba.__version__}, one thread, on {sys.version.split()[0]}"
          f" (GIL); module on {workers} CPU(s)")
    header = f"{'path':10} {'n':>9} {'dtype':7} {'numba':>11} {'module':>11} {'ratio':>6}  ids"
    print(header)
    print("-" * len(header))
    failed = False
    for kind, make in (("oblique", samples.oblique_raster), ("quantised", samples.quantised_raster),
                       ("islands", samples.island_raster)):
        for n in (int(s) for s in opts.sizes.split(",")):
            x64, y64 = make(n)
            for dtype in (np.float64, np.float32):
                x = np.ascontiguousarray(x64, dtype=dtype)
                y = np.ascontiguousarray(y64, dtype=dtype)
                c = constants(dtype)
                ours = stripemark.annotate_scanlines(x, y)
                peer = annotate(x, y, c)
                same = np.array_equal(ours, peer)
                failed |= not same
                t_peer = best_of(lambda: annotate(x, y, c))
                t_ours = best_of(lambda: stripemark.annotate_scanlines(x, y))
                print(f"{kind:10} {n:>9} {np.dtype(dtype).name:7} {t_peer * 1e3:8.2f} ms {t_ours * 1e3:8.2f} ms "
                      f"{t_peer / t_ours:6.2f}  {'equal' if same else 'DIFFER'}")
    print("ratio: the peer's time over the module's.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
