"""Whole builds on a cluster started as users start one, with Dask's own programs (``dask
scheduler``, ``dask worker``) on the loopback interface, and the faults of a cluster: a worker
killed in the middle of a layer, a layer whose worker dies on every try, the scheduler lost,
and a build interrupted, then resumed. Each checks the outputs against the command's own run
without a cluster, byte for byte. The faults are planted by a worker preload
(build_faults_plant.py)."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
from stripemark_cli import cli, journal
from stripemark_cli.__main__ import INTERRUPTED

pytest.importorskip("dask", reason="dask is not installed (no free-threaded wheels of pyyaml)")
distributed = pytest.importorskip(
    "distributed", reason="distributed is not installed (no free-threaded wheels of its deps)")

from test_builds import write_cli_layers, write_serpentine_layer  # noqa: E402

PLANT = Path(__file__).with_name("build_faults_plant.py")
# Every wait below is bounded: a cluster that does not come up fails the test, never hangs it.
UP_WITHIN = 90.0
RUN_WITHIN = 180.0
RETRIED = "stripemark: note: retried after the worker running them was lost: "


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """A scheduler and a worker program of ``workers`` processes, each its own session."""

    def __init__(self, logs, plant, workers=2):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        port = self.address.rsplit(":", 1)[1]
        quiet = {**os.environ,
                 # The sampling profiler reads other threads' stacks: unsafe on a
                 # free-threaded interpreter.
                 "DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED": "False",
                 # A worker holds one task at a time: a task queued behind one that kills its
                 # worker is not counted a try of its own.
                 "DASK_DISTRIBUTED__SCHEDULER__WORKER_SATURATION": "1.0",
                 "DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES": "1"}
        self.processes = []
        self.scheduler = self._start(
            logs / "scheduler.log", quiet, "distributed.cli.dask_scheduler", "--host",
            "127.0.0.1", "--port", port, "--no-dashboard")
        self._start(logs / "worker.log", {**quiet, "STRIPEMARK_PLANT": plant},
                    "distributed.cli.dask_worker", self.address, "--host", "127.0.0.1",
                    "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard",
                    "--preload", str(PLANT))
        with distributed.Client(self.address, timeout=UP_WITHIN) as client:
            client.wait_for_workers(workers, timeout=UP_WITHIN)

    def _start(self, log, environment, module, *arguments):
        with open(log, "ab") as output:
            process = subprocess.Popen([sys.executable, "-m", module, *arguments],
                                       stdout=output, stderr=subprocess.STDOUT,
                                       env=environment, start_new_session=True)
        self.processes.append(process)
        return process

    def kill_scheduler(self):
        os.killpg(self.scheduler.pid, signal.SIGKILL)
        self.scheduler.wait(timeout=30)

    def close(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=30)


@contextlib.contextmanager
def dask_cluster(tmp_path, plant="", workers=2):
    logs = tmp_path / "logs"
    logs.mkdir(exist_ok=True)
    cluster = Cluster(logs, plant, workers)
    try:
        yield cluster
    finally:
        cluster.close()


@pytest.fixture(params=[8, 40], ids=["a-task-a-layer", "tasks-of-many-layers"])
def layers(tmp_path, request):
    """Planned layers of one scan path each (8, each its own task, or 40, which the build
    hands out several to a task), and a .cli file of three."""
    folder = tmp_path / "layers"
    folder.mkdir()
    for number in range(request.param):
        write_serpentine_layer(folder / f"{number:07d}.txt", 12 + 2 * (number % 8),
                               30.0 + 67 * number)
    write_cli_layers(folder / "part.cli", (30.0, 97.0, 164.0))
    return folder


@pytest.fixture
def serial(layers, tmp_path):
    """The outputs of the command without a cluster, and its summary lines."""
    out = tmp_path / "serial"
    completed = command(layers, out)
    assert completed.returncode == 0, completed.stderr
    return outputs_of(out), lines_of(completed.stdout)


def command(layers, out, *options, timeout=RUN_WITHIN):
    return subprocess.run(
        [sys.executable, "-m", "stripemark_cli", str(layers), "-o", f"{out}/", "--scanlines",
         f"{out}/", "--no-progress", *options],
        capture_output=True, text=True, timeout=timeout, check=False)


def started(layers, out, *options):
    return subprocess.Popen(
        [sys.executable, "-m", "stripemark_cli", str(layers), "-o", f"{out}/", "--scanlines",
         f"{out}/", "--no-progress", *options],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outputs_of(folder):
    """Every output in ``folder``; the build's record aside, no other hidden file may be
    there (a temporary file left)."""
    found = {path.name: path.read_bytes() for path in sorted(folder.iterdir())
             if path.name != journal.RECORD_NAME}
    return found


def lines_of(text):
    """Summary lines without their timings, in name order."""
    return sorted(line.rsplit("; annotated in", 1)[0] for line in text.splitlines())


def test_a_cluster_of_dasks_own_programs_writes_what_the_command_writes(layers, serial,
                                                                        tmp_path):
    expected, lines = serial
    with dask_cluster(tmp_path) as cluster:
        completed = command(layers, tmp_path / "out", "--scheduler", cluster.address)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    assert outputs_of(tmp_path / "out") == expected
    assert lines_of(completed.stdout) == lines


def test_a_worker_killed_in_the_middle_of_a_layer(layers, serial, tmp_path):
    # It dies with the layer's ids written and its table in a temporary file; the layer runs
    # again on a worker the nanny starts anew, and is named as retried.
    expected, lines = serial
    flag = tmp_path / "killed"
    with dask_cluster(tmp_path, f"kill-once:0000003:{flag}") as cluster:
        completed = command(layers, tmp_path / "out", "--scheduler", cluster.address)
    assert flag.exists()  # the worker did die
    assert completed.returncode == 0, completed.stderr
    # A layer done on that worker whose line had not reached the client yet runs again too.
    assert completed.stderr.startswith(RETRIED) and completed.stderr.count("\n") == 1
    retried = completed.stderr.removeprefix(RETRIED).rstrip("\n").split(", ")
    assert str(layers / "0000003.txt") in retried
    assert set(retried) <= {line.split(": ")[0] for line in completed.stdout.splitlines()}
    assert outputs_of(tmp_path / "out") == expected
    assert [path.name for path in (tmp_path / "out").glob(".*")] == [journal.RECORD_NAME]
    assert lines_of(completed.stdout) == lines


def test_a_layer_whose_worker_dies_on_every_try_fails_alone(layers, serial, tmp_path):
    expected, lines = serial
    with dask_cluster(tmp_path, "kill-always:0000005") as cluster:
        completed = command(layers, tmp_path / "out", "--scheduler", cluster.address)
    assert completed.returncode == 1
    failure, *notes = completed.stderr.splitlines()
    assert failure == (f"stripemark: error: {layers / '0000005.txt'}: failed on the cluster: "
                       "the worker running it died, on each of 2 tries")
    # The layers done on a worker that died, whose lines had not reached the client, ran again.
    assert len(notes) <= 1 and all(note.startswith(RETRIED) for note in notes)
    # Its ids were written on its last try; its table never was, nor any temporary file.
    assert outputs_of(tmp_path / "out") == {
        name: content for name, content in expected.items() if name != "0000005.scanlines.csv"}
    assert [path.name for path in (tmp_path / "out").glob(".*")] == [journal.RECORD_NAME]
    inputs = len(lines) - 1
    assert lines_of(completed.stdout) == sorted(
        [line for line in lines if not line.startswith(str(layers / "0000005.txt"))
         and not line.startswith(f"{inputs} inputs")]
        + [f"{inputs} inputs: {inputs - 1} annotated, 1 failed"])


def wait_for_lines(process, count):
    """The first ``count`` lines of the command's standard output, as they come."""
    seen = []
    deadline = time.monotonic() + RUN_WITHIN
    while len(seen) < count and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        seen.append(line)
    assert len(seen) == count, f"the command ended early: {process.stderr.read()}"
    return seen


