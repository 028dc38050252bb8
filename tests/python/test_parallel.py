"""Routing of stages 1 and 2 to their chunked forms, observed through the ids.

Each input plants a drift within the tolerance right at the middle chunk boundary, where the
chunked and the sequential forms cut differently; the plain-Python model says which ids each
form gives, and the module must give exactly one of them.
"""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import stripemark
import reference

SEGMENT_MIN = reference.PARALLEL_MIN_POINTS
CONSOLIDATE_MIN = reference.PARALLEL_MIN_RUNS
EPS = np.finfo(np.float64).eps

two_workers = pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 2, reason="the worker pool needs two CPUs for the chunked stages"
)


def oblique_raster(n, lines=100, angle_deg=60.0, spacing=1e-4, length=0.012):
    """A serpentine of `lines` parallel lines, n samples in all; every sample its own x."""
    per_line = -(-n // lines)
    d = np.array([np.cos(np.deg2rad(angle_deg)), np.sin(np.deg2rad(angle_deg))])
    normal = np.array([-d[1], d[0]])
    t = np.linspace(0.0, length, per_line)
    parts = [np.outer(t if k % 2 == 0 else t[::-1], d) + k * spacing * normal for k in range(lines)]
    path = np.concatenate(parts)[:n]
    return path[:, 0].copy(), path[:, 1].copy()


def segmentation_drift(n):
    """x drifts 0, 0.6 eps, 1.2 eps across the stage-1 chunk boundary; y dips so that the
    extra run the sequential form cuts there reverses the path."""
    b = -(-n // 2)
    x, y = oblique_raster(n)
    x -= x[b - 1]
    step = abs(y[b] - y[b - 1])
    x[b - 1 : b + 2] = [0.0, 0.6 * EPS, 1.2 * EPS]
    y[b] = y[b - 1] + 2 * step
    y[b + 1] = y[b - 1] + 0.5 * step
    return x, y


def consolidation_drift(n):
    """n samples, each its own run; y drifts against the direction of travel by 0.6 eps steps
    across the stage-2 chunk boundary."""
    b = -(-n // 2)
    x, y = oblique_raster(n)
    y -= y[b - 1]
    direction = np.sign(y[b - 1] - y[b - 2])
    y[b - 1 : b + 2] = -direction * np.array([0.0, 0.6 * EPS, 1.2 * EPS])
    return x, y


CASES = {
    # name: (input builder, n, chunked stage 1, chunked stage 2)
    "segment-500000": (segmentation_drift, SEGMENT_MIN, SEGMENT_MIN, 10**12),
    "segment-499999": (segmentation_drift, SEGMENT_MIN - 1, 0, 10**12),
    "consolidate-250000": (consolidation_drift, CONSOLIDATE_MIN, 10**12, CONSOLIDATE_MIN),
    "consolidate-249999": (consolidation_drift, CONSOLIDATE_MIN - 1, 10**12, 0),
}


@pytest.fixture(scope="module")
def routed(request):
    """For each case: the input, the ids of the sequential form and of the chunked form."""
    cache = {}

    def get(name):
        if name not in cache:
            build, n, min_points, min_runs = CASES[name]
            x, y = build(n)
            sequential = reference.annotate(x, y, workers=1)
            chunked = reference.annotate(x, y, workers=2, min_points=min_points, min_runs=min_runs)
            # Without a difference the case could not tell the forms apart.
            assert not np.array_equal(sequential, chunked)
            cache[name] = (x, y, sequential, chunked)
        return cache[name]

    return get


def ids_on_cpus(cpus, inputs, folder):
    """The module's ids for each (x, y) of ``inputs``, in a fresh process that may run only on
    ``cpus``: its pool has one worker for each, so its chunks are cut where they are here."""
    for number, (x, y) in enumerate(inputs):
        np.save(folder / f"{number}-x.npy", x)
        np.save(folder / f"{number}-y.npy", y)
    script = f"""
import numpy as np, stripemark
for number in range({len(inputs)}):
    x = np.load(r'{folder}/%d-x.npy' % number); y = np.load(r'{folder}/%d-y.npy' % number)
    np.save(r'{folder}/%d-ids.npy' % number, stripemark.annotate_scanlines(x, y))
"""
    subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", script],
                   check=True)
    return [np.load(folder / f"{number}-ids.npy") for number in range(len(inputs))]


# The drifts sit where two chunks meet; a pool of three workers would cut elsewhere.
TWO_CPUS = sorted(os.sched_getaffinity(0))[:2]


@two_workers
def test_routing_at_the_thresholds(routed, tmp_path):
    cases = [("segment-500000", True), ("segment-499999", False),
             ("consolidate-250000", True), ("consolidate-249999", False)]
    got = ids_on_cpus(TWO_CPUS, [routed(name)[:2] for name, _ in cases], tmp_path)
    for (name, expect_chunked), ids in zip(cases, got):
        _, _, sequential, chunked = routed(name)
        np.testing.assert_array_equal(ids, chunked if expect_chunked else sequential,
                                      err_msg=name)


def test_one_worker_takes_the_sequential_forms_at_every_size(routed, tmp_path):
    names = ["segment-500000", "consolidate-250000"]
    got = ids_on_cpus(TWO_CPUS[:1], [routed(name)[:2] for name in names], tmp_path)
    for name, ids in zip(names, got):
        np.testing.assert_array_equal(ids, routed(name)[2], err_msg=name)


def staircase_raster(lines=100, groups_per_line=500):
    """Oblique serpentine lines drawn as staircases: two samples share each x exactly, five
    such runs share each y exactly. The chunk boundaries of both stages (points 250000, runs
    125000) fall where a run and a group begin."""
    xs, ys = [], []
    for line in range(lines):
        steps = np.arange(groups_per_line) if line % 2 == 0 else np.arange(groups_per_line)[::-1]
        gx = 0.001 * steps
        gy = 0.0005 * steps + 0.02 * line
        run_x = gx[:, None] + 0.0002 * np.arange(5)[None, :]
        xs.append(np.repeat(run_x.ravel(), 2))
        ys.append(np.repeat(gy, 10))
    return np.concatenate(xs), np.concatenate(ys)


@two_workers
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_exactly_equal_values_cut_alike_in_both_forms(dtype):
    x, y = staircase_raster()
    x, y = x.astype(dtype), y.astype(dtype)
    assert len(x) == SEGMENT_MIN
    ids = stripemark.annotate_scanlines(x, y)
    assert ids.max() > 50
    np.testing.assert_array_equal(ids, reference.annotate(x, y, workers=1))


@two_workers
def test_concurrent_calls_above_the_thresholds_match_one_thread(routed):
    inputs = [routed("segment-500000")[:2], routed("consolidate-250000")[:2]]
    x, y = staircase_raster()
    inputs += [(x, y), (x.astype(np.float32), y.astype(np.float32))]
    expected = [stripemark.annotate_scanlines(a, b) for a, b in inputs]
    threads_per_input = 2
    barrier = threading.Barrier(len(inputs) * threads_per_input)
    results = {}

    def work(key, a, b):
        barrier.wait()
        results[key] = [stripemark.annotate_scanlines(a, b) for _ in range(3)]

    threads = [
        threading.Thread(target=work, args=((i, t), a, b))
        for i, (a, b) in enumerate(inputs)
        for t in range(threads_per_input)
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (i, _), got in results.items():
        for ids in got:
            np.testing.assert_array_equal(ids, expected[i])
    assert len(results) == len(threads)
