"""Whole builds on Dask: one task per layer, on a local cluster of worker processes or on an
existing scheduler.

Each task is a file and the position of one of its layers, never arrays: the worker reads that
layer itself (files of many layers are opened once per worker and each layer sampled alone),
annotates it and writes its outputs through the same step as the command's own loop
(:class:`stripemark_cli.step.LayerStep`), so the reading options, the output rules of
:mod:`stripemark_cli.outputs` and the atomic writer hold unchanged; it returns only the summary
line. A worker runs one task at a time (one thread), so it holds one layer at a time. The
client prints each layer's summary line, or its failure in one line, as the layer finishes; a
failing layer stops none of the others.

A local cluster takes a second or two to start (distributed imported here, the scheduler, the
workers forked from a server that imports NumPy, distributed and the command once), as long as
a dozen or more layers take to annotate. So it starts in the background while the client
annotates the first layers itself, through the same task function, one after another; once the
workers are up, the client hands them the layers that are left and only collects. An existing scheduler is reached first, before anything is written.

Which task wrote which output is kept in a book: the client reserves the outputs of the inputs
whose names are known before they are read, in the order of the inputs, as the command does;
the outputs of the layers of a file of many layers are reserved by the task that writes them,
first come. The client keeps the book while it annotates alone; on the cluster it lives on the
scheduler (its metadata, under a lock), so that no two tasks write one file.
"""

from __future__ import annotations

import importlib.util
import logging
import os
import secrets
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

from .layer import LayerError, ReadOptions
from .outputs import Claims, OutputError, overwrite_problem
from .progress import Progress
from .step import Failure, LayerStep, Opened, open_source

if TYPE_CHECKING:
    from .inputs import InputGuard, Source

#: How the client reports an outcome: writes its line; True for a failure.
Report = Callable[[Progress, "str | Failure"], bool]

__all__ = ["ClusterUnavailable", "Task", "run_build"]

DASK_EXTRA = "pip install 'stripemark[dask]'"
MISSING = (f"--workers and --scheduler need dask and distributed, which are not installed: "
           f"{DASK_EXTRA}")


class ClusterUnavailable(Exception):
    """No cluster to run on; ``code`` is the exit status (2: a wrong address, 1 otherwise)."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


class Task(NamedTuple):
    """One layer to annotate: the input, the layer's position in it, the token under which
    its outputs are reserved, and the outputs the client reserved for it before any task ran
    (real paths; none for a layer of a file of many layers, whose names are known once read)."""

    source: Source
    position: int
    token: str
    reserved: frozenset[str] = frozenset()


def refusal(earlier: list[Any] | None, target: Path, token: str) -> str | None:
    """Why the task ``token`` may not write ``target`` when ``earlier`` ([token, label], or
    None) holds it; None when it may."""
    if earlier is None or earlier[0] == token:
        return None
    return overwrite_problem(target, earlier[1])


class Stopped(Exception):
    """The run was interrupted: a task that has not written yet writes nothing."""


class Book:
    """The client's record of which task reserved which output: real path: [token, label]."""

    def __init__(self) -> None:
        self.entries: dict[str, list[Any]] = {}

    def stopped(self) -> bool:
        return False  # the client's own layers stop with the client

    def reserve(self, target: Path, token: str, label: str | None) -> str | None:
        """Reserves ``target`` for ``token`` unless another task holds it; then, why not."""
        key = os.path.realpath(target)
        problem = refusal(self.entries.get(key), target, token)
        if problem is None:
            self.entries[key] = [token, label]
        return problem


#: The key, beside the real paths of outputs, of the mark of an interrupted run.
STOPPED = ":stopped"


