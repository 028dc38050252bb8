"""The file readers: each format gives back the arrays written, planned layers are sampled where
the segments put the laser, and every format comes through the one reader with each keyword.
Bad files of most formats are covered through the command line, in test_cli.py, which shows
their messages."""

import io
import re
import struct
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest
import stripemark
import stripemark_cli
from stripemark_cli.formats import csv_, npy, npz, planned
from stripemark_cli.inputs import find_inputs

REAL_LAYERS = Path("/work/shared/data/peregrine-layers")
HEADER = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"


def write_layer(path, rows):
    path.write_text(HEADER + "".join("\t".join(str(v) for v in row) + "\n" for row in rows))
    return path


@pytest.fixture
def coordinates():
    x = np.array([0.0, 0.5, np.nan, 1.5, 2.0, -0.25])
    y = np.array([1.0, np.nan, 3.0, 4.0, 5.0, 1e-300])
    return x, y


def test_csv_columns_by_name_with_nan_rows_kept(tmp_path, coordinates):
    x, y = coordinates
    lines = ["id, py ,px"]
    for i, (a, b) in enumerate(zip(x, y)):
        # Pandas writes NaN as an empty cell; others write nan.
        y_cell = "" if i == 1 else repr(float(b))
        x_cell = "nan" if i == 2 else repr(float(a))
        lines.append(f"{i},{y_cell},{x_cell}")
    path = tmp_path / "path.csv"
    path.write_text("\n".join(lines) + "\n\n")
    got_x, got_y = csv_.read_csv(path, x_name="px", y_name="py")
    np.testing.assert_array_equal(got_x, x)
    np.testing.assert_array_equal(got_y, y)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.dtype(">f8"), np.int64])
@pytest.mark.parametrize("member", ["_x.npy", "_y.npy"])
def test_npy_pair_named_by_either_file(tmp_path, coordinates, dtype, member):
    x, y = (np.nan_to_num(a).astype(dtype) for a in coordinates)
    np.save(tmp_path / "scan_x.npy", x)
    np.save(tmp_path / "scan_y.npy", y)
    got_x, got_y = npy.read_npy_pair(tmp_path / f"scan{member}")
    # Two float32 arrays stay float32; anything else becomes native float64.
    expected = np.float32 if np.dtype(dtype) == np.float32 else np.float64
    assert got_x.dtype == expected and got_y.dtype == expected
    assert got_x.dtype.isnative
    np.testing.assert_array_equal(got_x, x.astype(expected))
    np.testing.assert_array_equal(got_y, y.astype(expected))
    stripemark.annotate_scanlines(got_x, got_y)


def test_npz_arrays_by_name(tmp_path, coordinates):
    x, y = coordinates
    path = tmp_path / "scan.npz"
    np.savez(path, east=x, north=y, other=np.zeros(3))
    got_x, got_y = npz.read_npz(path, x_name="east", y_name="north")
    np.testing.assert_array_equal(got_x, x)
    np.testing.assert_array_equal(got_y, y)


def test_find_inputs_takes_one_file_per_input(tmp_path):
    for name in ["b.csv", "a.npz", "pair_x.npy", "pair_y.npy", "lone_y.npy", "part.cli",
                 "notes.md", ".hidden.csv", "a.scanline_id.npy", "b.scanline_id.csv",
                 "b.scanlines.csv", "a.png"]:
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "sub.csv").mkdir()
    # A .txt file is a layer only when it starts with the header; the others are skipped with
    # their reason, even one whose header comes later.
    write_layer(tmp_path / "layer.txt", [(1, 0, 0, 0, 0, 0)])
    (tmp_path / "notes.txt").write_text("beam offsets\n" + HEADER)
    (tmp_path / "empty.txt").write_bytes(b"")
    (tmp_path / "binary.txt").write_bytes(b"\xff\xfe\x00M\x00o")
    skipped = []
    names = [path.name for path in find_inputs(
        tmp_path, on_skip=lambda path, reason: skipped.append((path.name, reason)))]
    assert names == ["a.npz", "b.csv", "layer.txt", "lone_y.npy", "pair_x.npy", "part.cli"]
    assert skipped == [
        ("binary.txt", "not a text file"),
        ("empty.txt", "it is empty"),
        ("notes.txt", f"its first line is not the layer header {' '.join(HEADER.split())!r}"),
    ]
    assert [path.name for path in find_inputs(tmp_path)] == names
    assert npy.FORMAT.name_of(tmp_path / "pair_x.npy") == "pair"
    assert csv_.FORMAT.name_of(tmp_path / "b.csv") == "b"


