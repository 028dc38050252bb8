"""Whole builds on Dask: one task per layer, on a local cluster of worker processes or on an
existing scheduler.

Each task is a file and the position of one of its layers, never arrays: the worker reads that
layer itself (files of many layers are opened once per worker and each layer sampled alone),
annotates it and writes its outputs through the same step as the command's own loop
(``_Run._annotate`` of :mod:`stripemark_cli.cli`), so the output rules of
:mod:`stripemark_cli.outputs` and the atomic writer hold unchanged. A worker runs one task at a
time (one thread), so it holds one layer at a time. The client prints each layer's summary line,
or its failure in one line, as the layer finishes; a failing layer stops none of the others.

Which input wrote which output is kept on the scheduler (its metadata, under a lock), so that
no two tasks write one file: the client reserves the outputs of the inputs whose names are
known before they are read, in the order of the inputs, as the command does; the outputs of the
layers of a file of many layers are reserved by the task that writes them, first come.
"""

from __future__ import annotations

import logging
import os
import secrets
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

from .formats.base import Layers, layer_at
from .layer import LayerError, ReadOptions
from .outputs import Claims, OutputError, overwrite_problem
from .progress import Progress

if TYPE_CHECKING:
    from .cli import _Run
    from .inputs import InputGuard, Source

__all__ = ["ClusterUnavailable", "Task", "run_build"]

DASK_EXTRA = "pip install 'stripemark[dask]'"


class ClusterUnavailable(Exception):
    """No cluster to run on; ``code`` is the exit status (2: a wrong address, 1 otherwise)."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


class Task(NamedTuple):
    """One layer to annotate: the input, the layer's position in it, and the token under which
    its outputs are reserved."""

    source: Source
    position: int
    token: str


class ClusterClaims(Claims):
    """The record of which input wrote which output, on the scheduler, shared by every task."""

    def __init__(self, guard: InputGuard, run: str, token: str) -> None:
        super().__init__(guard)
        self._run = run
        self._token = token

    def check(self, target: Path, label: str | None = None) -> None:
        from distributed import Lock, get_client

        self.check_input(target)
        client = get_client()
        key = [self._run, os.path.realpath(target)]
        with Lock(self._run):
            earlier = client.get_metadata(key, default=None)
            if earlier is not None and earlier[0] != self._token:
                raise OutputError(overwrite_problem(target, earlier[1]))
            client.set_metadata(key, [self._token, label])

    def record(self, target: Path, label: str) -> None:
        pass  # reserved when checked


def reserve(client: Any, run: str, target: Path, token: str, label: str) -> str | None:
    """Reserves ``target`` for ``token`` unless another holds it; then, why not."""
    key = [run, os.path.realpath(target)]
    earlier = client.get_metadata(key, default=None)
    if earlier is not None and earlier[0] != token:
        return overwrite_problem(target, earlier[1])
    client.set_metadata(key, [token, label])
    return None


def connect(scheduler: str | None, workers: int, timeout: float) -> tuple[Any, Any]:
    """The client, and the local cluster it runs on (None for a scheduler's)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        raise ClusterUnavailable(f"--workers and --scheduler need dask and distributed, which "
                                 f"are not installed: {DASK_EXTRA}", 2) from None
    if scheduler is not None:
        try:
            return Client(scheduler, timeout=timeout), None
        except ValueError as error:
            raise ClusterUnavailable(
                f"--scheduler {scheduler} is not a scheduler address: {error}", 2) from None
        except OSError as error:
            # Distributed retries until the timeout; its message says so and names the address.
            raise ClusterUnavailable(f"cannot reach the scheduler: {error}", 1) from None
    # One thread per worker: a worker holds the one layer it annotates. The workers are
    # processes, so they annotate in parallel on any interpreter.
    # Its logs are silenced: each failure is reported once, in one line, by the client. Its
    # web server takes a free port: another cluster on this machine may hold the usual one.
    # The workers fork from a server that has imported what a task needs, instead of each
    # starting an interpreter and importing it again: a second or two less at the start.
    import multiprocessing

    import dask

    multiprocessing.set_forkserver_preload(["numpy", "stripemark", "stripemark_cli.cli",
                                            "stripemark_cli.builds", "distributed"])
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def run_build(run: _Run, sources: Sequence[Source], opened: dict[int, Layers | LayerError],
              scheduler: str | None, workers: int, timeout: float, shown: bool) -> tuple[int, int]:
    """Annotates every layer of ``sources`` on the cluster; (annotated, failed)."""
    from .cli import PROGRAM, Failure, report

    client, cluster = connect(scheduler, workers, timeout)
    name = f"stripemark-{secrets.token_hex(8)}"
    annotated = failed = 0
    progress: Progress | None = None
    try:
        tasks: list[Task] = []
        failures: list[str] = []
        for number, source in enumerate(sources):
            layers = opened.pop(number) if number in opened else run._open(source)
            if isinstance(layers, LayerError):
                failures.append(f"{source.label}: {layers}")
                continue
            if not len(layers):
                failures.append(f"{source.label}: the file holds no layers")
                continue
            for position in range(len(layers)):
                token = f"{number}:{position}"
                if not source.layered:
                    problem = _reserve_known(client, name, run, source, token)
                    if problem is not None:
                        failures.append(f"{source.label}: {problem}")
                        continue
                tasks.append(Task(source, position, token))
        progress = Progress(len(tasks) + len(failures), shown)
        for line in failures:
            progress.write(f"{PROGRAM}: error: {line}", sys.stderr)
            progress.update()
        failed = len(failures)
        # pure=False: a file may change between runs, so no result may come from a cache.
        futures = {client.submit(annotate_task, run, task, name, pure=False,
                                 key=f"{name}-{task.token}"): task for task in tasks}
        from distributed import as_completed

        for future in as_completed(futures):
            task = futures.pop(future)
            try:
                outcome: str | Failure = future.result()
            except Exception as error:  # a worker lost, or a fault of the task itself
                which = (f" (its layer number {task.position + 1})" if task.source.layered
                         else "")
                outcome = Failure(f"{task.source.label}{which}: failed on the cluster: "
                                  f"{type(error).__name__}: {error}")
            finally:
                future.release()
            if report(progress, outcome):
                failed += 1
            else:
                annotated += 1
            progress.update()
    finally:
        if progress is not None:
            progress.close()
        try:
            client.set_metadata([name], None)  # the run's record of outputs, on the scheduler
        except Exception:  # noqa: BLE001 - the scheduler may be gone; nothing is left to undo
            pass
        client.close()
        if cluster is not None:
            cluster.close()
    return annotated, failed


