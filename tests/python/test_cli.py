"""The stripemark command: its outputs for every input format, batches, pictures, per-scanline
tables, .cli layers, progress; the rules that keep outputs from destroying data; and one clear
error line, a failing exit code and no leftover file for every kind of bad input."""

import os
import shutil
import signal
import subprocess
import sys
import time
import zipfile
from importlib import metadata
from pathlib import Path

import numpy as np
import pytest
import stripemark
import stripemark_cli
from stripemark_cli import cli, read_layers, robust, samples
from stripemark_cli.formats import planned
from stripemark_cli.scanlines import SCANLINE_TABLE_FIELDS, scanline_table

LAYER = (
    "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"
    "1\t0.0\t0.0\t0.5\t0\t0.0\n"
    + "".join(
        f"0\t{0.1 * i:.1f}\t{0.0 if i % 2 else 1.0}\t0.5\t0\t1.0\n"
        f"0\t{0.1 * i:.1f}\t{1.0 if i % 2 else 0.0}\t0.5\t1\t0.78\n"
        for i in range(1, 9)
    )
)


@pytest.fixture(scope="module")
def raster():
    x, y = samples.oblique_raster(6000, line_length=2.0)
    ids = stripemark.annotate_scanlines(x, y)
    assert len(np.unique(ids[ids > 0])) > 10
    return x, y, ids


def write_csv(path, columns):
    names = list(columns)
    rows = zip(*(columns[name] for name in names))
    path.write_text(",".join(names) + "\n" + "".join(
        ",".join(repr(float(v)) for v in row) + "\n" for row in rows))
    return path


def write_input(folder, kind, x, y):
    """Writes one input of ``kind`` and returns the path to give the command."""
    if kind == "csv":
        return write_csv(folder / "scan.csv", {"t": np.arange(len(x)), "x": x, "y": y})
    if kind in ("npy-x", "npy-y"):
        np.save(folder / "scan_x.npy", x)
        np.save(folder / "scan_y.npy", y)
        return folder / f"scan_{kind[-1]}.npy"
    if kind == "npz":
        np.savez(folder / "scan.npz", x=x, y=y)
        return folder / "scan.npz"
    raise AssertionError(kind)


def leftovers(folder):
    return sorted(p.name for p in folder.rglob(".*"))


def read_positions_csv(path):
    """x, y and ids of a CSV output, checking its header."""
    lines = path.read_text().splitlines()
    # The channels of the input (kind, planned_index of planned layers) lie between.
    names = lines[0].split(",")
    assert names[:2] == ["x", "y"] and names[-1] == "scanline_id"
    rows = [line.split(",") for line in lines[1:]]
    x = np.array([float(row[0]) for row in rows])
    y = np.array([float(row[1]) for row in rows])
    return x, y, np.array([int(row[-1]) for row in rows], dtype=np.int32)


def read_output(path):
    """x, y (None for .npy) and ids of an output file."""
    if path.suffix == ".csv":
        return read_positions_csv(path)
    if path.suffix == ".npz":
        with np.load(path) as archive:
            assert archive.files[:2] == ["x", "y"] and archive.files[-1] == "scanline_id"
            return archive["x"], archive["y"], archive["scanline_id"]
    return None, None, np.load(path)


def read_ids(path):
    return read_output(path)[2]


# --- main paths -----------------------------------------------------------------------------


def test_without_inputs_annotates_the_sample_layer(capsys):
    assert cli.main([]) == 0
    x, y = samples.sample_layer()
    ids = stripemark_cli.annotate(x, y)
    note = robust.decision_note(stripemark_cli.decide(x, y), x.dtype)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1
    share = 100 * np.count_nonzero(ids < 0) / len(ids)
    assert out[0].startswith(
        f"sample layer: {len(x)} points, {len(np.unique(ids[ids > 0]))} scanlines, "
        f"{share:.1f} % of points on no scanline (-1); {note}; annotated in ")
    assert out[0].endswith(" ms")


