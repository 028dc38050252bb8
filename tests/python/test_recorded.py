"""Recorded layers: HDF5 position files and planned scans, TDMS, text exports, their channels
and options, the one-line errors of bad files, and the channels in every output.

The recorded layers are made from a planned layer (a cut of a real one where it is on this
machine, else a generated serpentine): its samples with jitter, a laser power from the plan's
laser state, and a photodiode signal with a level of its own on each hatch.
"""

import io
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import stripemark_cli
from stripemark_cli.cli import main
from stripemark_cli.formats import csv_, open_layers, planned
from stripemark_cli.formats.base import layer_at
from stripemark_cli.layer import KIND_CONTOUR, KIND_HATCH, KIND_JUMP, ReadOptions

REAL_LAYER = Path("/work/shared/data/peregrine-layers/0000050.txt")
HEADER = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"
RATE = 100_000.0


def _plan_text():
    """A planned layer of 12 hatches: 12 from the middle of a real layer (its first ones are
    a fraction of a millimetre long, too short to be numbered), or a serpentine."""
    if REAL_LAYER.is_file():
        lines = REAL_LAYER.read_text().splitlines(keepends=True)
        hatches = 0
        for k, line in enumerate(lines[2:], start=2):
            fields = line.split()
            hatches += fields[0] == "0" and fields[4] == "1"
            if hatches == 70:
                break
        # The new start: where the row before the 71st hatch's jump ends, as the file's
        # first row gives a start position.
        x, y, z = lines[k].split()[1:4]
        rows, hatches = [lines[0], f"1\t{x}\t{y}\t{z}\t0\t0.000\n"], 0
        for line in lines[k + 1:]:
            rows.append(line)
            fields = line.split()
            hatches += fields[0] == "0" and fields[4] == "1"
            if hatches == 12:
                return "".join(rows)
    rows = [(1, 0.0, 0.0, 0, 0, 0.0)]
    for k in range(12):
        y = 0.1 * k
        start, end = (0.0, 2.0) if k % 2 == 0 else (2.0, 0.0)
        if k:
            rows.append((0, start, y, 0, 0, 2.0))
        rows.append((0, end, y, 0, 1, 0.78))
    return HEADER + "".join("\t".join(str(v) for v in row) + "\n" for row in rows)


@pytest.fixture(scope="module")
def plan_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("plan") / "plan.txt"
    path.write_text(_plan_text())
    return path


@pytest.fixture(scope="module")
def recorded(plan_path):
    """x, y, t, P and photodiode of the plan as a recorder would give them."""
    plan = planned.read_layer(plan_path, rate=RATE)
    rng = np.random.default_rng(7)
    n = len(plan.x)
    on = plan.channels["kind"] == KIND_HATCH
    return {
        "X": plan.x + rng.normal(0, 5e-4, n),
        "Y": plan.y + rng.normal(0, 5e-4, n),
        "time": np.arange(n) * 1e-5,
        "P": np.where(on, 250.0, 0.0),
        # A level of its own on each hatch: 1, 2, 3, ... on hatch 0, 1, 2, ...
        "photodiode": np.where(on, 1.0 + plan.channels["planned_index"], 0.0),
    }


def _second(layer):
    """A second layer: the first moved by 1 mm, its signal doubled."""
    return {**layer, "X": layer["X"] + 1.0, "photodiode": layer["photodiode"] * 2}


def write_hdf5(path, layers, *, rows=False, time=True, names=("layer_2", "layer_10")):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        handle.attrs["machine"] = "test"
        for name, layer in zip(names, layers):
            group = handle.create_group(f"build/{name}")
            for key, values in layer.items():
                if key == "time" and not time:
                    continue
                group.create_dataset(key, data=values[None, :] if rows else values)
            group.create_dataset("settings", data=np.arange(3))  # not a channel: too short
    return path


def write_tdms(path, layers, names=("layer_2", "layer_10")):
    nptdms = pytest.importorskip("nptdms", reason="npTDMS (the tdms extra) is not installed")
    with nptdms.TdmsWriter(path) as writer:
        for name, layer in zip(names, layers):
            writer.write_segment([nptdms.ChannelObject(name, key, values)
                                  for key, values in layer.items() if key != "time"]
                                 + [nptdms.ChannelObject(name, "Time", layer["time"])])
    return path


def write_export(path, layer, *, delimiter=" ", junk=0):
    keys = list(layer)
    lines = ["12 13\n"] * junk + ["Monitoring export\n", "Layer height: 0.03 mm\n", "\n",
                                  delimiter.join(keys) + "\n"]
    body = io.StringIO()
    np.savetxt(body, np.column_stack([layer[key] for key in keys]), fmt="%.17g",
               delimiter=delimiter)
    path.write_text("".join(lines) + body.getvalue())
    return path


