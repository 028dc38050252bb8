"""Whole builds on Dask: tasks of up to four consecutive layers, on a local cluster of worker
processes or on an existing scheduler.

Each task is a file and the positions of its layers, never arrays: the worker reads each layer
itself (files of many layers are opened once per worker, or handed over as the client opened
them, and each layer sampled alone), annotates it and writes its outputs through the same step
as the command's own loop (:class:`stripemark_cli.step.LayerStep`), so the reading options,
the output rules of :mod:`stripemark_cli.outputs` and the atomic writer hold unchanged; it
returns only the summary lines. A worker runs one task at a time (one thread), one layer after
the other, so it holds one layer at a time. The client prints each layer's summary line, or
its failure in one line, as its task finishes; a failing layer stops none of the others, and a
task whose worker died on every try is tried again a layer at a time.

A local cluster takes a second or two to start (distributed imported here, the scheduler, the
workers forked from a server that imports NumPy, distributed and the command once), as long as
a dozen or more layers take to annotate. So it starts in the background while the client
annotates the first layers itself, through the same task function, one after another; once the
workers are up, the client hands them the layers that are left and only collects. An existing scheduler is reached first, before anything is written.

Which task wrote which output is kept in a book: the client reserves the outputs of the inputs
whose names are known before they are read, in the order of the inputs, as the command does;
the outputs of the layers of a file of many layers are reserved by the task that writes them,
first come. The client keeps the book while it annotates alone; on the cluster it lives on the
scheduler (its metadata, each layer's outputs looked up and reserved in one call that runs
there), so that no two tasks write one file.

Each finished layer is added to a record beside the outputs (:mod:`stripemark_cli.journal`),
by which ``--resume`` skips the layers done; the layers Dask ran twice (their worker lost) are
named in a note, and a lost scheduler ends the run in one line.
"""

from __future__ import annotations

import contextlib
import importlib.util
import logging
import os
import re
import secrets
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from concurrent.futures import CancelledError, Future, ThreadPoolExecutor
from contextlib import ExitStack
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

from .atomic import check_interruption, interruptions_held
from .heap import keep_freed_memory
from .journal import (Journal, Written, identity, package_version, record_path, settings_digest,
                      written)
from .formats import PreparedLayers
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


class Done(NamedTuple):
    """A layer annotated: its label, summary line and the outputs it wrote."""

    label: str
    line: str
    outputs: list[Written]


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
    """The client's record of which task reserved which output: real path: [token, label].
    Its ``holding`` holds an interruption once a layer of the client's own starts writing its
    outputs, until the client closes it, once the layer's line is written."""

    def __init__(self) -> None:
        self.entries: dict[str, list[Any]] = {}
        self.holding = ExitStack()

    def stopped(self) -> bool:
        return False  # the client's own layers stop with the client

    def writing(self) -> None:
        # An interruption before this writes nothing; one after, the layer, written, gets its
        # line first, as a worker's layers do.
        check_interruption()
        self.holding.enter_context(interruptions_held())

    def reserve(self, target: Path, token: str, label: str | None) -> str | None:
        """Reserves ``target`` for ``token`` unless another task holds it; then, why not."""
        key = os.path.realpath(target)
        problem = refusal(self.entries.get(key), target, token)
        if problem is None:
            self.entries[key] = [token, label]
        return problem


