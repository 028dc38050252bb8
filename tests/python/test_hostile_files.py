"""Hostile files give one line and a non-zero exit in bounded memory, each in a process of its
own, whose own peak resident memory (VmHWM) is measured; valid archives with parameters per member
read. The time each takes is a benchmark figure (benchmarks/hostile_files.py), not checked
here beyond a generous timeout."""

import re
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest

import stripemark_cli
from stripemark_cli.formats import limits

sys.path.insert(0, str(Path(__file__).resolve().parent))
from hostile_like import HOSTILE, ONE_HATCH_CLI, huge_hdf5, run_measured  # noqa: E402

MB = 10**6
# The many-GB inputs only declare their size; the row of 4e8 points fits some machines.
CASES = [name for name in HOSTILE if name != "hdf5 (1, 4e8) zeros"]


@pytest.mark.parametrize("name", CASES)
def test_a_hostile_file_gives_one_line_in_bounded_memory(tmp_path, name):
    if "hdf5" in name:
        pytest.importorskip("h5py", reason="needs h5py (the hdf5 extra)")
    if "tdms" in name:
        pytest.importorskip("nptdms", reason="needs npTDMS (the tdms extra)")
    path, expected = HOSTILE[name](tmp_path)
    got = run_measured([str(path), "-o", str(tmp_path / "ids.npy")], timeout=300)
    lines = got.stderr.strip().splitlines()
    assert got.status not in (0, -9), got.stderr[-2000:]
    assert len(lines) == 1 and expected in lines[0], got.stderr[-2000:]
    assert got.peak < 2 * path.stat().st_size + 200 * MB, (got.peak / MB, lines)
    assert not (tmp_path / "ids.npy").exists()


def test_the_memory_option_moves_the_cap_both_ways(tmp_path):
    pytest.importorskip("h5py", reason="needs h5py (the hdf5 extra)")
    import h5py

    path = tmp_path / "layer.h5"
    with h5py.File(path, "w") as handle:
        # 200 lines of 100 points 5 µm apart, 0.1 mm between them: 0.5 m/s at 100 kHz.
        handle["layers/0/X"] = (np.arange(20_000.0).reshape(1, -1) % 100) * 0.005
        handle["layers/0/Y"] = np.repeat(np.arange(200.0) * 0.1, 100).reshape(1, -1)
    out = tmp_path / "ids.npy"
    lowered = run_measured([str(path), "-o", str(out), "--memory", "1M"], timeout=120)
    assert lowered.status != 0 and lowered.stderr.strip().count("\n") == 0
    assert ("its 20000 points (64 bytes a point) need 1.3 MB, more than the 1.0 MB "
            "available (--memory)") in lowered.stderr
    assert run_measured([str(path), "-o", str(out)], timeout=120).status == 0
    assert len(np.load(out)) == 20_000
    # A declared layer beyond the machine is read where the cap is raised above it: refused
    # here only by the figure given.
    huge, _ = huge_hdf5(tmp_path, 10**9)
    with pytest.raises(stripemark_cli.LayerError, match=r"its 1000000000 points .* need 64\.0 GB"):
        next(stripemark_cli.read_layers(huge, memory=10**10))


def test_memory_available_is_the_least_bound():
    room, source = limits.available_memory()
    assert room > 0 and source in ("the cgroup limit", "RLIMIT_AS", "MemAvailable")
    assert limits.memory_cap(stripemark_cli.ReadOptions(memory=5)) == (5, "--memory")


@pytest.mark.parametrize("text, size", [("4G", 4 * 10**9), ("512M", 512 * 10**6),
                                        ("1.5gb", 15 * 10**8), ("1e6", 10**6), ("2KiB", 2048),
                                        ("3 GiB", 3 << 30)])
def test_sizes_of_the_memory_option(text, size):
    assert limits.parse_size(text) == size


@pytest.mark.parametrize("text", ["", "G", "-1M", "0", "four"])
def test_bad_sizes_of_the_memory_option(text):
    with pytest.raises(ValueError):
        limits.parse_size(text)


def _cli_member(speed_free_hatch_mm=4):
    return ONE_HATCH_CLI.replace(b"4,0", f"{speed_free_hatch_mm},0".encode())


def test_ilt_parameters_per_member_section(tmp_path):
    """modelsection_param.txt gives each member its own parameters; different speeds per
    member are the rule."""
    path = tmp_path / "b.ilt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("part_hatch.cli", _cli_member())
        archive.writestr("part_contour.cli", _cli_member())
        archive.writestr("modelsection_param.txt",
                         "[part_hatch.cli]\nLaserSpeed = 1000\nLaserPower = 200\nFocusShift = 0\n"
                         "PointDistance = 60\nExposureTime = 80\n\n"
                         "[part_contour.cli]\nLaserSpeed = 2000\nLaserPower = 120\n"
                         "FocusShift = 1.5\nPointDistance = 40\nExposureTime = 50\n")
    hatch, contour = stripemark_cli.read_layers(path, rate=1000)
    assert (hatch.vector_class, contour.vector_class) == ("hatch", "contour")
    # A 4 mm hatch, sampled every speed / 1 kHz.
    assert float(np.diff(hatch.x).max()) == pytest.approx(1.0)
    assert float(np.diff(contour.x).max()) == pytest.approx(2.0)
    from stripemark_cli.formats.ilt import open_archive
    opened = open_archive(path, stripemark_cli.ReadOptions())
    assert opened.parameters["part_contour.cli"] == {
        "LaserSpeed": 2000.0, "LaserPower": 120.0, "FocusShift": 1.5, "PointDistance": 40.0,
        "ExposureTime": 50.0}


