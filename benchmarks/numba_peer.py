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

import numpy as np

try:
    import numba
except ImportError:  # the peer is optional
    numba = None

import shapes
import stripemark
from stripemark_cli import _tolerant, samples
from timing import best_of  # noqa: E402

# Constants in the element type, read from an array so that Numba types them as T.
ZERO, HALF, THREE_QUARTERS, ONE, HUNDRED, FLOOR, EPS, RUN_LOW, RUN_HIGH = range(9)

#: Which turns stage 5 accepts. LINE_DISTANCE: today's rule, a turn whose distance to the
#: previous turn of its list is within the spacing threshold and at most sqrt(2) times its
#: distance to the reference line, where the path reverses at it or at the turn before.
#: REVERSAL_RUNS: those turns, and also every turn of a run of at least RUN_TURNS consecutive
#: turns at each of which the path reverses, steps on to the same side by no more than the
#: spacing threshold, and moves across by a step between RUN_LOW and RUN_HIGH times the layer's
#: spacing (squared distances against the median of the reference-line distances). The ends of
#: round parts, whose hatch ends step further along the hatches than across them, are such
#: runs; contours, which curve on or turn by less, and random supports are not.
LINE_DISTANCE, REVERSAL_RUNS = 0, 1
RUN_TURNS = 8


def constants(dtype, tolerance=None):
    """The constants for element type ``dtype``. ``tolerance`` takes the place of machine
    epsilon in every "equal within tolerance" test (runs, groups, the slope carry, the vertical
    reference line), cast to the element type; None keeps epsilon."""
    eps = np.finfo(dtype).eps if tolerance is None else tolerance
    return np.array([0.0, 0.5, 0.75, 1.0, 100.0, 1e-8, eps, 0.2, 5.0], dtype=dtype)


def define():
    """The peer's annotate(x, y, c, acceptance=LINE_DISTANCE, run_turns=RUN_TURNS), compiled
    on its first call; c from constants()."""
    return _define()[0]


