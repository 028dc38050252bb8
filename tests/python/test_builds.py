"""Whole builds on Dask from the command line: every layer of a folder (each layer of a .cli
file) as one task on a local cluster of worker processes, with the same outputs, summary lines
and one-line failures as the command's own loop, whether the client annotates the first layers
itself while the cluster starts or hands every layer to the workers; failing layers alone; an
existing scheduler, a fault inside a task, and a scheduler that cannot be reached."""

import os
import socket
from concurrent.futures import Future
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import stripemark_cli
from stripemark_cli import builds, cli, journal, robust

dask = pytest.importorskip("dask",
                           reason="dask is not installed (no free-threaded wheels of pyyaml)")
distributed = pytest.importorskip(
    "distributed", reason="distributed is not installed (no free-threaded wheels of its deps)")

HEADER = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"


def write_serpentine_layer(path, lines, angle_deg):
    """A planned layer: ``lines`` hatches of 2 mm at 0.78 m/s, joined by 0.1 mm jumps."""
    theta = np.radians(angle_deg)
    along = np.array([np.cos(theta), np.sin(theta)]) * 2.0
    across = np.array([-np.sin(theta), np.cos(theta)]) * 0.1
    rows = [(1, 0.0, 0.0, 0.5, 0, 0.0)]
    for line in range(lines):
        start = line * across + (along if line % 2 else 0)
        end = start + (-along if line % 2 else along)
        if line:
            rows.append((0, *start, 0.5, 0, 1.5))
        rows.append((0, *end, 0.5, 1, 0.78))
    path.write_text(HEADER + "".join(
        f"{mode}\t{x:.4f}\t{y:.4f}\t{z}\t{laser}\t{speed}\n" for mode, x, y, z, laser, speed in rows))


def write_cli_layers(path, angles_deg):
    """A text .cli file: one layer per angle, each 12 serpentine hatches of 2 mm, 0.1 mm apart."""
    lines = ["$$HEADERSTART", "$$ASCII", "$$UNITS/1", f"$$LAYERS/{len(angles_deg)}",
             "$$HEADEREND", "$$GEOMETRYSTART"]
    for number, angle in enumerate(angles_deg):
        theta = np.radians(angle)
        along = np.array([np.cos(theta), np.sin(theta)]) * 2.0
        across = np.array([-np.sin(theta), np.cos(theta)]) * 0.1
        hatches = []
        for line in range(12):
            start = line * across + (along if line % 2 else 0)
            hatches.extend([*start, *(start + (-along if line % 2 else along))])
        lines.append(f"$$LAYER/{0.05 * (number + 1):.2f}")
        lines.append(f"$$HATCHES/1,12,{','.join(f'{v:.4f}' for v in hatches)}")
    path.write_text("\n".join(lines + ["$$GEOMETRYEND", ""]))


@pytest.fixture
def build(tmp_path):
    """Layers of every kind, a file that fails in the task that reads it, and two inputs whose
    outputs would share a name (the later one in name order is refused)."""
    folder = tmp_path / "layers"
    folder.mkdir()
    for number, angle in enumerate((30.0, 97.0, 164.0)):
        write_serpentine_layer(folder / f"{number:07d}.txt", 12 + 4 * number, angle)
    write_cli_layers(folder / "part.cli", (30.0, 97.0, 120.0))
    (folder / "broken.csv").write_text("x,z\n1,2\n")
    (scan,) = stripemark_cli.read_layers(folder / "0000001.txt")
    np.savez(folder / "0000001.npz", x=scan.x, y=scan.y)
    (folder / "notes.txt").write_text("what was printed on which day\n")
    return folder


def outputs_of(folder):
    """The outputs in ``folder``, without the build's record of the layers it finished."""
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir())
            if path.name != journal.RECORD_NAME}


@pytest.fixture
def cluster_after(monkeypatch):
    """``cluster_after(count)`` has the local cluster of the next build come up once the client
    has reported ``count`` layers of its own (at once for 0), instead of whenever its workers
    happen to be up."""

    def arrange(count):
        started = Future()
        if count == 0:
            started.set_result(builds.connect(None, 2, 5.0))
        else:
            real, reported = cli.report, []

            def counting(progress, outcome):
                reported.append(outcome)
                if len(reported) == count:
                    started.set_result(builds.connect(None, 2, 5.0))
                return real(progress, outcome)

            monkeypatch.setattr(cli, "report", counting)
        monkeypatch.setattr(builds, "start_local", lambda workers: started)

    return arrange