class SchedulerBook:
    """The record of the run ``run`` on the scheduler, shared by every task: the client's
    :class:`Book` is copied there before the first task is sent, and tasks add to it. Once the
    client is interrupted it marks the run stopped there, and tasks that have not written
    their outputs yet write none."""

    def __init__(self, run: str) -> None:
        self.run = run

    def stopped(self) -> bool:
        from distributed import get_client

        return bool(get_client().get_metadata([self.run, STOPPED], default=False))

    def reserve(self, target: Path, token: str, label: str | None) -> str | None:
        from distributed import Lock, get_client

        client = get_client()
        key = [self.run, os.path.realpath(target)]
        with Lock(self.run):
            problem = refusal(client.get_metadata(key, default=None), target, token)
            if problem is None:
                client.set_metadata(key, [token, label])
        return problem


class BuildClaims(Claims):
    """The claims of one task: what the client reserved for it is its own (no round trip to
    the scheduler); any other output is reserved in the book, first come."""

    def __init__(self, guard: InputGuard, book: Book | SchedulerBook, task: Task) -> None:
        super().__init__(guard)
        self._book = book
        self._task = task

    def check(self, target: Path, label: str | None = None) -> None:
        self.check_input(target)
        if os.path.realpath(target) in self._task.reserved:
            return
        problem = self._book.reserve(target, self._task.token, label)
        if problem is not None:
            raise OutputError(problem)

    def record(self, target: Path, label: str) -> None:
        pass  # reserved when checked

    def confirm(self) -> None:
        if self._book.stopped():
            raise Stopped("the run was interrupted")


def connect(scheduler: str | None, workers: int, timeout: float) -> tuple[Any, Any]:
    """The client, and the local cluster it runs on (None for a scheduler's)."""
    try:
        import dask
        import distributed.utils
        from distributed import Client, LocalCluster
    except ImportError:
        raise ClusterUnavailable(MISSING, 2) from None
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
    # processes, so they annotate in parallel on any interpreter. They fork from one server
    # process that has imported distributed and the command's modules once (see
    # _start_forkserver), rather than each starting as a new interpreter that imports them
    # all again: on two cores, beside the client annotating, those imports had made the
    # cluster take three times as long to start as on an idle machine. No dashboard, and the
    # scheduler's own small web server on a free port rather than 8787, which another cluster
    # on the machine may hold (distributed then warns and moves); no logs (the client reports
    # each failure once, in one line); no sampling profiler, which every 10 ms reads the frames
    # of running threads, unsafe on a free-threaded interpreter: it crashed workers, and the
    # client annotating beside it. Nor distributed's low trim threshold for the workers'
    # malloc: set, it also fixes glibc's mmap threshold, so every array of a layer is mapped
    # afresh and its pages faulted in, which made a worker take about 1.4 times as long per
    # layer as the command alone.
    settings: dict[str, Any] = {
        "distributed.worker.profile.enabled": False,
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}
    if _start_forkserver():  # already running where start_local started it
        settings["distributed.worker.multiprocessing-method"] = "forkserver"
        # Distributed would otherwise name the server's imports itself at its first worker:
        # every optional package it knows that is installed (pandas among them), imported in
        # this process too, as long as the whole start. Its flag that the list is set: should a
        # later distributed drop it, it imports them here, only more slowly.
        distributed.utils._forkserver_preload_set = True
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               preload=["stripemark_cli.cli"], dashboard_address=None,
                               scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
                               silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


