"""One way through a layer: the command reads a layer as the library does (every reading
option means the same in both), a lag longer than a layer fails that layer alone, a rate or
time base that makes a layer faster than any machine is refused, a plan's layers are matched
by number or height (by index only where neither side has either), and the progress bar
counts layers."""

import io
import sys

import numpy as np
import pytest
import stripemark_cli
from stripemark_cli import cli
from stripemark_cli.layer import KIND_HATCH, Layer, LayerError
from stripemark_cli.plan import Plan, PlannedLayer

RATE = 100_000.0


def raster(hatches=12, length=2.0, pitch=0.1, speed=780.0, rate=RATE):
    """A serpentine of ``hatches`` at ``speed`` mm/s sampled at ``rate``: X, Y, P (laser on
    along the hatches) and a photodiode signal that counts the samples, so any shift shows."""
    per = int(length / speed * rate)
    xs, ys, on = [], [], []
    for k in range(hatches):  # 3168 samples for 12 hatches
        along = np.linspace(0.0, length, per)
        xs.append(along if k % 2 == 0 else along[::-1])
        ys.append(np.full(per, pitch * k))
        on.append(np.ones(per))
        if k + 1 < hatches:  # the jump across to the next hatch
            xs.append(np.full(8, length if k % 2 == 0 else 0.0))
            ys.append(np.linspace(pitch * k, pitch * (k + 1), 10)[1:-1])
            on.append(np.zeros(8))
    xs.append(np.full(8, xs[-1][-1]))  # the laser off at the end
    ys.append(np.full(8, ys[-1][-1]))
    on.append(np.zeros(8))
    x, y, power = (np.concatenate(part) for part in (xs, ys, on))
    return {"X": x, "Y": y, "P": power * 200.0,
            "photodiode": np.arange(len(x), dtype=np.float64)}


def write_hdf5(path, layers):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        for name, layer in layers.items():
            group = handle.create_group(name)
            for key, values in layer.items():
                group.create_dataset(key, data=values)
    return path


def write_tdms(path, layers):
    nptdms = pytest.importorskip("nptdms", reason="npTDMS (the tdms extra) is not installed")
    with nptdms.TdmsWriter(path) as writer:
        for name, layer in layers.items():
            writer.write_segment([nptdms.ChannelObject(name, key, values)
                                  for key, values in layer.items()])
    return path


def write_export(path, layers):
    (layer,) = layers.values()
    body = io.StringIO()
    np.savetxt(body, np.column_stack(list(layer.values())), fmt="%.17g")
    path.write_text("Monitoring export\n" + " ".join(layer) + "\n" + body.getvalue())
    return path


WRITERS = {"scan.h5": write_hdf5, "scan.tdms": write_tdms, "scan.dat": write_export}


@pytest.mark.parametrize("lag", [5, -5])
@pytest.mark.parametrize("name", list(WRITERS))
def test_the_command_shifts_channels_as_the_library_does(tmp_path, capsys, name, lag):
    layer = raster()
    path = WRITERS[name](tmp_path / name, {"layer_1": layer})
    assert cli.main([str(path), "--lag", str(lag), "-o", str(tmp_path / "ids.npz")]) == 0
    written = np.load(tmp_path / "ids.npz")
    (read,) = stripemark_cli.read_layers(path, lag=lag)
    np.testing.assert_array_equal(written["photodiode"], read.channels["photodiode"])
    # Shifted indeed: position i carries the sample i + lag; the power stays with positions.
    i = np.arange(len(layer["X"]))
    inside = (i + lag >= 0) & (i + lag < len(i))
    np.testing.assert_array_equal(written["photodiode"][inside], (i + lag)[inside])
    assert np.isnan(written["photodiode"][~inside]).all() and (~inside).sum() == abs(lag)
    np.testing.assert_array_equal(written["power"], layer["P"])


