"""What a build pushes once to every worker of its cluster, in worker plugins, which the
scheduler also sends to any worker that joins later (imported only where distributed is
installed).

- The run's step and input guard, which every task needs. Sent with each task, they were
  pickled again for each one, and the guard lists every input: a build of 2,000 files spent
  40 ms sending each task, so many files cost the square of their number.
- The mark of an interrupted run. A task asks, before it reads its layer and again before it
  writes, whether its run was interrupted; asking the scheduler cost a round trip each time (two
  a layer, on a busy machine a sixth of a layer's time on a worker). Instead the client, once
  interrupted, registers a plugin that marks the run stopped in the worker's own process, where
  a task looks it up without a message.
"""

from __future__ import annotations

from typing import Any

from distributed.diagnostics.plugin import WorkerPlugin

__all__ = ["RUNS", "RunShared", "RunStopped", "STOPPED_RUNS"]

#: The step and input guard of each run, by name, as this process was given them.
RUNS: dict[str, tuple[Any, Any]] = {}

#: The runs interrupted, by name, as this process was told.
STOPPED_RUNS: set[str] = set()


class RunShared(WorkerPlugin):
    """Gives each worker it is set up on the step and input guard of the run ``run``."""

    def __init__(self, run: str, step: Any, guard: Any) -> None:
        self.run = run
        self.step = step
        self.guard = guard

    def setup(self, worker: Any) -> None:
        RUNS[self.run] = (self.step, self.guard)

    def teardown(self, worker: Any) -> None:
        RUNS.pop(self.run, None)


class RunStopped(WorkerPlugin):
    """Marks the run ``run`` stopped on each worker it is set up on."""

    def __init__(self, run: str) -> None:
        self.run = run

    def setup(self, worker: Any) -> None:
        STOPPED_RUNS.add(self.run)
