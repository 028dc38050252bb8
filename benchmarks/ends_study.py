"""Which turns stage 5 should accept at the ends of parts: today's rule against the reversal
runs, on the real layers, their recorded-like versions and generated layers of the kinds
today's rule protects (small islands of short hatches, contour-only layers, supports, hatched
parts with dwells, long jumps and contours of their own).

    python benchmarks/ends_study.py [--layers NAME,...] [--seed N] [--candidates]

Today's rule accepts a turn no further from the previous turn of its list than sqrt(2) times
its distance to the reference line. Towards the ends of a round part the hatch ends step
further along the hatches than across them, so the first and last twenty or so hatches of
every real layer keep -1. The reversal runs also accept every turn of a run of at least
numba_peer.RUN_TURNS consecutive turns at each of which the path reverses, the turns on
either side lie within the spacing threshold, and the two stretches meeting there lie between
0.2 and 5 spacings apart (squared, against the median of stage 4): the zig-zag of a hatched
part, however far its hatch ends step along. Both are the Numba peer (benchmarks/numba_peer.py)
at the tolerance and rotation that stripemark_cli.robust decides; tools/ends_study.sh sets it
up. Before anything is measured the peer's current rule is checked to give the ids of
stripemark.annotate_scanlines on every clean real layer.

Per case: "acc" the accepted turns of how many; for hatched layers "whole" the hatches with at
least 95 % of their points on one id of their own out of every sampled hatch, "agree" the share
of the points of the hatches the exact labeller labels on the clean layer that carry the id
standing for their hatch (tests/python/recorded_like.py), and on clean inputs "kept" the
scanlines of the current rule whose hatch points are, to within 1 % (or the two points of the
turns that bound them), those of one scanline of the reversal runs; for contour and support
layers "ids" the ids given (fewer is better) and "on c/s" how many of them stand mostly for
contour or support points rather than jumps.

--candidates also prints the summary of the other acceptances measured before this one was
chosen: larger factors on the squared distances, the rule left out, the across step tested
against the layer's spacing, straight stretches, reversals on both sides, the step along the
hatches against their length, and the runs at other lengths or with their end turns left out.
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
import sliced_like as sl  # noqa: E402
import stripemark  # noqa: E402
from stripemark_cli import robust  # noqa: E402

UM = rl.UM

LAYER_CASES = tuple((name, rl.LAYER_CASES[name])
                    for name in ("clean", *rl.RECORDED_CASES, "along x + 3 um", "along y + 3 um"))
SIGMAS = (0.0, 1 * UM)
HATCHED = (
    [(f"raster {a:g} deg", lambda a=a, **kw: rl.raster(a, **kw)) for a in (0.0, 5.0, 30.0, 45.0, 90.0)]
    + [(f"islands {s:g} mm / {h:g}", lambda s=s, h=h, **kw: sl.islands(size=s, spacing=h, **kw))
       for s, h in ((0.4, 0.04), (0.25, 0.03), (4.0, 0.1))]
    + [("round parts", lambda **kw: sl.round_parts(**kw)),
       ("round parts, dwells", lambda **kw: sl.round_parts(dwell=2e-4, **kw)),
       ("round parts, contours", lambda **kw: sl.round_parts(contours=2, **kw))]
)
OTHER = (
    [(f"contours {seams}{' cw' if cw else ''}", lambda seams=seams, cw=cw, **kw: sl.contour_layer(
        seams=seams, clockwise=cw, **kw)) for seams in ("aligned", "staggered", "nearest") for cw in (False, True)]
    + [("contours small circles", sl.small_circles), ("contours thin walls", sl.thin_walls)]
    + [(f"supports {style}", lambda style=style, **kw: sl.support_layer(style, **kw))
       for style in ("zigzag", "block", "pins", "mixed")]
)
WHOLE_CLEAN, WHOLE_RECORDED = 0.97, 0.95


class Case:
    """One path labelled both ways: its turns, ids, scores."""

    def __init__(self, name, group, kind, path, clean_ids, sliced=None, clean=False):
        self.name, self.group, self.kind, self.path, self.clean_ids = name, group, kind, path, clean_ids
        self.sliced, self.clean = sliced, clean


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", metavar="DIR",
                        help="the folder of the real layers (default: $STRIPEMARK_LAYERS, else "
                             "shared/data/peregrine-layers beside the repository)")
    parser.add_argument("--layers", default=",".join(rl.LAYER_NAMES), help="comma-separated layer names")
    parser.add_argument("--seed", type=int, default=1, help="seed of the jitter")
    parser.add_argument("--candidates", action="store_true", help="also measure the other acceptances")
    opts = parser.parse_args()
    if opts.data:
        rl.LAYER_DIR = Path(opts.data)
    if numba_peer.numba is None:
        print("## ends study: skipped, Numba is not installed for this interpreter")
        return 0
    peer = numba_peer.define_turns()
    names = [name for name in opts.layers.split(",") if name]
    missing = rl.layers_missing(names)
    if missing:
        print(f"## ends study: {missing}")
        return 1
    started = time.perf_counter()

    def current_rule(x, y):
        turns = peer(x, y, numba_peer.constants(x.dtype))
        return walk(turns, turns["accepted"], len(x))

    failed = not rl.check_against_module(
        names, current_rule, "The peer's current rule against annotate_scanlines, clean real layers")
    cases = build_cases(names, opts.seed)
    for case in cases:
        label(case, peer)
    hatched_table(cases)
    other_table(cases)
    failed |= not summary(cases)
    if opts.candidates:
        candidates(cases, peer)
    print(f"\n(all in {time.perf_counter() - started:.0f} s)")
    return 1 if failed else 0


def build_cases(names, seed):
    cases = []
    for name in names:
        clean = rl.recorded_layer(rl.layer_path(name))
        clean_ids = stripemark.annotate_scanlines(clean.x, clean.y)
        for variant, changes in LAYER_CASES:
            path = rl.recorded_layer(rl.layer_path(name), seed=seed, **changes) if changes else clean
            cases.append(Case(f"{name} {variant}", f"real {variant}", "hatched", path, clean_ids,
                              clean=not changes))
    for group, kind, makers in (("generated", "hatched", HATCHED), ("other", "other", OTHER)):
        for name, make in makers:
            clean_ids = None
            for sigma in SIGMAS:
                made = make(sigma=sigma, seed=seed)
                path, sliced = (made.recorded, made) if isinstance(made, sl.Sliced) else (made, None)
                if sigma == 0:
                    clean_ids = stripemark.annotate_scanlines(path.x, path.y)
                cases.append(Case(f"{name}, {sigma / UM:g} um", group, kind, path, clean_ids, sliced,
                                  clean=sigma == 0))
    return cases


def label(case, peer):
    """Both acceptances at the robust decision of the case's path."""
    path = case.path
    decision = robust.decide(path.x, path.y)
    x, y = robust.rotate(path.x, path.y, decision.rotation_deg)
    c = numba_peer.constants(x.dtype, decision.tolerance)
    case.x, case.y, case.decision = x, y, decision
    case.turns = peer(x, y, c)
    case.runs = peer(x, y, c, numba_peer.REVERSAL_RUNS)
    case.current = case.turns["accepted"]
    case.new = case.runs["accepted"]
    case.ids = {"current": walk(case.turns, case.current, len(x)), "new": walk(case.turns, case.new, len(x))}


