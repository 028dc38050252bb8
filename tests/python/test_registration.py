"""Registration to the plan: recorded layers whose hatches are shifted from their plan by known
offsets (generated ones, islands side by side, a real layer) give those offsets back; hatches
left out of the recording are listed; the argument checks."""

import math
from pathlib import Path

import numpy as np
import pytest
import recorded_like as rl
import stripemark
import stripemark_cli
from recorded_like import hatch_of
from stripemark_cli import Layer, read_layers, register_to_plan, scanline_table
from stripemark_cli.layer import KIND_CONTOUR, KIND_HATCH
from stripemark_cli.registration import REGISTRATION_FIELDS, with_registration

REAL_LAYERS = Path("/work/shared/data/peregrine-layers")
HEADER = "Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam\n"
RATE = 100_000.0
HATCH_SPEED = 0.78  # m/s
STEP = HATCH_SPEED * 1e3 / RATE  # mm between samples along a hatch


def write_layer(path, hatches):
    """A planned .txt layer lasing ``hatches`` (rows x0, y0, x1, y1) in order, jumping between."""
    rows = [f"1\t{float(hatches[0][0])!r}\t{float(hatches[0][1])!r}\t0.5\t0\t0.0\n"]
    for x0, y0, x1, y1 in hatches.tolist():
        rows.append(f"0\t{x0!r}\t{y0!r}\t0.5\t0\t1.5\n")
        rows.append(f"0\t{x1!r}\t{y1!r}\t0.5\t1\t{HATCH_SPEED}\n")
    path.write_text(HEADER + "".join(rows))


def serpentine(count, length, spacing, angle_deg, origin=(0.0, 0.0)):
    theta = math.radians(angle_deg)
    along = np.array([math.cos(theta), math.sin(theta)]) * length
    across = np.array([-math.sin(theta), math.cos(theta)]) * spacing
    hatches = []
    for line in range(count):
        start = np.asarray(origin) + line * across + (along if line % 2 else 0)
        hatches.append((*start, *(start + (-along if line % 2 else along))))
    return np.array(hatches)


def real_hatches(name):
    """The hatches of a real planned layer, from its rows."""
    rows = [line.split() for line in (REAL_LAYERS / name).read_text().splitlines()[1:]]
    return np.array([(float(rows[i - 1][1]), float(rows[i - 1][2]), float(row[1]), float(row[2]))
                     for i, row in enumerate(rows) if i and row[0] == "0" and row[4] == "1"])


def shifted(hatches, seed):
    """Each hatch moved across itself by ``side`` and its ends along it by ``early``/``late``."""
    rng = np.random.default_rng(seed)
    count = len(hatches)
    side = rng.choice([-0.012, -0.005, 0.0, 0.004, 0.01], count)
    early = rng.choice([-0.02, 0.0, 0.015], count)
    late = rng.choice([-0.025, 0.0, 0.02], count)
    direction = hatches[:, 2:] - hatches[:, :2]
    unit = direction / np.hypot(*direction.T)[:, None]
    normal = np.stack([-unit[:, 1], unit[:, 0]], axis=1)
    starts = hatches[:, :2] + early[:, None] * unit + side[:, None] * normal
    ends = hatches[:, 2:] + late[:, None] * unit + side[:, None] * normal
    return np.hstack([starts, ends]), side, early, late


def islands():
    # Two islands in a row whose hatches are collinear, then one at right angles beside them.
    along = 2.4 * np.array([math.cos(math.radians(10.0)), math.sin(math.radians(10.0))])
    return np.vstack([serpentine(20, 2.0, 0.1, 10.0), serpentine(20, 2.0, 0.1, 10.0, along),
                      serpentine(20, 2.0, 0.1, 100.0, (7.0, 0.0))])


PLANS = {
    "oblique": lambda: serpentine(40, 2.5, 0.1, 30.0),
    "islands": islands,
    "real layer 50": lambda: real_hatches("0000050.txt"),
}