def _check_layer(layer, source, *, has_time=True):
    np.testing.assert_array_equal(layer.x, source["X"])
    np.testing.assert_array_equal(layer.y, source["Y"])
    assert set(layer.channels) == {"t", "power", "photodiode"}
    np.testing.assert_array_equal(layer.channels["power"], source["P"])
    np.testing.assert_array_equal(layer.channels["photodiode"], source["photodiode"])
    expected_t = source["time"] if has_time else np.arange(len(source["X"])) / RATE
    np.testing.assert_array_equal(layer.channels["t"], expected_t)
    assert layer.vectors is None and layer.hatches is None


# --- every layout through the one reader ---------------------------------------------------

LAYOUTS = [
    # (id, file name, writer, layers it holds, whether it stores a time base)
    ("hdf5 1-D", "build.h5", lambda p, r: write_hdf5(p, [r, _second(r)]), 2, True),
    ("hdf5 (1, N) rows, no time", "build.hdf5",
     lambda p, r: write_hdf5(p, [r, _second(r)], rows=True, time=False), 2, False),
    ("tdms", "build.tdms", lambda p, r: write_tdms(p, [r, _second(r)]), 2, True),
    ("export, white space", "0.03.dat", lambda p, r: write_export(p, r), 1, True),
    ("export, commas, .txt", "0.03.txt", lambda p, r: write_export(p, r, delimiter=","), 1, True),
]


@pytest.mark.parametrize("name, writer, count, has_time",
                         [case[1:] for case in LAYOUTS], ids=[case[0] for case in LAYOUTS])
def test_recorded_layouts_give_positions_and_channels(tmp_path, recorded, name, writer, count,
                                                      has_time):
    path = writer(tmp_path / name, recorded)
    layers = list(stripemark_cli.read_layers(path))
    assert len(layers) == count
    _check_layer(layers[0], recorded, has_time=has_time)
    if count == 2:
        # Natural order: layer_2 before layer_10.
        _check_layer(layers[1], _second(recorded), has_time=has_time)
        assert [layer.index for layer in layers] == [0, 1]
        assert "layer_10" in layers[1].where and layers[1].name.endswith("layer_10")
        # A whole build's worker reads its layer alone, and gets the same layer.
        alone = layer_at(open_layers(path, ReadOptions()), 1)
        assert alone.where == layers[1].where and np.array_equal(alone.x, layers[1].x)
        assert alone.channels.keys() == layers[1].channels.keys()
        if path.suffix != ".tdms":
            # What is no channel is named once, with the first layer.
            assert layers[0].notes == ("datasets not read, no channel of their layer: "
                                       "build/layer_2/settings, build/layer_10/settings",)
            assert layers[1].notes == alone.notes == ()
    else:
        assert layers[0].z == 0.03


KEYWORDS = [
    # (id, file, keywords, check of the layers read)
    ("hdf5 layer by name", "build.h5", {"layer": "layer_10"},
     lambda layers, r: _check_layer(*layers, _second(r))),
    ("hdf5 layer by index", "build.h5", {"layer": 0}, lambda layers, r: _check_layer(*layers, r)),
    ("hdf5 channels", "build.h5", {"channels": "P"},
     lambda layers, r: [set(layer.channels) for layer in layers] == [{"t", "power"}] * 2),
    ("hdf5 position datasets", "build.h5", {"x_column": "Y", "y_column": "X", "layer": 0},
     lambda layers, r: np.array_equal(layers[0].x, r["Y"])),
    ("tdms layer and channels", "build.tdms", {"layer": "layer_2", "channels": ["photodiode"]},
     lambda layers, r: set(layers[0].channels) == {"t", "photodiode"}),
    ("export columns by index, renamed", "0.03.dat", {"columns": "1,0,pd=4"},
     lambda layers, r: (np.array_equal(layers[0].x, r["Y"]) and set(layers[0].channels) ==
                        {"t", "pd"} and np.array_equal(layers[0].channels["pd"], r["photodiode"]))),
    ("export columns by name", "0.03.dat", {"columns": ["X", "Y", "P"]},
     lambda layers, r: set(layers[0].channels) == {"t", "power"}),
    ("export skip rows", "junk.dat", {"skip_rows": 2}, lambda layers, r: _check_layer(*layers, r)),
    ("csv as an export", "export.csv", {"skip_rows": 0, "columns": "X,Y,photodiode"},
     lambda layers, r: np.array_equal(layers[0].channels["photodiode"], r["photodiode"])),
    ("csv channels", "layer.csv", {"channels": "P"},
     lambda layers, r: set(layers[0].channels) == {"t", "power"} and layers[0].notes == ()),
]


@pytest.mark.parametrize("name, keywords, check", [case[1:] for case in KEYWORDS],
                         ids=[case[0] for case in KEYWORDS])