def _reserve_known(client: Any, name: str, run: _Run, source: Source, token: str) -> str | None:
    assert run.outputs is not None
    for destination in run.outputs.destinations:
        target = destination.for_name(source.name)
        if target is not None:
            problem = reserve(client, name, target, token, source.label)
            if problem is not None:
                return problem
    return None


# The files of many layers a worker has open, by path and options: each is read and checked
# once per worker, not once per layer (tasks arrive unpickled, so the key is the path).
_OPENED: dict[tuple[str, ReadOptions], Layers | LayerError] = {}
_KEPT_OPEN = 2


def _opened(source: Source, options: ReadOptions) -> Layers | LayerError:
    key = (os.path.realpath(source.path) if source.path is not None else source.label, options)
    if key not in _OPENED:
        while len(_OPENED) >= _KEPT_OPEN:
            del _OPENED[next(iter(_OPENED))]
        try:
            _OPENED[key] = source.open(options)
        except LayerError as error:
            _OPENED[key] = error
    return _OPENED[key]


def annotate_task(run: _Run, task: Task, name: str) -> Any:
    """On a worker: reads the layer of ``task``, annotates it, writes its outputs; the summary
    line, or the :class:`~stripemark_cli.cli.Failure`."""
    from .cli import Failure

    assert run.outputs is not None and run.guard is not None
    run.outputs.share_claims(ClusterClaims(run.guard, name, task.token))
    layers = (_opened(task.source, run.options) if task.source.layered
              else run._open(task.source))
    if isinstance(layers, LayerError):
        return Failure(f"{task.source.label}: {layers}")
    try:
        layer = layer_at(layers, task.position)
    except LayerError as error:
        return Failure(f"{task.source.label}: {error}")
    label = run.label(task.source, layer)
    try:
        return run._annotate(task.source, layer, label)
    except Failure as failure:
        return Failure(f"{label}: {failure}")
