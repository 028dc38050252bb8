"""A slow, plain-Python model of the annotation pipeline, used as an oracle.

Written independently of the C++ code, straight from the rules it implements: every
operation is done on NumPy scalars of the element type, in the stated order, so results are
bit-for-bit comparable. `workers` selects the chunked form of stages 1 and 2 the way the
module does when its pool has that many workers.
"""

from __future__ import annotations

import math

import numpy as np

PARALLEL_MIN_POINTS = 500_000
PARALLEL_MIN_RUNS = 250_000


def _eq(a, b, eps):
    return bool(abs(a - b) < eps)


def _tolerance(T, eps):
    """The tolerance of the equality tests: machine epsilon of T unless one is given."""
    return np.finfo(T).eps if eps is None else T(eps)


def segment(x, y, start, end, T, eps=None):
    eps = _tolerance(T, eps)
    runs = []
    first, key, total, count = start, x[start], y[start], 1
    for j in range(start + 1, end):
        if _eq(x[j], key, eps):
            total = total + y[j]
            count += 1
        else:
            runs.append([key, total / T(count), first, j - 1])
            first, key, total, count = j, x[j], y[j], 1
    runs.append([key, total / T(count), first, end - 1])
    return runs


def consolidate(runs, start, end, T, eps=None):
    eps = _tolerance(T, eps)
    groups = []
    if start >= end:
        return groups
    ref, first, total, count = runs[start][1], runs[start][2], runs[start][0], 1
    for k in range(start + 1, end):
        if _eq(runs[k][1], ref, eps):
            total = total + runs[k][0]
            count += 1
        else:
            groups.append([total / T(count), ref, first, runs[k - 1][3]])
            ref, first, total, count = runs[k][1], runs[k][2], runs[k][0], 1
    groups.append([total / T(count), ref, first, runs[end - 1][3]])
    return groups


def chunk_ranges(n, workers):
    h = -(-n // workers)
    return [(s, min(n, s + h)) for s in range(0, n, h)]


def join(chunks, compared, averaged, T, eps=None):
    eps = _tolerance(T, eps)
    joined = []
    for chunk in chunks:
        for rec in chunk:
            rec = list(rec)
            if joined and _eq(rec[compared], joined[-1][compared], eps):
                last = joined[-1]
                n_c = float(rec[3] - rec[2] + 1)
                n_l = float(last[3] - last[2] + 1)
                mean = (float(rec[averaged]) * n_c + float(last[averaged]) * n_l) / (n_c + n_l)
                last[averaged] = T(mean)
                last[3] = rec[3]
            else:
                joined.append(rec)
    return joined


def _slope(a, b, fallback, T, eps=None):
    if _eq(a[0], b[0], _tolerance(T, eps)):
        return fallback
    d = b[1] - a[1]
    if not (b[0] > a[0]):
        d = -d
    return d / (b[0] - a[0])


def _sign(v, T):
    return v if math.isnan(v) else T(math.copysign(1.0, float(v)))


def _line_dist(a, b, x, y, T, eps=None):
    if _eq(a[3], b[3], _tolerance(T, eps)):
        dx = x - b[3]
        return dx * dx
    k = (b[4] - a[4]) / (b[3] - a[3])
    c = a[4] - a[3] * k
    t = (x * k - y) + c
    return (t * t) / (k * k + T(1))


def detect_turns(runs, T, eps=None):
    """Returns (set_a, set_b) of records [run_index, dist_prev_sq, dist_line_sq, x, y, first, last]."""
    m = len(runs)
    if m < 2:
        return [], []
    r0 = runs[0]
    seed = [0, T(0), T(0), r0[0], r0[1], r0[2], r0[3]]
    set_a, set_b = [list(seed)], [list(seed)]
    s_prev = _slope(runs[0], runs[1], T(1), T, eps)
    for j in range(1, m - 1):
        run = runs[j]
        s = _slope(run, runs[j + 1], s_prev, T, eps)
        if _sign(s, T) != _sign(s_prev, T):
            target = set_a if s < 0 else set_b
            last = target[-1]
            dy = last[4] - run[1]
            dx = last[3] - run[0]
            line = _line_dist(set_a[-1], set_b[-1], run[0], run[1], T, eps)
            target.append([j, dy * dy + dx * dx, line, run[0], run[1], run[2], run[3]])
        s_prev = s
    set_a = set_a[2:] if len(set_a) >= 3 else []
    set_b = set_b[1:] if len(set_b) >= 2 else []
    return set_a, set_b


def threshold(turns, T):
    sample = [t[2] for t in turns if t[2] > T(1e-8)]
    if not sample:
        return T(1)
    value = sorted(sample)[len(sample) // 2] * T(100)
    return value if value > T(1) else T(1)


def _reverses(a, b, T):
    d = a[0] * b[0] + a[1] * b[1]
    la = a[0] * a[0] + a[1] * a[1]
    lb = b[0] * b[0] + b[1] * b[1]
    return bool(d < T(0) and d * d > (la * lb) * T(0.75))


def assign_ids(turns, thr, n, T):
    ids = np.full(n, -1, dtype=np.int32)
    m = len(turns)
    if m < 2:
        return ids

    def vec(a, b):
        return (b[3] - a[3], b[4] - a[4])

    ident, cursor, is_open = 1, 0, False
    for j in range(1, m):
        t = turns[j]
        accepted = False
        if not (t[1] > thr) and not (T(0.5) * t[1] > t[2]):
            u = vec(turns[j - 1], t)
            before = j >= 2 and _reverses(vec(turns[j - 2], turns[j - 1]), u, T)
            after = j + 1 < m and _reverses(u, vec(t, turns[j + 1]), T)
            accepted = before or after
        if accepted:
            split = t[5] + (t[6] - t[5]) // 2
            begin = cursor if is_open else turns[j - 1][6] + 1
            if begin <= split:
                ids[begin : min(split + 1, n)] = ident
            ident += 1
            cursor, is_open = split + 1, True
        else:
            if is_open:
                if cursor < t[5]:
                    ids[cursor : min(t[5], n)] = ident
                ident += 1
            is_open = False
    return ids


def annotate(x, y, workers=1, min_points=PARALLEL_MIN_POINTS, min_runs=PARALLEL_MIN_RUNS, tolerance=None):
    """The ids for contiguous arrays x, y on a pool of `workers` workers: stage 1 is chunked
    when workers >= 2 and there are at least `min_points` points, stage 2 likewise with
    `min_runs` runs. The defaults are the module's own routing. `tolerance` takes the place of
    machine epsilon in every equality test, cast to the element type."""
    T = x.dtype.type
    n = len(x)
    if n == 0:
        return np.zeros(0, dtype=np.int32)
    xs, ys = list(x), list(y)
    with np.errstate(all="ignore"):
        if workers >= 2 and n >= min_points:
            runs = join([segment(xs, ys, s, e, T, tolerance) for s, e in chunk_ranges(n, workers)], 0, 1, T,
                        tolerance)
        else:
            runs = segment(xs, ys, 0, n, T, tolerance)
        r = len(runs)
        if workers >= 2 and r >= min_runs:
            groups = join([consolidate(runs, s, e, T, tolerance) for s, e in chunk_ranges(r, workers)], 1, 0, T,
                          tolerance)
        else:
            groups = consolidate(runs, 0, r, T, tolerance)
        set_a, set_b = detect_turns(groups, T, tolerance)
        turns = sorted(set_a + set_b, key=lambda t: t[0])
        return assign_ids(turns, threshold(turns, T), n, T)