def test_reader_keywords(tmp_path, recorded, name, keywords, check):
    writers = {"build.h5": lambda p: write_hdf5(p, [recorded, _second(recorded)]),
               "build.tdms": lambda p: write_tdms(p, [recorded, _second(recorded)]),
               "0.03.dat": lambda p: write_export(p, recorded),
               "junk.dat": lambda p: write_export(p, recorded, junk=2),
               "export.csv": lambda p: write_export(p, recorded, delimiter=",", junk=0),
               "layer.csv": lambda p: _csv_layer(p, recorded)}
    path = writers[name](tmp_path / name)
    result = check(list(stripemark_cli.read_layers(path, **keywords)), recorded)
    assert result is None or result


@pytest.mark.parametrize("lag", [3, -2, 0])
def test_lag_shifts_the_sensor_channels_alone(tmp_path, recorded, lag):
    path = write_export(tmp_path / "0.03.dat", recorded)
    (layer,) = stripemark_cli.read_layers(path, lag=lag)
    signal = recorded["photodiode"]
    expected = np.full(len(signal), np.nan)
    if lag >= 0:
        expected[:len(signal) - lag] = signal[lag:]
    else:
        expected[-lag:] = signal[:lag]
    np.testing.assert_array_equal(layer.channels["photodiode"], expected)
    np.testing.assert_array_equal(layer.channels["power"], recorded["P"])
    np.testing.assert_array_equal(layer.x, recorded["X"])


# --- planned layers: kind, planned_index, vectors -------------------------------------------


def test_planned_layers_carry_kind_index_and_vectors(plan_path):
    plan = planned.read_layer(plan_path, rate=RATE)
    kind, index = plan.channels["kind"], plan.channels["planned_index"]
    assert kind.dtype == np.int8 and index.dtype == np.int64
    assert plan.vectors.shape == (plan.hatches, 4) and (plan.vector_kinds == KIND_HATCH).all()
    np.testing.assert_array_equal(kind == KIND_JUMP, index < 0)
    # Every sample of a vector lies on it.
    on = index >= 0
    x0, y0, x1, y1 = plan.vectors[index[on]].T
    cross = (x1 - x0) * (plan.y[on] - y0) - (y1 - y0) * (plan.x[on] - x0)
    assert np.abs(cross / np.hypot(x1 - x0, y1 - y0)).max() < 1e-9


def test_hdf5_planned_scans(tmp_path):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    # A contour of two chained rows, then a hatch after a jump; 1 mm in 1 ms each: 1 m/s.
    rows = np.array([[0, 1, 0, 0, 1e-3], [1, 1, 0, 1, 1e-3], [0, 1, 2, 2, 1e-3]], dtype=float)
    path = tmp_path / "plan.h5"
    with h5py.File(path, "w") as handle:
        handle.create_dataset("scans/1", data=rows)
        handle.create_dataset("scans/0", data=rows[:1])
    first, second = stripemark_cli.read_layers(path, rate=1000.0)
    assert (first.where, second.where) == ("layer 0", "layer 1")
    np.testing.assert_array_equal(second.vectors, rows[:, [0, 2, 1, 3]])
    np.testing.assert_array_equal(second.vector_kinds, [KIND_CONTOUR, KIND_CONTOUR, KIND_HATCH])
    assert second.hatches == 1
    # The jump from (1, 1) to (0, 2) at the hatch's 1 m/s takes sqrt(2) ms.
    t = np.arange(len(second.x)) * 1e-3
    corners = np.cumsum([0, 1e-3, 1e-3, np.sqrt(2) * 1e-3, 1e-3])
    np.testing.assert_allclose(second.x, np.interp(t, corners, [0, 1, 1, 0, 1]), atol=1e-12)
    np.testing.assert_allclose(second.y, np.interp(t, corners, [0, 0, 1, 2, 2]), atol=1e-12)
    # The sample at 2 ms lies where the contour ends and the jump begins: either side.
    np.testing.assert_array_equal(second.channels["planned_index"][[0, 1, 3, 4]], [0, 1, -1, 2])
    np.testing.assert_array_equal(second.channels["kind"][[0, 1, 3, 4]], [2, 2, 0, 1])


# --- bad files: one line each ---------------------------------------------------------------


def _bad_hdf5(path, recorded):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        handle.create_dataset("layer_1/X", data=recorded["X"])
        handle.create_dataset("layer_1/Y", data=recorded["Y"][:-5])
    return path


def _truncated(path, recorded):
    write_hdf5(path, [recorded])
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])
    return path


def _no_layer(path, recorded):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        handle.create_dataset("data/U", data=recorded["X"])
    return path