def walk(turns, accepted, n):
    """The ids of stage 5 for the turns ``accepted``: the walk of the peer, in Python, so that
    the candidates of --candidates are numbered the same way."""
    ids = np.full(n, -1, np.int32)
    first, last = turns["first"], turns["last"]
    ident, cursor, is_open = 1, 0, False
    for j in range(1, len(first)):
        if accepted[j]:
            split = first[j] + (last[j] - first[j]) // 2
            begin = cursor if is_open else last[j - 1] + 1
            if begin <= split:
                ids[begin:split + 1] = ident
            ident += 1
            cursor, is_open = split + 1, True
        else:
            if is_open:
                if cursor < first[j]:
                    ids[cursor:first[j]] = ident
                ident += 1
            is_open = False
    return ids


def measure(case, ids):
    """The scores of ``ids`` on the case: a dict."""
    out = {}
    if case.kind == "hatched":
        s = rl.score(ids, case.path.hatch, case.clean_ids)
        out.update(whole=s.whole_all, hatches=s.hatches, agree=s.agreement)
        if case.sliced is not None:
            out["on_cs"] = sl.ids_on(ids, case.sliced)
    else:
        out["ids"] = len(np.unique(ids[ids >= 1]))
        out["on_cs"] = sl.ids_on(ids, case.sliced)
    return out