@pytest.mark.parametrize("plan_of", PLANS.values(), ids=PLANS.keys())
def test_known_offsets_come_back(tmp_path, plan_of):
    if plan_of is PLANS["real layer 50"] and not REAL_LAYERS.is_dir():
        pytest.skip(f"the real layer files are not in {REAL_LAYERS}")
    plan = plan_of()
    recorded, side, early, late = shifted(plan, seed=len(plan))
    # One hatch is never lased: the recording jumps over it.
    missing = len(plan) // 2
    write_layer(tmp_path / "recorded.txt", np.delete(recorded, missing, axis=0))
    (layer,) = read_layers(tmp_path / "recorded.txt", rate=RATE)
    lased = hatch_of(layer)
    lased = np.where(lased >= missing, lased + 1, lased)  # as planned hatch indices
    lased[hatch_of(layer) < 0] = -1
    power = (lased >= 0).astype(np.float64) * 250.0
    ids = stripemark.annotate_scanlines(layer.x, layer.y)
    result = register_to_plan(layer.x, layer.y, ids, plan, power=power)
    table = result.table
    np.testing.assert_array_equal(table["scanline_id"], np.unique(ids[ids > 0]))
    assert len(table) >= len(plan) // 3

    # Every scanline matches the hatch most of its lased points lie on; one with fewer than two
    # lased points (the annotator may give a scanline a point or two of a hatch) matches none.
    want = np.array([np.bincount(lased[(ids == row) & (lased >= 0)], minlength=1).argmax()
                     if np.count_nonzero((ids == row) & (lased >= 0)) >= 2 else -1
                     for row in table["scanline_id"]])
    np.testing.assert_array_equal(table["planned_index"], want)
    table, want = table[want >= 0], want[want >= 0]
    np.testing.assert_allclose(table["distance_mean"], np.abs(side[want]), rtol=0, atol=1e-9)
    np.testing.assert_allclose(table["distance_max"], np.abs(side[want]), rtol=0, atol=1e-9)
    # The first lased sample lies up to one sample step past the start, the last up to one
    # before the end, and the annotator may give the first or last sample of a hatch to the
    # scanline beside it.
    assert np.all((table["start_offset"] >= early[want] - 1e-9)
                  & (table["start_offset"] < early[want] + 2 * STEP))
    assert np.all((table["end_offset"] <= late[want] + 1e-9)
                  & (table["end_offset"] > late[want] - 2 * STEP))
    np.testing.assert_allclose(table["length_difference"], late[want] - early[want],
                               rtol=0, atol=3 * STEP)
    # Unmatched: the hatch never lased and those the annotator left without an id.
    assert missing in result.unmatched
    np.testing.assert_array_equal(result.unmatched, np.setdiff1d(np.arange(len(plan)), want))
    print(f"{len(table)} scanlines of {len(plan)} hatches; distances up to "
          f"{table['distance_max'].max():.4f} mm, offsets {table['start_offset'].min():.4f} to "
          f"{table['end_offset'].max():.4f} mm")


@pytest.mark.skipif(not REAL_LAYERS.is_dir(), reason=f"the real layer files are not in {REAL_LAYERS}")
@pytest.mark.parametrize("name", ["0000050.txt", "0000053.txt"])
def test_without_power_a_real_layer_matches_its_own_plan(name):
    # Every point counts, the jumps' too, so the ends lie in the jumps: the mean of the points
    # still lies on the hatch.
    (layer,) = read_layers(REAL_LAYERS / name)
    ids = stripemark.annotate_scanlines(layer.x, layer.y)
    result = register_to_plan(layer.x, layer.y, ids, real_hatches(name))
    hatch = hatch_of(layer)
    want = [np.bincount(hatch[(ids == row) & (hatch >= 0)]).argmax()
            for row in result.table["scanline_id"]]
    np.testing.assert_array_equal(result.table["planned_index"], want)
    np.testing.assert_array_equal(result.unmatched, np.setdiff1d(np.arange(layer.hatches), want))


@pytest.mark.skipif(not REAL_LAYERS.is_dir(), reason=f"the real layer files are not in {REAL_LAYERS}")
@pytest.mark.parametrize("name", ["0000050", "0000053"])
def test_robust_scanlines_of_a_jittered_real_layer_start_and_end_at_their_hatch(name):
    # The default labelling, without the laser channel, of a layer recorded with 2 µm of
    # jitter: its boundaries lie at the hatch edges, so the lased stretch of nearly every
    # scanline starts and ends within two sample steps of the planned ends.
    layer = rl.recorded_layer(REAL_LAYERS / f"{name}.txt", sigma=2e-3, seed=1)
    clean = rl.recorded_layer(REAL_LAYERS / f"{name}.txt")
    ids = stripemark_cli.annotate(layer.x, layer.y)
    plan = real_hatches(f"{name}.txt")
    table = register_to_plan(layer.x, layer.y, ids, plan, power=layer.laser.astype(float)).table
    table = table[table["planned_index"] >= 0]
    # Each hatch's own sample step, from the planned samples along it.
    hatch = clean.hatch
    along = (hatch[1:] == hatch[:-1]) & (hatch[1:] >= 0)
    steps = np.hypot(np.diff(clean.x), np.diff(clean.y))[along]
    step = (np.bincount(hatch[1:][along], weights=steps, minlength=len(plan))
            / np.maximum(np.bincount(hatch[1:][along], minlength=len(plan)), 1))[table["planned_index"]]
    within = (np.abs(table["start_offset"]) <= 2 * step) & (np.abs(table["end_offset"]) <= 2 * step)
    assert np.mean(within) >= 0.99, (np.mean(within), len(table))