class SchedulerBook:
    """The record of the run ``run`` on the scheduler, shared by every task: the client's
    :class:`Book` is copied there before the first task is sent, and tasks add to it. Once the
    client is interrupted it marks the run stopped on every worker
    (:mod:`stripemark_cli.stopping`), and tasks that have not written their outputs yet write
    none."""

    def __init__(self, run: str) -> None:
        self.run = run

    def stopped(self) -> bool:
        from .stopping import STOPPED_RUNS

        return self.run in STOPPED_RUNS

    def writing(self) -> None:
        pass  # on a worker, which hears of an interruption through stopped() alone

    def reserve(self, targets: list[Path], token: str, label: str | None
                ) -> Callable[[], str | None]:
        """Asks to reserve every one of ``targets`` for ``token``, or, when another task holds
        one, none; gives what waits for the answer: None, or why not. The layer is labelled
        while the question travels, and nothing of it is written before the answer."""
        from distributed import get_client

        # Looked up and reserved in one call that runs on the scheduler's event loop, so that
        # no other task comes between: one round trip for all the outputs of a layer, where a
        # distributed lock around reading and writing the scheduler's metadata took four for
        # each. Defined here, so that it travels by value: the scheduler needs nothing of this
        # package.
        def reserve_there(keys: list[list[str]], entry: list[Any],
                          dask_scheduler: Any = None) -> list[Any]:
            held = [dask_scheduler.get_metadata(key, default=None) for key in keys]
            if all(earlier is None or earlier[0] == entry[0] for earlier in held):
                for key in keys:
                    dask_scheduler.set_metadata(key, entry)
            return held

        # Sent from a thread of its own: the round trip took a worker a tenth as long as the
        # layer itself, waited for before labelling.
        asked = _asking().submit(
            get_client().run_on_scheduler, reserve_there,
            [[self.run, os.path.realpath(target)] for target in targets], [token, label])

        def answer() -> str | None:
            held = asked.result()
            for target, earlier in zip(targets, held):
                problem = refusal(earlier, target, token)
                if problem is not None:
                    return problem
            return None

        return answer


_ASKING: list[ThreadPoolExecutor] = []


def _asking() -> ThreadPoolExecutor:
    """The thread of a worker that sends its reservations to the scheduler."""
    if not _ASKING:
        _ASKING.append(ThreadPoolExecutor(1, thread_name_prefix="stripemark-reserve"))
    return _ASKING[0]


class BuildClaims(Claims):
    """The claims of one task: what the client reserved for it is its own (no round trip to
    the scheduler); any other output is reserved in the book, first come. On the cluster the
    answer is waited for only before the first output is written (:meth:`settle`)."""

    def __init__(self, guard: InputGuard, book: Book | SchedulerBook, task: Task) -> None:
        super().__init__(guard)
        self._book = book
        self._task = task
        self._answer: Callable[[], str | None] | None = None
        self.targets: list[str] = []  # real paths, in the order checked
        self.label: str | None = None  # of the layer, as its outputs were claimed

    def check(self, target: Path, label: str | None = None) -> None:
        self.check_all([target], label)

    def check_all(self, targets: list[Path], label: str | None = None) -> None:
        for target in targets:
            self.check_input(target)
        self.label = label
        self.targets.extend(os.path.realpath(target) for target in targets)
        left = [target for target in targets
                if os.path.realpath(target) not in self._task.reserved]
        if not left:
            return
        if isinstance(self._book, SchedulerBook):
            self._answer = self._book.reserve(left, self._task.token, label)
            return
        problem = next(filter(None, (self._book.reserve(target, self._task.token, label)
                                     for target in left)), None)
        if problem is not None:
            raise OutputError(problem)

    def record(self, target: Path, label: str) -> None:
        pass  # reserved when checked

    def settle(self) -> None:
        answer, self._answer = self._answer, None
        problem = None if answer is None else answer()
        if problem is not None:
            raise OutputError(problem)

    def confirm(self) -> None:
        self.settle()
        if self._book.stopped():
            raise Stopped("the run was interrupted")
        self._book.writing()


def connect(scheduler: str | None, workers: int, timeout: float) -> tuple[Any, Any]:
    """The client, and the local cluster it runs on (None for a scheduler's)."""
    try:
        import dask
        import distributed.utils
        from distributed import Client, LocalCluster
    except ImportError:
        raise ClusterUnavailable(MISSING, 2) from None
    if scheduler is not None:
        # The client reports each failure once, in one line; distributed's own log lines (a
        # result lost with its worker and computed again, a connection lost) would be more.
        for logger in ("distributed", "distributed.client"):
            logging.getLogger(logger).setLevel(logging.CRITICAL)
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
    # layer as the command alone. The scheduler, the nannies and the client share this
    # process, and its cores with the workers: what they do on a clock is done less often
    # (the loops' ticks, each second; the memory of the workers, each half second, and of the
    # processes for the dashboard there is none, each two), and no work is stolen, the tasks
    # waiting on the scheduler until a worker is free; on two cores that took a twentieth
    # off a build of two workers.
    settings: dict[str, Any] = {
        "distributed.worker.profile.enabled": False,
        "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None,
        "distributed.admin.tick.interval": "1s",
        "distributed.worker.memory.monitor-interval": "500ms",
        "distributed.admin.system-monitor.interval": "2s",
        "distributed.scheduler.work-stealing": False}
    if _start_forkserver():  # already running where start_local started it
        settings["distributed.worker.multiprocessing-method"] = "forkserver"
        # Distributed would otherwise name the server's imports itself at its first worker:
        # every optional package it knows that is installed (pandas among them), imported in
        # this process too, as long as the whole start. Its flag that the list is set: should a
        # later distributed drop it, it imports them here, only more slowly.
        distributed.utils._forkserver_preload_set = True
    else:
        _deaf_to_the_terminal()
    with dask.config.set(settings):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               preload=["stripemark_cli.cli"], dashboard_address=None,
                               scheduler_kwargs={"dashboard": False, "dashboard_address": ":0"},
                               silence_logs=logging.CRITICAL)
    # Silenced, distributed's handler drops its records at INFO only once they are made: the
    # scheduler here made one for each layer's reservation, a sixth of its busy time.
    logging.getLogger("distributed").setLevel(logging.CRITICAL)
    return Client(cluster), cluster