def hatched_table(cases):
    print("\n## Hatched layers: accepted turns, whole/all hatches, agreement; current rule | reversal runs")
    header = (f"{'case':32} {'turns':>6} | {'acc':>5} {'whole':>9} {'agree':>7} | {'acc':>5} {'added':>5} "
              f"{'whole':>9} {'agree':>7} {'kept':>9}  decision")
    print(header)
    print("-" * len(header))
    for case in cases:
        if case.kind != "hatched":
            continue
        case.scores = {k: measure(case, ids) for k, ids in case.ids.items()}
        cur, new = case.scores["current"], case.scores["new"]
        kept = ""
        if case.clean:
            k, total = rl.scanlines_kept(case.ids["new"], case.ids["current"], case.path.hatch)
            case.kept = (k, total)
            kept = f"{k}/{total}"
        added = int(np.sum(case.new & ~case.current))
        print(f"{case.name:32} {len(case.current):6d} | {int(case.current.sum()):5d} "
              f"{cur['whole']:4d}/{cur['hatches']:<4d} {pct(cur['agree']):>7} | {int(case.new.sum()):5d} {added:5d} "
              f"{new['whole']:4d}/{new['hatches']:<4d} {pct(new['agree']):>7} {kept:>9}  {describe(case.decision)}")


def other_table(cases):
    print("\n## Contour and support layers: accepted turns, ids (on contours or supports); current rule | "
          "reversal runs")
    header = f"{'case':32} {'turns':>6} | {'acc':>5} {'ids':>11} | {'acc':>5} {'added':>5} {'ids':>11}  decision"
    print(header)
    print("-" * len(header))
    for case in cases:
        if case.kind != "other":
            continue
        case.scores = {k: measure(case, ids) for k, ids in case.ids.items()}
        cur, new = case.scores["current"], case.scores["new"]
        added = int(np.sum(case.new & ~case.current))
        print(f"{case.name:32} {len(case.current):6d} | {int(case.current.sum()):5d} "
              f"{cur['ids']:5d} ({cur['on_cs']:3d}) | {int(case.new.sum()):5d} {added:5d} "
              f"{new['ids']:5d} ({new['on_cs']:3d})  {describe(case.decision)}")


def summary(cases):
    print("\n## Against the targets")
    clean_real = [c for c in cases if c.group == "real clean"]
    recorded = [c for c in cases if c.group.startswith("real ") and c.group != "real clean"]
    other = [c for c in cases if c.kind == "other"]
    hatched = [c for c in cases if c.kind == "hatched"]
    ok = True
    for rule in ("current", "new"):
        whole = sum(c.scores[rule]["whole"] for c in clean_real)
        total = sum(c.scores[rule]["hatches"] for c in clean_real)
        low = min(c.scores[rule]["whole"] / c.scores[rule]["hatches"] for c in clean_real)
        rec = min(c.scores[rule]["whole"] / c.scores[rule]["hatches"] for c in recorded)
        ids = sum(c.scores[rule]["ids"] for c in other)
        print(f"{rule:8} clean real layers {whole}/{total} whole ({pct(whole / total)}, lowest layer {pct(low)}); "
              f"recorded-like lowest {pct(rec)}; contour/support ids {ids}")
    new_clean = sum(c.scores["new"]["whole"] for c in clean_real) / sum(c.scores["new"]["hatches"] for c in clean_real)
    new_low = min(c.scores["new"]["whole"] / c.scores["new"]["hatches"] for c in clean_real)
    new_rec = min(c.scores["new"]["whole"] / c.scores["new"]["hatches"] for c in recorded)
    more = [c for c in other if c.scores["new"]["ids"] > c.scores["current"]["ids"]]
    lower = [c for c in hatched if c.scores["new"]["agree"] < c.scores["current"]["agree"]]
    lost = [c for c in hatched if c.clean and c.kept[0] < c.kept[1]]
    print(f"clean real layers >= {pct(WHOLE_CLEAN)} whole: {verdict(new_clean >= WHOLE_CLEAN)} "
          f"(all layers {pct(new_clean)}, lowest {pct(new_low)})")
    print(f"recorded-like >= {pct(WHOLE_RECORDED)} whole: {verdict(new_rec >= WHOLE_RECORDED)} (lowest {pct(new_rec)})")
    print(f"contour/support ids at most the current rule's: {verdict(not more)}"
          + "".join(f"; {c.name} {c.scores['current']['ids']} -> {c.scores['new']['ids']}" for c in more))
    print(f"agreement no lower: {verdict(not lower)}" + "".join(f"; {c.name}" for c in lower))
    print(f"current scanlines kept on clean inputs: {verdict(not lost)}"
          + "".join(f"; {c.name} {c.kept[0]}/{c.kept[1]}" for c in lost))
    # The partition identity is a property of the rule, not a figure: it must hold.
    ok &= not lost
    return ok