def test_a_plan_layer_matches_its_hatches_only_and_joins_the_table(tmp_path):
    hatches = serpentine(12, 2.0, 0.1, 80.0)
    # A contour beside the hatches, planned before them: its index counts, it never matches.
    vectors = np.vstack([[[0.3, -0.1, 0.3, 2.1]], hatches])
    kinds = np.array([KIND_CONTOUR] + [KIND_HATCH] * 12, dtype=np.int8)
    plan = Layer(np.zeros(0), np.zeros(0), "plan", vectors=vectors, vector_kinds=kinds)
    write_layer(tmp_path / "recorded.txt", hatches)
    (layer,) = read_layers(tmp_path / "recorded.txt", rate=RATE)
    ids = stripemark.annotate_scanlines(layer.x, layer.y)
    result = register_to_plan(layer.x, layer.y, ids, plan)
    assert len(result.table) >= 6
    # Without power every point counts, the jumps' included: no further off than a jump.
    assert set(result.table["planned_index"]) <= set(range(1, 13))
    assert 0 not in result.unmatched and set(result.unmatched) <= set(range(1, 13))
    assert np.all(result.table["distance_max"] <= 0.1 + 1e-9)
    table = with_registration(scanline_table(layer.x, layer.y, ids), result)
    assert table.dtype.names[-len(REGISTRATION_FIELDS):] == REGISTRATION_FIELDS
    np.testing.assert_array_equal(table["planned_index"], result.table["planned_index"])


def test_scanlines_that_fit_no_hatch_are_left_unmatched():
    plan = serpentine(6, 2.0, 0.1, 0.0)
    x = np.concatenate([np.linspace(0, 2, 50), np.full(50, 5.0), np.linspace(0, 2, 50)])
    y = np.concatenate([np.zeros(50), np.linspace(0, 2, 50), np.full(50, 2.0)])
    ids = np.repeat([1, 2, 3], 50)  # along hatch 0; across the hatches; far beyond them
    result = register_to_plan(x, y, ids, plan)
    np.testing.assert_array_equal(result.table["planned_index"], [0, -1, -1])
    assert np.isnan(result.table["distance_mean"][1:]).all()
    np.testing.assert_array_equal(result.unmatched, [1, 2, 3, 4, 5])
    # Within reach once the reach is long enough.
    wide = register_to_plan(x, y, ids, plan, max_distance=3.0)
    assert wide.table["planned_index"][2] == 5


BAD = {
    "recorded layer as plan": (Layer(np.zeros(2), np.zeros(2), "scan"), ValueError,
                               "the plan 'scan' carries no planned vectors: read it from a "
                               "planned layer (.txt, .cli, .ilt or planned HDF5), not from "
                               "recorded positions"),
    "plan of wrong shape": (np.zeros((3, 2)), ValueError,
                            "the plan's vectors must have shape (M, 4), not (3, 2)"),
    "plan of text": (np.array([["a"] * 4]), TypeError,
                     "the plan must be a Layer or an array of hatches, not <U1"),
}


@pytest.mark.parametrize("plan, error, message", BAD.values(), ids=BAD.keys())
def test_bad_plans(plan, error, message):
    with pytest.raises(error) as raised:
        register_to_plan(np.zeros(2), np.zeros(2), np.ones(2, np.int32), plan)
    assert str(raised.value) == message


def test_bad_power_and_reach():
    with pytest.raises(ValueError, match=r"power must be one-dimensional, with one value per "
                                         r"point, not of shape \(3,\)"):
        register_to_plan(np.zeros(2), np.zeros(2), np.ones(2, np.int32), np.zeros((1, 4)),
                         power=np.ones(3))
    with pytest.raises(ValueError, match="max_distance must be a positive finite number"):
        register_to_plan(np.zeros(2), np.zeros(2), np.ones(2, np.int32), np.zeros((1, 4)),
                         max_distance=-1.0)