# The workers' numeric libraries at one thread each, as distributed sets them for the workers
# it starts itself; a value the user set wins.
_ONE_THREAD = {"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


def _start_forkserver() -> bool:
    """Starts the server that forks the workers, importing distributed and the command's
    modules, which every worker needs, once; whether there is one (not on a system without
    fork, where the workers start as new interpreters, distributed's default). It is a new
    interpreter of its own, so no thread of this process (the pool of the module, the
    client's) is forked. It starts before the client imports distributed, so that the two
    imports run side by side; the variables of ``_ONE_THREAD``, and the one that has it leave the
    terminal's process group (:mod:`stripemark_cli.detached`), are set for it alone, since its
    forks take its environment, not the one distributed would set in this process before each
    worker."""
    import multiprocessing

    if "forkserver" not in multiprocessing.get_all_start_methods():
        return False
    import multiprocessing.forkserver

    multiprocessing.get_context("forkserver").set_forkserver_preload(
        ["stripemark_cli.detached", "distributed", "stripemark_cli.cli"])
    from .detached import DETACH

    given = {**_ONE_THREAD, DETACH: "1"}
    before = {name: os.environ.get(name) for name in given}
    try:
        for name, one in given.items():
            os.environ.setdefault(name, one)
        multiprocessing.forkserver.ensure_running()
    finally:
        for name, was in before.items():
            if was is None:
                del os.environ[name]
    return True


def start_local(workers: int) -> Future[tuple[Any, Any]]:
    """Starts a local cluster of ``workers`` processes in the background: its client and the
    cluster, once its workers are up."""
    _start_forkserver()
    pool = ThreadPoolExecutor(1, thread_name_prefix="stripemark-cluster")
    try:
        return pool.submit(connect, None, workers, 0.0)
    finally:
        pool.shutdown(wait=False)


def run_build(step: LayerStep, sources: Sequence[Source], opened: dict[int, Opened],
              scheduler: str | None, workers: int, timeout: float, shown: bool,
              report: Report, write: Callable[[Progress, "str | Failure"], None]
              ) -> tuple[int, int]:
    """Annotates every layer of ``sources`` through ``step`` on the cluster, the first ones on
    the client while a local cluster starts, each outcome given to ``report`` as it comes;
    ``write`` writes the line of an outcome without more (the failures known before any layer
    is read, the layers finished after an interruption); (annotated, failed)."""
    if importlib.util.find_spec("distributed") is None:
        raise ClusterUnavailable(MISSING, 2)
    if scheduler is None:
        started = start_local(workers)
    else:
        # A scheduler that cannot be reached is reported before anything is written.
        started = Future()
        started.set_result(connect(scheduler, workers, timeout))
    name = f"stripemark-{secrets.token_hex(8)}"
    annotated = failed = 0
    progress: Progress | None = None
    client = cluster = None
    guard = step.outputs.guard
    try:
        book = Book()
        tasks, failures = _plan(step, sources, opened, book)
        progress = Progress(len(tasks) + len(failures), shown)
        for line in failures:
            write(progress, Failure(line))
            progress.update()
        failed = len(failures)
        # Until the workers are up, the client annotates the layers in order itself.
        done = 0
        while done < len(tasks) and not started.done():
            outcome = _annotated_here(step, tasks[done], book, guard)
            done += 1
            if report(progress, outcome):
                failed += 1
            else:
                annotated += 1
            progress.update()
        _OPENED.clear()
        client, cluster = started.result()
        left = tasks[done:]
        if not left:
            return annotated, failed
        on_scheduler = SchedulerBook(name)
        futures: dict[Any, Task] = {}
        unreported: Any = None
        try:
            client.set_metadata([name], book.entries)
            from distributed import as_completed

            for task in left:
                # pure=False: a file may change between runs, so no result may come from a
                # cache.
                futures[client.submit(annotate_task, step, task, on_scheduler, guard,
                                      pure=False, key=f"{name}-{task.token}")] = task
            for future in as_completed(futures):
                unreported = _collected(future, futures.pop(future))
                if report(progress, unreported):
                    failed += 1
                else:
                    annotated += 1
                unreported = None
                progress.update()
        except KeyboardInterrupt:
            # The layers being written finish, and each gets its line, as does one collected
            # but not yet reported; the others write nothing. Then the interruption ends the
            # run.
            client.set_metadata([name, STOPPED], True)
            if unreported is not None:
                write(progress, unreported)
            from distributed import as_completed

            for future in as_completed(futures):
                outcome = _collected(future, futures.pop(future))
                if outcome is not STOPPED_TASK:
                    write(progress, outcome)
            raise
    finally:
        if progress is not None:
            progress.close()
        if client is None:
            try:  # a cluster still starting is closed once it is up
                client, cluster = started.result()
            except Exception:  # noqa: BLE001 - it failed to start: nothing to close
                pass
        if client is not None:
            try:
                client.set_metadata([name], None)  # the run's record of outputs, on the scheduler
            except Exception:  # noqa: BLE001 - the scheduler may be gone; nothing is left to undo
                pass
            client.close()
            if cluster is not None:
                cluster.close()
    return annotated, failed


def _plan(step: LayerStep, sources: Sequence[Source], opened: dict[int, Opened],
          book: Book) -> tuple[list[Task], list[str]]:
    """A task per layer of ``sources``, and the failures known before any layer is read:
    inputs that cannot be opened or hold no layers, and inputs whose outputs an earlier input
    reserved (in the order of the inputs, as the command does)."""
    tasks: list[Task] = []
    failures: list[str] = []
    for number, source in enumerate(sources):
        layers = opened.pop(number) if number in opened else step.open(source)
        if isinstance(layers, LayerError):
            failures.append(f"{source.label}: {layers}")
            continue
        if not len(layers):
            failures.append(f"{source.label}: the file holds no layers")
            continue
        for position in range(len(layers)):
            token = f"{number}:{position}"
            reserved: set[str] = set()
            problem = None
            if not source.layered:
                for destination in step.outputs.destinations:
                    target = destination.for_name(source.name)
                    if target is not None and problem is None:
                        problem = book.reserve(target, token, source.label)
                        reserved.add(os.path.realpath(target))
            if problem is not None:
                failures.append(f"{source.label}: {problem}")
            else:
                tasks.append(Task(source, position, token, frozenset(reserved)))
    return tasks, failures


#: What a task gives that the interruption of its run stopped before it wrote anything.
STOPPED_TASK = "stopped"


def _collected(future: Any, task: Task) -> Any:
    """The outcome of a finished task's future, which is then released."""
    try:
        return future.result()
    except Exception as error:  # a worker lost, or a fault of the task itself
        return Failure(_fault(task, error, "failed on the cluster"))
    finally:
        future.release()


def _fault(task: Task, error: Exception, what: str) -> str:
    which = f" (its layer number {task.position + 1})" if task.source.layered else ""
    return f"{task.source.label}{which}: {what}: {type(error).__name__}: {error}"


def _annotated_here(step: LayerStep, task: Task, book: Book, guard: InputGuard) -> Any:
    """The outcome of ``task`` annotated by the client itself; a fault of the task is its
    failure, as on the cluster, and stops none of the other layers."""
    try:
        return annotate_task(step, task, book, guard)
    except Exception as error:  # noqa: BLE001 - reported in one line, as a worker's would be
        return Failure(_fault(task, error, "failed"))


# The files of many layers a worker has open, by path and options: each is read and checked
# once per worker, not once per layer (tasks arrive unpickled, so the key is the path).
_OPENED: dict[tuple[str, ReadOptions], Opened] = {}
_KEPT_OPEN = 2


def _opened(source: Source, options: ReadOptions) -> Opened:
    key = (os.path.realpath(source.path) if source.path is not None else source.label, options)
    if key not in _OPENED:
        while len(_OPENED) >= _KEPT_OPEN:
            del _OPENED[next(iter(_OPENED))]
        _OPENED[key] = open_source(source, options)
    return _OPENED[key]


def annotate_task(step: LayerStep, task: Task, book: Book | SchedulerBook,
                  guard: InputGuard) -> Any:
    """On a worker, or on the client before the workers are up: reads the layer of ``task``,
    annotates it, writes its outputs, all through ``step``; the summary line, or the
    :class:`~stripemark_cli.step.Failure`."""
    if book.stopped():
        return STOPPED_TASK
    layers = (_opened(task.source, step.options) if task.source.layered
              else step.open(task.source))
    try:
        return step.at(task.source, layers, task.position, BuildClaims(guard, book, task))
    except Stopped:
        return STOPPED_TASK
