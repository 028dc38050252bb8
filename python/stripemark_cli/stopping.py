"""The mark of an interrupted build, pushed to every worker of its cluster (imported only where
distributed is installed).

A task asks, before it reads its layer and again before it writes, whether its run was
interrupted. Asking the scheduler cost a round trip each time (two a layer, on a busy machine a
sixth of a layer's time on a worker); instead the client, once interrupted, registers this
plugin, which the scheduler sends to each worker, and to any that joins later, and which marks
the run stopped in the worker's own process, where a task looks it up without a message.
"""

from __future__ import annotations

from typing import Any

from distributed.diagnostics.plugin import WorkerPlugin

__all__ = ["RunStopped", "STOPPED_RUNS"]

#: The runs interrupted, by name, as this process was told.
STOPPED_RUNS: set[str] = set()


class RunStopped(WorkerPlugin):
    """Marks the run ``run`` stopped on each worker it is set up on."""

    def __init__(self, run: str) -> None:
        self.run = run

    def setup(self, worker: Any) -> None:
        STOPPED_RUNS.add(self.run)
