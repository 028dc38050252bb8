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
    y = np.zeros({n}, dtype="{dtype}")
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
RECORD_BYTES = {"float64": 32, "float32": 24}  # one run: x, y_mean, first, last


def list_sizes(n, dtype, workers):
    """Byte sizes of the lists a call on n points may allocate first: the run list, whole
    (n records, one run per point here) or as reserved up front (n / 2); with the chunked
    stage, a chunk's runs, whole or reserved; and the output array of n int32 ids. All of
    them exceed the headroom, so whichever comes first cannot be had."""
    chunk = -(-n // workers)
    records = {n, n // 2} | ({chunk, chunk // 2} if workers >= 2 else set())
    return {count * RECORD_BYTES[dtype] for count in records} | {n * 4}


CASES = [
    # n, dtype, CPUs, and so workers, of the pool
    pytest.param(20_000_000, "float64", 1, id="float64"),
    pytest.param(16_000_000, "float32", 1, id="float32"),
    pytest.param(
        20_000_000, "float64", 2, id="float64-chunked",
        marks=pytest.mark.skipif(CPUS < 2, reason="the chunked stage needs two CPUs"),
    ),
]


@pytest.mark.parametrize("n, dtype, cpus", CASES)
def test_exhausted_memory_aborts_with_the_size_that_failed(n, dtype, cpus, tmp_path):
    sizes = list_sizes(n, dtype, cpus)
    assert min(sizes) > HEADROOM
    script = textwrap.dedent(CHILD).format(n=n, dtype=dtype, warm_up=500_000, headroom=HEADROOM)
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
    assert {int(report.group(1)) for report in reports} <= sizes, done.stderr