# The workers' numeric libraries at one thread each, as distributed sets them for the workers
# it starts itself; a value the user set wins.
_ONE_THREAD = {"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


_FORK_SERVER: list[bool] = []  # once started by this process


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

    # h5py too, which reads most builds' layers: a module that is not installed is passed
    # over by the server.
    multiprocessing.get_context("forkserver").set_forkserver_preload(
        ["stripemark_cli.detached", "distributed", "stripemark_cli.cli", "h5py"])
    from .detached import DETACH

    given = {**_ONE_THREAD, DETACH: "1"}
    before = {name: os.environ.get(name) for name in given}
    try:
        for name, one in given.items():
            os.environ.setdefault(name, one)
        if _FORK_SERVER:  # started: this only starts it again should it have ended
            multiprocessing.forkserver.ensure_running()
        else:
            # Before the first line: the client prints as the server starts no more.
            with _output_not_shared():
                multiprocessing.forkserver.ensure_running()
            _FORK_SERVER.append(True)
    finally:
        for name, was in before.items():
            if was is None:
                del os.environ[name]
    return True


@contextlib.contextmanager
def _output_not_shared() -> Iterator[None]:
    """Standard output, the summary lines, not passed on to a process started meanwhile:
    the fork server and its workers outlive the command by a moment as they end, and a
    program reading the lines would wait for them (a sixth of a second). Nothing of theirs
    goes there; their errors still go to standard error."""
    sys.stdout.flush()
    try:
        kept = os.dup(1)
    except OSError:  # no standard output: nothing to keep from them
        yield
        return
    try:
        nowhere = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(nowhere, 1)
        finally:
            os.close(nowhere)
        yield
    finally:
        os.dup2(kept, 1)
        os.close(kept)


def start_early(workers: int | None, scheduler: str | None) -> Future[tuple[Any, Any]] | None:
    """The local cluster of ``--workers``, started before the inputs are opened (a file of
    hundreds of layers takes a third of a second to check) where distributed is installed;
    None otherwise. Whatever then stops the command before its build runs closes it with
    :func:`discard`."""
    if workers is None or scheduler is not None or importlib.util.find_spec(
            "distributed") is None:
        return None
    return start_local(workers)


def discard(starting: Future[tuple[Any, Any]]) -> None:
    """Closes a local cluster started for a build that does not run."""
    try:
        client, cluster = starting.result()
    except Exception:  # noqa: BLE001 - it failed to start: nothing to close
        return
    _close(client, cluster, False)


def _deaf_to_the_terminal() -> None:
    """Where the workers start as new interpreters (no fork server), keeps a Ctrl-C at the
    terminal from them, as the fork server's own session does for its forks: they would each
    end in a traceback of their event loop. Those interpreters are started by threads of the
    cluster, which this thread (the one starting the cluster, never the main thread, which
    hears the interruption) starts; each takes this thread's mask of blocked signals, and a
    process takes its starting thread's mask across exec. So the workers never receive the
    SIGINT sent to the terminal's process group, and hear of the interruption from the
    command alone (the way multiprocessing keeps it from its resource tracker). Nothing on a
    system without signal masks."""
    import signal
    import threading

    if (not hasattr(signal, "pthread_sigmask")
            or threading.current_thread() is threading.main_thread()):
        return
    # The resource tracker started first: starting, it unblocks SIGINT again in the thread
    # that starts it, which would be a thread of the cluster's, before the first worker.
    from multiprocessing import resource_tracker

    resource_tracker.ensure_running()
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})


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
              report: Report, write: Callable[[Progress, "str | Failure"], None],
              resume: bool = False, settings: Mapping[str, Any] | None = None,
              starting: Future[tuple[Any, Any]] | None = None) -> tuple[int, int]:
    """Annotates every layer of ``sources`` through ``step`` on the cluster, the first ones on
    the client while a local cluster starts, each outcome given to ``report`` as it comes;
    ``write`` writes the line of an outcome without more (the failures known before any layer
    is read, the layers finished after an interruption); (annotated, failed). Each layer done
    is added to the record of finished layers, under ``settings`` (the command line); with
    ``resume``, the layers that record shows done, outputs unchanged, are skipped
    (:mod:`stripemark_cli.journal`)."""
    if importlib.util.find_spec("distributed") is None:
        raise ClusterUnavailable(MISSING, 2)
    if scheduler is None:
        started = starting if starting is not None else start_local(workers)
    else:
        # A scheduler that cannot be reached is reported before anything is written.
        started = Future()
        started.set_result(connect(scheduler, workers, timeout))
    name = f"stripemark-{secrets.token_hex(8)}"
    annotated = failed = 0
    progress: Progress | None = None
    client = cluster = None
    guard = step.outputs.guard
    lost = stopping = False
    book = Book()
    journal = _journal(step, settings or {})
    reads: dict[int, list[list[Any]]] = {}  # each input's identity, by its number
    labels: dict[str, list[str]] = {}  # of the layers done on the cluster, by task key
    retried: list[str] = []
    skipped = 0

    def line_of(task: Task, outcome: Any, key: str | None = None) -> Any:
        """The line of an outcome, the layer recorded once done (by the cluster's task
        ``key``)."""
        if isinstance(outcome, Done):
            if key is not None:
                labels.setdefault(key, []).append(outcome.label)
            _record(journal, task, reads, outcome)
            return outcome.line
        return outcome

    def finished(task: Task, outcome: Any, key: str | None = None) -> None:
        nonlocal annotated, failed
        if report(progress, line_of(task, outcome, key)):  # type: ignore[arg-type]
            failed += 1
        else:
            annotated += 1
        progress.update()  # type: ignore[union-attr]

    try:
        tasks, failures = _plan(step, sources, opened, book)
        for task in tasks:
            number = _number(task)
            if number not in reads and task.source.path is not None:
                try:
                    reads[number] = identity(task.source.reads)
                except OSError:
                    pass  # not recorded: the layer fails as it is read
        progress = Progress(len(tasks) + len(failures), shown)
        for line in failures:
            write(progress, Failure(line))
            progress.update()
        failed = len(failures)
        if resume and journal is not None:
            tasks, earlier = _skip_done(tasks, journal, reads, book)
            for line in earlier:
                report(progress, line)
                annotated += 1
                progress.update()
            skipped = len(earlier)
        # Until the workers are up, the client annotates the layers in order itself.
        done = 0
        while done < len(tasks) and not started.done():
            with book.holding:
                finished(tasks[done], _annotated_here(step, tasks[done], book, guard))
            done += 1
        # The files the client opened, each layer checked, that the workers need not open
        # again: a file of 200 layers took each of them a third of a second as it began.
        travelling = {key: layers for key, layers in _OPENED.items()
                      if isinstance(layers, PreparedLayers) and layers.travels}
        _OPENED.clear()
        client, cluster = started.result()
        left = tasks[done:]
        if not left:
            return annotated, failed
        if travelling:
            client.run(_keep_opened, travelling)
        on_scheduler = SchedulerBook(name)
        futures: dict[Any, list[Task]] = {}
        split: dict[str, str] = {}  # the key of a layer tried alone: that of its task before
        try:
            client.set_metadata([name], book.entries)
            from distributed import as_completed

            submit = client.submit

            def send(batch: list[Task]) -> Any:
                # pure=False: a file may change between runs, so no result may come from a
                # cache.
                future = submit(annotate_batch, step, batch, on_scheduler, guard, pure=False,
                                key=_key(name, batch))
                futures[future] = batch
                return future

            # Every task sent is in ``futures`` until its lines are written, so that the
            # interruption below waits for it: an interruption is held between a future
            # sent and kept, and between one taken out and its lines written.
            with interruptions_held():
                running = as_completed([send(batch)
                                        for batch in _batches(left, _slots(client))])
            for future in running:
                with interruptions_held():
                    batch = futures.pop(future)
                    key = future.key
                    outcomes = _collected(future, batch, client)
                    if outcomes is LOST:
                        lost = True
                        raise ClusterUnavailable(
                            f"lost the connection to the scheduler: "
                            f"{sum(map(len, futures.values())) + len(batch)} of "
                            f"{len(tasks) + skipped} layers not annotated; every output "
                            "written is complete: run the same command with --resume to "
                            "finish", 1)
                    if outcomes is SPLIT:
                        # Its worker died on every try: each of its layers is tried alone, so
                        # that only a layer that kills its worker fails. They ran with the
                        # worker lost: named as retried, as the task's own layers.
                        for task in batch:
                            running.add(send([task]))
                            split[_key(name, [task])] = key
                        continue
                    for task, outcome in zip(batch, outcomes):
                        finished(task, outcome, split.get(key, key))
        except KeyboardInterrupt:
            # The layers being written finish, and each gets its line; the others write
            # nothing. Then the interruption ends the run.
            from .stopping import RunStopped

            client.register_plugin(RunStopped(name), name=f"{name}-stopped")
            stopping = True
            from distributed import as_completed

            for future in as_completed(futures):
                batch = futures.pop(future)
                key = split.get(future.key, future.key)
                outcomes = _collected(future, batch, client)
                if outcomes is LOST or outcomes is SPLIT:
                    continue
                for task, outcome in zip(batch, outcomes):
                    if outcome is not STOPPED_TASK:
                        write(progress, line_of(task, outcome, key))
            raise
    finally:
        if progress is not None:
            progress.close()
        if journal is not None:
            journal.close()
        if client is None:
            try:  # a cluster still starting is closed once it is up
                client, cluster = started.result()
            except Exception:  # noqa: BLE001 - it failed to start: nothing to close
                pass
        targets = set(book.entries)
        if client is not None:
            if not lost:
                try:  # the run's record of outputs, on the scheduler
                    targets.update(client.get_metadata([name], default={}))
                    client.set_metadata([name], None)
                    retried = _retried(client, labels)
                    if stopping:  # a scheduler of many runs keeps no plugin of this one
                        client.unregister_worker_plugin(f"{name}-stopped")
                except Exception:  # noqa: BLE001 - the scheduler may be gone; nothing to undo
                    pass
            _close(client, cluster, lost)
        # A worker killed while writing leaves its temporary file; none is left behind.
        # Not while a lost scheduler's workers may still be writing theirs.
        if not lost:
            _remove_temporary_files(targets)
    if retried:
        print(f"stripemark: note: retried after the worker running them was lost: "
              f"{', '.join(retried)}", file=sys.stderr)
    if skipped:
        print(f"stripemark: note: --resume: {skipped} "
              f"{'layer' if skipped == 1 else 'layers'} done in an earlier run, outputs "
              "unchanged, skipped", file=sys.stderr)
    return annotated, failed