@pytest.mark.parametrize("parameters, message", [
    ("[part_hatch.cli]\nLaserSpeed = 1000\nLaserSpeed = 900\n",
     "modelsection_param.txt line 3: a second laser speed for member part_hatch.cli, 900 mm/s "
     "after 1000 mm/s"),
    ("[other_part.cli]\nLaserSpeed = 1000\n",
     "modelsection_param.txt line 1: section [other_part.cli] names no member of the archive"),
], ids=["two-speeds-in-a-section", "section-of-no-member"])
def test_bad_ilt_parameter_sections(tmp_path, parameters, message):
    path = tmp_path / "b.ilt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("part_hatch.cli", _cli_member())
        archive.writestr("modelsection_param.txt", parameters)
    with pytest.raises(stripemark_cli.LayerError, match=re.escape(message)):
        list(stripemark_cli.read_layers(path))


@pytest.mark.parametrize("member", ["inner.zip", "layers.ilt", "notes.txt.gz"])
def test_an_archive_member_named_as_an_archive_is_refused_unopened(tmp_path, member):
    path = tmp_path / "b.ilt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("part_hatch.cli", _cli_member())
        archive.writestr(member, b"not even an archive")
    with pytest.raises(stripemark_cli.LayerError,
                       match=re.escape(f"member {member} is a .")):
        list(stripemark_cli.read_layers(path))


def test_a_text_cli_read_in_blocks_as_it_was_read_whole(tmp_path):
    """Commands, comments and values crossing the reader's block boundaries read as in one
    block; line numbers of errors count across blocks."""
    hatches = ",".join(f"{i % 7}.5,{i % 3},{i % 5},{i % 11}.25" for i in range(200_000))
    text = ("$$HEADERSTART\n$$ASCII\n$$UNITS/0.5\n$$HEADEREND\n$$GEOMETRYSTART\n$$LAYER/1\n"
            f"// a comment //$$HATCHES/1,200000,\n{hatches}\n$$LAYER/2\n$$POLYLINE/1,0,2,0,0,3,4"
            "\n$$GEOMETRYEND\n")
    path = tmp_path / "long.cli"
    path.write_text(text)
    from stripemark_cli.formats.common_layer import parse
    streamed = stripemark_cli.formats.common_layer.open_layers(path, stripemark_cli.ReadOptions())
    assert len(streamed) == 2
    whole = parse(text.encode())
    values = np.array(hatches.split(","), dtype=np.float64).reshape(-1, 2)
    np.testing.assert_array_equal(whole.layers[0].blocks[0].points, values)
    path.write_text(text.replace("$$LAYER/2", "$$LAYER/x"))
    with pytest.raises(stripemark_cli.LayerError, match="line 9: bad number 'x' in \\$\\$LAYER"):
        stripemark_cli.formats.common_layer.open_layers(path, stripemark_cli.ReadOptions())


def test_the_geometry_held_counts_against_the_cap_across_an_archive(tmp_path):
    """A .cli file's vectors are held until its layers are taken: 10^4 hatches take 320 kB
    (two points of two float64 each); an archive's members share one cap, the second refused."""
    member = (b"$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n$$GEOMETRYSTART\n$$LAYER/0.5\n"
              b"$$HATCHES/1,10000" + b",0,0,0,0" * 10_000 + b"\n$$GEOMETRYEND\n")
    alone = tmp_path / "part.cli"
    alone.write_bytes(member)
    assert len(list(stripemark_cli.read_layers(alone, memory=500_000))) == 1
    with pytest.raises(stripemark_cli.LayerError,
                       match=re.escape("line 7: the geometry read so far would need 320.0 kB, "
                                       "more than the 300.0 kB available (--memory)")):
        list(stripemark_cli.read_layers(alone, memory=300_000))
    path = tmp_path / "b.ilt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("part_hatch.cli", member)
        archive.writestr("part_contour.cli", member)
    with pytest.raises(stripemark_cli.LayerError,
                       match=re.escape("member part_contour.cli: line 7: the geometry read so far "
                                       "would need 640.0 kB")):
        list(stripemark_cli.read_layers(path, memory=500_000))


@pytest.mark.parametrize("before, length, refused", [
    (3, 1000, False), (3, 1001, True), (700, 1001, True), (3997, 1001, True),
    (3997, 1000, False), (9000, 2500, True)],
    ids=["at-cap", "over", "mid-block", "across-blocks", "at-cap-across", "late-long"])
def test_line_lengths_measured_across_blocks(tmp_path, monkeypatch, before, length, refused):
    """With a cap of 1000 bytes (windows of 500, blocks of 4000): lines of 5 bytes, then one
    of ``length`` bytes starting at about ``before``, then short lines again."""
    monkeypatch.setattr(limits, "MAX_LINE_BYTES", 1000)
    short = before // 5
    path = tmp_path / "lines.csv"
    path.write_bytes(b"1,23\n" * short + b"1" * length + b"\n" + b"4,56\n" * 900)
    if refused:
        with pytest.raises(stripemark_cli.LayerError,
                           match=re.escape(f"line {short + 1} is longer than 1.0 kB")):
            limits.check_lines(path, None)
    else:
        limits.check_lines(path, stripemark_cli.ReadOptions(memory=(short + 902) * 64))
        with pytest.raises(stripemark_cli.LayerError, match="more than the"):
            limits.check_lines(path, stripemark_cli.ReadOptions(memory=(short + 900) * 64))