def test_layer_is_sampled_along_its_segments(tmp_path):
    path = write_layer(tmp_path / "layer.txt", [
        (1, 0.0, 0.0, 2.5, 0, 0.0),     # start position
        (0, 1.0, 0.0, 2.5, 1, 1.0),     # hatch: 1 mm at 1 m/s, 1 ms
        (1, 1.0, 0.0, 2.5, 0, 0.0002),  # dwell 0.2 ms
        (0, 1.0, 0.5, 2.5, 0, 2.5),     # jump: 0.5 mm at 2.5 m/s, 0.2 ms
        (0, 1.0, 0.5, 2.5, 0, 2.5),     # a move to where the laser is takes no time
        (0, 0.0, 0.5, 2.5, 1, 0.5),     # hatch back: 1 mm at 0.5 m/s, 2 ms
    ])
    scan = planned.read_layer(path, rate=10_000.0)
    # 3.4 ms at 10 kHz: samples at 0, 0.1, ..., 3.4 ms.
    assert len(scan.x) == 35
    t = np.arange(35) * 1e-4
    expected_x = np.interp(t, [0, 1e-3, 1.2e-3, 1.4e-3, 3.4e-3], [0, 1, 1, 1, 0])
    expected_y = np.interp(t, [0, 1e-3, 1.2e-3, 1.4e-3, 3.4e-3], [0, 0, 0, 0.5, 0.5])
    np.testing.assert_allclose(scan.x, expected_x, atol=1e-12)
    np.testing.assert_allclose(scan.y, expected_y, atol=1e-12)
    # A sample on a segment boundary may go to either side.
    inside = np.min(np.abs(t[:, None] - np.array([1e-3, 1.4e-3])), axis=1) > 1e-9
    expected_hatch = np.select([t < 1e-3, t > 1.4e-3], [0, 1], -1)
    np.testing.assert_array_equal(scan.channels["planned_index"][inside], expected_hatch[inside])


def test_layer_positions_rounded_to_a_grid(tmp_path):
    path = write_layer(tmp_path / "layer.txt", [(1, 0, 0, 0, 0, 0), (0, 0.3, 0.1, 0, 1, 1.0)])
    exact = planned.read_layer(path, rate=100_000.0)
    scan = planned.read_layer(path, rate=100_000.0, grid=0.01)
    for rounded, unrounded in ((scan.x, exact.x), (scan.y, exact.y)):
        np.testing.assert_array_equal(np.rint(rounded / 0.01) * 0.01, rounded)
        assert np.abs(rounded - unrounded).max() <= 0.005 + 1e-12
    assert len(np.unique(scan.y)) < len(np.unique(exact.y))