def _retried(client: Any, labels: dict[str, list[str]]) -> list[str]:
    """The layers done that ran more than once: those that were running on a worker when it
    was lost, or done there with the result not yet collected, as the scheduler's events
    say."""
    keys: set[str] = set()
    for events in client.get_events().values():
        for _, event in events:
            if isinstance(event, dict) and event.get("action") == "remove-worker":
                keys.update(event.get("processing-tasks", ()))
                keys.update(event.get("lost-computed-tasks", ()))
    return sorted(label for key in keys for label in labels.get(key, ()))


def _close(client: Any, cluster: Any, lost: bool) -> None:
    if lost:
        # The client would otherwise go on trying to reach the scheduler, and log that it
        # could not, beside the one line that says so.
        logging.getLogger("distributed.client").setLevel(logging.CRITICAL)
    client.close(timeout=1 if lost else None)
    if cluster is not None:
        cluster.close()


def _journal(step: LayerStep, settings: Mapping[str, Any]) -> Journal | None:
    """The record of the layers done, beside the first output; None without outputs. Its
    settings: every option of the command line but the inputs and the cluster's, the plan's
    file as it is, and the version."""
    shaping = {key: value for key, value in settings.items()
               if key not in ("inputs", "workers", "scheduler", "timeout", "progress", "resume")}
    plan = settings.get("plan")
    if plan is not None:
        try:
            shaping["plan"] = identity([Path(plan)])
        except OSError:
            pass
    digest = settings_digest({"version": package_version(), **shaping})
    for destination in step.outputs.destinations:
        if destination.folder is not None and not destination.dataset:
            return Journal(record_path(destination.folder, True), digest)
    for destination in step.outputs.destinations:
        first = destination.file or destination.folder
        if first is not None:
            return Journal(record_path(first, False), digest)
    return None


