"""Nothing a call takes outlives it: references to the inputs, borrows in the shared registry,
the result once dropped, and resident memory over many calls."""

import gc
import os
import sys
import types
import weakref

import numpy as np
import pytest

import stripemark

f = stripemark.annotate_scanlines

sanitized = bool(os.environ.get("STRIPEMARK_SANITIZED")) or "libasan" in os.environ.get("LD_PRELOAD", "")
resident_memory_test = pytest.mark.skipif(
    sanitized, reason="AddressSanitizer holds freed blocks in quarantine, so resident memory grows without a leak"
)


def serpentine(n, lines=20, dtype=np.float64):
    per_line = -(-n // lines)
    t = np.linspace(0.0, 0.012, per_line)
    k = np.arange(lines)[:, None]
    along = np.where(k % 2 == 0, t, t[::-1])
    x = (0.5 * along - 0.8660254037844386e-4 * k).ravel()[:n]
    y = (0.8660254037844386 * along + 0.5e-4 * k).ravel()[:n]
    return x.astype(dtype), y.astype(dtype)


@pytest.fixture(scope="module")
def a():
    """Every argument of the calls below, made once, so that their reference counts can be
    compared before and after."""
    x64, y64 = serpentine(1000)
    x32, y32 = serpentine(1000, dtype=np.float32)
    wide = np.zeros(2000)
    return types.SimpleNamespace(
        x64=x64, y64=y64, x32=x32, y32=y32,
        y64_short=y64[:-1], y64_reversed=y64[::-1], wide=wide, wide_strided=wide[::2],
        matrix=np.zeros((2, 1000)), ints=np.zeros(1000, np.int64), swapped=x64.astype(">f8"),
        listed=[0.0, 1.0],
    )


def refused_borrow(a, testing):
    testing.take_write_borrow(a.x64)
    try:
        f(a.x64, a.y64)
    finally:
        testing.release_write_borrow(a.x64)


CALLS = {
    # name: (call, exception class it raises, "internal", or None)
    "float64": (lambda a: f(a.x64, a.y64), None),
    "float32": (lambda a: f(a.x32, a.y32), None),
    "keywords": (lambda a: f(y=a.y32, x=a.x32), None),
    "same-array-twice": (lambda a: f(a.x64, a.x64), None),
    "missing-y": (lambda a: f(a.x64), TypeError),
    "three-positional": (lambda a: f(a.x64, a.y64, a.x64), TypeError),
    "multiple-values": (lambda a: f(a.x64, x=a.y64), TypeError),
    "unexpected-keyword": (lambda a: f(a.x64, a.y64, z=a.x32), TypeError),
    # x passes the float64 test and y the float32 one: both borrows are taken and dropped.
    "mixed-dtypes": (lambda a: f(a.x64, a.y32), TypeError),
    "mixed-dtypes-swapped": (lambda a: f(a.x32, a.y64), TypeError),
    "two-dimensional": (lambda a: f(a.matrix, a.y64), TypeError),
    "integer": (lambda a: f(a.x64, a.ints), TypeError),
    "byte-swapped": (lambda a: f(a.swapped, a.y64), TypeError),
    "list": (lambda a: f(a.listed, a.y64), TypeError),
    "length-mismatch": (lambda a: f(a.x64, a.y64_short), ValueError),
    "x-strided": (lambda a: f(a.wide_strided, a.y64), ValueError),
    "y-reversed": (lambda a: f(a.x64, a.y64_reversed), ValueError),
    "refused-borrow": (refused_borrow, "internal"),
}


def make_call(name, a, request):
    call, raises = CALLS[name]
    if call is refused_borrow:
        testing = request.getfixturevalue("testing_module")
        call = lambda a: refused_borrow(a, testing)  # noqa: E731

    def once():
        try:
            call(a)
        except BaseException as error:
            if raises == "internal":
                # The module's own failure class, derived from BaseException alone.
                assert type(error).__bases__ == (BaseException,), repr(error)
            else:
                assert raises is not None and type(error) is raises, repr(error)
        else:
            assert raises is None

    return once


def reference_counts(a):
    return {name: sys.getrefcount(value) for name, value in vars(a).items()}


@pytest.mark.parametrize("name", CALLS)
def test_inputs_keep_their_reference_counts(name, a, request):
    once = make_call(name, a, request)
    once()
    before = reference_counts(a)
    for _ in range(50):
        once()
    assert reference_counts(a) == before


@pytest.mark.parametrize("name", CALLS)
def test_no_borrow_outlives_its_call(name, a, request, testing_module):
    once = make_call(name, a, request)
    for _ in range(3):
        once()
    assert testing_module.active_borrows() == 0


def test_dropped_result_is_freed(a):
    ids = f(a.x64, a.y64)
    assert ids.max() > 3
    alive = weakref.ref(ids)
    del ids
    assert alive() is None


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@resident_memory_test
@pytest.mark.parametrize("n, calls", [(2000, 10_000), (100_000, 300)], ids=["small-often", "large"])
def test_resident_memory_stays_flat(n, calls):
    x, y = serpentine(n)
    for _ in range(max(50, calls // 10)):
        f(x, y)
    gc.collect()
    before = resident_bytes()
    for _ in range(calls):
        f(x, y)
    grown = resident_bytes() - before
    # Keeping each result array alone would add n * 4 bytes per call.
    output_leak = calls * n * 4
    assert grown < output_leak / 10, f"grew by {grown} bytes"


@resident_memory_test
def test_resident_memory_stays_flat_over_failing_calls(a):
    failing = [call for call, raises in CALLS.values() if raises in (TypeError, ValueError)]

    def run(rounds):
        for _ in range(rounds):
            for call in failing:
                try:
                    call(a)
                except (TypeError, ValueError):
                    pass

    run(1000)
    gc.collect()
    before = resident_bytes()
    run(10_000)
    grown = resident_bytes() - before
    # 10_000 rounds of these calls; keeping just one 64-byte message per call would add
    # more than ten times the bound.
    assert grown < 10_000 * len(failing) * 64 / 10, f"grew by {grown} bytes"
