"""The Dask example on a folder of small generated layers: one ids file beside each input,
equal to a direct call, and a bad file reported without stopping the others."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest
import stripemark
from stripemark_cli import layers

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


@pytest.fixture
def layer_folder(tmp_path):
    for number, angle in enumerate((30.0, 97.0, 164.0)):
        write_serpentine_layer(tmp_path / f"{number:07d}.txt", 12 + 4 * number, angle)
    return tmp_path


def run(folder, *extra):
    return load_example().main([str(folder), "--threads", "2", *extra])


def test_ids_beside_each_layer_equal_a_direct_call(layer_folder, capsys):
    assert run(layer_folder) == 0
    out = capsys.readouterr().out
    for source in sorted(layer_folder.glob("*.txt")):
        ids = np.load(source.with_name(f"{source.stem}.scanline_id.npy"))
        scan = layers.read_path(source)
        np.testing.assert_array_equal(ids, stripemark.annotate_scanlines(scan.x, scan.y))
        assert len(np.unique(ids[ids > 0])) >= 8
        assert f"{source}: {len(ids)} points" in out
    assert "3 files: 3 annotated, 0 failed" in out
    # A second run takes the same inputs: the ids it wrote are not inputs.
    assert run(layer_folder) == 0
    assert "3 files: 3 annotated, 0 failed" in capsys.readouterr().out


def test_a_bad_file_fails_alone(layer_folder, capsys):
    (layer_folder / "broken.csv").write_text("x,z\n1,2\n")
    assert run(layer_folder) == 1
    captured = capsys.readouterr()
    assert captured.err.count("\n") == 1
    assert "broken.csv: no column 'y'" in captured.err
    assert not (layer_folder / "broken.scanline_id.npy").exists()
    assert len(list(layer_folder.glob("*.scanline_id.npy"))) == 3
    assert not list(layer_folder.glob(".*"))


def test_worker_processes(layer_folder, capsys):
    assert run(layer_folder, "--workers", "2", "--processes") == 0
    assert "3 files: 3 annotated, 0 failed" in capsys.readouterr().out