# --- the other acceptances ---------------------------------------------------------------------


def candidates(cases, peer):
    print("\n## The acceptances measured (summaries as above; 'ids' over the contour and support layers)")
    rules = [
        ("current (factor 2)", lambda case, t: case.current),
        ("factor 4", lambda case, t: distances(t, 4.0) & reversal(t, "either")),
        ("factor 8", lambda case, t: distances(t, 8.0) & reversal(t, "either")),
        ("factor 32", lambda case, t: distances(t, 32.0) & reversal(t, "either")),
        ("no distance ratio", lambda case, t: distances(t, math.inf) & reversal(t, "either")),
        ("across 0.2-5 spacings", lambda case, t: case.current | across(t) & reversal(t, "either")),
        ("across, a neighbour's within 2x", lambda case, t: case.current | across(t) & neighbour(t)
         & reversal(t, "either")),
        ("across, neighbour, straight", lambda case, t: case.current | across(t) & neighbour(t)
         & straight(case, t) & reversal(t, "either")),
        ("across, reversal both sides", lambda case, t: case.current | across(t) & reversal(t, "both")),
        ("across, along <= stretch", lambda case, t: case.current | across(t) & along(t) & reversal(t, "either")),
        ("runs >= 8, end turns left out", lambda case, t: case.current | inner(case.runs["in_run"])),
        ("runs >= 6", lambda case, t: runs_of(peer, case, 6)),
        ("runs >= 12", lambda case, t: runs_of(peer, case, 12)),
        (f"runs >= {numba_peer.RUN_TURNS} (chosen)", lambda case, t: case.new),
    ]
    header = (f"{'acceptance':34} {'clean real whole':>22} {'recorded low':>12} {'generated whole':>16} "
              f"{'ids':>10} {'agree lower':>11} {'kept':>5}")
    print(header)
    print("-" * len(header))
    for name, rule in rules:
        totals = dict(whole=0, hatches=0, low=1.0, rec=1.0, gen=0, gen_all=0, ids=0, lower=0, lost=0)
        for case in cases:
            accepted = rule(case, case.turns).copy()
            accepted[0] = False
            ids = walk(case.turns, accepted, len(case.x))
            s = measure(case, ids)
            base = case.scores["current"]
            if case.kind == "other":
                totals["ids"] += s["ids"]
                continue
            share = s["whole"] / s["hatches"]
            totals["lower"] += s["agree"] < base["agree"]
            if case.group == "real clean":
                totals["whole"] += s["whole"]
                totals["hatches"] += s["hatches"]
                totals["low"] = min(totals["low"], share)
            elif case.group.startswith("real"):
                totals["rec"] = min(totals["rec"], share)
            else:
                totals["gen"] += s["whole"]
                totals["gen_all"] += s["hatches"]
            if case.clean:
                kept, total = rl.scanlines_kept(ids, case.ids["current"], case.path.hatch)
                totals["lost"] += total - kept
        ids_current = sum(c.scores["current"]["ids"] for c in cases if c.kind == "other")
        t = totals
        print(f"{name:34} {t['whole']:4d}/{t['hatches']} {pct(t['whole'] / t['hatches'])} ({pct(t['low'])}) "
              f"{pct(t['rec']):>12} {t['gen']:7d}/{t['gen_all']:<7d} {t['ids']:5d}/{ids_current:<4d} "
              f"{t['lower']:11d} {t['lost']:5d}")
    print("clean real whole: all five layers (the lowest layer); kept: current scanlines not kept on clean inputs.")