def test_a_local_cluster_starts_quietly_beside_one_that_holds_the_dashboard_port():
    # Warnings are errors here: distributed warns when its web server finds 8787 taken.
    with socket.socket() as held:
        try:
            held.bind(("", 8787))
            held.listen()
        except OSError:
            pass  # something else holds it already, which is the case in point
        client, cluster = builds.connect(None, 1, 5.0)
        try:
            assert client.submit(sum, [1, 2]).result(timeout=60) == 3
        finally:
            client.close()
            cluster.close()


@pytest.mark.parametrize("forking", [True, False], ids=["forked", "where-nothing-forks"])
def test_workers_keep_one_thread_of_numeric_libraries_and_glibc_malloc_thresholds(monkeypatch,
                                                                                  forking):
    # Distributed's trim threshold fixes glibc's mmap threshold too, which made every layer's
    # arrays be faulted in afresh; a value the user set goes through. Where no fork server can
    # be had, the workers start as new interpreters, as distributed starts them by default.
    if not forking:
        import multiprocessing

        monkeypatch.setattr(multiprocessing, "get_all_start_methods", lambda: ["spawn"])
    names = [*builds._ONE_THREAD, "MALLOC_TRIM_THRESHOLD_"]
    expected = {name: os.environ.get(name, "1" if name in builds._ONE_THREAD else None)
                for name in names}
    client, cluster = builds.connect(None, 1, 5.0)
    try:
        seen = client.submit(lambda: {name: os.environ.get(name) for name in names},
                             pure=False).result(timeout=60)
        forked = client.submit(lambda: "multiprocessing.forkserver" in sys.modules,
                               pure=False).result(timeout=60)
    finally:
        client.close()
        cluster.close()
    assert seen == expected
    assert forked == forking


@pytest.mark.parametrize("handed_over", [0, 3, None],
                         ids=["every-layer-on-workers", "three-on-the-client", "when-it-is-up"])
def test_a_local_cluster_writes_what_the_command_writes(build, tmp_path, capsys, cluster_after,
                                                        handed_over):
    alone, spread = tmp_path / "alone", tmp_path / "spread"
    assert cli.main([str(build), "-o", f"{alone}/", "--scanlines", f"{alone}/",
                     "--no-progress"]) == 1
    expected = capsys.readouterr()
    if handed_over is not None:
        cluster_after(handed_over)
    assert cli.main([str(build), "-o", f"{spread}/", "--scanlines", f"{spread}/",
                     "--workers", "2", "--no-progress"]) == 1
    got = capsys.readouterr()
    # The same files, byte for byte: ids and tables of 3 files of one layer and 3 .cli layers.
    assert outputs_of(spread) == outputs_of(alone)
    assert len(outputs_of(spread)) == 2 * 6
    # The same lines, each layer's once, in the order the layers finish; the timings differ.
    strip = lambda text: sorted(line.rsplit("; annotated in", 1)[0] for line in text.splitlines())
    assert strip(got.out) == strip(expected.out)
    assert got.out.splitlines()[-1] == "8 inputs: 6 annotated, 2 failed"
    if handed_over:
        # The client's own layers come first, in the order of the inputs.
        assert [line.split(": ")[0] for line in got.out.splitlines()[:handed_over]] == [
            str(build / name) for name in ("0000000.txt", "0000001.npz", "0000002.txt")]
    assert sorted(got.err.replace(str(spread), str(alone)).splitlines()) == sorted(
        expected.err.splitlines())
    assert f"stripemark: error: {build / 'broken.csv'}: no column 'y'" in got.err
    assert (f"stripemark: error: {build / '0000001.txt'}: its output "
            f"{spread / '0000001.scanline_id.npy'} would overwrite that of "
            f"{build / '0000001.npz'}") in got.err
    assert len(got.err.splitlines()) == 3  # the note on notes.txt and the two failures
    for layer in stripemark_cli.read_layers(build / "part.cli"):
        np.testing.assert_array_equal(np.load(spread / f"{layer.name}.scanline_id.npy"),
                                      stripemark_cli.annotate(layer.x, layer.y))
    assert [path.name for path in tmp_path.rglob(".*")] == [journal.RECORD_NAME]


