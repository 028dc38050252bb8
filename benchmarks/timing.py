"""The timing the benchmark scripts share: the best of several calls, by the wall clock
(time.perf_counter), so that a figure is the least the machine's load let through."""

from __future__ import annotations

import time
from typing import Any, Callable


def best_with_result(call: Callable[[], Any], repeat: int) -> tuple[float, Any]:
    """The least time of ``repeat`` calls of ``call``, in seconds, and the last call's result."""
    best = float("inf")
    result = None
    for _ in range(repeat):
        started = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - started)
    return best, result


def best_of(call: Callable[[], Any], repeat: int) -> float:
    """The least time of ``repeat`` calls of ``call``, in seconds."""
    return best_with_result(call, repeat)[0]