def reversal(t, mode):
    """Where the path reverses by more than 150 degrees before the turn, after it, or both."""
    x, y = t["x"].astype(np.float64), t["y"].astype(np.float64)
    m = len(x)
    at = np.zeros(m, bool)  # at[i]: the stretches meeting at turn i reverse
    if m >= 3:
        ux, uy = x[1:-1] - x[:-2], y[1:-1] - y[:-2]
        vx, vy = x[2:] - x[1:-1], y[2:] - y[1:-1]
        d = ux * vx + uy * vy
        at[1:-1] = (d < 0) & (d * d > (ux * ux + uy * uy) * (vx * vx + vy * vy) * 0.75)
    before = np.r_[False, at[:-1]]
    return (before & at) if mode == "both" else (before | at)


def distances(t, factor):
    prev, line = t["dist_prev_sq"], t["dist_line_sq"]
    return ~(prev > t["threshold"]) & ~(prev > factor * line)


def across(t):
    """Within the threshold, and the distance to the reference line between 0.2 and 5 spacings."""
    line, median = t["dist_line_sq"], t["median"]
    return distances(t, math.inf) & (line >= 0.2 * median) & (line <= 5.0 * median)


def neighbour(t):
    line = t["dist_line_sq"]
    prev, nxt = np.r_[np.nan, line[:-1]], np.r_[line[1:], np.nan]
    return ((prev >= 0.5 * line) & (prev <= 2 * line)) | ((nxt >= 0.5 * line) & (nxt <= 2 * line))


def chords(t):
    """The squared length of the stretch that ends at each turn (0 for the first)."""
    x, y = t["x"].astype(np.float64), t["y"].astype(np.float64)
    return np.r_[0.0, np.diff(x) ** 2 + np.diff(y) ** 2]


def along(t):
    """The step along the hatches no longer than the shorter of the two stretches at the turn."""
    chord = chords(t)
    shorter = np.minimum(chord, np.r_[chord[1:], 0.0])
    return t["dist_prev_sq"] - t["dist_line_sq"] <= shorter


def straight(case, t):
    """Both stretches at the turn within 0.7 reference-line distances of their chords."""
    if not hasattr(case, "deviation"):
        case.deviation = deviations(case.x, case.y, t)
    d = case.deviation
    return (d <= 0.5 * t["dist_line_sq"]) & (np.r_[d[1:], 0.0] <= 0.5 * t["dist_line_sq"])


def deviations(x, y, t):
    """The squared largest distance of the points between turns j - 1 and j from their chord."""
    tx, ty, first, last = t["x"].astype(np.float64), t["y"].astype(np.float64), t["first"], t["last"]
    out = np.zeros(len(tx))
    for j in range(1, len(tx)):
        a, b = last[j - 1] + 1, first[j]
        if b <= a:
            continue
        px, py = x[a:b] - tx[j - 1], y[a:b] - ty[j - 1]
        ux, uy = tx[j] - tx[j - 1], ty[j] - ty[j - 1]
        length = ux * ux + uy * uy
        cross = px * uy - py * ux
        out[j] = np.max(cross * cross) / length if length > 0 else np.max(px * px + py * py)
    return out


def inner(in_run):
    return in_run & np.r_[False, in_run[:-1]] & np.r_[in_run[1:], False]


def runs_of(peer, case, turns):
    c = numba_peer.constants(case.x.dtype, case.decision.tolerance)
    return peer(case.x, case.y, c, numba_peer.REVERSAL_RUNS, turns)["accepted"]


# --- formatting -----------------------------------------------------------------------------------


def pct(share):
    return "   nan" if share != share else f"{100 * share:5.1f} %"


def verdict(met):
    return "met" if met else "NOT MET"


def describe(decision):
    tol = "exact" if decision.tolerance < 1e-12 else f"tolerance {decision.tolerance / UM:.2f} um"
    turn = f", rotated {decision.rotation_deg:+.1f} deg" if decision.rotation_deg else ""
    return tol + turn


if __name__ == "__main__":
    sys.exit(main())