@pytest.fixture
def planned_vectors(monkeypatch):
    """Planned .txt layers carrying their vectors: where the reader gives none yet, they are
    added from the file's own rows."""
    from dataclasses import replace

    from stripemark_cli.formats import planned

    def hatches_of(path):
        rows = [line.split() for line in Path(path).read_text().splitlines()[1:]]
        return np.array([(float(rows[i - 1][1]), float(rows[i - 1][2]), float(row[1]),
                          float(row[2])) for i, row in enumerate(rows)
                         if i and row[0] == "0" and row[4] == "1"])

    original = planned.read_layer

    def with_vectors(path, **options):
        layer = original(path, **options)
        if layer.vectors is not None:
            return layer
        vectors = hatches_of(path)
        return replace(layer, vectors=vectors,
                       vector_kinds=np.full(len(vectors), KIND_HATCH, dtype=np.int8))

    monkeypatch.setattr(planned, "read_layer", with_vectors)
    return hatches_of


@pytest.mark.parametrize("cluster", [[], ["--workers", "1"]], ids=["alone", "on a cluster"])
def test_the_command_registers_to_a_plan(tmp_path, capsys, planned_vectors, cluster):
    from stripemark_cli import cli

    if cluster:
        pytest.importorskip("distributed", reason="distributed is not installed")

    plan = serpentine(30, 2.5, 0.1, 30.0)
    write_layer(tmp_path / "plan.txt", plan)
    recorded, side, early, late = shifted(plan, seed=1)
    write_layer(tmp_path / "recorded.txt", recorded)
    (layer,) = read_layers(tmp_path / "recorded.txt")
    np.savez(tmp_path / "scan.npz", x=layer.x, y=layer.y)
    assert cli.main([str(tmp_path / "scan.npz"), "--plan", str(tmp_path / "plan.txt"),
                     "--scanlines", str(tmp_path / "table.csv"), *cluster]) == 0
    ids = stripemark.annotate_scanlines(layer.x, layer.y)
    result = register_to_plan(layer.x, layer.y, ids, plan)
    matched = np.unique(result.table["planned_index"][result.table["planned_index"] >= 0])
    assert len(matched) >= 20 and len(result.unmatched)
    out = capsys.readouterr().out
    assert out.rstrip().endswith(f"; plan: {len(matched)} hatches of 30 matched, unmatched: "
                                 f"{cli.index_ranges(result.unmatched)}")
    lines = (tmp_path / "table.csv").read_text().splitlines()
    want = with_registration(scanline_table(layer.x, layer.y, ids, rate=RATE), result)
    assert lines[0] == ",".join(want.dtype.names)
    got = np.genfromtxt(tmp_path / "table.csv", delimiter=",", names=True)
    for name in REGISTRATION_FIELDS:
        np.testing.assert_array_equal(got[name], want[name], err_msg=name)


@pytest.mark.parametrize("plan, message", [
    ("scan.npz", "not a planned layer: it carries no planned vectors (use a .txt, .cli, .ilt or "
                 "planned HDF5 file)"),
    ("missing.txt", "no such file"),
    ("plan.xyz", "unknown file type '.xyz'"),
], ids=["recorded positions", "missing", "unknown type"])
def test_a_plan_that_cannot_be_used_is_one_line(tmp_path, capsys, plan, message):
    from stripemark_cli import cli

    x, y = np.zeros(4), np.arange(4.0)
    np.savez(tmp_path / "scan.npz", x=x, y=y)
    (tmp_path / "plan.xyz").write_text("")
    with pytest.raises(SystemExit) as stopped:
        cli.main([str(tmp_path / "scan.npz"), "--plan", str(tmp_path / plan),
                  "-o", str(tmp_path / "ids.npy")])
    assert stopped.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith(f"stripemark: error: --plan {tmp_path / plan}: {message}")
    assert err.count("\n") == 1
    assert not (tmp_path / "ids.npy").exists()


def test_index_ranges():
    from stripemark_cli.cli import index_ranges

    assert index_ranges(np.array([0, 1, 2, 5, 7, 8])) == "0-2, 5, 7-8"
    assert index_ranges(np.arange(0, 40, 2), shown=3) == "0, 2, 4 and 17 more"