def test_a_lag_longer_than_a_layer_fails_that_layer_alone(tmp_path, capsys):
    short = {key: values[:40] for key, values in raster().items()}
    path = write_hdf5(tmp_path / "scan.h5", {"layer_1": raster(), "layer_2": short})
    out = tmp_path / "out"
    assert cli.main([str(path), "--lag", "50", "-o", f"{out}/"]) == 1
    captured = capsys.readouterr()
    assert captured.err == (f"stripemark: error: {path} layer layer_2: a lag of 50 samples is "
                            "longer than the layer, which holds 40 samples\n")
    assert captured.out.splitlines()[-1] == "2 inputs: 1 annotated, 1 failed"
    assert sorted(p.name for p in out.iterdir()) == ["scan_layer_1.scanline_id.npy"]
    with pytest.raises(LayerError, match="layer layer_2: a lag of 50 samples is longer"):
        list(stripemark_cli.read_layers(path, lag=50))


def _planned_text(path, tparam):
    path.write_text("Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n1\t0\t0\t0\t0\t0\n"
                    f"0\t2\t0\t0\t1\t{tparam}\n0\t2\t0.1\t0\t0\t{tparam}\n"
                    f"0\t0\t0.1\t0\t1\t{tparam}\n")
    return path


@pytest.mark.parametrize("make, arguments, message", [
    # Recorded positions without a time base: their samples counted at the rate.
    (lambda p: write_hdf5(p / "scan.h5", {"layer_1": raster()}), ["--rate", "1e12"],
     "at the sample rate 1e+12 Hz its 3168 samples span 3.17e-09 s, a mean speed of "),
    # A time base in the wrong unit.
    (lambda p: write_hdf5(p / "scan.h5", {"layer_1": {**raster(), "t": np.arange(3168.0)
                                                      * 1e-9}}), [],
     "its time channel t spans 3.17e-06 s, a mean speed of "),
    # A planned layer walked faster than any machine: 300 m/s.
    (lambda p: _planned_text(p / "plan.txt", 300), [], "at the sample rate 100000 Hz its "),
    # Positions counted at the rate for the durations of the table.
    (lambda p: np.savez(p / "scan.npz", x=raster()["X"], y=raster()["Y"]) or p / "scan.npz",
     ["--rate", "1e12", "--scanlines", "table.csv"], "the --scanlines table: at the sample "),
], ids=["recorded-rate", "recorded-time-unit", "planned", "table"])
def test_speeds_no_machine_reaches_are_refused(tmp_path, capsys, monkeypatch, make, arguments,
                                               message):
    monkeypatch.chdir(tmp_path)
    path = make(tmp_path)
    assert cli.main([str(path), "-o", "ids.npy", *arguments]) == 1
    err = capsys.readouterr().err
    assert message in err and "faster than any machine travels (100 m/s)" in err
    assert err.count("\n") == 1 and not (tmp_path / "ids.npy").exists()


def test_realistic_speeds_and_counts_of_unknown_unit_pass(tmp_path, capsys):
    # 780 mm/s at 100 kHz; the same path as encoder counts (no unit known) at a rate that
    # would make millimetres far too fast.
    counts = {key: (values * 1e4).astype(np.int64) if key in "XY" else values
              for key, values in raster().items()}
    path = write_hdf5(tmp_path / "scan.h5", {"layer_1": raster(), "layer_2": counts})
    assert cli.main([str(path), "--rate", "1e6"]) == 0
    assert cli.main([str(path), "--layer", "layer_2", "--rate", "1e9"]) == 0
    capsys.readouterr()


def _planned(number=None, z=None, index=None, hatches=1):
    vectors = np.array([[0.0, 0.1 * k, 2.0, 0.1 * k] for k in range(hatches)])
    return PlannedLayer(vectors, np.full(hatches, KIND_HATCH, np.int8), index, number, z)


def _recorded(own_name=None, z=None, index=None, name="scan"):
    return Layer(np.zeros(2), np.arange(2.0), name, own_name=own_name, z=z, index=index)