def test_what_the_client_reserved_holds_on_the_workers(tmp_path, capsys, cluster_after):
    # Two .cli files whose layers have the same names, and a file named as their last layer's
    # outputs are. The client annotates the first layer and reserves the file's outputs
    # before any task runs; the workers must see both reservations. The two second layers
    # race: the first to come writes.
    for folder, angles in (("a", (30.0, 97.0, 120.0)), ("b", (60.0, 10.0, 150.0))):
        (tmp_path / folder).mkdir()
        write_cli_layers(tmp_path / folder / "part.cli", angles)
    (tmp_path / "c").mkdir()
    x, y = np.array([0.0, 1.0, 2.0, 2.0]), np.array([0.0, 0.0, 0.0, 1.0])
    np.savez(tmp_path / "c" / "part_layer0002_z0.150.npz", x=x, y=y)
    a, b = tmp_path / "a" / "part.cli", tmp_path / "b" / "part.cli"
    out = tmp_path / "out"
    cluster_after(1)
    assert cli.main([str(a), str(b), str(tmp_path / "c" / "part_layer0002_z0.150.npz"),
                     "-o", f"{out}/", "--no-progress"] + ["--workers", "2"]) == 1
    captured = capsys.readouterr()
    assert captured.out.splitlines()[-1] == "7 inputs: 3 annotated, 4 failed"
    refused = sorted(line.removeprefix("stripemark: error: ").split(": its output")[0]
                     for line in captured.err.splitlines())
    assert len(refused) == 4
    assert f"{b} layer 0 (z 0.05 mm)" in refused
    assert f"{a} layer 2 (z 0.15 mm)" in refused and f"{b} layer 2 (z 0.15 mm)" in refused
    assert len({f"{a} layer 1 (z 0.1 mm)", f"{b} layer 1 (z 0.1 mm)"} & set(refused)) == 1
    assert f"would overwrite that of {a} layer 0 (z 0.05 mm)" in captured.err
    first = next(iter(stripemark_cli.read_layers(a)))
    np.testing.assert_array_equal(np.load(out / "part_layer0000_z0.050.scanline_id.npy"),
                                  stripemark_cli.annotate(first.x, first.y))
    np.testing.assert_array_equal(np.load(out / "part_layer0002_z0.150.scanline_id.npy"),
                                  stripemark_cli.annotate(x, y))


@pytest.fixture
def threads_cluster():
    """A cluster of worker threads in this process, so that a test can plant a fault. Without
    the sampling profiler, which reads the frames of running threads: unsafe on a free-threaded
    interpreter, as the command's own local cluster knows."""
    with dask.config.set({"distributed.worker.profile.enabled": False}), \
            distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                     dashboard_address=":0") as cluster:
        yield cluster


@pytest.mark.parametrize("where, failed", [
    ("scheduler", "failed on the cluster"),
    # Every layer annotated by the client while the local cluster starts.
    ("client", "failed"),
], ids=["on-an-existing-scheduler", "on-the-client"])
def test_a_fault_inside_a_task_fails_that_layer_alone(build, tmp_path, capsys, monkeypatch,
                                                      request, cluster_after, where, failed):
    real = robust.label

    def failing(x, y, decision, **options):
        if len(x) == len(stripemark_cli.read_layers(build / "0000002.txt").__next__().x):
            raise RuntimeError("planted fault")
        return real(x, y, decision, **options)

    monkeypatch.setattr(robust, "label", failing)
    if where == "client":
        cluster_after(5)
        cluster = ["--workers", "2"]
    else:
        cluster = ["--scheduler", request.getfixturevalue("threads_cluster").scheduler_address]
    out = tmp_path / "out"
    code = cli.main([str(build / "0000000.txt"), str(build / "0000002.txt"), str(build / "part.cli"),
                     "-o", f"{out}/", *cluster, "--no-progress"])
    captured = capsys.readouterr()
    assert code == 1
    assert captured.err == (f"stripemark: error: {build / '0000002.txt'}: {failed}: "
                            "RuntimeError: planted fault\n")
    assert captured.out.splitlines()[-1] == "5 inputs: 4 annotated, 1 failed"
    assert sorted(outputs_of(out)) == [
        "0000000.scanline_id.npy", "part_layer0000_z0.050.scanline_id.npy",
        "part_layer0001_z0.100.scanline_id.npy", "part_layer0002_z0.150.scanline_id.npy"]