def _text(content, needs=None):
    def write(path, recorded):
        if needs is not None:
            # Without the library the file is refused for that: the message this case checks
            # is the library's.
            pytest.importorskip(needs, reason=f"{needs} is not installed")
        path.write_text(content)
        return path
    return write


BAD_FILES = [
    # (id, file name, writer, options, what the line says)
    ("truncated HDF5", "cut.h5", _truncated, [], "not a readable HDF5 file"),
    ("unequal lengths", "short.h5", _bad_hdf5, [], "layer layer_1: unequal lengths: 'X'"),
    ("missing channel", "build.h5", lambda p, r: write_hdf5(p, [r]), ["--channels", "P,nope"],
     "no dataset 'nope' in layer build/layer_2 (it holds 'P', 'X', 'Y'"),
    ("no layer group", "other.h5", _no_layer, [], "no layer: no group holds datasets 'x' and 'y'"),
    ("missing layer", "build.h5", lambda p, r: write_hdf5(p, [r]), ["--layer", "layer_9"],
     "no layer 'layer_9': the file has 1"),
    ("not TDMS", "junk.tdms", _text("not a tdms file at all" * 10, "nptdms"), [],
     "not a readable TDMS file"),
    ("TDMS channel missing", "build.tdms", lambda p, r: write_tdms(p, [r]), ["--channels", "Q"],
     "no channel 'Q' in group layer_2"),
    ("export: not a number", "bad.dat", _text("X Y\n1 2\n3 abc\n"), [],
     "malformed data: could not convert string 'abc' to float64 at line 3"),
    ("export: truncated row", "cut.dat", _text("X Y P\n1 2 3\n4 5\n"), [],
     "malformed data: the number of columns changed from 3 to 2 at line 3"),
    ("export: no column", "wide.dat", _text("1 2\n3 4\n"), ["--columns", "0,9"],
     "column 9 does not exist: the file has 2 columns"),
    ("export: no data", "notes.dat", _text("just words\n"), [], "no numeric rows"),
]


@pytest.mark.parametrize("name, writer, options, expected", [case[1:] for case in BAD_FILES],
                         ids=[case[0] for case in BAD_FILES])