FIVE_NUMBERED = [_planned(number=n, index=n, hatches=n + 1) for n in range(5)]
# Heights alone: layers named by their height (0.03.txt), not numbered.
FIVE_HIGH = [_planned(z=0.03 * (n + 1), hatches=n + 1) for n in range(5)]
FIVE_BARE = [_planned(index=n, hatches=n + 1) for n in range(5)]


@pytest.mark.parametrize("plan, layer, hatches, note", [
    (FIVE_NUMBERED, _recorded("layer_3", index=0), 4, ""),
    (FIVE_NUMBERED, _recorded(name="0000002"), 3, ""),
    (FIVE_HIGH, _recorded(z=0.12), 4, ""),
    # A layer of a .cli file is numbered by its place in it.
    (FIVE_NUMBERED, _recorded(index=1, z=0.06), 2, ""),
    (FIVE_BARE, _recorded("first", index=2), 3,
     "plan layer matched by index 2, as neither names a number or height"),
    ([_planned(number=50)], _recorded(name="scan"), 1, ""),
], ids=["by-number", "file-name-number", "by-height", "cli-place", "by-index-said",
        "one-layer-plan"])
def test_plan_layers_match_by_number_then_height_then_index(plan, layer, hatches, note):
    match = Plan("plan.h5", plan).match(layer)
    assert (len(match.planned.vectors), match.note) == (hatches, note)


@pytest.mark.parametrize("plan, layer, message", [
    (FIVE_NUMBERED, _recorded("layer_52", index=0),
     "the plan plan.h5 holds no layer of number 52 (it holds number 0, number 1, number 2, "
     "number 3, number 4)"),
    (FIVE_HIGH, _recorded("layer_3", index=3),
     "no layer of the plan plan.h5 matches: this layer has number 3, the plan's have heights"),
    (FIVE_NUMBERED, _recorded("first", index=1),
     "no layer of the plan plan.h5 matches: this layer has neither a number nor a height, the "
     "plan's have numbers"),
    ([_planned(number=50)], _recorded(name="0000052"),
     "the plan plan.h5 is of layer number 50, this is number 52"),
], ids=["number-missing", "number-against-heights", "bare-against-numbers", "one-layer-plan"])
def test_no_matching_plan_layer_is_an_error(plan, layer, message):
    with pytest.raises(LayerError) as raised:
        Plan("plan.h5", plan).match(layer)
    assert str(raised.value) == message


def test_a_recording_of_a_layer_the_plan_lacks_fails(tmp_path, capsys):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    plan = tmp_path / "plan.h5"
    with h5py.File(plan, "w") as handle:
        for number in range(5):  # layer 3 plans the 12 hatches of the recording
            handle.create_dataset(f"scans/layer_{number}", data=np.array(
                [[0.0, 2.0, 0.1 * k, 0.1 * k, 2.0 / 780.0] for k in range(number + 9)]))
    layer = raster()
    recorded = write_hdf5(tmp_path / "scan.h5", {"layer_52": layer, "layer_3": layer})
    assert cli.main([str(recorded), "--plan", str(plan)]) == 1
    captured = capsys.readouterr()
    assert captured.err == (f"stripemark: error: {recorded} layer layer_52: the plan {plan} "
                            "holds no layer of number 52 (it holds number 0, number 1, number "
                            "2, number 3, number 4)\n")
    assert captured.out.startswith(f"{recorded} layer layer_3: ")
    assert "hatches of 12 matched" in captured.out


def test_the_progress_bar_steps_once_a_layer(tmp_path, capsys, monkeypatch):
    pytest.importorskip("tqdm", reason="tqdm is not installed")
    layer = raster(hatches=4)
    path = write_hdf5(tmp_path / "scan.h5", {f"layer_{n}": layer for n in range(3)})
    # On a terminal by default, without --progress.
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True)
    assert cli.main([str(path)]) == 0
    err = capsys.readouterr().err
    # The bar counts the layers of the one file; it may not draw its last step before closing.
    assert "0/3" in err and ("2/3" in err or "3/3" in err) and "layer/s" in err
    assert cli.main([str(path), "--no-progress"]) == 0
    assert capsys.readouterr().err == ""


