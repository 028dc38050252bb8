#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_pipeline into tests/fuzz/corpus/.

The seeds follow the harness's input layout: a header byte and a routing byte (which also
picks the tolerance), then x and y of each point, either as raw little-endian floats or as
palette tokens (a kind in the low three bits, an argument in the upper five). Each seed starts
the fuzzer on a path that random bytes rarely find: steep zig-zags whose turns are accepted,
plateaus that consolidation merges, drifts around the tolerance, the special values mixed into
an otherwise valid raster, and tolerances other than machine epsilon that join neighbouring
steps.
"""
import math
import pathlib
import random
import struct

REPEAT, DRIFT, INTEGER, STEP, SPECIAL, MAGNITUDE, RAW = 0, 1, 2, 3, 4, 5, 6
# Indices into the harness's tables.
DRIFT_0_3, DRIFT_0_6, DRIFT_1_0, DRIFT_1_2 = 0, 1, 3, 4
NAN, POS_INF, NEG_INF, NEG_ZERO, MAX = 0, 1, 2, 4, 5
# Indices into the harness's table of tolerances (tolerance_of).
EPSILON, ZERO, TWO_EPS, POINT_3, ONE_AND_A_QUARTER = 0, 1, 3, 6, 9


def header(double, workers, palette, stride_choice=0, routing=(0, 0), tolerance=EPSILON):
    """The header byte and the routing byte. A routing choice sets the pipeline's threshold for
    the points or the runs to 1, to their count, to their count plus one, or to the maximum; the
    tolerance is an index into the harness's table."""
    return bytes([int(double) | ((workers - 1) << 1) | (int(palette) << 4) | (stride_choice << 6),
                  routing[0] | (routing[1] << 2) | (tolerance << 4)])


def token(kind, arg=0):
    return bytes([(arg << 3) | kind])


def integer(v):
    return token(INTEGER, v + 16)


def step(quarters):
    return token(STEP, quarters + 16)


def raw(value, double):
    return token(RAW) + struct.pack("<d" if double else "<f", value)


def triangle(i, half_period, low, high):
    phase = i % (2 * half_period)
    rise = phase if phase <= half_period else 2 * half_period - phase
    return low + (high - low) * rise // half_period


def zigzag(double, workers, runs, plateau_every=0, specials=(), routing=(0, 0), tolerance=EPSILON):
    """x steps by 1 per run, every third point repeats its x; y is a steep triangle wave."""
    out = bytearray(header(double, workers, True, routing=routing, tolerance=tolerance))
    special_at = dict(specials)
    for i in range(runs):
        for repeat in range(2 if i % 3 == 0 else 1):
            out += step(4) if repeat == 0 else token(REPEAT)
            if i in special_at and repeat == 0:
                out += token(SPECIAL, special_at[i])
            elif plateau_every and i % plateau_every == 1:
                out += token(REPEAT)  # an exactly equal y: consolidation merges the runs
            else:
                out += integer(triangle(i, 4, -12, 12))
    return bytes(out)


def raster_raw(double, workers, lines, points_per_line, tolerance=EPSILON):
    """A raster of vertical-ish strokes written as raw values with inexact decimal steps."""
    out = bytearray(header(double, workers, False, routing=(1, 2), tolerance=tolerance))
    fmt = "<d" if double else "<f"
    for line in range(lines):
        for k in range(points_per_line):
            t = k if line % 2 == 0 else points_per_line - 1 - k
            out += struct.pack(fmt, line * 0.1 + t * 0.013)
            out += struct.pack(fmt, t * 0.7 - 3.0)
    return bytes(out)


def drift(double, workers, points, tolerance=EPSILON):
    """x and y creep by fractions of eps, so runs are cut by the key, not neighbours."""
    out = bytearray(header(double, workers, True, stride_choice=2, routing=(0, 1), tolerance=tolerance))
    drifts = [DRIFT_0_6, DRIFT_0_6, DRIFT_1_0, DRIFT_1_2]
    for i in range(points):
        out += token(DRIFT, drifts[i % len(drifts)]) if i % 7 else step(2)
        out += token(DRIFT, drifts[(i // 2) % len(drifts)]) if i % 5 else integer(triangle(i, 3, -6, 6))
    return bytes(out)


def creeping_zigzag(double, workers, points, tolerance=EPSILON):
    """Every point its own run and a steep zig-zag of three-point corners whose y creeps within
    the tolerance. At the corners that straddle a chunk boundary the creep crosses the
    tolerance, so that chunked consolidation groups them differently from the sequential one."""
    out = bytearray(header(double, workers, True, routing=(3, 1), tolerance=tolerance))
    chunk = -(-points // workers)
    boundaries = set(range(chunk, points, chunk))
    for i in range(points):
        corner, position = divmod(i + 1, 3)
        out += step(1)
        if position == 0:
            # Corners at y = 0, where the creep is not lost to rounding, and at y = 3.
            out += integer(triangle(corner, 1, 0, 3))
        else:
            out += token(DRIFT, DRIFT_0_6 if 3 * corner in boundaries else DRIFT_0_3)
    return bytes(out)


def magnitudes(double, workers, points):
    """Huge and tiny magnitudes, where squared distances overflow or underflow."""
    out = bytearray(header(double, workers, True, stride_choice=1, routing=(2, 0)))
    for i in range(points):
        out += token(MAGNITUDE, (i * 5) % 32)
        out += token(MAGNITUDE, (i * 11 + 3) % 32) if i % 2 else integer(triangle(i, 2, -8, 8))
    return bytes(out)


def random_raw(double, workers, points, seed):
    rng = random.Random(seed)
    out = bytearray(header(double, workers, False, stride_choice=3, routing=(3, 0)))
    fmt = "<d" if double else "<f"
    for _ in range(points):
        out += struct.pack(fmt, rng.choice([0.0, 1.0, -1.0, rng.uniform(-5, 5), math.inf]))
        out += struct.pack(fmt, rng.uniform(-10, 10))
    return bytes(out)


SEEDS = {
    "zigzag-float32": zigzag(False, 4, 40),
    "zigzag-sequential-float64": zigzag(True, 1, 40, routing=(0, 0)),
    "zigzag-plateaus-float64": zigzag(True, 3, 60, plateau_every=4, routing=(0, 1)),
    "zigzag-extremes-float32": zigzag(False, 2, 40, specials=[(5, NAN), (12, POS_INF), (13, NEG_INF),
                                                              (20, NEG_ZERO), (27, MAX)]),
    "raster-raw-float64": raster_raw(True, 5, 4, 12),
    "raster-raw-float32": raster_raw(False, 2, 3, 10),
    "drift-float64": drift(True, 5, 80),
    "drift-float32": drift(False, 3, 80),
    "creeping-zigzag-float64": creeping_zigzag(True, 3, 90),
    "creeping-zigzag-float32": creeping_zigzag(False, 4, 96),
    "magnitudes-float64": magnitudes(True, 4, 40),
    "random-raw-float32": random_raw(False, 5, 24, seed=7),
    # Tolerances other than machine epsilon: x levels one apart join in pairs; drifts of up to
    # 1.2 eps join within 2 eps; strokes of 0.013 steps join over 0.3; and at zero nothing joins.
    "zigzag-tolerant-float64": zigzag(True, 3, 60, plateau_every=4, routing=(0, 1), tolerance=ONE_AND_A_QUARTER),
    "drift-two-eps-float32": drift(False, 3, 80, tolerance=TWO_EPS),
    "raster-raw-tolerant-float64": raster_raw(True, 2, 4, 12, tolerance=POINT_3),
    "creeping-zigzag-zero-float64": creeping_zigzag(True, 3, 90, tolerance=ZERO),
}


def main():
    target = pathlib.Path(__file__).resolve().parent / "corpus"
    target.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (target / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds, {sum(map(len, SEEDS.values()))} bytes, to {target}")


if __name__ == "__main__":
    main()