def test_bad_recorded_files_give_one_line(tmp_path, capsys, recorded, name, writer, options,
                                          expected):
    path = writer(tmp_path / name, recorded)
    out = tmp_path / "out.npz"
    assert main([str(path), "-o", str(out), *options]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith(f"stripemark: error: {path}"), err
    assert expected in err[0]
    assert not out.exists()


@pytest.mark.parametrize("module, suffix, arguments, expected", [
    ("h5py", ".h5", [], "stripemark: error: {path}: reading this needs h5py, which is not "
     "installed: pip install 'stripemark[hdf5]'"),
    ("nptdms", ".tdms", [], "stripemark: error: {path}: reading this needs nptdms, which is "
     "not installed: pip install 'stripemark[tdms]'"),
    ("pyarrow", ".dat", ["-o", "points.parquet"], "stripemark: error: writing Parquet needs "
     "pyarrow, which is not installed: pip install 'stripemark[parquet]'"),
])
def test_a_missing_extra_is_named(tmp_path, module, suffix, arguments, expected):
    path = tmp_path / f"layer{suffix}"
    path.write_text("X Y\n0 0\n1 1\n")
    code = (f"import sys; sys.modules[{module!r}] = None\n"
            "from stripemark_cli.cli import main\n"
            f"sys.exit(main({[str(path), *arguments]!r}))")
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.stderr.strip() == expected.format(path=path)
    assert done.returncode == (2 if module == "pyarrow" else 1)


# --- outputs carry the channels -------------------------------------------------------------


def _read_output(path):
    if path.suffix == ".npz":
        with np.load(path) as archive:
            return {name: archive[name] for name in archive.files}
    if path.suffix == ".csv":
        data = np.genfromtxt(path, delimiter=",", names=True)
        return {name: data[name] for name in data.dtype.names}
    parquet = pytest.importorskip("pyarrow.parquet")
    return {name: column.to_numpy() for name, column in
            zip(parquet.read_table(path).column_names, parquet.read_table(path).columns)}


@pytest.mark.parametrize("suffix", [".csv", ".npz", ".parquet"])
def test_outputs_carry_every_channel(tmp_path, recorded, plan_path, suffix):
    if suffix == ".parquet":
        pytest.importorskip("pyarrow", reason="pyarrow (the parquet extra) is not installed")
    source = write_export(tmp_path / "0.03.dat", recorded)
    out = tmp_path / f"points{suffix}"
    assert main([str(source), "-o", str(out)]) == 0
    got = _read_output(out)
    assert list(got) == ["x", "y", "t", "power", "photodiode", "scanline_id"]
    np.testing.assert_array_equal(got["x"], recorded["X"])
    np.testing.assert_array_equal(got["photodiode"], recorded["photodiode"])
    # Planned layers: kind and planned_index beside the positions.
    out = tmp_path / f"plan{suffix}"
    assert main([str(plan_path), "-o", str(out)]) == 0
    got = _read_output(out)
    plan = planned.read_layer(plan_path)
    assert list(got) == ["x", "y", "kind", "planned_index", "scanline_id"]
    np.testing.assert_array_equal(got["planned_index"], plan.channels["planned_index"])


def test_several_layers_make_one_parquet_dataset(tmp_path, recorded):
    dataset = pytest.importorskip("pyarrow.dataset", reason="pyarrow is not installed")
    source = write_hdf5(tmp_path / "run.h5", [recorded, _second(recorded)])
    points, table = tmp_path / "points.parquet", tmp_path / "table.parquet"
    assert main([str(source), "-o", str(points), "--scanlines", str(table)]) == 0
    names = sorted(path.parent.name for path in points.glob("layer=*/*.parquet"))
    assert names == ["layer=run_build_layer_10", "layer=run_build_layer_2"]
    whole = dataset.dataset(points, partitioning="hive").to_table()
    assert whole.num_rows == 2 * len(recorded["X"])
    assert set(whole.column_names) == {"x", "y", "t", "power", "photodiode", "scanline_id",
                                       "layer"}
    rows = dataset.dataset(table, partitioning="hive").to_table()
    assert set(rows.column("layer").to_pylist()) == {"run_build_layer_2", "run_build_layer_10"}
    pandas = pytest.importorskip("pandas", reason="pandas is not installed")
    frame = pandas.read_parquet(points)
    assert len(frame) == whole.num_rows and frame["photodiode"].max() == whole.column(
        "photodiode").to_numpy().max()


def _csv_text(columns, *, native):
    sink = io.BytesIO()
    with pytest.MonkeyPatch.context() as patch:
        if not native:
            patch.setitem(sys.modules, "stripemark_cli._csv_rows", None)
        csv_.write_columns(sink, columns)
    return sink.getvalue()


def test_csv_numbers_read_back_exactly_and_native_rows_are_python_text():
    rng = np.random.default_rng(5)
    edges = [0.1, 1 / 3, -0.0, 1e-300, 5e-324, np.nan, np.inf, -np.inf, -1e17, 2.5, 1.0, 1e-4,
             1e-5, 1e15, 1e16, 123456789012345.6, np.finfo(np.float64).max]
    values = np.concatenate([np.array(edges * 4000),
                             rng.standard_normal(70000) * 10.0 ** rng.integers(-320, 308, 70000)])
    narrow = rng.standard_normal(len(values)).astype(np.float32)
    columns = {"a": values, "b": narrow, "id": np.arange(len(values), dtype=np.int32) - 7,
               "kind": (np.arange(len(values)) % 3).astype(np.int8),
               "index": np.arange(len(values), dtype=np.uint64) << np.uint64(40),
               "on": np.arange(len(values)) % 2 == 0}
    native = _csv_text(columns, native=True)
    assert native == _csv_text(columns, native=False)  # one spelling, whichever writer
    lines = native.decode().splitlines()
    assert lines[0] == "a,b,id,kind,index,on" and len(lines) == len(values) + 1
    back = np.loadtxt(lines[1:], delimiter=",", usecols=(0, 1, 2, 3), dtype=np.float64)
    np.testing.assert_array_equal(back[:, 0], values)
    np.testing.assert_array_equal(back[:, 1], narrow.astype(np.float64))
    np.testing.assert_array_equal(back[:, 2], columns["id"])
    assert np.signbit(back[2, 0]) and lines[1].endswith(",0,0,True")


@pytest.mark.parametrize("layout", ["hdf5 time in us", "tdms waveform increment"])
def test_time_bases_are_given_in_seconds(tmp_path, layout):
    x = np.linspace(0.0, 1.0, 50)
    if layout.startswith("hdf5"):
        h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
        path = tmp_path / "run.h5"
        with h5py.File(path, "w") as handle:
            handle["0/X"], handle["0/Y"] = x, x
            handle["0/Time"] = np.arange(50) * 20
            handle["0/Time"].attrs["units"] = "us"
    else:
        nptdms = pytest.importorskip("nptdms", reason="npTDMS is not installed")
        path = tmp_path / "run.tdms"
        with nptdms.TdmsWriter(path) as writer:
            writer.write_segment([nptdms.ChannelObject("0", name, x,
                                                       properties={"wf_increment": 2e-5})
                                  for name in ("X", "Y")])
    (layer,) = stripemark_cli.read_layers(path)
    np.testing.assert_allclose(layer.channels["t"], np.arange(50) * 2e-5, rtol=1e-12)


# --- nothing left out without a word --------------------------------------------------------


def _csv_layer(path, layer):
    with open(path, "wb") as handle:
        csv_.write_columns(handle, layer)
    return path


def _hdf5_rows_beside_channels(path, layer):
    # Positions as (1, N) rows, as some recorders write them, the channels 1-D.
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        for key, values in layer.items():
            handle.create_dataset(f"layer_1/{key}", data=values[None, :] if key in "XY" else values)
    return path


@pytest.mark.parametrize("name, writer", [
    ("rows.h5", _hdf5_rows_beside_channels),
    ("layer.csv", _csv_layer),
], ids=["hdf5 (1, N) positions, (N,) channels", "csv with a header of channels"])
def test_every_channel_is_kept(tmp_path, recorded, name, writer):
    (layer,) = stripemark_cli.read_layers(writer(tmp_path / name, recorded))
    _check_layer(layer, recorded)
    assert layer.notes == ()


@pytest.fixture
def csv_parser(request, monkeypatch):
    """The CSV file parsed by one library: pyarrow, pandas or NumPy."""
    parser = getattr(csv_, f"_with_{request.param}")
    if request.param != "numpy":
        pytest.importorskip(request.param, reason=f"{request.param} is not installed")
    monkeypatch.setattr(csv_, "_PARSERS", (parser,))
    return request.param


PARSERS = pytest.mark.parametrize("csv_parser", ["pyarrow", "pandas", "numpy"], indirect=True)

CSV_CASES = [
    # (id, content, what the reader gives: columns, or the error's text)
    ("channels and gaps", "x,y,power,pd\n0,1,200,0.5\n,2,0,\n\nnan,3,200,0.25\n",
     {"x": [0, np.nan, np.nan], "y": [1, 2, 3], "power": [200, 0, 200],
      "pd": [0.5, np.nan, 0.25]}),
    ("text column and old ids noted", "X,Y,label,scanline_id\n0,1,a,3\n1,1,b,3\n",
     {"x": [0, 1], "y": [1, 1], "notes": ("column 'label' not read: it holds text",
                                          "column 'scanline_id' not read: the ids are made anew")}),
    ("unnamed column", "x,y,\n0,1,5\n0.001,1.001,\n",
     {"x": [0, 0.001], "y": [1, 1.001], "column2": [5, np.nan]}),
    ("short row", "x,y,pd\n1,2,3\n3\n", "line 3: 1 field(s) where column 'y' needs 2"),
    ("short of a channel", "x,y,pd\n1,2,3\n3,4\n", "line 3: 2 field(s) where the header names 3"),
    ("long row", "x,y\n1,2\n3,4,5\n", "line 3: 3 fields where the header names 2"),
    ("not a number", "x,y\n1,2\n3,abc\n", "line 3, column 'y': 'abc' is not a number"),
    ("bad cell of a channel", "x,y,pd\n1,2,3\n3,4,5\n5,6,high\n",
     "line 4, column 'pd': 'high' is not a number"),
    ("empty", "", "empty file"),
    ("missing column", "x,z\n1,2\n", "no column 'y' (the header has 'x', 'z')"),
    ("named twice", "x,y,x\n1,2,3\n", "the header names column 'x' 2 times"),
    ("not text", b"x,y\n\xff\xfe\x00,1\n", "not a text file"),
]


@PARSERS
@pytest.mark.parametrize("content, expected", [case[1:] for case in CSV_CASES],
                         ids=[case[0] for case in CSV_CASES])
def test_csv_reads_alike_through_every_parser(tmp_path, csv_parser, content, expected):
    path = tmp_path / "layer.csv"
    (path.write_bytes if isinstance(content, bytes) else path.write_text)(content)
    if isinstance(expected, str):
        with pytest.raises(stripemark_cli.LayerError) as error:
            list(stripemark_cli.read_layers(path))
        assert expected in str(error.value) and "\n" not in str(error.value)
        return
    (layer,) = stripemark_cli.read_layers(path)
    expected = dict(expected)
    assert layer.notes == expected.pop("notes", ())
    np.testing.assert_array_equal(layer.x, expected.pop("x"))
    np.testing.assert_array_equal(layer.y, expected.pop("y"))
    for name, values in expected.items():
        np.testing.assert_array_equal(layer.channels[name], values)
    assert set(layer.channels) - {"t"} == set(expected)


@pytest.mark.parametrize("suffix, kind", [(".csv", "column"), (".npz", "array")])
def test_the_commands_output_reads_back_with_its_channels(tmp_path, capsys, recorded, suffix,
                                                          kind):
    source = write_hdf5(tmp_path / "build.h5", [recorded])
    out = tmp_path / f"points{suffix}"
    assert main([str(source), "-o", str(out)]) == 0
    (again,) = stripemark_cli.read_layers(out)
    _check_layer(again, recorded)
    assert again.notes == (f"{kind} 'scanline_id' not read: the ids are made anew",)
    capsys.readouterr()
    assert main([str(out), "-o", str(tmp_path / "again.npy")]) == 0
    assert f"note: {kind} 'scanline_id' not read" in capsys.readouterr().out


def test_npz_arrays_that_are_no_channel_are_named(tmp_path):
    points = 50
    path = tmp_path / "layer.npz"
    np.savez(path, x=np.arange(points) * 1e-3, y=np.zeros(points), diode=np.ones(points),
             calibration=np.zeros(3), label=np.array(["a"] * points))
    (layer,) = stripemark_cli.read_layers(path)
    assert set(layer.channels) == {"t", "diode"}
    assert layer.notes == (
        "array 'calibration' not read: its shape (3,) is not one value a point (50,)",
        "array 'label' not read: it holds no numbers (dtype <U1)")
    (chosen,) = stripemark_cli.read_layers(path, channels=["diode"])
    assert set(chosen.channels) == {"t", "diode"} and chosen.notes == ()
    with pytest.raises(stripemark_cli.LayerError, match="array 'calibration': its shape"):
        list(stripemark_cli.read_layers(path, channels=["calibration"]))


def _groups(path, groups, *, tdms=False):
    """Layer groups of the given datasets, by name: X, Y, P of 10 points 1 µm apart (as a
    machine moves in a sample), X + 1 mm a layer."""
    count = 10
    data = {key: np.arange(count, dtype=float) * 1e-3 for key in ("X", "Y", "P")}
    if tdms:
        nptdms = pytest.importorskip("nptdms", reason="npTDMS (the tdms extra) is not installed")
        with nptdms.TdmsWriter(path) as writer:
            writer.write_segment([nptdms.ChannelObject(group, key, data[key] + number)
                                  for number, (group, keys) in enumerate(groups.items())
                                  for key in keys])
        return path
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        for number, (group, keys) in enumerate(groups.items()):
            for key in keys:
                handle.create_dataset(f"{group}/{key}", data=data[key] + number)
    return path


BROKEN = {"layer_1": "XYP", "layer_2": "XP", "layer_3": "XYP", "layer_4": "P", "calibration": "P"}
BROKEN_CASES = [
    # (id, layer chosen, the x of its first point, or the error)
    ("every layer", None, "group layer_2 holds 'X' but no 'y'"),
    ("index past a broken group", 2, 2.0),
    ("name", "layer_3", 2.0),
    ("the broken one", 1, "group layer_2 holds 'X' but no 'y'"),
    ("named like a layer", 3, "group layer_4 is named like the layers but holds neither 'x' nor 'y'"),
    ("a good one before", 0, 0.0),
]


@pytest.mark.parametrize("tdms", [False, True], ids=["hdf5", "tdms"])
@pytest.mark.parametrize("layer, expected", [case[1:] for case in BROKEN_CASES],
                         ids=[case[0] for case in BROKEN_CASES])
def test_broken_groups_are_named_and_move_no_index(tmp_path, tdms, layer, expected):
    path = _groups(tmp_path / ("build.tdms" if tdms else "build.h5"), BROKEN, tdms=tdms)
    if isinstance(expected, str):
        with pytest.raises(stripemark_cli.LayerError, match=expected):
            list(stripemark_cli.read_layers(path, layer=layer))
        return
    (read,) = stripemark_cli.read_layers(path, layer=layer)
    assert read.x[0] == expected
    assert read.notes == ("groups not read, holding no 'x' and 'y': calibration",)


@pytest.mark.parametrize("tdms", [False, True], ids=["hdf5", "tdms"])
def test_broken_groups_skipped_when_asked_keep_the_indices(tmp_path, capsys, tdms):
    path = _groups(tmp_path / ("build.tdms" if tdms else "build.h5"), BROKEN, tdms=tdms)
    first, third = stripemark_cli.read_layers(path, skip_broken=True)
    assert (first.index, third.index, first.x[0], third.x[0]) == (0, 2, 0.0, 2.0)
    assert first.notes == (
        "groups not read, holding no 'x' and 'y': calibration",
        "skipped: group layer_2 holds 'X' but no 'y'",
        "skipped: group layer_4 is named like the layers but holds neither 'x' nor 'y'")
    with pytest.raises(stripemark_cli.LayerError, match="group layer_2 holds 'X' but no 'y'"):
        stripemark_cli.read_layers(path, skip_broken=True, layer="layer_2")
    assert main([str(path), "--skip-broken", "-o", str(tmp_path / "out/")]) == 0
    assert "skipped: group layer_2" in capsys.readouterr().out


def test_a_note_of_the_file_comes_once_in_the_summary(tmp_path, capsys):
    path = _groups(tmp_path / "build.h5", {"layer_1": "XYP", "layer_2": "XYP", "meta": "P"})
    assert main([str(path), "-o", str(tmp_path / "out")]) == 0
    lines = capsys.readouterr().out.splitlines()
    noted = [line for line in lines if "note: groups not read" in line]
    assert len(noted) == 1 and noted[0].startswith(f"{path} layer layer_1:")


def _scans(path, rows):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    with h5py.File(path, "w") as handle:
        handle.create_dataset("scans/52", data=rows)
    return path


def test_recorded_samples_under_scans_are_refused_as_not_planned(tmp_path, capsys, recorded):
    samples = np.column_stack([recorded[key] for key in ("time", "X", "Y", "P", "photodiode")])
    path = _scans(tmp_path / "recorded.h5", samples)
    out = tmp_path / "out.npz"
    for rate in ([], ["--rate", "100"]):
        assert main([str(path), "-o", str(out), *rate]) == 1
        err = capsys.readouterr().err.splitlines()
        assert len(err) == 1 and "rows of recorded samples (a time base, then positions), " \
            "not planned scans" in err[0] and "/layer_52/X" in err[0], err
        assert not out.exists()
    with pytest.raises(stripemark_cli.LayerError, match="^layer 52: rows of recorded samples"):
        stripemark_cli.read_layers(path)


@pytest.mark.parametrize("layout", ["serpentine", "one way along y", "one way along x"])
def test_planned_scans_of_regular_hatches_are_still_planned(tmp_path, layout):
    # 40 hatches 0.1 mm apart, 4 mm long, 5 ms each: rows the look at recorded samples must
    # not take for them.
    k = np.arange(40.0)
    across, start, end = 0.1 * k, np.where(k % 2 == 0, 0.0, 4.0), np.where(k % 2 == 0, 4.0, 0.0)
    if layout != "serpentine":
        start, end = np.zeros(40), np.full(40, 4.0)
    if layout == "one way along x":
        rows = np.column_stack((start, end, across, across, np.full(40, 5e-3)))
    else:
        rows = np.column_stack((across, across, start, end, np.full(40, 5e-3)))
    (layer,) = stripemark_cli.read_layers(_scans(tmp_path / "plan.h5", rows), rate=10_000)
    assert layer.hatches == 40


def test_integer_counts_are_given_without_a_unit(tmp_path, capsys):
    h5py = pytest.importorskip("h5py", reason="h5py (the hdf5 extra) is not installed")
    # Encoder counts of 1 µm a count, on a 1000-count hatch spacing, with jitter of counts.
    rng = np.random.default_rng(5)
    along = np.tile(np.concatenate((np.arange(0, 20_000, 8), np.arange(20_000, 0, -8))), 6)
    across = np.repeat(np.arange(12) * 1000, 2500)
    path = tmp_path / "counts.h5"
    with h5py.File(path, "w") as handle:
        handle["layer_1/X"] = (along + rng.integers(-3, 4, len(along))).astype(np.int32)
        handle["layer_1/Y"] = (across + rng.integers(-3, 4, len(along))).astype(np.int32)
        handle["layer_2/X"] = np.arange(10.0)
        handle["layer_2/Y"] = np.arange(10.0)
        handle["layer_2/X"].attrs["units"] = "um"
        handle["layer_2/Y"].attrs["units"] = "um"
    counts, micrometres = stripemark_cli.read_layers(path)
    assert (counts.unit, micrometres.unit) == (None, "mm")
    np.testing.assert_allclose(micrometres.x, np.arange(10.0) * 1e-3)
    assert main([str(path), "--layer", "0", "-o", str(tmp_path / "ids.npz")]) == 0
    line = capsys.readouterr().out.splitlines()[-1]
    assert "jitter" in line and "µm" not in line, line


@pytest.mark.parametrize("parser", ["pyarrow", "numpy"])
def test_delimited_exports_read_alike_by_either_parser(tmp_path, recorded, monkeypatch, parser):
    from stripemark_cli.formats import export

    if parser == "pyarrow":
        pytest.importorskip("pyarrow", reason="pyarrow is not installed")
    else:
        monkeypatch.setattr(export, "_with_pyarrow", lambda *arguments: None)
    (layer,) = stripemark_cli.read_layers(write_export(tmp_path / "0.03.txt", recorded,
                                                       delimiter=";"))
    _check_layer(layer, recorded)
    for content, message in [
            ("X;Y;P\n1;2;3\n4;5\n", "the number of columns changed from 3 to 2 at line 3"),
            ("X;Y;P\n1;2;3\n4;abc;6\n", "could not convert string 'abc' to float64 at line 3")]:
        (tmp_path / "bad.dat").write_text(content)
        with pytest.raises(stripemark_cli.LayerError, match=message):
            list(stripemark_cli.read_layers(tmp_path / "bad.dat"))
