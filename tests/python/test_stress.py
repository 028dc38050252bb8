"""Free-threaded stress: many threads calling at once, on shared arrays, with sizes on both
sides of the chunking thresholds, failing calls between the successful ones, and the first
call of a process made by many threads at the same moment."""

import inspect
import json
import random
import sys
import sysconfig
import textwrap
import threading

import numpy as np
import pytest

import stripemark

# Only a free-threaded build can keep the GIL off; a standard build always has it.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

WRONG_ARRAYS = "x and y must both be 1D numpy arrays of float64 or float32 type"


def serpentine(samples, lines=100, dwell=1, dtype="float64"):
    """An oblique serpentine raster of `samples` positions, each recorded `dwell` times in a
    row, so the run list holds `samples` runs. Imports NumPy itself so that scripts can call
    it before anything else has imported NumPy."""
    import numpy as np

    per_line = -(-samples // lines)
    t = np.linspace(0.0, 0.012, per_line)
    k = np.arange(lines)[:, None]
    along = np.where(k % 2 == 0, t, t[::-1])
    x = (0.5 * along - 0.8660254037844386e-4 * k).ravel()[:samples]
    y = (0.8660254037844386 * along + 0.5e-4 * k).ravel()[:samples]
    return np.repeat(x, dwell).astype(dtype), np.repeat(y, dwell).astype(dtype)


def run_script(run_python, body):
    """The JSON that `body` prints, run in a fresh interpreter with `serpentine` defined."""
    return json.loads(run_python(inspect.getsource(serpentine) + "\n" + textwrap.dedent(body)).stdout)


@pytest.fixture(scope="module")
def cases():
    """name -> (args, kwargs, expected): expected is the single-threaded ids of a call that
    succeeds, or (exception type, message) of one that fails. Every case reads arrays that
    other cases read too, so concurrent calls share buffers and borrow-registry entries."""
    inputs = {
        # (samples, dwell, dtype): stage 1 chunked when samples*dwell >= 500000, stage 2 when
        # samples >= 250000 (given two workers).
        "small-f64": (3000, 1, "float64"),
        "small-f32": (3000, 1, "float32"),
        "points-499999-f64": (499_999, 1, "float64"),
        "points-500000-f32": (500_000, 1, "float32"),
        "runs-249999-f64": (249_999, 2, "float64"),
        "runs-250000-f32": (250_000, 2, "float32"),
        "points-600000-runs-200000-f64": (200_000, 3, "float64"),
    }
    arrays = {
        name: serpentine(samples, lines=30 if samples < 10_000 else 100, dwell=dwell, dtype=dtype)
        for name, (samples, dwell, dtype) in inputs.items()
    }
    table = {name: ((x, y), {}, None) for name, (x, y) in arrays.items()}
    x64, y64 = arrays["points-499999-f64"]
    x32, y32 = arrays["points-500000-f32"]
    sx64, sy64 = arrays["small-f64"]
    table["by-keyword"] = ((), {"y": sy64, "x": sx64}, None)
    # Two views of one buffer: one registry entry read-borrowed twice per call.
    buffer = np.concatenate(arrays["runs-249999-f64"])
    half = len(buffer) // 2
    table["views-of-one-buffer"] = ((buffer[:half], buffer[half:]), {}, None)
    failures = {
        "mixed-dtypes": ((x64, y32[:-1]), {}, (TypeError, WRONG_ARRAYS)),
        "int32-arrays": ((np.zeros(8, np.int32), np.zeros(8, np.int32)), {}, (TypeError, WRONG_ARRAYS)),
        "list-and-array": (([0.0, 1.0], sy64[:2]), {}, (TypeError, WRONG_ARRAYS)),
        "missing-y": ((sx64,), {}, (TypeError, "annotate_scanlines() missing 1 required positional argument: 'y'")),
        "length-mismatch": ((x32[:-1], y32), {}, (ValueError, "Input x and y length mismatch: 499999 vs 500000")),
        "x-strided": ((x32[::2], y32[:250_000]), {}, (ValueError, "x array must be contiguous")),
        "y-reversed": ((sx64, sy64[::-1]), {}, (ValueError, "y array must be contiguous")),
        "mismatch-before-strides": ((x64[::2], y64[::3]), {}, (ValueError, "Input x and y length mismatch: 250000 vs 166667")),
    }
    table.update(failures)
    outcomes = {}
    for name, (args, kwargs, failure) in table.items():
        if failure is None:
            ids = stripemark.annotate_scanlines(*args, **kwargs)
            assert ids.max() > 10, f"{name} gives too few scanlines to tell results apart"
            outcomes[name] = (args, kwargs, ids)
        else:
            outcomes[name] = (args, kwargs, failure)
    return outcomes


def check_call(args, kwargs, expected):
    """Empty when the call gives the expected outcome, otherwise what went wrong."""
    try:
        ids = stripemark.annotate_scanlines(*args, **kwargs)
    except BaseException as error:
        if isinstance(expected, tuple) and type(error) is expected[0] and str(error) == expected[1]:
            return ""
        return f"raised {type(error).__name__}: {error}"
    if isinstance(expected, tuple):
        return f"returned instead of raising {expected[0].__name__}"
    if ids.dtype != np.int32 or not np.array_equal(ids, expected):
        return "ids differ from the single-threaded result"
    return ""


THREADS = 8
CALLS_PER_THREAD = 40


@pytest.fixture(scope="module")
def stress(cases):
    """Runs the stress once; returns the per-call problems, the number of calls made and a
    copy of every input taken beforehand."""
    snapshots = {id(a): (a, a.copy()) for args, kwargs, _ in cases.values() for a in (*args, *kwargs.values())
                 if isinstance(a, np.ndarray)}
    names = sorted(cases)
    barrier = threading.Barrier(THREADS)
    problems, calls = [], []

    def work(index):
        # Every thread makes every kind of call, in its own order.
        schedule = (names * -(-CALLS_PER_THREAD // len(names)))[:CALLS_PER_THREAD]
        random.Random(index).shuffle(schedule)
        barrier.wait()
        for name in schedule:
            args, kwargs, expected = cases[name]
            problem = check_call(args, kwargs, expected)
            calls.append(name)
            if problem:
                problems.append(f"thread {index}, {name}: {problem}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return problems, len(calls), snapshots


def test_concurrent_calls_give_the_single_thread_outcomes(stress):
    problems, calls, _ = stress
    assert problems == []
    assert calls == THREADS * CALLS_PER_THREAD
    assert getattr(sys, "_is_gil_enabled", lambda: True)() is not FREE_THREADED


def test_concurrent_calls_leave_the_inputs_unchanged(stress):
    _, _, snapshots = stress
    for array, before in snapshots.values():
        assert np.array_equal(array, before, equal_nan=True)


def test_concurrent_calls_leave_no_borrow_behind(stress, testing_module):
    assert testing_module.active_borrows() == 0


# The first call of a process sets up NumPy's C API, the borrow registry and the exception
# class; sixteen threads released by one barrier all try that at once.
FIRST_CALL_RACE = """
    import json, sys, threading
    import stripemark
    inputs = [serpentine(4000, lines=40, dtype=dtype) for dtype in ("float64", "float32")]
    barrier = threading.Barrier(16)
    results = [None] * 16

    def work(i):
        x, y = inputs[i % 2]
        barrier.wait()
        try:
            results[i] = stripemark.annotate_scanlines(x, y).tolist()
        except BaseException as error:
            results[i] = f"{type(error).__name__}: {error}"

    threads = [threading.Thread(target=work, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = [stripemark.annotate_scanlines(x, y).tolist() for x, y in inputs]
    print(json.dumps({"gil": getattr(sys, "_is_gil_enabled", lambda: True)(), "results": results, "expected": expected}))
"""


@pytest.mark.parametrize("attempt", range(3))
def test_sixteen_threads_make_the_first_call_together(attempt, run_python):
    outcome = run_script(run_python, FIRST_CALL_RACE)
    assert outcome["gil"] is not FREE_THREADED
    for i, result in enumerate(outcome["results"]):
        assert result == outcome["expected"][i % 2], f"thread {i}"
    assert max(outcome["expected"][0]) > 10 and max(outcome["expected"][1]) > 10


# Half the threads' first call passes lists, so the module itself is what imports NumPy;
# the other half import NumPy in the same moment and call with arrays.
FIRST_CALL_BEFORE_NUMPY = """
    import json, sys, threading
    import stripemark
    imported_before = "numpy" in sys.modules
    barrier = threading.Barrier(8)
    results = [None] * 8

    def work(i):
        barrier.wait()
        try:
            if i % 2 == 0:
                stripemark.annotate_scanlines([0.0, 1.0], [0.0, 1.0])
                results[i] = "no error"
            else:
                x, y = serpentine(4000, lines=40, dtype=("float64", "float32")[i // 2 % 2])
                results[i] = stripemark.annotate_scanlines(x, y).tolist()
        except BaseException as error:
            results[i] = f"{type(error).__name__}: {error}"

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = [stripemark.annotate_scanlines(*serpentine(4000, lines=40, dtype=d)).tolist()
                for d in ("float64", "float32")]
    print(json.dumps({"numpy_before": imported_before, "gil": getattr(sys, "_is_gil_enabled", lambda: True)(),
                      "results": results, "expected": expected}))
"""


@pytest.mark.parametrize("attempt", range(3))
def test_first_calls_while_numpy_is_not_yet_imported(attempt, run_python):
    outcome = run_script(run_python, FIRST_CALL_BEFORE_NUMPY)
    assert outcome["numpy_before"] is False
    assert outcome["gil"] is not FREE_THREADED
    for i, result in enumerate(outcome["results"]):
        if i % 2 == 0:
            assert result == f"TypeError: {WRONG_ARRAYS}", f"thread {i}"
        else:
            assert result == outcome["expected"][i // 2 % 2], f"thread {i}"