# The command as a terminal runs it, with the workers of a local cluster started from a fork
# server, or, as where no fork server can be had, each as a new interpreter (spawn); the second
# hides the fork server from the command, as such a system would.
COMMANDS = {
    "fork-server": ["-m", "stripemark_cli"],
    "spawn": ["-c", "import multiprocessing, sys\n"
                    "from stripemark_cli.__main__ import main\n"
                    "multiprocessing.get_all_start_methods = lambda: ['spawn']\n"
                    "sys.exit(main())"],
}
# What a worker's command line shows of how it started.
STARTED_BY = {"fork-server": "multiprocessing.forkserver", "spawn": "multiprocessing.spawn"}


def _first_line(stream):
    """The first line of a pipe, read a byte at a time: ``communicate`` reads the pipe itself
    afterwards, so nothing past the line may wait in a reader's buffer (a line read along
    with the first would be lost, and seem never reported)."""
    import os

    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(stream.fileno(), 1)
        if not byte:
            break
        line += byte
    return line.decode()


def _children(pid):
    """The command lines of the processes whose parent is ``pid`` (Linux's /proc)."""
    from pathlib import Path

    found = []
    for entry in Path("/proc").glob("[0-9]*"):
        try:
            parent = int((entry / "stat").read_text().rpartition(")")[2].split()[1])
            if parent == pid:
                found.append((entry / "cmdline").read_bytes().replace(b"\0", b" ").decode())
        except (OSError, ValueError, IndexError):
            continue  # gone meanwhile
    return found


@pytest.mark.parametrize("start", list(COMMANDS))
def test_ctrl_c_on_a_cluster_ends_with_one_line_and_every_layer_written_reported(tmp_path,
                                                                                 start):
    # The command in a process group of its own, as a terminal runs it; Ctrl-C goes to the
    # whole group, as the terminal sends it. The workers hear of it from the command alone.
    pytest.importorskip("distributed", reason="distributed is not installed")
    import os
    import signal
    import subprocess
    import time

    folder = tmp_path / "layers"
    folder.mkdir()
    header = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n1\t0\t0\t0\t0\t0\n"
    rows = "".join(f"0\t{5 * (k % 2)}\t{0.1 * k:.1f}\t0\t0\t1.5\n0\t{5 * (1 - k % 2)}\t"
                   f"{0.1 * k:.1f}\t0\t1\t0.78\n" for k in range(40))
    for number in range(400):
        (folder / f"{number:07d}.txt").write_text(header + rows)
    out = tmp_path / "out"
    command = [sys.executable, *COMMANDS[start], str(folder), "-o", f"{out}/",
               "--workers", "2", "--no-progress"]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    try:
        first = _first_line(run.stdout)
        assert first, run.stderr.read()
        time.sleep(3.0)  # the workers are up by now, on all but the busiest machine
        children = _children(run.pid) if os.path.isdir("/proc") else None
        os.killpg(run.pid, signal.SIGINT)
        rest, err = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    reported = [line.split(": ")[0] for line in (first + rest).splitlines()
                if line.startswith(str(folder))]
    written = {str(folder / path.name.replace(".scanline_id.npy", ".txt"))
               for path in out.glob("*.scanline_id.npy")} if out.exists() else set()
    if run.returncode == 0:
        pytest.skip("the build finished before the interruption")
    assert (run.returncode, err) == (130, "stripemark: interrupted; complete outputs are kept, "
                                          "nothing partial is left\n")
    # Each layer written has its line, once; no other layer has one.
    assert sorted(written) == sorted(reported) and len(written) < 400
    # No temporary file left; the record of the layers done is the build's own.
    assert not [path for path in tmp_path.rglob(".*") if path.name != ".stripemark-done.jsonl"]
    if children is not None:  # the workers started as this case means
        assert any(STARTED_BY[start] in child for child in children), children
