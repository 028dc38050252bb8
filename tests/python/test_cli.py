"""The stripemark command: its outputs for every input format, batches, pictures, progress, and
one clear error line, a failing exit code and no leftover file for every kind of bad input."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import stripemark
from stripemark_cli import cli, samples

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


def read_ids_csv(path):
    lines = path.read_text().splitlines()
    assert lines[0] == "scanline_id"
    return np.array([int(v) for v in lines[1:]], dtype=np.int32)


# --- main paths -----------------------------------------------------------------------------


def test_without_inputs_annotates_the_sample_layer(capsys):
    assert cli.main([]) == 0
    x, y = samples.sample_layer()
    ids = stripemark.annotate_scanlines(x, y)
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1
    assert out[0].startswith(
        f"sample layer: {len(x)} points, {len(np.unique(ids[ids > 0]))} scanlines, "
        f"{np.count_nonzero(ids < 0)} points on no scanline, ")
    assert out[0].endswith(" ms")


@pytest.mark.parametrize("kind", ["csv", "npy-x", "npy-y", "npz"])
@pytest.mark.parametrize("suffix", [".npy", ".csv"])
def test_each_format_to_each_output(tmp_path, raster, capsys, kind, suffix):
    x, y, expected = raster
    source = write_input(tmp_path, kind, x, y)
    out = tmp_path / "out" / f"ids{suffix}"
    out.parent.mkdir()
    assert cli.main([str(source), "-o", str(out)]) == 0
    ids = np.load(out) if suffix == ".npy" else read_ids_csv(out)
    assert ids.dtype == np.int32
    np.testing.assert_array_equal(ids, expected)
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
    np.testing.assert_array_equal(np.load(tmp_path / "a.npy"), stripemark.annotate_scanlines(x, y))

    np.savez(tmp_path / "named.npz", east=x.astype(np.float32), north=y.astype(np.float32))
    assert cli.main([str(tmp_path / "named.npz"), "--x-column", "east", "--y-column", "north",
                     "-o", str(tmp_path / "b.npy")]) == 0
    np.testing.assert_array_equal(
        np.load(tmp_path / "b.npy"),
        stripemark.annotate_scanlines(x.astype(np.float32), y.astype(np.float32)))


def test_planned_layer_summary_counts_its_hatches(tmp_path, capsys):
    layer = tmp_path / "0000001.txt"
    layer.write_text(LAYER)
    assert cli.main([str(layer), "--rate", "50000", "-o", str(tmp_path / "ids.npy")]) == 0
    line = capsys.readouterr().out.strip()
    assert line.endswith("(8 planned hatches)")
    # 8 hatches of 1 mm at 0.78 m/s sampled at 50 kHz: at least 8 * 64 points.
    assert len(np.load(tmp_path / "ids.npy")) > 8 * 64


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
    for fmt in ("npy", "csv"):
        assert cli.main([str(inputs), "-o", str(out), "--format", fmt, "--no-progress"]) == 0
        written = sorted(p.name for p in out.glob(f"*.{fmt}"))
        assert written == [f"other.scanline_id.{fmt}", f"pair.scanline_id.{fmt}",
                                f"scan.scanline_id.{fmt}"]
        load = np.load if fmt == "npy" else read_ids_csv
        np.testing.assert_array_equal(load(out / f"scan.scanline_id.{fmt}"), expected)
        np.testing.assert_array_equal(
            load(out / f"pair.scanline_id.{fmt}"),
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
    grey = np.array(matplotlib.colors.to_rgb(UNASSIGNED_COLOUR))
    third = np.array(matplotlib.colormaps["tab20"](2)[:3])
    middle = pixels.shape[1] // 2
    grey_columns = np.nonzero(np.all(np.abs(pixels - grey) < 0.02, axis=-1))[1]
    third_columns = np.nonzero(np.all(np.abs(pixels - third) < 0.02, axis=-1))[1]
    # The jump between the stripes is grey as well, so grey shows on both sides.
    assert np.count_nonzero(grey_columns < middle * 0.8) > 100
    assert len(third_columns) and third_columns.min() > middle


@pytest.mark.parametrize("with_tqdm", [True, False], ids=["tqdm", "own-bar"])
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
    assert "3/4" in captured.err or "4/4" in captured.err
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


# --- bad inputs -----------------------------------------------------------------------------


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
    "layer-header": (lambda f: _write(f / "bad.txt", "X Y\n1 2\n"), "not a layer file"),
    "layer-field": (lambda f: _write(f / "bad.txt", LAYER + "0\t1\tfast\t0\t1\t1\n"),
                    "non-numeric field"),
    "layer-speed": (lambda f: _write(f / "bad.txt", LAYER + "\n0\t5\t5\t0\t1\t0\n"),
                    "line 20: a move needs a positive speed, got 0.0"),
    "unknown-suffix": (lambda f: _write(f / "bad.json", "{}"), "unknown file type '.json'"),
    "missing": (lambda f: f / "bad.csv", "no such file"),
    "unopenable": (_below_a_file, "cannot open: Not a directory"),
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

    monkeypatch.setattr(cli.np, "save", broken_save)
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
        (["--rate", "-5"], "is not a positive number"),
        (["--grid", "x"], "is not a number"),
        (["--format", "json"], "invalid choice"),
        (["--progress", "--no-progress"], "not allowed with"),
    ],
    ids=["file-for-many", "negative-rate", "non-numeric-grid", "format", "progress-twice"],
)
def test_command_line_errors_exit_2(tmp_path, monkeypatch, capsys, argv, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        cli.main(argv)
    assert stopped.value.code == 2
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_plot_without_matplotlib_is_a_command_line_error(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(SystemExit) as stopped:
        cli.main(["--plot", str(tmp_path / "p.png"), "-o", str(tmp_path / "ids.npy")])
    assert stopped.value.code == 2
    assert "--plot needs matplotlib" in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []
