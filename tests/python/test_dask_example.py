"""The Dask example on a folder of small generated layers: one ids file per input (per layer of
a .cli file), beside it or in the output folder, equal to a direct call; bad files reported
without stopping the others; an unreachable scheduler reported in one line, quickly."""

import importlib.util
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import stripemark
import stripemark_cli
from stripemark_cli import read_layers

pytest.importorskip("dask", reason="dask is not installed (no free-threaded wheels of pyyaml)")
pytest.importorskip(
    "distributed", reason="distributed is not installed (no free-threaded wheels of its deps)")

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "dask_layers.py"
HEADER = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"


def load_example():
    spec = importlib.util.spec_from_file_location("dask_layers", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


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
def layer_folder(tmp_path):
    folder = tmp_path / "layers"
    folder.mkdir()
    for number, angle in enumerate((30.0, 97.0, 164.0)):
        write_serpentine_layer(folder / f"{number:07d}.txt", 12 + 4 * number, angle)
    write_cli_layers(folder / "part.cli", (30.0, 97.0))
    return folder


def run(folder, *extra):
    return load_example().main([str(folder), "--threads", "2", *extra])


def expected_ids(folder):
    """The ids file of each input (each layer of a .cli file) by name, from direct calls."""
    expected = {}
    for source in sorted(folder.glob("*.txt")):
        (scan,) = read_layers(source)
        expected[source.stem] = stripemark.annotate_scanlines(scan.x, scan.y)
    for layer in read_layers(folder / "part.cli"):
        expected[layer.name] = stripemark.annotate_scanlines(layer.x, layer.y)
    return {f"{name}.scanline_id.npy": ids for name, ids in expected.items()}


@pytest.mark.parametrize("output", [None, "ids/of/layers"], ids=["beside-inputs", "output-folder"])
def test_ids_of_each_layer_equal_a_direct_call(layer_folder, capsys, output):
    inputs = sorted(layer_folder.iterdir())
    extra = [] if output is None else ["-o", str(layer_folder.parent / output)]
    target = layer_folder if output is None else layer_folder.parent / output
    assert run(layer_folder, *extra) == 0
    out = capsys.readouterr().out
    expected = expected_ids(layer_folder)
    assert sorted(path.name for path in target.glob("*.scanline_id.npy")) == sorted(expected)
    for name, ids in expected.items():
        np.testing.assert_array_equal(np.load(target / name), ids)
        assert len(np.unique(ids[ids > 0])) >= 8
    for source in layer_folder.glob("*.txt"):
        assert f"{source}: {len(expected[source.stem + '.scanline_id.npy'])} points" in out
    assert f"{layer_folder / 'part.cli'}: 2 layers, " in out
    assert "4 files: 4 annotated, 0 failed" in out
    # The inputs are untouched, and with an output folder nothing is written beside them.
    assert sorted(layer_folder.iterdir()) == (inputs if output else sorted(
        inputs + [layer_folder / name for name in expected]))
    # A second run takes the same inputs: the ids it wrote are not inputs.
    assert run(layer_folder, *extra) == 0
    assert "4 files: 4 annotated, 0 failed" in capsys.readouterr().out


def test_bad_files_fail_alone(layer_folder, capsys):
    (layer_folder / "broken.csv").write_text("x,z\n1,2\n")
    # Its ids would have the name of those of 0000001.txt, which comes later in name order.
    (scan,) = read_layers(layer_folder / "0000001.txt")
    np.savez(layer_folder / "0000001.npz", x=scan.x, y=scan.y)
    (layer_folder / "notes.txt").write_text("what was printed on which day\n")
    out_folder = layer_folder.parent / "out"
    assert run(layer_folder, "-o", str(out_folder)) == 1
    captured = capsys.readouterr()
    note, clash, broken = captured.err.splitlines()
    assert note.startswith(f"dask_layers: note: skipped {layer_folder / 'notes.txt'}: ")
    assert clash == (f"dask_layers: error: {layer_folder / '0000001.txt'}: its output "
                     f"{out_folder / '0000001.scanline_id.npy'} would overwrite that of "
                     f"{layer_folder / '0000001.npz'}")
    assert broken.startswith(f"dask_layers: error: {layer_folder / 'broken.csv'}: no column 'y'")
    assert "6 files: 4 annotated, 2 failed" in captured.out
    assert not (out_folder / "broken.scanline_id.npy").exists()
    np.testing.assert_array_equal(np.load(out_folder / "0000001.scanline_id.npy"),
                                  stripemark.annotate_scanlines(scan.x, scan.y))
    assert len(list(out_folder.glob("*.scanline_id.npy"))) == 5
    assert not list(out_folder.glob(".*")) and not list(layer_folder.glob(".*"))


def test_an_output_folder_that_stays_empty_is_removed(tmp_path, capsys):
    (tmp_path / "broken.csv").write_text("x,z\n1,2\n")
    assert run(tmp_path, "-o", str(tmp_path / "out")) == 1
    assert "1 files: 0 annotated, 1 failed" in capsys.readouterr().out
    assert not (tmp_path / "out").exists()


def test_worker_processes(layer_folder, capsys):
    assert run(layer_folder, "--workers", "2", "--processes") == 0
    assert "4 files: 4 annotated, 0 failed" in capsys.readouterr().out


@pytest.mark.parametrize("address, code, message", [
    # Nothing listens on port 1 of the loopback interface.
    ("tcp://127.0.0.1:1", 1, "cannot reach the scheduler: Timed out trying to connect to "
                             "tcp://127.0.0.1:1 after 5 s"),
    ("nosuch://127.0.0.1:1", 2, "nosuch://127.0.0.1:1 is not a scheduler address: unknown "
                                "address scheme 'nosuch'"),
], ids=["unreachable", "unknown-scheme"])
def test_a_bad_scheduler_address_fails_quickly_in_one_line(layer_folder, address, code, message):
    # A note the run would print waits for the scheduler; here there is none to wait for.
    (layer_folder / "notes.txt").write_text("not a layer\n")
    out_folder = layer_folder.parent / "out"
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), str(Path(
        stripemark_cli.__file__).parents[1])) if p)
    started = time.monotonic()
    completed = subprocess.run(
        [sys.executable, str(EXAMPLE), str(layer_folder), "--scheduler", address,
         "-o", str(out_folder)],
        capture_output=True, text=True, env=env, timeout=60, check=False)
    assert time.monotonic() - started < 10
    assert completed.returncode == code
    assert completed.stderr.startswith(f"dask_layers: error: {message}")
    assert completed.stderr.count("\n") == 1
    assert completed.stdout == ""
    assert not out_folder.exists()


@pytest.mark.parametrize("argv, message", [
    (["--scheduler", ""], "argument --scheduler: an empty address; leave --scheduler out for a "
                          "local cluster"),
    (["--scheduler", " "], "argument --scheduler: an empty address"),
    (["--rate", "0"], "argument --rate: 0 is not a positive finite number"),
    (["--workers", "0"], "argument --workers: 0 is not a positive number"),
], ids=["empty-scheduler", "blank-scheduler", "zero-rate", "no-workers"])
def test_command_line_errors_are_one_line(layer_folder, capsys, argv, message):
    with pytest.raises(SystemExit) as stopped:
        load_example().main([str(layer_folder), *argv])
    assert stopped.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"dask_layers: error: {message}") and err.count("\n") == 1
    assert not list(layer_folder.glob("*.scanline_id.npy"))