def _number(task: Task) -> int:
    """The number of the input of ``task``, in the order of the inputs."""
    return int(task.token.split(":")[0])


def _input_key(task: Task) -> str | None:
    return None if task.source.path is None else os.path.realpath(task.source.path)


def _record(journal: Journal | None, task: Task, reads: dict[int, list[list[Any]]],
            done: Done) -> None:
    number = _number(task)
    key = _input_key(task)
    if journal is None or key is None or number not in reads or not done.outputs:
        return
    try:
        journal.add(key, task.position, reads[number], done.label, done.outputs, done.line)
    except OSError as error:  # the outputs stand; a resumed run annotates the layer again
        print(f"stripemark: note: cannot keep the record of finished layers "
              f"{journal.path}: {error.strerror or error}", file=sys.stderr)


def _skip_done(tasks: list[Task], journal: Journal, reads: dict[int, list[list[Any]]],
               book: Book) -> tuple[list[Task], list[str]]:
    """The tasks still to run, and the summary lines of those done in an earlier run; the
    outputs of those are reserved in ``book``, so that no other layer overwrites them."""
    found = journal.done()
    left, lines = [], []
    for task in tasks:
        number = _number(task)
        key = _input_key(task)
        entry = found.get((key, task.position)) if key is not None else None
        outputs = None
        if entry is not None and number in reads:
            outputs = Journal.still_done(entry, reads[number])
        if entry is None or outputs is None or any(
                book.reserve(Path(path), task.token, str(entry.get("label")))
                for path in outputs if path not in task.reserved):
            left.append(task)
            continue
        line = str(entry.get("line"))
        head, marker, _ = line.rpartition("; annotated in ")
        lines.append(f"{head}; annotated in an earlier run" if marker else line)
    return left, lines