@pytest.mark.skipif(not REAL_LAYERS.is_dir(), reason="the real layer files are not on this machine")
@pytest.mark.parametrize("name", ["0000050.txt", "0000054.txt"])
def test_real_layer_matches_its_plan(name):
    source = REAL_LAYERS / name
    rows = [line.split() for line in source.read_text().splitlines()[1:]]
    hatches = [row for row in rows if row[0] == "0" and row[4] == "1"]
    scan = planned.read_layer(source)
    hatch = scan.channels["planned_index"]
    assert hatch.max() + 1 == len(hatches) == scan.hatches
    step = np.hypot(np.diff(scan.x), np.diff(scan.y))
    within = (hatch[:-1] >= 0) & (hatch[:-1] == hatch[1:])
    # Along a hatch, samples lie its speed over the rate apart: 7.8 µm at 0.78 m/s and 100 kHz.
    speed = np.array([float(row[5]) for row in hatches])
    np.testing.assert_allclose(step[within], speed[hatch[:-1][within]] * 1e3 / 1e5, rtol=1e-6)
    # Every hatch's samples lie on its segment, which ends at the hatch row's position.
    for number in (0, len(hatches) // 2, len(hatches) - 1):
        end = np.array([float(hatches[number][1]), float(hatches[number][2])])
        last = np.flatnonzero(scan.channels["planned_index"] == number)[-1]
        assert np.hypot(*(np.array([scan.x[last], scan.y[last]]) - end)) < 0.008


# --- the one reader -------------------------------------------------------------------------

CLI_TWO_LAYERS = (
    "$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n$$GEOMETRYSTART\n"
    "$$LAYER/0.5\n$$HATCHES/1,1,0,0,4,0\n$$LAYER/1.5\n$$HATCHES/1,1,0,0,0,2\n$$GEOMETRYEND\n")


def write_ilt(path, members):
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in members.items():
            archive.writestr(name, text)
    return path


def one_layer_cli(geometry):
    return ("$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n$$GEOMETRYSTART\n$$LAYER/0.5\n"
            f"{geometry}\n$$GEOMETRYEND\n")


# An archive of two members of part "wing", classes "vs" (a hatch (0,0)->(4,0)) and "vk" (a
# contour (0,0)->(0,3)), with a parameter file: 2000 mm/s for every class, 1 m/s for vk; the
# jump speed is read past. At 1 kHz: 2 mm and 1 mm per sample.
ILT_MEMBERS = {
    "wing_vs.cli": one_layer_cli("$$HATCHES/1,1,0,0,4,0"),
    "wing_vk.cli": one_layer_cli("$$POLYLINE/1,0,2,0,0,0,3"),
    "parameters.txt": "laser speed = 2000\nvk_speed: 1 m/s\njump speed = 9999\n",
}


def _files(folder):
    write_csv(folder / "named.csv", ["east", "north"], [(0.0, 1.0), (2.0, 3.0)])
    np.savez(folder / "named.npz", east=np.array([0.0, 2.0]), north=np.array([1.0, 3.0]))
    np.save(folder / "pair_x.npy", np.array([0.0, 2.0]))
    np.save(folder / "pair_y.npy", np.array([1.0, 3.0]))
    write_layer(folder / "plan.txt", [(1, 0, 0, 0, 0, 0), (0, 0.3, 0, 0, 1, 1.0)])
    (folder / "part.cli").write_text(CLI_TWO_LAYERS)
    write_ilt(folder / "build.ilt", ILT_MEMBERS)


def write_csv(path, names, rows):
    path.write_text(",".join(names) + "\n" + "".join(",".join(map(str, r)) + "\n" for r in rows))


# file, keywords, then per layer: (name, where, x, y)
READER_CASES = {
    "csv-columns": ("named.csv", {"x_column": "east", "y_column": "north"},
                    [("named", "", [0, 2], [1, 3])]),
    "npz-columns": ("named.npz", {"x_column": "east", "y_column": "north"},
                    [("named", "", [0, 2], [1, 3])]),
    "npy-pair": ("pair_y.npy", {}, [("pair", "", [0, 2], [1, 3])]),
    # 0.3 mm at 1 m/s sampled at 10 kHz: every 0.1 mm; rounded to a 0.25 mm grid.
    "txt-rate-grid": ("plan.txt", {"rate": 10_000, "grid": 0.25},
                      [("plan", "", [0, 0, 0.25, 0.25], [0, 0, 0, 0])]),
    # 4 mm at 1000 mm/s sampled at 1 kHz, every layer.
    "cli-every-layer": ("part.cli", {"rate": 1000, "speed": 1000}, [
        ("part_layer0000_z0.500", "layer 0 (z 0.5 mm)", [0, 1, 2, 3, 4], [0] * 5),
        ("part_layer0001_z1.500", "layer 1 (z 1.5 mm)", [0] * 3, [0, 1, 2])]),
    "cli-layer-index": ("part.cli", {"rate": 1000, "speed": 2000, "layer": 1},
                        [("part_layer0001_z1.500", "layer 1 (z 1.5 mm)", [0, 0], [0, 2])]),
    "cli-layer-height": ("part.cli", {"rate": 1000, "speed": 1000, "layer": 0.5},
                         [("part_layer0000_z0.500", "layer 0 (z 0.5 mm)", [0, 1, 2, 3, 4], [0] * 5)]),
    "cli-layer-text": ("part.cli", {"rate": 1000, "speed": 1000, "layer": "1.5"},
                       [("part_layer0001_z1.500", "layer 1 (z 1.5 mm)", [0] * 3, [0, 1, 2])]),
    "ilt-members": ("build.ilt", {"rate": 1000, "layer": 0}, [
        ("build_wing_vs_layer0000_z0.500", "part wing, class vs, layer 0 (z 0.5 mm)",
         [0, 2, 4], [0, 0, 0]),
        ("build_wing_vk_layer0000_z0.500", "part wing, class vk, layer 0 (z 0.5 mm)",
         [0, 0, 0, 0], [0, 1, 2, 3])]),
}


@pytest.mark.parametrize("case", READER_CASES, ids=list(READER_CASES))
def test_every_format_through_the_one_reader(tmp_path, case):
    _files(tmp_path)
    name, keywords, expected = READER_CASES[case]
    got = list(stripemark_cli.read_layers(tmp_path / name, **keywords))
    assert [(layer.name, layer.where) for layer in got] == [e[:2] for e in expected]
    for layer, (_, _, x, y) in zip(got, expected):
        assert isinstance(layer, stripemark_cli.Layer)
        np.testing.assert_allclose(layer.x, x, atol=1e-9)
        np.testing.assert_allclose(layer.y, y, atol=1e-9)
        for values in layer.channels.values():
            assert len(values) == len(layer.x)


def test_what_the_formats_carry_beside_the_positions(tmp_path):
    _files(tmp_path)
    (plan,) = stripemark_cli.read_layers(tmp_path / "plan.txt", rate=10_000)
    assert plan.hatches == 1 and plan.index is None
    np.testing.assert_array_equal(plan.channels["planned_index"][1:3], [0, 0])
    (top,) = stripemark_cli.read_layers(tmp_path / "part.cli", layer="1")
    assert (top.index, top.z, top.hatches, top.part) == (1, 1.5, 1, None)
    vs, vk = stripemark_cli.read_layers(tmp_path / "build.ilt")
    assert (vs.part, vs.vector_class, vs.hatches) == ("wing", "vs", 1)
    assert (vk.part, vk.vector_class, vk.hatches) == ("wing", "vk", 0)
    (recorded,) = stripemark_cli.read_layers(tmp_path / "named.csv", x_column="east",
                                             y_column="north")
    assert recorded.hatches is None and dict(recorded.channels) == {}


@pytest.mark.parametrize("members, speeds", [
    # No parameter file: the speed option (500 mm/s).
    ({"a_vs.cli": ILT_MEMBERS["wing_vs.cli"]}, [0.5]),
    # A member's own $$SPEED wins over the parameter file.
    ({"a_vs.cli": one_layer_cli("$$SPEED/4000\n$$HATCHES/1,1,0,0,4,0"),
      "p.txt": "LaserSpeed\t2000\n"}, [4]),
    ({"a_vs.cli": ILT_MEMBERS["wing_vs.cli"], "p.txt": "Speed[mm/s] 1000\n"}, [1]),
    # A member without an underscore is a part without a class.
    ({"ring.cli": ILT_MEMBERS["wing_vs.cli"], "p.ini": "hatch speed: 2 m/s\n"}, [2]),
], ids=["speed-option", "own-speed-wins", "unit-in-name", "metres-per-second"])
def test_ilt_laser_speed_from_where_the_archive_gives_it(tmp_path, members, speeds):
    path = write_ilt(tmp_path / "b.ilt", members)
    got = list(stripemark_cli.read_layers(path, rate=1000, speed=500))
    # A 4 mm hatch, sampled every speed / 1 kHz.
    assert [float(np.diff(layer.x).max()) for layer in got] == pytest.approx(speeds)


@pytest.mark.parametrize("members, message", [
    ({"notes.txt": "x"}, "the archive holds no .cli files (it holds notes.txt)"),
    ({"a_vs.cli": "$$HEADERSTART\n"}, "member a_vs.cli: no $$HEADEREND"),
    ({"a_vs.cli": ILT_MEMBERS["wing_vs.cli"], "p.txt": "speed 100\nspeed 200\n"},
     "p.txt line 2: a second laser speed for every class, 200 mm/s after 100 mm/s"),
    ({"a_vs.cli": ILT_MEMBERS["wing_vs.cli"], "p.txt": "speed = -3\n"},
     "p.txt line 1: laser speed -3 is not a positive number"),
], ids=["no-cli", "bad-member", "two-speeds", "negative-speed"])
def test_bad_ilt_archives(tmp_path, members, message):
    path = write_ilt(tmp_path / "b.ilt", members)
    with pytest.raises(stripemark_cli.LayerError, match=re.escape(message)):
        stripemark_cli.read_layers(path)


def _damaged_zip(name="a_vs.cli", local=(), central=(), renamed=None):
    """A one-member archive with fields of its headers overwritten: ``local`` and ``central``
    are (offset in the header, struct format, value)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(name, ILT_MEMBERS["wing_vs.cli"])
    data = bytearray(buffer.getvalue())
    for signature, fields in ((b"PK\x03\x04", local), (b"PK\x01\x02", central)):
        at = data.find(signature)
        for offset, form, value in fields:
            struct.pack_into(form, data, at + offset, value)
    return bytes(data).replace(name.encode(), renamed) if renamed else bytes(data)


# Flags at 6 of the local header, 8 of the central one; the method at 8 and 10.
_ENCRYPTED = ((6, "<H", 1),), ((8, "<H", 1),)


@pytest.mark.parametrize("data, message", [
    (_damaged_zip(local=_ENCRYPTED[0], central=_ENCRYPTED[1]),
     "member a_vs.cli is encrypted: not read"),
    (_damaged_zip(local=((8, "<H", 99),), central=((10, "<H", 99),)),
     "member a_vs.cli: unreadable: That compression method is not supported"),
    (_damaged_zip(local=((8, "<H", 12),), central=((10, "<H", 12),)),
     "member a_vs.cli: unreadable: Invalid data stream"),
    (_damaged_zip(local=((8, "<H", 14),), central=((10, "<H", 14),)),
     "member a_vs.cli: unreadable: "),
    (_damaged_zip(central=((6, "<B", 239),)),
     "not an .ilt archive (a zip of .cli files): zip file version 23.9"),
    (_damaged_zip(central=((8, "<H", 0x800),), renamed=b"a_v\x84.cli"),
     "not an .ilt archive (a zip of .cli files): 'utf-8' codec can't decode byte 0x84"),
    (_damaged_zip(name="a\nb_vs.txt"), "holds no .cli files (it holds a\\nb_vs.txt)"),
    (_damaged_zip(name="a\x1b_vs.cli", central=((16, "<I", 1),)),
     "member a\\x1b_vs.cli: unreadable: Bad CRC-32"),
    (_damaged_zip()[:-30], "not an .ilt archive (a zip of .cli files): File is not a zip file"),
], ids=["encrypted", "unknown-method", "bzip2-garbage", "lzma-garbage", "version",
        "name-not-utf8", "newline-in-name", "control-in-name-bad-crc", "cut-short"])
def test_broken_archives_give_one_line(tmp_path, data, message):
    path = tmp_path / "b.ilt"
    path.write_bytes(data)
    with pytest.raises(stripemark_cli.LayerError) as raised:
        list(stripemark_cli.read_layers(path))
    assert message in str(raised.value) and "\n" not in str(raised.value), str(raised.value)


@pytest.mark.parametrize("name, keywords, error, message", [
    ("plan.txt", {"layer": 2}, ValueError, "a .txt layer holds one scan path"),
    ("part.cli", {"layer": True}, TypeError, "layer must be an index"),
    ("part.cli", {"rate": -1.0}, ValueError, "rate must be a positive finite number"),
    ("part.cli", {"speed": float("inf")}, ValueError, "speed must be a positive finite number"),
    ("part.cli", {"layer": 7}, stripemark_cli.LayerError, "no layer 7"),
    ("notes.json", {}, stripemark_cli.LayerError, "unknown file type '.json': expected NAME.csv"),
], ids=["layer-of-a-txt", "layer-bool", "rate", "speed", "no-such-layer", "suffix"])
def test_reader_options_checked(tmp_path, name, keywords, error, message):
    _files(tmp_path)
    with pytest.raises(error, match=re.escape(message)):
        stripemark_cli.read_layers(tmp_path / name, **keywords)


def test_the_package_face_loads_nothing_until_asked():
    code = ("import sys, stripemark_cli; assert 'numpy' not in sys.modules; "
            "stripemark_cli.read_layers; stripemark_cli.scanline_table; assert 'numpy' in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("name", ["formats.read_layers", "scanlines.scanline_table",
                                  "registration.register_to_plan",
                                  "plotting.plot"])
def test_the_docstring_examples_run(tmp_path, monkeypatch, name):
    import doctest
    import importlib

    if name.startswith("plotting"):
        pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    module_name, function = name.split(".")
    module = importlib.import_module(f"stripemark_cli.{module_name}")
    monkeypatch.chdir(tmp_path)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in finder.find(getattr(module, function), name):
        runner.run(test)
    failed, attempted = runner.summarize(verbose=False)
    assert failed == 0 and attempted > 0