def resumed(layers, out, expected, lines, done_before, address):
    """Resumes the build into ``out``: it must end with the outputs and lines of one run,
    skipping at least the ``done_before`` layers whose lines came before it stopped."""
    completed = command(layers, out, "--scheduler", address, "--resume")
    assert completed.returncode == 0, completed.stderr
    assert outputs_of(out) == expected
    assert [path.name for path in out.glob(".*")] == [journal.RECORD_NAME]
    assert lines_of(completed.stdout) == lines
    skipped = completed.stdout.count("; annotated in an earlier run")
    assert skipped >= done_before
    if skipped:
        assert completed.stderr == (f"stripemark: note: --resume: {skipped} "
                                    f"layer{'s' if skipped > 1 else ''} done in an earlier run, "
                                    "outputs unchanged, skipped\n")
    return skipped


def test_the_scheduler_lost_in_one_line_then_resumed(layers, serial, tmp_path):
    expected, lines = serial
    out = tmp_path / "out"
    with dask_cluster(tmp_path, "slow:0.4") as cluster:
        build = started(layers, out, "--scheduler", cluster.address)
        try:
            done = wait_for_lines(build, 3)
            cluster.kill_scheduler()
            _, err = build.communicate(timeout=RUN_WITHIN)
        finally:
            if build.poll() is None:
                build.kill()
                build.wait()
    assert build.returncode == 1
    assert err.startswith("stripemark: error: lost the connection to the scheduler: ")
    assert err.endswith("run the same command with --resume to finish\n")
    assert err.count("\n") == 1
    # Every output there is complete: the one of a run without a cluster.
    written = outputs_of(out)
    assert written and all(content == expected[name] for name, content in written.items())
    with dask_cluster(tmp_path) as cluster:
        resumed(layers, out, expected, lines, len(done), cluster.address)


@pytest.mark.parametrize("after", [1, 6])
def test_an_interrupted_build_resumed_writes_what_one_run_writes(layers, serial, tmp_path,
                                                                 after):
    expected, lines = serial
    out = tmp_path / "out"
    with dask_cluster(tmp_path, "slow:0.2") as cluster:
        build = started(layers, out, "--scheduler", cluster.address)
        try:
            done = wait_for_lines(build, after)
            build.send_signal(signal.SIGINT)
            _, err = build.communicate(timeout=RUN_WITHIN)
        finally:
            if build.poll() is None:
                build.kill()
                build.wait()
        assert build.returncode == 130, err
        assert err.endswith(INTERRUPTED + "\n")
        written = outputs_of(out) if out.exists() else {}
        assert all(content == expected[name] for name, content in written.items())
        resumed(layers, out, expected, lines, len(done), cluster.address)


def test_resume_needs_a_build(layers, capsys):
    with pytest.raises(SystemExit) as stopped:
        cli.main([str(layers), "-o", "ids/", "--resume"])
    assert stopped.value.code == 2
    assert capsys.readouterr().err == (
        "stripemark: error: --resume needs --workers or --scheduler: builds keep the record of "
        "the layers they finished\n")