def _remove_temporary_files(targets: set[str]) -> None:
    """Removes the temporary files of the atomic writer beside ``targets``: each folder listed
    once (a glob per output listed a folder of 400 outputs 400 times, a third of a second)."""
    folders: dict[str, set[str]] = {}
    for target in targets:
        if target.startswith(os.sep):
            folder, name = os.path.split(target)
            folders.setdefault(folder, set()).add(name)
    shape = re.compile(r"\.(.+)\.[0-9a-f]{8}\.tmp")
    for folder, names in folders.items():
        try:
            found = os.listdir(folder)
        except OSError:
            continue
        for entry in found:
            matched = shape.fullmatch(entry)
            if matched is not None and matched.group(1) in names:
                try:
                    os.unlink(os.path.join(folder, entry))
                except FileNotFoundError:
                    pass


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
        if source.layered:  # the client's first layers are read from it, not opened again
            _opened(source, step.options, layers)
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


#: What a task gives when the scheduler is gone.
LOST = "lost"


#: What a task of many layers gives when its worker died on every try.
SPLIT = "split"


def _collected(future: Any, batch: list[Task], client: Any) -> Any:
    """The outcomes of a finished task's layers, from its future; :data:`LOST` once the
    scheduler is gone (the futures are cancelled, or a result done cannot be fetched);
    :data:`SPLIT` when a task of many layers failed as a whole (its
    worker died on every try), to be tried a layer at a time. The future is then released."""
    try:
        return future.result()
    except Exception as error:  # a worker lost
        if (getattr(error, "reason", None) == "scheduler-connection-lost"
                or client.status != "running"):
            return LOST
        if isinstance(error, CancelledError):
            raise
        if len(batch) > 1:
            return SPLIT
        return [Failure(_fault(batch[0], error, "failed on the cluster"))]
    finally:
        future.release()


