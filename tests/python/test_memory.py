"""Exhausted memory ends the process with a fixed message: it is never turned into a Python
exception, and no result comes back."""

import os
import re
import signal
import subprocess
import sys
import textwrap

import pytest

sanitized = bool(os.environ.get("STRIPEMARK_SANITIZED")) or "libasan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.skipif(
    sanitized, reason="AddressSanitizer reserves address space of its own and reports allocation failures itself"
)

# The child builds its inputs, makes one small call so that NumPy's C API, the borrow
# registry and the worker pool are set up, then caps its address space a little above what it
# already maps: less headroom than the first working list of the big call needs.
CHILD = """
    import re
    import resource
    import numpy as np
    import stripemark

    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    x = np.arange({n}, dtype="{dtype}")
    y = {y}
    stripemark.annotate_scanlines(x[:{warm_up}], y[:{warm_up}])
    with open("/proc/self/status") as status:
        mapped = int(re.search(r"VmSize:\\s*(\\d+) kB", status.read()).group(1)) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, resource.getrlimit(resource.RLIMIT_AS)[1]))
    print("address space capped", flush=True)
    ids = stripemark.annotate_scanlines(x, y)
    print("result", ids.shape, flush=True)
"""

HEADROOM = 32 << 20
CPUS = len(os.sched_getaffinity(0))
RUN_BYTES = {"float64": 32, "float32": 24}  # x, y_mean, first, last
TURN_BYTES = {"float64": 56, "float32": 40}  # run_index, two distances, x, y_mean, first, last

# Every point its own run and its own merged run, y alternating: every run is a turn, so the
# two turn lists grow to n / 2 records each.
ZIGZAG = 'np.arange({n}, dtype="{dtype}") % 2'
# One merged run of all points: no working list of any size, only the result array.
FLAT = 'np.zeros({n}, dtype="{dtype}")'


def failed_size_is_a_list(size, n, dtype, workers):
    """Whether `size` bytes is what one of the call's lists needs: the chunked stage's store of
    one record per point, or a turn list grown to some number of records (it grows by doubling,
    and the old block is still held while the new one is taken, so the failing size can be
    below the headroom)."""
    if workers >= 2 and size == n * RUN_BYTES[dtype]:
        return True
    return size >= 1 << 20 and size % TURN_BYTES[dtype] == 0 and size // TURN_BYTES[dtype] <= n


def child_script(n, dtype, y):
    return textwrap.dedent(CHILD).format(n=n, dtype=dtype, y=y.format(n=n, dtype=dtype), warm_up=500_000,
                                         headroom=HEADROOM)


CASES = [
    # n, dtype, CPUs (and so workers of the pool), the y coordinates
    pytest.param(20_000_000, "float64", 1, ZIGZAG, id="float64-turn-lists"),
    pytest.param(16_000_000, "float32", 1, ZIGZAG, id="float32-turn-lists"),
    pytest.param(
        20_000_000, "float64", 2, FLAT, id="float64-chunked-store",
        marks=pytest.mark.skipif(CPUS < 2, reason="the chunked stage needs two CPUs"),
    ),
]


@pytest.mark.parametrize("n, dtype, cpus, y", CASES)
def test_exhausted_memory_aborts_with_the_size_that_failed(n, dtype, cpus, y, tmp_path):
    script = child_script(n, dtype, y)
    # The worker pool sizes itself from the CPUs the process may run on.
    cpu_list = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:cpus])
    env = {k: v for k, v in os.environ.items() if k != "PYTHONFAULTHANDLER"}
    done = subprocess.run(
        ["taskset", "-c", cpu_list, sys.executable, "-P", "-c", script],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300,
    )
    assert done.stdout == "address space capped\n", done.stderr
    assert done.returncode == -signal.SIGABRT, done.stderr
    # Nothing else on stderr: no traceback, no exception report. Two chunks failing at once
    # may each get their line out before the abort.
    reports = [re.fullmatch(r"memory allocation of (\d+) bytes failed", line) for line in done.stderr.splitlines()]
    assert reports and all(reports), done.stderr
    for report in reports:
        assert failed_size_is_a_list(int(report.group(1)), n, dtype, cpus), done.stderr


def test_a_result_array_numpy_cannot_create_raises_the_internal_failure(tmp_path):
    """The result array comes from NumPy, so its failure is NumPy's MemoryError: reported to
    the unraisable hook and raised as the internal-failure exception, the process going on."""
    script = child_script(20_000_000, "float64", FLAT).replace(
        'ids = stripemark.annotate_scanlines(x, y)\nprint("result", ids.shape, flush=True)\n',
        "try:\n    stripemark.annotate_scanlines(x, y)\n"
        "except BaseException as error:\n"
        "    print(type(error).__name__, isinstance(error, Exception), error, flush=True)\n",
    )
    done = subprocess.run(
        ["taskset", "-c", "0", sys.executable, "-P", "-c", script],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "address space capped\nInternalFailure False NumPy could not create the result array\n"
    assert "MemoryError" in done.stderr