def define_turns():
    """The peer's turns(x, y, c, acceptance=LINE_DISTANCE, run_turns=RUN_TURNS): the turn list
    that stage 5 reads and what it decides, as a dict: per turn in path order "x", "y",
    "first", "last", "dist_prev_sq", "dist_line_sq", "in_run" (the turn lies in a reversal run)
    and "accepted"; and the "threshold" and "median" of stage 4."""
    return _define()[1]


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
    def spacing_median(dline, c):
        sample = np.sort(dline[dline > c[FLOOR]])
        if len(sample) == 0:
            return c[ZERO]
        return sample[len(sample) // 2]

    @njit
    def threshold(median, c):
        value = median * c[HUNDRED]
        return value if value > c[ONE] else c[ONE]

    @njit
    def reverses(ax, ay, bx, by, c):
        d = ax * bx + ay * by
        la = ax * ax + ay * ay
        lb = bx * bx + by * by
        return d < c[ZERO] and d * d > (la * lb) * c[THREE_QUARTERS]

    @njit
    def reversal_runs(tx, ty, thr, median, c, run_turns):
        # Per turn: the path reverses there, the turns on either side are within the threshold
        # of each other, and the squared distance between the two stretches meeting there (the
        # cross product over the longer one) is between RUN_LOW and RUN_HIGH spacings.
        m = len(tx)
        spaced = np.zeros(m, np.bool_)
        if not (median > c[ZERO]):
            return spaced
        for i in range(1, m - 1):
            ux, uy = tx[i] - tx[i - 1], ty[i] - ty[i - 1]
            vx, vy = tx[i + 1] - tx[i], ty[i + 1] - ty[i]
            sx, sy = tx[i + 1] - tx[i - 1], ty[i + 1] - ty[i - 1]
            cross = ux * vy - uy * vx
            cross_sq = cross * cross
            longer = max(ux * ux + uy * uy, vx * vx + vy * vy)
            spaced[i] = (reverses(ux, uy, vx, vy, c) and not (sy * sy + sx * sx > thr)
                         and cross_sq >= (c[RUN_LOW] * median) * longer
                         and cross_sq <= (c[RUN_HIGH] * median) * longer)
        # Only runs of at least run_turns such turns count.
        start = 0
        while start < m:
            end = start
            while end < m and spaced[end]:
                end += 1
            if end - start < run_turns:
                spaced[start:end] = False
            start = end + 1
        return spaced

    @njit
    def accepted_turns(tx, ty, dprev, dline, thr, in_run, c):
        m = len(tx)
        accepted = np.zeros(m, np.bool_)
        for j in range(1, m):
            if in_run[j]:
                accepted[j] = True
            elif not (dprev[j] > thr) and not (c[HALF] * dprev[j] > dline[j]):
                ux, uy = tx[j] - tx[j - 1], ty[j] - ty[j - 1]
                before = j >= 2 and reverses(tx[j - 1] - tx[j - 2], ty[j - 1] - ty[j - 2], ux, uy, c)
                after = j + 1 < m and reverses(ux, uy, tx[j + 1] - tx[j], ty[j + 1] - ty[j], c)
                accepted[j] = before or after
        return accepted

    @njit
    def assign_ids(tfirst, tlast, accepted, ids):
        n = len(ids)
        m = len(tfirst)
        ident, cursor, is_open = 1, 0, False
        for j in range(1, m):
            if accepted[j]:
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
    def turn_list(gx, gy, gfirst, glast, c, turns):
        idx, _side, dprev, dline = detect_turns(gx, gy, gfirst, glast, c, *turns)
        order = np.argsort(idx, kind="mergesort")
        idx, dprev, dline = idx[order], dprev[order], dline[order]
        median = spacing_median(dline, c)
        return gx[idx], gy[idx], gfirst[idx], glast[idx], dprev, dline, threshold(median, c), median

    @njit
    def stage_5(gx, gy, gfirst, glast, c, turns, acceptance, run_turns):
        tx, ty, tfirst, tlast, dprev, dline, thr, median = turn_list(gx, gy, gfirst, glast, c, turns)
        if acceptance == REVERSAL_RUNS:
            in_run = reversal_runs(tx, ty, thr, median, c, run_turns)
        else:
            in_run = np.zeros(len(tx), np.bool_)
        accepted = accepted_turns(tx, ty, dprev, dline, thr, in_run, c)
        return tx, ty, tfirst, tlast, dprev, dline, thr, median, in_run, accepted

    @njit
    def finish(gx, gy, gfirst, glast, c, turns, ids, acceptance, run_turns):
        stage = stage_5(gx, gy, gfirst, glast, c, turns, acceptance, run_turns)
        return assign_ids(stage[2], stage[3], stage[9], ids)

    def groups_of(x, y, c):
        n = len(x)
        runs = [np.empty(n, x.dtype), np.empty(n, x.dtype), np.empty(n, np.int64), np.empty(n, np.int64)]
        r = segment(x, y, c, *runs)
        runs = [a[:r] for a in runs]
        groups = [np.empty(r, x.dtype), np.empty(r, x.dtype), np.empty(r, np.int64), np.empty(r, np.int64)]
        g = consolidate(*runs, c, *groups)
        turns = (np.empty(g, np.int64), np.empty(g, np.int8), np.empty(g, x.dtype), np.empty(g, x.dtype))
        return [a[:g] for a in groups], turns

    def annotate(x, y, c, acceptance=LINE_DISTANCE, run_turns=RUN_TURNS):
        n = len(x)
        if n == 0:
            return np.empty(0, np.int32)
        groups, turns = groups_of(x, y, c)
        return finish(*groups, c, turns, np.full(n, -1, np.int32), acceptance, run_turns)

    def turns_of(x, y, c, acceptance=LINE_DISTANCE, run_turns=RUN_TURNS):
        if len(x) == 0:
            raise ValueError("an empty path has no turns")
        groups, turns = groups_of(x, y, c)
        names = ("x", "y", "first", "last", "dist_prev_sq", "dist_line_sq", "threshold", "median", "in_run",
                 "accepted")
        return dict(zip(names, stage_5(*groups, c, turns, acceptance, run_turns)))

    return annotate, turns_of


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="10000000", help="comma-separated point counts")
    opts = parser.parse_args()
    if numba is None:
        print("## Numba peer: skipped, Numba is not installed for this interpreter")
        return 0
    annotate = define()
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
                t_peer = best_of(lambda: annotate(x, y, c), 5)
                t_ours = best_of(lambda: stripemark.annotate_scanlines(x, y), 5)
                print(f"{kind:10} {n:>9} {np.dtype(dtype).name:7} {t_peer * 1e3:8.2f} ms {t_ours * 1e3:8.2f} ms "
                      f"{t_peer / t_ours:6.2f}  {'equal' if same else 'DIFFER'}")
    print("ratio: the peer's time over the module's.")
    failed |= shape_rows(annotate, [int(s) for s in opts.sizes.split(",")])
    return 1 if failed else 0


def shape_rows(annotate, sizes):
    """The peer on the shapes of recorded paths of benchmarks/run.py; the tolerant row against
    the module's tolerant entry, with the peer's stages at the same tolerance. True where any
    ids differ."""
    print()
    print("## Numba peer on the shapes of recorded paths (benchmarks/shapes.py)")
    header = f"{'path':12} {'n':>9} {'dtype':7} {'numba':>11} {'module':>11} {'ratio':>6}  ids"
    print(header)
    print("-" * len(header))
    failed = False
    for shape in shapes.SHAPES:
        if shape.label == shapes.REAL and shapes.real_layers_missing():
            print(f"{shape.label}: skipped, {shapes.real_layers_missing()}")
            continue
        for n in sizes:
            x64, y64 = shape.make(n)
            for dtype in (np.float64, np.float32):
                x = np.ascontiguousarray(x64, dtype=dtype)
                y = np.ascontiguousarray(y64, dtype=dtype)
                c = constants(dtype, shape.tolerance)
                if shape.tolerance is None:
                    def module():
                        return stripemark.annotate_scanlines(x, y)
                else:
                    def module():
                        return _tolerant.annotate(x, y, shape.tolerance, None, "exact")
                same = np.array_equal(module(), annotate(x, y, c))
                failed |= not same
                t_peer = best_of(lambda: annotate(x, y, c), 5)
                t_ours = best_of(module, 5)
                print(f"{shape.label:12} {n:>9} {np.dtype(dtype).name:7} {t_peer * 1e3:8.2f} ms "
                      f"{t_ours * 1e3:8.2f} ms {t_peer / t_ours:6.2f}  {'equal' if same else 'DIFFER'}")
    print(f"{shapes.REAL}: the module's tolerant entry (acceptance \"exact\") and the peer at the same "
          f"tolerance, {shapes.REAL_TOLERANCE * 1e3:g} µm.")
    return failed


if __name__ == "__main__":
    sys.exit(main())