@pytest.mark.parametrize("kind", ["csv", "npy-x", "npy-y", "npz"])
@pytest.mark.parametrize("suffix", [".npy", ".csv", ".npz"])
def test_each_format_to_each_output(tmp_path, raster, capsys, kind, suffix):
    x, y, expected = raster
    source = write_input(tmp_path, kind, x, y)
    out = tmp_path / "out" / f"ids{suffix}"
    out.parent.mkdir()
    assert cli.main([str(source), "-o", str(out)]) == 0
    got_x, got_y, ids = read_output(out)
    assert ids.dtype == np.int32
    np.testing.assert_array_equal(ids, expected)
    if suffix != ".npy":
        # The positions, exactly as read, beside their ids.
        np.testing.assert_array_equal(got_x, x)
        np.testing.assert_array_equal(got_y, y)
    assert capsys.readouterr().out.startswith(f"{source}: {len(x)} points, ")
    assert leftovers(tmp_path) == []
    assert oct(out.stat().st_mode & 0o777) == oct(0o666 & ~_umask())


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_column_names_nan_rows_and_float32(tmp_path, raster):
    x, y, _ = raster
    x = x.copy()
    x[[10, 500]] = np.nan
    csv = write_csv(tmp_path / "named.csv", {"north": y, "east": x})
    assert cli.main([str(csv), "--x-column", "east", "--y-column", "north",
                     "-o", str(tmp_path / "a.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "a.npy"), stripemark_cli.annotate(x, y))

    np.savez(tmp_path / "named.npz", east=x.astype(np.float32), north=y.astype(np.float32))
    assert cli.main([str(tmp_path / "named.npz"), "--x-column", "east", "--y-column", "north",
                     "-o", str(tmp_path / "b.npy")]) == 0
    np.testing.assert_array_equal(
        np.load(tmp_path / "b.npy"),
        stripemark_cli.annotate(x.astype(np.float32), y.astype(np.float32)))


def test_planned_layer_summary_counts_its_hatches(tmp_path, capsys):
    layer = tmp_path / "0000001.txt"
    layer.write_text(LAYER)
    assert cli.main([str(layer), "--rate", "50000", "-o", str(tmp_path / "ids.csv")]) == 0
    line = capsys.readouterr().out.strip()
    assert "; 8 hatches planned; " in line
    # 8 hatches of 1 mm at 0.78 m/s sampled at 50 kHz: at least 8 * 64 points, written with
    # the positions they were sampled at.
    x, y, ids = read_positions_csv(tmp_path / "ids.csv")
    assert len(ids) > 8 * 64
    scan = planned.read_layer(layer, rate=50000)
    np.testing.assert_array_equal(x, scan.x)
    np.testing.assert_array_equal(y, scan.y)
    np.testing.assert_array_equal(ids, stripemark.annotate_scanlines(scan.x, scan.y))


def test_folder_batch_into_an_output_folder(tmp_path, raster, capsys):
    x, y, expected = raster
    inputs = tmp_path / "in"
    inputs.mkdir()
    write_input(inputs, "csv", x, y)
    np.save(inputs / "pair_x.npy", x[:3000])
    np.save(inputs / "pair_y.npy", y[:3000])
    np.savez(inputs / "other.npz", x=x[::-1].copy(), y=y[::-1].copy())
    (inputs / "notes.md").write_text("not an input")
    out = tmp_path / "out"
    for fmt in ("npy", "csv", "npz"):
        assert cli.main([str(inputs), "-o", str(out), "--format", fmt, "--no-progress"]) == 0
        written = sorted(p.name for p in out.glob(f"*.{fmt}"))
        assert written == [f"other.scanline_id.{fmt}", f"pair.scanline_id.{fmt}",
                                f"scan.scanline_id.{fmt}"]
        np.testing.assert_array_equal(read_ids(out / f"scan.scanline_id.{fmt}"), expected)
        np.testing.assert_array_equal(
            read_ids(out / f"pair.scanline_id.{fmt}"),
            stripemark.annotate_scanlines(x[:3000], y[:3000]))
        lines = capsys.readouterr().out.splitlines()
        assert len(lines) == 4 and lines[-1] == "3 inputs: 3 annotated, 0 failed"
    # Outputs written into the input folder are not taken as inputs on the next run.
    assert cli.main([str(inputs), "-o", str(inputs)]) == 0
    assert cli.main([str(inputs), "-o", str(inputs)]) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "3 inputs: 3 annotated, 0 failed"


def test_pictures_for_one_input_and_for_a_batch(tmp_path, raster):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    x, y, _ = raster
    source = write_input(tmp_path, "npz", x, y)
    picture = tmp_path / "scan.png"
    assert cli.main([str(source), "--plot", str(picture)]) == 0
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "matplotlib.pyplot" not in sys.modules

    write_csv(tmp_path / "second.csv", {"x": x[:100], "y": y[:100]})
    folder = tmp_path / "pictures"
    assert cli.main([str(source), str(tmp_path / "second.csv"), "--plot", str(folder)]) == 0
    assert sorted(p.name for p in folder.iterdir()) == ["scan.png", "second.png"]
    assert leftovers(tmp_path) == []


def test_picture_shows_scanlines_in_colour_and_the_rest_grey(tmp_path):
    matplotlib = pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    from matplotlib import image

    # Two vertical stripes: one scanline-free (grey), one all on one scanline.
    x = np.concatenate([np.zeros(500), np.ones(500)])
    y = np.tile(np.linspace(0, 1, 500), 2)
    ids = np.concatenate([np.full(500, -1), np.full(500, 3)]).astype(np.int32)
    from stripemark_cli.plotting import UNASSIGNED_COLOUR, render_png

    (tmp_path / "p.png").write_bytes(render_png(x, y, ids, "stripes"))
    pixels = image.imread(tmp_path / "p.png")[..., :3]
    # The legend, whose samples show both colours, is below the axes.
    pixels = pixels[: int(pixels.shape[0] * 0.9)]
    grey = np.array(matplotlib.colors.to_rgb(UNASSIGNED_COLOUR))
    from stripemark_cli.palette import SCANLINE_COLOURS

    third = np.array(matplotlib.colors.to_rgb(SCANLINE_COLOURS[2]))  # id 3's
    middle = pixels.shape[1] // 2
    grey_columns = np.nonzero(np.all(np.abs(pixels - grey) < 0.02, axis=-1))[1]
    third_columns = np.nonzero(np.all(np.abs(pixels - third) < 0.02, axis=-1))[1]
    # The jump between the stripes is grey as well, so grey shows on both sides.
    assert np.count_nonzero(grey_columns < middle * 0.8) > 100
    assert len(third_columns) and third_columns.min() > middle


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "no-tqdm"])
def test_progress_bar_for_many_files(tmp_path, raster, capsys, monkeypatch, with_tqdm):
    if with_tqdm:
        pytest.importorskip("tqdm", reason="tqdm is not installed")
    else:
        monkeypatch.setitem(sys.modules, "tqdm", None)
    x, y, _ = raster
    for name in ("a", "b", "c"):
        write_csv(tmp_path / f"{name}.csv", {"x": x[:500], "y": y[:500]})
    (tmp_path / "d.csv").write_text("x\n1\n")
    assert cli.main([str(tmp_path), "--progress"]) == 1
    captured = capsys.readouterr()
    # tqdm's bar where it is installed; without it, no bar at all.
    assert ("3/4" in captured.err or "4/4" in captured.err) == with_tqdm
    if not with_tqdm:
        assert captured.err.count("\n") == 1
    # The bar never breaks a line of output.
    errors = [line for line in captured.err.splitlines() if "error" in line]
    assert len(errors) == 1 and errors[0].strip("\r ").startswith("stripemark: error:")
    assert [line.split(":")[0] for line in captured.out.splitlines()[:3]] == [
        str(tmp_path / f"{name}.csv") for name in "abc"]


def test_module_and_console_script(tmp_path, raster):
    x, y, expected = raster
    source = write_input(tmp_path, "csv", x, y)
    result = subprocess.run(
        [sys.executable, "-m", "stripemark_cli", str(source), "-o", str(tmp_path / "m.npy")],
        capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"{source}: {len(x)} points")
    np.testing.assert_array_equal(np.load(tmp_path / "m.npy"), expected)
    script = shutil.which("stripemark", path=str(Path(sys.executable).parent))
    if script is None:
        pytest.skip("the console script is not installed beside this interpreter")
    result = subprocess.run([script, str(tmp_path / "missing.csv")],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 1
    assert result.stderr == f"stripemark: error: {tmp_path / 'missing.csv'}: no such file\n"


def test_version_comes_from_the_package_metadata(capsys, monkeypatch):
    from importlib import metadata

    monkeypatch.setattr(metadata, "version", lambda name: f"9.8.7 of {name}")
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--version"])
    assert stopped.value.code == 0
    assert capsys.readouterr().out == "stripemark 9.8.7 of stripemark\n"


def read_table_csv(path):
    lines = path.read_text().splitlines()
    names = lines[0].split(",")
    assert names[:len(SCANLINE_TABLE_FIELDS)] == list(SCANLINE_TABLE_FIELDS)
    fixed = scanline_table(np.zeros(0), np.zeros(0), np.zeros(0, np.int32)).dtype
    table = np.zeros(len(lines) - 1, dtype=[(name, fixed[name] if name in fixed.names
                                             else np.float64) for name in names])
    for row, line in zip(table, lines[1:]):
        for name, text in zip(names, line.split(",")):
            row[name] = int(text) if table.dtype[name].kind == "i" else float(text)
    return table


def assert_same_table(got, want):
    """Equal field by field, NaN where NaN is (a structured comparison takes NaN for unequal)."""
    assert got.dtype.names == want.dtype.names
    for name in want.dtype.names:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


def test_scanline_tables_for_one_input_and_for_a_batch(tmp_path, raster, capsys):
    x, y, ids = raster
    source = write_input(tmp_path, "npz", x, y)
    assert cli.main([str(source), "--scanlines", str(tmp_path / "table.csv")]) == 0
    table = read_table_csv(tmp_path / "table.csv")
    # Every value as computed, NaN included (a text that reads back as the same float64).
    assert_same_table(table, scanline_table(x, y, ids, rate=1e5))
    assert len(table) == len(np.unique(ids[ids > 0]))

    inputs = tmp_path / "in"
    inputs.mkdir()
    write_csv(inputs / "second.csv", {"x": x[:2000], "y": y[:2000]})
    np.savez(inputs / "scan.npz", x=x, y=y)
    # Written into the folder of their inputs, the tables are not taken as inputs next time.
    for _ in range(2):
        assert cli.main([str(inputs), "--scanlines", str(inputs), "--no-progress"]) == 0
        assert capsys.readouterr().out.splitlines()[-1] == "2 inputs: 2 annotated, 0 failed"
    assert sorted(p.name for p in inputs.glob("*.scanlines.csv")) == [
        "scan.scanlines.csv", "second.scanlines.csv"]
    second = x[:2000], y[:2000]
    assert_same_table(read_table_csv(inputs / "second.scanlines.csv"),
                      scanline_table(*second, stripemark.annotate_scanlines(*second), rate=1e5))
    assert leftovers(tmp_path) == []


def _hatches(count, offset):
    """``count`` serpentine hatches of 1000 file units along y, 100 apart from x = ``offset``:
    x1s,y1s,x1e,y1e,..."""
    values = []
    for i in range(count):
        start, end = (0, 1000) if i % 2 == 0 else (1000, 0)
        values.extend((offset + 100 * i, start, offset + 100 * i, end))
    return ",".join(map(str, values))


# Two layers of 8 serpentine hatches 1 mm long and 0.1 mm apart (the file unit is 1 µm), the
# second shifted by 0.05 mm.
PART_CLI = (
    "$$HEADERSTART\n$$ASCII\n$$UNITS/0.001\n$$LAYERS/2\n$$HEADEREND\n$$GEOMETRYSTART\n"
    f"$$LAYER/30\n$$HATCHES/1,8,{_hatches(8, 0)}\n"
    f"$$LAYER/60\n$$HATCHES/1,8,{_hatches(8, 50)}\n"
    "$$GEOMETRYEND\n"
)


def test_cli_files_one_output_per_layer(tmp_path, capsys):
    part = tmp_path / "part.cli"
    part.write_text(PART_CLI)
    out = tmp_path / "out"
    assert cli.main([str(part), "-o", f"{out}/"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == [
        f"{part} layer 0 (z 0.03 mm)", f"{part} layer 1 (z 0.06 mm)"]
    assert lines[2] == "2 inputs: 2 annotated, 0 failed"
    expected = list(read_layers(part))
    assert sorted(p.name for p in out.iterdir()) == [
        "part_layer0000_z0.030.scanline_id.npy", "part_layer0001_z0.060.scanline_id.npy"]
    for layer in expected:
        ids = np.load(out / f"{layer.name}.scanline_id.npy")
        np.testing.assert_array_equal(ids, stripemark.annotate_scanlines(layer.x, layer.y))
        assert len(np.unique(ids[ids > 0])) >= 4

    # One layer, chosen by its height, walked at --speed and sampled at --rate: 8 mm of hatches
    # and 7 jumps of 0.1 mm at 500 mm/s take 17.4 ms, 870 steps of 0.01 mm at 50 kHz.
    assert cli.main([str(part), "--layer", "0.06", "--speed", "500", "--rate", "50000",
                     "-o", str(tmp_path / "one.npz")]) == 0
    x, y, ids = read_output(tmp_path / "one.npz")
    assert len(x) == 871
    np.testing.assert_allclose([x[0], y[0], x[-1], y[-1]], [0.05, 0.0, 0.75, 0.0], atol=1e-12)
    step = np.hypot(np.diff(x), np.diff(y))
    assert np.median(step) == pytest.approx(0.01) and step.max() <= 0.01 + 1e-12
    np.testing.assert_array_equal(ids, stripemark.annotate_scanlines(x, y))

    assert cli.main([str(part), "--layer", "5"]) == 1
    assert capsys.readouterr().err.startswith(
        f"stripemark: error: {part}: no layer 5: the file holds 2 layer(s)")


def test_folder_skips_a_txt_that_is_not_a_layer(tmp_path, capsys):
    folder = tmp_path / "build"
    folder.mkdir()
    (folder / "0000001.txt").write_text(LAYER)
    (folder / "notes.txt").write_text("laser 2 recalibrated before this layer\n")
    (folder / "part.cli").write_text(PART_CLI)
    assert cli.main([str(folder), "--rate", "50000"]) == 0
    captured = capsys.readouterr()
    assert captured.err == (
        f"stripemark: note: {folder / 'notes.txt'}: skipped, its first line is not the layer "
        "header 'Mode X(mm) Y(mm) Z(mm) Pmod tParam'\n")
    assert captured.out.splitlines()[-1] == "3 inputs: 3 annotated, 0 failed"
    # Named on its own, it is an error.
    assert cli.main([str(folder / "notes.txt")]) == 1
    assert "not a layer file: expected the header" in capsys.readouterr().err


# --- what a new user hit --------------------------------------------------------------------


@pytest.mark.parametrize("rate", ["1", "1e3", "1e5"])
def test_hatches_planned_are_counted_in_the_file_at_any_rate(tmp_path, capsys, rate):
    layer = tmp_path / "0000001.txt"
    layer.write_text(LAYER)
    assert cli.main([str(layer), "--rate", rate]) == 0
    assert "; 8 hatches planned; " in capsys.readouterr().out


@pytest.mark.parametrize("name, content", [("0000001.txt", LAYER), ("part.cli", PART_CLI)])
def test_a_rate_beyond_reason_is_one_line_for_every_planned_format(tmp_path, capsys, name,
                                                                    content):
    source = tmp_path / name
    source.write_text(content)
    assert cli.main([str(source), "--rate", "1e12", "-o", str(tmp_path / "ids.npy")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(f"stripemark: error: {source}: ")
    assert "samples at 1e+12 Hz, more than 268435456: choose a lower rate" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]


def test_layer_option_on_a_file_of_one_scan_path_is_noted(tmp_path, capsys):
    layer = tmp_path / "0000001.txt"
    layer.write_text(LAYER)
    assert cli.main([str(layer), "--layer", "2"]) == 0
    captured = capsys.readouterr()
    assert captured.err == (f"stripemark: note: {layer}: --layer is ignored: a .txt layer "
                            "holds one scan path\n")
    assert captured.out.startswith(f"{layer}: ")


def test_a_layer_without_hatches_is_noted(tmp_path, capsys):
    contours = tmp_path / "contours.cli"
    contours.write_text(
        "$$HEADERSTART\n$$ASCII\n$$UNITS/0.001\n$$HEADEREND\n$$GEOMETRYSTART\n$$LAYER/30\n"
        "$$POLYLINE/1,0,5,0,0,2000,0,2000,2000,0,2000,0,0\n$$GEOMETRYEND\n")
    assert cli.main([str(contours)]) == 0
    assert "; no hatches planned: contours and supports only" in capsys.readouterr().out


# An archive of two members with a parameter file; layers of 8 hatches (see PART_CLI).
ILT_PARAMETERS = "laser speed = 500\n"


def _write_ilt(path):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("wing_vs.cli", PART_CLI)
        archive.writestr("wing_vk.cli", PART_CLI)
        archive.writestr("parameters.txt", ILT_PARAMETERS)
    return path


def test_ilt_members_with_part_and_class_in_outputs_and_summary(tmp_path, capsys):
    build = _write_ilt(tmp_path / "build.ilt")
    out = tmp_path / "out"
    assert cli.main([str(build), "--layer", "0", "-o", f"{out}/", "--scanlines", str(out)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == [
        f"{build} part wing, class vs, layer 0 (z 0.03 mm)",
        f"{build} part wing, class vk, layer 0 (z 0.03 mm)"]
    assert "; 8 hatches planned; " in lines[0] and lines[2] == "2 inputs: 2 annotated, 0 failed"
    assert sorted(p.name for p in out.iterdir()) == [
        "build_wing_vk_layer0000_z0.030.scanline_id.npy", "build_wing_vk_layer0000_z0.030.scanlines.csv",
        "build_wing_vs_layer0000_z0.030.scanline_id.npy", "build_wing_vs_layer0000_z0.030.scanlines.csv"]
    # Walked at the parameter file's 500 mm/s, not the default 780.
    layer = next(iter(read_layers(build, layer=0)))
    step = np.hypot(np.diff(layer.x), np.diff(layer.y))
    assert np.median(step) == pytest.approx(500 / 1e5)
    np.testing.assert_array_equal(np.load(out / "build_wing_vs_layer0000_z0.030.scanline_id.npy"),
                                  stripemark.annotate_scanlines(layer.x, layer.y))


# The command's start with an import hook on NumPy: it raises KeyboardInterrupt there, or
# says it has begun and waits, so that a signal surely arrives while NumPy is imported.
_SLOW_START = """
import pathlib, sys, time
how = sys.argv[1]
class Hook:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" and how == "raise":
            raise KeyboardInterrupt
        if name == "numpy" and not pathlib.Path("begun").exists():
            pathlib.Path("begun").touch()
            time.sleep(1.0)
sys.meta_path.insert(0, Hook())
from stripemark_cli.__main__ import main
sys.argv[1:] = ["-o", "ids.npy"]
sys.exit(main())
"""


def test_a_layer_whose_output_is_an_input_is_refused_alone(tmp_path, raster, capsys):
    # The names of a .cli layer's outputs are known only once it is read.
    x, y, _ = raster
    (tmp_path / "part.cli").write_text(PART_CLI)
    out = tmp_path / "out"
    out.mkdir()
    taken = write_csv(out / "part_layer0000_z0.030.scanline_id.csv", {"x": x[:500], "y": y[:500]})
    before = taken.read_bytes()
    assert cli.main([str(tmp_path / "part.cli"), str(taken), "-o", str(out), "--format", "csv"]) == 1
    captured = capsys.readouterr()
    assert captured.err == (f"stripemark: error: {tmp_path / 'part.cli'} layer 0 (z 0.03 mm): "
                            f"its output {taken} is the input {taken}; nothing is written\n")
    assert taken.read_bytes() == before
    assert captured.out.splitlines()[-1] == "3 inputs: 2 annotated, 1 failed"


@pytest.mark.parametrize("how", ["raise", "signal"])
def test_interrupted_while_importing_is_one_line(tmp_path, how):
    child = subprocess.Popen([sys.executable, "-c", _SLOW_START, how], cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if how == "signal":
            deadline = time.monotonic() + 60
            while not (tmp_path / "begun").exists():
                assert child.poll() is None and time.monotonic() < deadline
                time.sleep(0.005)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, out) == (130, "")
    assert err == "stripemark: interrupted; complete outputs are kept, nothing partial is left\n"
    assert not (tmp_path / "ids.npy").exists()


def test_outputs_keep_the_umask_without_changing_it(tmp_path, raster, monkeypatch):
    x, y, _ = raster
    source = write_input(tmp_path, "npz", x, y)
    mask = _umask()

    def no_umask(value):
        raise AssertionError("the process-wide umask was changed")

    monkeypatch.setattr(os, "umask", no_umask)
    assert cli.main([str(source), "-o", str(tmp_path / "ids.csv")]) == 0
    assert oct((tmp_path / "ids.csv").stat().st_mode & 0o777) == oct(0o666 & ~mask)


# --- the output rules -----------------------------------------------------------------------


def _output_rules_tree(root, raster):
    """The files every output-rule case starts from, in ``root``."""
    x, y, _ = raster
    x, y = x[:3000], y[:3000]
    write_csv(root / "scan.csv", {"x": x, "y": y})
    np.save(root / "l_x.npy", x)
    np.save(root / "l_y.npy", y)
    np.savez(root / "scan.npz", x=x, y=y)
    (root / "link.npz").symlink_to("scan.npz")
    (root / "part.cli").write_text(PART_CLI)
    (root / "big.txt").write_text(LAYER)
    _write_ilt(root / "build.ilt")
    (root / "existing").mkdir()
    (root / "locked").mkdir(mode=0o555)
    (root / "in").mkdir()
    write_csv(root / "in" / "a.csv", {"x": x, "y": y})
    (root / "out").mkdir()
    write_csv(root / "out" / "a.scanline_id.csv", {"x": x, "y": y})


def snapshot(root):
    """Every entry below ``root``: a folder, a link's target or a file's bytes."""
    entries = {}
    for folder, names, files in os.walk(root):
        for name in names + files:
            path = Path(folder) / name
            key = str(path.relative_to(root))
            if path.is_symlink():
                entries[key] = ("link", os.readlink(path))
            elif path.is_dir():
                entries[key] = ("folder",)
            else:
                entries[key] = ("file", path.read_bytes())
    return entries


def _needs_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return pytest.mark.skip(reason="matplotlib is not installed")
    return []


def _as_root():
    return pytest.mark.skipif(os.geteuid() == 0, reason="root writes into any folder")


REFUSED, TAKEN, INTERRUPTED = 2, 0, 130
TO_INPUT = "refusing to overwrite an input"
FOLDER_HINT = "or a folder (an existing one, or a name ending in '/')"

# argv, exit code, the one stderr line (part of it), what the run adds.
OUTPUT_RULES = {
    # An output naming an input, by any spelling, is refused before anything is written.
    "o-names-y-of-the-pair": (["l_x.npy", "-o", "l_y.npy"], REFUSED,
                              f"-o l_y.npy is the input l_y.npy; {TO_INPUT}", ()),
    "o-names-input-through-dot-dot": (["scan.csv", "-o", "./existing/../scan.csv"], REFUSED,
                                      "is the input scan.csv", ()),
    "o-is-a-link-to-the-input": (["scan.npz", "-o", "link.npz"], REFUSED,
                                 "-o link.npz is the input scan.npz", ()),
    "input-is-a-link-to-o": (["link.npz", "-o", "scan.npz"], REFUSED,
                             "-o scan.npz is the input link.npz", ()),
    "scanlines-names-input": (["scan.csv", "--scanlines", "scan.csv"], REFUSED,
                              "--scanlines scan.csv is the input scan.csv", ()),
    "folder-output-names-input": (["in/a.csv", "out/a.scanline_id.csv", "-o", "out",
                                   "--format", "csv"], REFUSED,
                                  "-o out/a.scanline_id.csv is the input out/a.scanline_id.csv",
                                  ()),
    "two-outputs-name-one-file": (["scan.csv", "-o", "t.csv", "--scanlines", "./t.csv"], REFUSED,
                                  "-o and --scanlines both name t.csv", ()),
    # Unsupported types name the supported ones.
    "o-txt": (["scan.csv", "-o", "ids.txt"], REFUSED,
              f"-o ids.txt: cannot write '.txt' files; use .npy, .csv, .npz or .parquet, "
              f"{FOLDER_HINT}", ()),
    "plot-jpg": pytest.param(["scan.csv", "--plot", "p.jpg"], REFUSED,
                             f"--plot p.jpg: cannot write '.jpg' files; use .png, .svg or .pdf, "
                             f"{FOLDER_HINT}", (), marks=_needs_matplotlib()),
    "scanlines-npy": (["scan.csv", "--scanlines", "t.npy"], REFUSED,
                      f"use .csv or .parquet, {FOLDER_HINT}", ()),
    "format-contradicts-o": (["scan.csv", "-o", "ids.csv", "--format", "npz"], REFUSED,
                             "--format npz contradicts -o ids.csv", ()),
    # A folder only where one is meant.
    "o-without-suffix-for-one-input": (["scan.csv", "-o", "out2"], REFUSED,
                                       f"-o out2: no file type; use .npy, .csv, .npz or .parquet, "
                                       f"{FOLDER_HINT}", ()),
    "o-file-for-many": (["scan.csv", "l_x.npy", "-o", "ids.npy"], REFUSED,
                        "-o ids.npy names a file, but several inputs need a folder", ()),
    "o-file-for-the-layers-of-a-cli": (["part.cli", "-o", "ids.npy"], REFUSED,
                                       "names a file, but several inputs need a folder", ()),
    "o-file-for-the-layers-of-an-ilt": (["build.ilt", "--layer", "0", "-o", "ids.npy"], REFUSED,
                                        "several inputs need a folder for their outputs (each "
                                        "layer of a .cli file or an .ilt archive counts as an "
                                        "input)", ()),
    "o-dotted-name-for-many": (["scan.csv", "l_x.npy", "-o", "run.v2"], REFUSED,
                               "-o run.v2: cannot write '.v2' files", ()),
    "o-folder-that-is-a-file": (["scan.csv", "-o", "scan.npz/"], REFUSED,
                                "scan.npz exists and is not a folder", ()),
    # Outputs that cannot be written say why.
    "o-in-a-missing-folder": (["scan.csv", "-o", "nosuch/ids.npy"], REFUSED,
                              "-o nosuch/ids.npy: cannot write there: the folder nosuch does "
                              "not exist", ()),
    "o-below-a-file": (["scan.csv", "-o", "scan.npz/ids.npy"], REFUSED,
                       "scan.npz is not a folder", ()),
    "new-folder-below-a-file": (["scan.csv", "-o", "scan.npz/sub/"], REFUSED,
                                "cannot create the folder: scan.npz is not a folder", ()),
    "o-in-a-locked-folder": pytest.param(["scan.csv", "-o", "locked/ids.npy"], REFUSED,
                                         "the folder locked is not writable", (),
                                         marks=_as_root()),
    # Taken as folders.
    "existing-folder-for-one-input": (["scan.csv", "-o", "existing", "--scanlines", "existing"],
                                      TAKEN, None, ("existing/scan.scanline_id.npy",
                                                    "existing/scan.scanlines.csv")),
    "new-folder-ending-in-slash": (["scan.csv", "-o", "new/deeper/", "--format", "npz"], TAKEN,
                                   None, ("new", "new/deeper", "new/deeper/scan.scanline_id.npz")),
    "new-folder-for-many": (["scan.csv", "l_y.npy", "-o", "many"], TAKEN, None,
                            ("many", "many/l.scanline_id.npy", "many/scan.scanline_id.npy")),
    "ilt-members-into-a-new-folder": (["build.ilt", "--layer", "0.06", "-o", "ilt/"], TAKEN,
                                      None, ("ilt", "ilt/build_wing_vk_layer0001_z0.060.scanline_id.npy",
                                             "ilt/build_wing_vs_layer0001_z0.060.scanline_id.npy")),
    "plot-pdf": pytest.param(["scan.csv", "--plot", "p.pdf"], TAKEN, None, ("p.pdf",),
                             marks=_needs_matplotlib()),
    # A run that writes nothing leaves no folder it created.
    "failed-input-leaves-no-new-folder": (["absent.csv", "-o", "new/"], 1,
                                          "absent.csv: no such file", ()),
    # Ctrl-C while an output is being written: nothing partial, no folder left empty.
    # The layer is sampled densely enough (5.5 million points) that writing its CSV takes
    # about a second: a smaller one can be written in full, on a fast machine, before the
    # signal that was sent as it began arrives.
    "interrupted": (["big.txt", "--rate", "5e8", "-o", "new/deeper/", "--format", "csv"],
                    INTERRUPTED, "stripemark: interrupted", ()),
}


def _interrupted(root, argv):
    """Runs the command in a child, sends it SIGINT once it writes an output, and returns the
    exit code, standard output and standard error."""
    child = subprocess.Popen([sys.executable, "-m", "stripemark_cli", *argv], cwd=root,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not list(root.glob("new/deeper/.*.tmp")):
            assert child.poll() is None, "the run ended before it was interrupted"
            assert time.monotonic() < deadline, "the run never started its output"
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
        child.wait()
    return child.returncode, out, err


@pytest.mark.parametrize(("argv", "code", "message", "added"), list(OUTPUT_RULES.values()),
                         ids=list(OUTPUT_RULES))
def test_output_rules(tmp_path, raster, monkeypatch, capsys, argv, code, message, added):
    _output_rules_tree(tmp_path, raster)
    before = snapshot(tmp_path)
    if code == INTERRUPTED:
        returned, out, err = _interrupted(tmp_path, argv)
    else:
        monkeypatch.chdir(tmp_path)
        try:
            returned = cli.main(argv)
        except SystemExit as stopped:
            returned = stopped.code
        out, err = capsys.readouterr()
    assert returned == code, err
    if message is None:
        assert err == ""
    else:
        assert err.count("\n") == 1 and err.startswith("stripemark: "), err
        assert message in err
    if code != TAKEN:
        assert out == "" if code == REFUSED else "points" not in out
    after = snapshot(tmp_path)
    assert sorted(set(after) - set(before)) == sorted(added)
    # Nothing that was there is changed or gone: no input is ever touched.
    assert {key: after.get(key) for key in before} == before


# --- bad inputs -----------------------------------------------------------------------------


NO_LAYERS_CLI = "$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n$$GEOMETRYSTART\n$$GEOMETRYEND\n"


def _csv(text):
    return lambda folder: _write(folder / "bad.csv", text)


def _write(path, text):
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def _npy_pair(x, y, named="bad_x.npy"):
    def make(folder):
        np.save(folder / "bad_x.npy", x)
        if y is not None:
            np.save(folder / "bad_y.npy", y)
        return folder / named
    return make


def _npz(**arrays):
    def make(folder):
        np.savez(folder / "bad.npz", **arrays)
        return folder / "bad.npz"
    return make


def _truncated_npy(folder):
    np.save(folder / "bad_x.npy", np.zeros(100))
    np.save(folder / "bad_y.npy", np.zeros(100))
    data = (folder / "bad_y.npy").read_bytes()
    (folder / "bad_y.npy").write_bytes(data[:200])
    return folder / "bad_x.npy"


def _below_a_file(folder):
    _write(folder / "bad.csv", "x,y\n")
    return folder / "bad.csv" / "inner.csv"


BAD_INPUTS = {
    "csv-missing-column": (_csv("x,z\n1,2\n"), "no column 'y' (the header has 'x', 'z')"),
    "csv-empty": (_csv(""), "empty file"),
    "csv-short-row": (_csv("x,y\n1,2\n3\n"), "line 3: 1 field(s)"),
    "csv-non-numeric": (_csv("x,y\n1,2\n3,abc\n"), "line 3, column 'y': 'abc' is not a number"),
    "csv-not-text": (_csv(b"x,y\n\xff\xfe\x00\n"), "not a text file"),
    "npz-missing-array": (_npz(x=np.zeros(3), z=np.zeros(3)), "no array 'y' (the archive holds"),
    "npz-unequal": (_npz(x=np.zeros(3), y=np.zeros(4)), "unequal lengths: 'x' has 3 values, 'y' has 4"),
    "npz-non-numeric": (_npz(x=np.array(["a", "b"]), y=np.zeros(2)), "'x' holds non-numeric data"),
    "npz-two-dimensional": (_npz(x=np.zeros((2, 2)), y=np.zeros(2)), "'x' has shape (2, 2)"),
    "npz-corrupt": (lambda f: _write(f / "bad.npz", b"PK\x03\x04 not really"), "unreadable .npz"),
    "npy-unequal": (_npy_pair(np.zeros(5), np.zeros(6)), "unequal lengths: bad_x.npy has 5"),
    "npy-partner-missing": (_npy_pair(np.zeros(5), None, "bad_x.npy"), "bad_y.npy does not exist"),
    "npy-not-a-pair": (lambda f: np.save(f / "bad.npy", np.zeros(3)) or f / "bad.npy",
                       "ends in neither _x.npy nor _y.npy"),
    "npy-truncated": (_truncated_npy, "unreadable .npy file bad_y.npy"),
    "npy-object": (_npy_pair(np.zeros(2), np.array([None, 1], dtype=object)), "unreadable .npy"),
    # Neither a planned layer nor a text export: no row of numbers alone.
    "layer-header": (lambda f: _write(f / "bad.txt", "X Y\n1 2 m\n"), "not a layer file"),
    "layer-field": (lambda f: _write(f / "bad.txt", LAYER + "0\t1\tfast\t0\t1\t1\n"),
                    "non-numeric field"),
    "layer-speed": (lambda f: _write(f / "bad.txt", LAYER + "\n0\t5\t5\t0\t1\t0\n"),
                    "line 20: a move needs a positive speed, got 0.0"),
    "cli-not-cli": (lambda f: _write(f / "bad.cli", "x,y\n1,2\n"),
                    "not a Common Layer Interface file"),
    "cli-no-layers": (lambda f: _write(f / "bad.cli", NO_LAYERS_CLI), "the file holds no layers"),
    "unknown-suffix": (lambda f: _write(f / "bad.json", "{}"), "unknown file type '.json'"),
    "missing": (lambda f: f / "bad.csv", "no such file"),
    "missing-folder": (lambda f: f"{f / 'nosuchdir'}/", "no such folder"),
    "empty-folder": (lambda f: (f / "nothing").mkdir() or f / "nothing",
                     "the folder holds no scan-path files"),
    "unopenable": (_below_a_file, "cannot open: Not a directory"),
    "ilt-not-a-zip": (lambda f: _write(f / "bad.ilt", "x,y\n"), "not an .ilt archive"),
}


@pytest.mark.parametrize("case", BAD_INPUTS, ids=list(BAD_INPUTS))
def test_bad_input_one_error_line_and_no_output(tmp_path, capsys, case):
    make, problem = BAD_INPUTS[case]
    folder = tmp_path / "in"
    folder.mkdir()
    source = make(folder)
    out = tmp_path / "ids.npy"
    picture = tmp_path / "ids.png"
    assert cli.main([str(source), "-o", str(out), "--plot", str(picture)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.count("\n") == 1
    assert captured.err.startswith(f"stripemark: error: {source}: ")
    assert problem in captured.err
    assert not out.exists() and not picture.exists()
    assert leftovers(tmp_path) == []


def test_a_bad_file_in_a_batch_leaves_the_others_and_an_earlier_output(tmp_path, raster, capsys):
    x, y, expected = raster
    inputs = tmp_path / "in"
    inputs.mkdir()
    write_csv(inputs / "good.csv", {"x": x, "y": y})
    (inputs / "worse.csv").write_text("x,y\n1,oops\n")
    out = tmp_path / "out"
    out.mkdir()
    (out / "worse.scanline_id.npy").write_bytes(b"from an earlier run")
    assert cli.main([str(inputs), str(tmp_path / "absent.npz"), "-o", str(out)]) == 1
    captured = capsys.readouterr()
    np.testing.assert_array_equal(np.load(out / "good.scanline_id.npy"), expected)
    assert (out / "worse.scanline_id.npy").read_bytes() == b"from an earlier run"
    errors = captured.err.splitlines()
    assert len(errors) == 2
    assert errors[0].startswith(f"stripemark: error: {inputs / 'worse.csv'}: line 2")
    assert errors[1] == f"stripemark: error: {tmp_path / 'absent.npz'}: no such file"
    assert captured.out.splitlines()[-1] == "3 inputs: 1 annotated, 2 failed"
    assert leftovers(tmp_path) == []


def test_a_failed_write_leaves_no_partial_file(tmp_path, raster, capsys, monkeypatch):
    x, y, _ = raster
    source = write_input(tmp_path, "npz", x, y)

    def broken_save(handle, array, allow_pickle):
        handle.write(b"\x93NUMPY half a file")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(np, "save", broken_save)
    out = tmp_path / "ids.npy"
    assert cli.main([str(source), "-o", str(out)]) == 1
    assert capsys.readouterr().err == (
        f"stripemark: error: {source}: cannot write {out}: No space left on device\n")
    assert not out.exists()
    assert leftovers(tmp_path) == []


def test_two_inputs_of_one_name_do_not_overwrite_each_other(tmp_path, raster, capsys):
    x, y, _ = raster
    for folder in ("a", "b"):
        (tmp_path / folder).mkdir()
        write_csv(tmp_path / folder / "scan.csv", {"x": x[:100], "y": y[:100]})
    out = tmp_path / "out"
    assert cli.main([str(tmp_path / "a"), str(tmp_path / "b"), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith(f"stripemark: error: {tmp_path / 'b' / 'scan.csv'}: its output ")
    assert f"would overwrite that of {tmp_path / 'a' / 'scan.csv'}" in err
    assert (out / "scan.scanline_id.npy").exists()


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["a.csv", "b.csv", "-o", "ids.npy"], "names a file, but several inputs need a folder"),
        (["--rate", "-5"], "argument --rate: -5 is not a positive finite number"),
        (["--rate", "abc"], "argument --rate: 'abc' is not a number"),
        (["--bogus"], "unrecognized arguments: --bogus"),
        (["--grid", "x"], "is not a number"),
        (["--format", "json"], "invalid choice"),
        (["--progress", "--no-progress"], "not allowed with"),
        (["--tolerance", "loose"], "argument --tolerance: tolerance must be 'auto', 'exact' or a number"),
        (["--tolerance", "-0.001"], "argument --tolerance: tolerance must be a finite, non-negative number"),
        (["--tolerance", "nan"], "argument --tolerance: tolerance must be a finite, non-negative number, got nan"),
        (["--tolerance", "1e-400"], "argument --tolerance: tolerance must be 0 or stay above 0 in float64, "
                                    "whose least positive value is 5e-324, got 1e-400"),
        (["--tolerance=-1e-400"], "argument --tolerance: tolerance must be a finite, non-negative number, "
                                     "got -1e-400"),
        (["--rotate", "left"], "argument --rotate: rotate must be 'auto', 'none' or a number"),
        (["--rotate", "inf"], "argument --rotate: rotate must be a finite number"),
        (["--ends", "both"], "argument --ends: invalid choice: 'both'"),
    ],
    ids=["file-for-many", "negative-rate", "non-numeric-rate", "unknown-option",
         "non-numeric-grid", "format", "progress-twice", "tolerance-word", "negative-tolerance",
         "nan-tolerance", "underflowing-tolerance", "negative-zero-tolerance", "rotate-word", "infinite-rotation", "ends"],
)
def test_command_line_errors_exit_2(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        cli.main(argv)
    assert stopped.value.code == 2
    err = capsys.readouterr().err
    # One line, without the usage.
    assert err.startswith("stripemark: error: ") and err.count("\n") == 1
    assert message in err
    assert list(tmp_path.iterdir()) == []


def test_plot_without_matplotlib_is_a_command_line_error(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--plot", str(tmp_path / "p.png"), "-o", str(tmp_path / "ids.npy")])
    assert stopped.value.code == 2
    assert "--plot needs matplotlib, which is not installed: pip install 'stripemark[plot]'" in (
        capsys.readouterr().err)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("moment", ["as the file appears", "as writing starts"])
def test_an_interruption_at_any_moment_of_a_write_leaves_nothing(tmp_path, monkeypatch, moment):
    from stripemark_cli import atomic

    real_open, real_fdopen = os.open, os.fdopen

    def interrupted_open(*arguments):
        real_open(*arguments)  # the temporary file now exists
        raise KeyboardInterrupt

    def interrupted_fdopen(*arguments, **keywords):
        raise KeyboardInterrupt

    if moment == "as the file appears":
        monkeypatch.setattr(atomic.os, "open", interrupted_open)
    else:
        monkeypatch.setattr(atomic.os, "fdopen", interrupted_fdopen)
    (tmp_path / "ids.npy").write_bytes(b"earlier")
    with pytest.raises(KeyboardInterrupt):
        atomic.write_atomically(tmp_path / "ids.npy", lambda handle: handle.write(b"new"))
    monkeypatch.setattr(atomic.os, "open", real_open)
    monkeypatch.setattr(atomic.os, "fdopen", real_fdopen)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["ids.npy"]
    assert (tmp_path / "ids.npy").read_bytes() == b"earlier"


@pytest.mark.parametrize(
    ("options", "choices", "note"),
    [
        ([], {}, "jitter 1.0 µm, tolerance 5.0 µm, rotated 13°"),
        (["--tolerance", "exact", "--rotate", "none"], dict(tolerance="exact", rotate="none"),
         "jitter 1.0 µm, tolerance exact"),
        (["--tolerance", "0.003", "--rotate", "30"], dict(tolerance=0.003, rotate=30.0),
         "jitter 1.0 µm, tolerance 3.0 µm, rotated 30°"),
        (["--ends", "exact"], dict(ends="exact"), "jitter 1.0 µm, tolerance 5.0 µm, rotated 13°"),
    ],
    ids=["auto", "exact", "given", "exact-ends"],
)
def test_tolerance_and_rotation_choices(tmp_path, capsys, options, choices, note):
    # Hatches nearly along y, jittered by 1 µm: the defaults turn them and compare at 5 µm.
    import recorded_like

    path = recorded_like.raster(87.0, hatches=20, points=200, sigma=1e-3, seed=3)
    np.savez(tmp_path / "scan.npz", x=path.x, y=path.y)
    out = tmp_path / "ids.npy"
    assert cli.main([str(tmp_path / "scan.npz"), "-o", str(out), *options]) == 0
    line = capsys.readouterr().out
    assert f"; {note}; annotated in " in line
    np.testing.assert_array_equal(np.load(out), stripemark_cli.annotate(path.x, path.y, **choices))


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_an_interruption_swallowed_in_a_destructor_still_stops_the_writing(tmp_path, monkeypatch):
    from stripemark_cli import atomic

    monkeypatch.setattr(atomic, "_interruptions", [])

    class Dying:
        def __del__(self):
            # Python reports the KeyboardInterrupt raised here instead of raising it.
            atomic.note_interruption(signal.SIGINT, None)

    def write(handle):
        handle.write(b"complete")
        Dying()

    with pytest.raises(KeyboardInterrupt):
        atomic.write_atomically(tmp_path / "out.bin", write)
    assert list(tmp_path.iterdir()) == []


def test_an_interruption_held_lets_a_layer_finish_its_outputs_and_line_then_stops(tmp_path,
                                                                                 monkeypatch):
    # A Ctrl-C between a layer's two outputs, or between its outputs and its line, would leave
    # a layer written that the run never names; held, it stops the run once the line is out.
    from stripemark_cli import atomic

    monkeypatch.setattr(atomic, "_interruptions", [])
    lines = []
    with pytest.raises(KeyboardInterrupt):
        with atomic.interruptions_held():
            atomic.write_atomically(tmp_path / "ids.npy", lambda handle: handle.write(b"ids"))
            atomic.note_interruption(signal.SIGINT, None)  # noted, not raised
            atomic.check_interruption()
            atomic.write_atomically(tmp_path / "plot.png", lambda handle: handle.write(b"png"))
            lines.append("the layer's line")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["ids.npy", "plot.png"]
    assert lines == ["the layer's line"]
    # Outside a hold the next output is not written.
    with pytest.raises(KeyboardInterrupt):
        atomic.write_atomically(tmp_path / "next.npy", lambda handle: handle.write(b"ids"))
    assert not (tmp_path / "next.npy").exists()


# --- the laser channel ----------------------------------------------------------------------


@pytest.mark.parametrize("choice, off, note", [
    ("cut", "none", "cut at the laser's edges (points with the laser off -1)"),
    ("keep", "keep", "cut at the laser's edges (points with the laser off on their scanline)"),
    ("ignore", None, "the power channel not used (--laser ignore)"),
])
def test_a_power_channel_cuts_the_scanlines_at_the_lasers_edges(tmp_path, capsys, choice, off, note):
    import recorded_like as rl

    path = rl.raster(30.0, hatches=30, points=200, sigma=1e-3)
    power = np.where(path.laser, 200.0, 0.0)
    # A recorder's text export, whose channels are read beside the positions.
    source = tmp_path / "scan.dat"
    rows = "".join(f"{a:.17g} {b:.17g} {c:.17g}\n" for a, b, c in zip(path.x, path.y, power))
    source.write_text("Monitoring export\nLayer height: 0.03 mm\n\nX Y P\n" + rows)
    out = tmp_path / "ids.npy"
    assert cli.main([str(source), "-o", str(out), "--laser", choice]) == 0
    (layer,) = read_layers(source)
    assert np.array_equal(layer.channels["power"] > 0, path.laser)
    expected = (stripemark_cli.annotate(layer.x, layer.y) if off is None else
                stripemark_cli.annotate(layer.x, layer.y, laser=path.laser, laser_off=off))
    np.testing.assert_array_equal(read_ids(out), expected)
    assert note in capsys.readouterr().out