def _key(run: str, batch: list[Task]) -> str:
    """The key of the task of ``batch`` in the run ``run``: its first and last layers."""
    first, last = batch[0].token, batch[-1].token
    return f"{run}-{first}" if len(batch) == 1 else f"{run}-{first}-{last}"


def _slots(client: Any) -> int:
    """The tasks the cluster runs at once: its workers' threads."""
    try:
        return max(1, int(sum(client.nthreads().values())))
    except Exception:  # noqa: BLE001 - a scheduler that does not say: as for one worker
        return 1


#: The most layers one task annotates. On a free-threaded interpreter a task cost the
#: scheduler, in the client's process, as long as a third of a layer's labelling, taken from
#: the workers beside it; a task of four layers costs it a quarter of that a layer. Four
#: layers are about a tenth of a second: a layer's line still comes within that of its end.
MOST_IN_A_TASK = 4


def _batches(tasks: list[Task], slots: int) -> list[list[Task]]:
    """``tasks`` in order, in runs of consecutive layers: each run a quarter of what is left
    for each slot, at most :data:`MOST_IN_A_TASK`, so that the last ones are single layers
    and the workers end together."""
    batches: list[list[Task]] = []
    at = 0
    while at < len(tasks):
        size = max(1, min(MOST_IN_A_TASK, (len(tasks) - at) // (4 * slots)))
        batches.append(tasks[at:at + size])
        at += size
    return batches


def _fault(task: Task, error: Exception, what: str) -> str:
    which = f" (its layer number {task.position + 1})" if task.source.layered else ""
    if type(error).__name__ == "KilledWorker":
        tries = getattr(error, "allowed_failures", 0) + 1
        return (f"{task.source.label}{which}: {what}: the worker running it died, on each of "
                f"{tries} tries")
    # One line, whatever the error's message holds.
    shown = " ".join(str(error).split())
    return f"{task.source.label}{which}: {what}: {type(error).__name__}: {shown}"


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


def _keep_opened(travelling: dict[tuple[str, ReadOptions], Opened]) -> None:
    """On a worker: keeps the files the client opened, as if opened here."""
    for key, layers in travelling.items():
        if key not in _OPENED:
            while len(_OPENED) >= _KEPT_OPEN:
                del _OPENED[next(iter(_OPENED))]
            _OPENED[key] = layers


def _opened(source: Source, options: ReadOptions, layers: Opened | None = None) -> Opened:
    """The layers of ``source`` as this process opened them, opened now if not yet; kept as
    ``layers`` where given (the client's plan opened the file already)."""
    key = (os.path.realpath(source.path) if source.path is not None else source.label, options)
    if layers is not None or key not in _OPENED:
        _OPENED.pop(key, None)
        while len(_OPENED) >= _KEPT_OPEN:
            del _OPENED[next(iter(_OPENED))]
        _OPENED[key] = open_source(source, options) if layers is None else layers
    return _OPENED[key]


def annotate_task(step: LayerStep, task: Task, book: Book | SchedulerBook,
                  guard: InputGuard) -> Any:
    """On a worker, or on the client before the workers are up: reads the layer of ``task``,
    annotates it, writes its outputs, all through ``step``; :class:`Done` (with the outputs
    as written), or the :class:`~stripemark_cli.step.Failure`."""
    keep_freed_memory()  # on a worker of any cluster, as in the command
    if book.stopped():
        return STOPPED_TASK
    layers = (_opened(task.source, step.options) if task.source.layered
              else step.open(task.source))
    claims = BuildClaims(guard, book, task)
    try:
        outcome = step.at(task.source, layers, task.position, claims)
    except Stopped:
        return STOPPED_TASK
    if isinstance(outcome, Failure):
        return outcome
    label = claims.label if claims.label is not None else outcome.split(": ")[0]
    return Done(label, outcome, written(dict.fromkeys(claims.targets)))


def annotate_batch(step: LayerStep, batch: list[Task], book: SchedulerBook,
                   guard: InputGuard) -> list[Any]:
    """On a worker: the outcome of each layer of ``batch`` in turn, as :func:`annotate_task`
    gives it; a fault of one layer is its failure alone, in one line."""
    outcomes: list[Any] = []
    for task in batch:
        try:
            outcomes.append(annotate_task(step, task, book, guard))
        except Exception as error:  # noqa: BLE001 - reported in one line, as the client's
            outcomes.append(Failure(_fault(task, error, "failed on the cluster")))
    return outcomes