@pytest.mark.parametrize("address, code, message", [
    # Nothing listens on port 1 of the loopback interface.
    ("tcp://127.0.0.1:1", 1, "cannot reach the scheduler: Timed out trying to connect to "
                             "tcp://127.0.0.1:1 after 2 s"),
    ("nosuch://127.0.0.1:1", 2, "--scheduler nosuch://127.0.0.1:1 is not a scheduler address: "
                                "unknown address scheme 'nosuch'"),
], ids=["unreachable", "unknown-scheme"])
def test_a_bad_scheduler_fails_quickly_in_one_line(build, tmp_path, address, code, message):
    out = tmp_path / "out"
    started = time.monotonic()
    completed = subprocess.run(
        [sys.executable, "-m", "stripemark_cli", str(build / "0000000.txt"), "--scheduler",
         address, "--timeout", "2", "-o", f"{out}/"],
        capture_output=True, text=True, timeout=60, check=False)
    # Two seconds of trying, and the start of an interpreter that imports distributed on a
    # machine that may be busy: far from the minutes distributed waits by default.
    assert time.monotonic() - started < 30
    assert completed.returncode == code
    assert completed.stderr.startswith(f"stripemark: error: {message}")
    assert completed.stderr.count("\n") == 1
    assert completed.stdout == ""
    assert not out.exists()


@pytest.mark.parametrize("argv, message", [
    (["--scheduler", ""], "argument --scheduler: an empty address; leave --scheduler out for a "
                          "local cluster"),
    (["--scheduler", " "], "argument --scheduler: an empty address"),
    (["--workers", "0"], "argument --workers: 0 is not a positive number"),
    (["--workers", "two"], "argument --workers: 'two' is not a whole number"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"],
     "argument --scheduler: not allowed with argument --workers"),
], ids=["empty-scheduler", "blank-scheduler", "no-workers", "words", "both"])
def test_command_line_errors_are_one_line(build, capsys, argv, message):
    with pytest.raises(SystemExit) as stopped:
        cli.main([str(build), *argv])
    assert stopped.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"stripemark: error: {message}") and err.count("\n") == 1
    assert not list(build.glob("*.scanline_id.npy"))


def test_without_distributed_the_extra_is_named(build, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    assert cli.main([str(build / "0000000.txt"), "--workers", "2"]) == 2
    assert capsys.readouterr().err == (
        "stripemark: error: --workers and --scheduler need dask and distributed, which are not "
        "installed: pip install 'stripemark[dask]'\n")


def test_resume_takes_as_done_only_what_is_as_recorded(tmp_path, capsys, cluster_after):
    # Four layers of nine are not as the record of the first run says: an output cut short,
    # one replaced by a file of the same size, one removed, and an input changed since; the
    # record ends in a line an interruption cut short. Those four are annotated again, the
    # others skipped, and the outputs are those of one run.
    folder = tmp_path / "layers"
    folder.mkdir()
    for number in range(6):
        write_serpentine_layer(folder / f"{number:07d}.txt", 12 + 2 * number, 30.0 + 67 * number)
    write_cli_layers(folder / "part.cli", (30.0, 97.0, 164.0))
    out = tmp_path / "out"
    options = ["-o", f"{out}/", "--scanlines", f"{out}/", "--no-progress", "--workers", "2"]
    cluster_after(0)
    assert cli.main([str(folder), *options]) == 0
    capsys.readouterr()
    ids = out / "0000000.scanline_id.npy"
    ids.write_bytes(ids.read_bytes()[:-100])
    table = out / "0000001.scanlines.csv"
    table.write_bytes(b"x" * table.stat().st_size)
    (out / "0000002.scanline_id.npy").unlink()
    write_serpentine_layer(folder / "0000003.txt", 40, 10.0)
    with open(out / journal.RECORD_NAME, "a") as record:
        record.write('{"input": "')
    alone = tmp_path / "alone"
    assert cli.main([str(folder), "-o", f"{alone}/", "--scanlines", f"{alone}/",
                     "--no-progress"]) == 0
    expected = capsys.readouterr().out

    cluster_after(0)
    assert cli.main([str(folder), *options, "--resume"]) == 0
    got = capsys.readouterr()
    assert outputs_of(out) == outputs_of(alone)
    strip = lambda text: sorted(line.rsplit("; annotated in", 1)[0] for line in text.splitlines())
    assert strip(got.out) == strip(expected)
    again = sorted(line.split(": ")[0] for line in got.out.splitlines()
                   if "annotated in an earlier run" not in line and line.startswith(str(folder)))
    assert again == [str(folder / f"{number:07d}.txt") for number in range(4)]
    assert got.err == ("stripemark: note: --resume: 5 layers done in an earlier run, outputs "
                       "unchanged, skipped\n")
    # Other settings shape other outputs: nothing is taken as done.
    cluster_after(0)
    assert cli.main([str(folder), *options, "--resume", "--ends", "exact"]) == 0
    assert "earlier run" not in capsys.readouterr().out
