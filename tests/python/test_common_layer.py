"""The .cli reader: the same small part written in the text form and in both binary forms gives
the positions worked out by hand; layers are chosen by index and by height; malformed files give
one LayerError naming the problem, at once; a layer of real size reads without a loop per sample."""

import re
import struct
import time

import numpy as np
import pytest
from stripemark_cli import Layer, LayerError, ReadOptions
from stripemark_cli.formats import planned
from stripemark_cli.formats.common_layer import open_layers, read_common_layer
from stripemark_cli.layer import DEFAULT_SPEED_MM_S

# Two layers, in file units (0.5 mm each). Layer 0: two hatches, then an open polyline.
# Layer 1: a hatch block with no hatches, a lone polyline point, and one hatch.
PART = [
    (2, [("hatches", [(0, 0, 8, 0), (8, 4, 0, 4)]),
         ("polyline", [(0, 6), (6, 6), (6, 14)])]),
    (3, [("hatches", []),
         ("polyline", [(9, 9)]),
         ("hatches", [(0, 0, 0, 6)])]),
]
UNITS = 0.5
# 1 mm per sample: 1000 mm/s at 1 kHz.
RATE, SPEED = 1000.0, 1000.0

# By hand, in mm: hatch (0,0)->(4,0); jump to (4,2); hatch back to (0,2); jump to (0,3);
# polyline (0,3)->(3,3)->(3,7). 18 mm in all, so 19 samples.
LAYER0_X = [0, 1, 2, 3, 4, 4, 4, 3, 2, 1, 0, 0, 1, 2, 3, 3, 3, 3, 3]
LAYER0_Y = [0, 0, 0, 0, 0, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 5, 6, 7]
# Only the hatch (0,0)->(0,3) takes time: the empty block and the lone point expose nothing.
LAYER1_X = [0, 0, 0, 0]
LAYER1_Y = [0, 1, 2, 3]


def text_header(form, units=UNITS, layers=None, extra="", dimension="0,0,1,4,7,1.5"):
    count = f"$$LAYERS/{layers}\n" if layers is not None else ""
    box = f"$$DIMENSION/{dimension}\n" if dimension is not None else ""
    return (f"$$HEADERSTART\n$${form}\n$$UNITS/{units}\n$$VERSION/200\n$$LABEL/1,part\n"
            f"$$DATE/161226\n{box}{count}{extra}$$HEADEREND")


def ascii_cli(part=PART, units=UNITS):
    lines = [text_header("ASCII", units, len(part)), "$$GEOMETRYSTART // the vectors //"]
    for z, blocks in part:
        lines.append(f"$$LAYER/{float(z)}")
        for number, (kind, items) in enumerate(blocks, start=1):
            values = [str(v) for item in items for v in item]
            head = [str(number), str(len(items))] if kind == "hatches" else [str(number), "2", str(len(items))]
            # Spaces around values, and a command that runs over two lines.
            fields = ", ".join(head + values[:4])
            if values[4:]:
                fields += ",\n  " + ",".join(values[4:])
            lines.append(f"$${kind.upper()}/{fields}")
    lines.append("$$GEOMETRYEND\n")
    return "\n".join(lines).encode()


def binary_cli(part=PART, form="long", units=UNITS, header_end=b"", dimension="0,0,1,4,7,1.5"):
    data = bytearray(text_header("BINARY", units, len(part), dimension=dimension).encode()
                     + header_end)
    for z, blocks in part:
        data += struct.pack("<Hf", 127, z) if form == "long" else struct.pack("<HH", 128, z)
        for number, (kind, items) in enumerate(blocks, start=1):
            values = [v for item in items for v in item]
            if form == "long":
                data += (struct.pack("<Hii", 132, number, len(items)) if kind == "hatches"
                         else struct.pack("<Hiii", 130, number, 2, len(items)))
                data += struct.pack(f"<{len(values)}f", *values)
            else:
                data += (struct.pack("<HHH", 131, number, len(items)) if kind == "hatches"
                         else struct.pack("<HHHH", 129, number, 2, len(items)))
                # Short coordinates as the writer gives them: negative ones as signed.
                data += struct.pack(f"<{len(values)}{'h' if min(values, default=0) < 0 else 'H'}",
                                    *values)
    return bytes(data)


FORMS = {
    "ascii": lambda: ascii_cli(),
    "binary-long": lambda: binary_cli(form="long"),
    "binary-short": lambda: binary_cli(form="short"),
    "binary-line-end-after-header": lambda: binary_cli(form="short", header_end=b"\r\n"),
}


@pytest.fixture(params=sorted(FORMS))
def part_file(request, tmp_path):
    path = tmp_path / "part.cli"
    path.write_bytes(FORMS[request.param]())
    return path


def test_every_form_gives_the_hand_computed_positions(part_file):
    got = read_common_layer(part_file, rate=RATE, speed=SPEED)
    assert [(layer.name, layer.index, layer.z) for layer in got] == [
        ("part_layer0000_z1.000", 0, 1.0), ("part_layer0001_z1.500", 1, 1.5)]
    for layer, x, y in zip(got, (LAYER0_X, LAYER1_X), (LAYER0_Y, LAYER1_Y)):
        assert isinstance(layer, Layer)
        assert layer.x.dtype == np.float64 and layer.y.dtype == np.float64
        np.testing.assert_allclose(layer.x, x, atol=1e-9)
        np.testing.assert_allclose(layer.y, y, atol=1e-9)
    # The lazy form tells how many layers it will give before sampling any.
    lazy = open_layers(part_file, ReadOptions(rate=RATE, speed=SPEED))
    assert len(lazy) == 2
    assert [layer.name for layer in lazy] == [layer.name for layer in got]


@pytest.mark.parametrize("wanted, index", [
    ("0", 0), ("1", 1), (" 1 ", 1), ("1.0", 0), ("1.5", 1), ("15e-1", 1),
])
def test_layer_chosen_by_index_or_height(part_file, wanted, index):
    (layer,) = read_common_layer(part_file, rate=RATE, speed=SPEED, layer=wanted)
    assert layer.index == index
    np.testing.assert_allclose(layer.y, (LAYER0_Y, LAYER1_Y)[index], atol=1e-9)


@pytest.mark.parametrize("wanted, found", [
    ("0.09", 1), ("0.0904", 1), ("0.0896", 1), ("0.091", None), ("0.12", 2), ("0.3", None),
])
def test_height_matches_at_the_precision_written(tmp_path, wanted, found):
    # Heights written to 1 µm match within half a µm; nothing matches between layers.
    part = [("0.060", []), ("0.090", []), ("0.120", [])]
    text = (text_header("ASCII", 1, 3) + "\n$$GEOMETRYSTART\n"
            + "".join(f"$$LAYER/{z}\n" for z, _ in part) + "$$GEOMETRYEND\n")
    path = tmp_path / "heights.cli"
    path.write_text(text)
    if found is None:
        with pytest.raises(LayerError, match=r"no layer at height .* z 0\.06 to 0\.12 mm"):
            read_common_layer(path, rate=RATE, speed=SPEED, layer=wanted)
    else:
        (layer,) = read_common_layer(path, rate=RATE, speed=SPEED, layer=wanted)
        assert layer.index == found
        assert layer.name == f"heights_layer000{found}_z{float(part[found][0]):.3f}"
        # A layer without vectors gives no positions.
        assert len(layer.x) == len(layer.y) == 0


def test_samples_match_the_same_path_as_a_planned_layer(tmp_path):
    """Both formats walk their moves alike: the same hatches as a .txt layer (with its jumps
    at the same speed) give the same samples, rounded to the same grid."""
    rng = np.random.default_rng(5)
    hatches = rng.uniform(0, 2000, size=(40, 4)).round()  # file units of 5 µm
    cli = tmp_path / "random.cli"
    cli.write_bytes(binary_cli([(18, [("hatches", [tuple(h) for h in hatches])])], units=0.005))
    rows = ["Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam"]
    mm = (hatches * 0.005).tolist()
    rows.append(f"1\t{mm[0][0]!r}\t{mm[0][1]!r}\t0.09\t0\t0")
    for x0, y0, x1, y1 in mm:
        rows.append(f"0\t{x0!r}\t{y0!r}\t0.09\t0\t{DEFAULT_SPEED_MM_S / 1000!r}")
        rows.append(f"0\t{x1!r}\t{y1!r}\t0.09\t1\t{DEFAULT_SPEED_MM_S / 1000!r}")
    txt = tmp_path / "random.txt"
    txt.write_text("\n".join(rows) + "\n")
    grid = 300 / 2**16
    walked = planned.read_layer(txt, rate=100_000.0, grid=grid)
    (layer,) = read_common_layer(cli, rate=100_000.0, speed=DEFAULT_SPEED_MM_S, grid=grid)
    assert len(layer.x) == len(walked.x) > 40 * 1000
    np.testing.assert_allclose(layer.x, walked.x, atol=1e-9)
    np.testing.assert_allclose(layer.y, walked.y, atol=1e-9)


def _header(form="ASCII", **keys):
    return text_header(form, **keys).encode()


GEOMETRY = b"\n$$GEOMETRYSTART\n$$LAYER/1\n"
LONG = binary_cli(form="long")
# Byte offsets in the long form of PART: the header, then layer 0's layer start (6 bytes), its
# hatches command (10 bytes, then 2 x 16), its polyline command (14 bytes, then 3 x 8).
BODY = len(text_header("BINARY", UNITS, 2))
POLYLINE_AT = BODY + 6 + 10 + 32

MALFORMED = {
    "empty": (b"", "no $$HEADERSTART"),
    "not-cli": (b"Mode\tX(mm)\tY(mm)\n", "no $$HEADERSTART"),
    "text-before-header": (b"junk\n" + ascii_cli(), "text before $$HEADERSTART"),
    "no-header-end": (_header().replace(b"$$HEADEREND", b""), "no $$HEADEREND"),
    "no-form": (_header().replace(b"$$ASCII", b"") + GEOMETRY, "neither $$BINARY nor $$ASCII"),
    "both-forms": (_header(extra="$$BINARY\n") + GEOMETRY, "both $$BINARY and $$ASCII"),
    "no-units": (_header().replace(b"$$UNITS/0.5\n", b"") + GEOMETRY, "no $$UNITS"),
    "zero-units": (_header(units=0) + GEOMETRY, "units must be a positive"),
    "bad-units": (_header(units="0.5mm") + GEOMETRY, "line 3: bad number '0.5mm' in $$UNITS"),
    "bad-layer-count": (_header(layers="two") + GEOMETRY, "bad number 'two' in $$LAYERS"),
    "no-geometry-start": (_header() + b"\n$$LAYER/1\n$$GEOMETRYEND\n", "no $$GEOMETRYSTART"),
    "no-geometry-end": (ascii_cli().replace(b"$$GEOMETRYEND", b""), "no $$GEOMETRYEND"),
    "bad-number": (ascii_cli().replace(b"6,14", b"6,1x4"), "line 15: bad number '1x4' in $$POLYLINE"),
    "empty-value": (_header() + GEOMETRY + b"$$HATCHES/1,1,0,0,,1\n", "line 11: bad number '' in $$HATCHES"),
    "infinite-value": (_header() + GEOMETRY + b"$$HATCHES/1,1,0,0,1e999,1\n", "'1e999' in $$HATCHES is not finite"),
    "hatch-count": (_header() + GEOMETRY + b"$$HATCHES/1,2,0,0,1,1\n$$GEOMETRYEND\n",
                    "line 11: $$HATCHES announces 2 hatch(es) (8 coordinates) but carries 4"),
    "point-count": (_header() + GEOMETRY + b"$$POLYLINE/1,0,2,0,0,1,1,2\n$$GEOMETRYEND\n",
                    "$$POLYLINE announces 2 point(s) (4 coordinates) but carries 5"),
    "fractional-count": (_header() + GEOMETRY + b"$$POLYLINE/1,0,1.5,0,0\n", "count 1.5 is not a whole number"),
    "layers-announced": (ascii_cli().replace(b"$$LAYERS/2", b"$$LAYERS/3"),
                         "announces 3 layer(s) ($$LAYERS/3) but the geometry holds 2"),
    "text-before-layer": (_header() + b"\n$$GEOMETRYSTART\n$$HATCHES/1,0\n", "line 10: $$HATCHES before the first $$LAYER"),
    "unknown-text-command": (_header() + GEOMETRY + b"$$WOBBLE/700\n", "line 11: unknown command $$WOBBLE"),
    "speed-not-positive": (_header() + GEOMETRY + b"$$SPEED/0\n", "line 11: $$SPEED/0: expected one positive speed"),
    "stray-text": (_header() + GEOMETRY + b"$$GEOMETRYEND\n".replace(b"$$", b""), "line 10: bad number '1\\nGEOMETRYEND' in $$LAYER"),
    "text-marked-binary": (_header("BINARY") + GEOMETRY + b"$$GEOMETRYEND\n", "says $$BINARY but the geometry is text"),
    "truncated-in-coordinates": (LONG[:POLYLINE_AT + 14 + 5],
                                 f"truncated binary at byte {POLYLINE_AT + 19}: the polyline (command 130) at "
                                 f"byte {POLYLINE_AT} announces 3 point(s) (24 bytes) but 5 bytes remain"),
    "truncated-in-parameters": (LONG[:POLYLINE_AT + 7],
                                f"the polyline (command 130) at byte {POLYLINE_AT} needs 12 bytes of parameters, 5 remain"),
    "truncated-in-command": (LONG + b"\x7f", f"truncated binary at byte {len(LONG) + 1}: one byte"),
    "unknown-binary-command": (LONG[:POLYLINE_AT] + struct.pack("<H", 123) + LONG[POLYLINE_AT + 2:],
                               f"unknown command 123 at byte {POLYLINE_AT}"),
    "huge-count": (LONG + struct.pack("<Hii", 132, 1, 2**31 - 1), "announces 2147483647 hatch(es) (34359738352 bytes)"),
    "negative-count": (LONG + struct.pack("<Hii", 132, 1, -4), "negative count -4"),
    "binary-before-layer": (_header("BINARY") + struct.pack("<HHH", 131, 1, 0), "comes before the first layer start"),
    "non-finite-binary": (LONG + struct.pack("<Hii4f", 132, 1, 1, 0, 0, np.inf, 0), "holds non-finite coordinates"),
    "far-text-coordinate": (_header(units=1) + GEOMETRY + b"$$HATCHES/1,1,0,0,1e5,0\n",
                            "line 11: $$HATCHES: a coordinate of 100000 file units (100000 mm at $$UNITS/1) "
                            "lies beyond 10 m from the origin"),
    "far-binary-coordinate": (LONG + struct.pack("<Hii4f", 132, 1, 1, 0, 0, 3e7, 0),
                              f"the hatches (command 132) at byte {len(LONG)}: a coordinate of 3e+07"),
}


@pytest.mark.parametrize("content, message", list(MALFORMED.values()), ids=list(MALFORMED))
def test_malformed_file_gives_one_error_naming_the_problem(tmp_path, content, message):
    path = tmp_path / "bad.cli"
    path.write_bytes(content)
    started = time.perf_counter()
    with pytest.raises(LayerError) as caught:
        read_common_layer(path, rate=RATE, speed=SPEED)
    assert time.perf_counter() - started < 1.0
    assert message in str(caught.value)
    assert "\n" not in str(caught.value).replace("\\n", "")


@pytest.mark.parametrize("wanted, message", [
    ("2", "no layer 2: the file holds 2 layer(s), indices 0 to 1, z 1 to 1.5 mm"),
    ("-1", "no layer -1"),
    ("1.25", "no layer at height 1.25 mm: the file holds 2 layer(s), indices 0 to 1, z 1 to 1.5 mm; "
             "the nearest is layer 0 at z 1"),
    ("top", "layer 'top' is neither an index (such as 3) nor a height in mm (such as 0.09)"),
    ("nan", "not a finite number"),
])
def test_missing_layer_names_what_the_file_holds(tmp_path, wanted, message):
    path = tmp_path / "part.cli"
    path.write_bytes(binary_cli(form="long"))
    with pytest.raises(LayerError, match=re.escape(message)):
        read_common_layer(path, rate=RATE, speed=SPEED, layer=wanted)


@pytest.mark.parametrize("form", sorted(FORMS))
def test_every_truncation_and_corruption_is_read_or_refused(tmp_path, form):
    # Cut anywhere or with a byte overwritten, a file gives layers or one LayerError: no other
    # exception, and no long wait however a count or a coordinate comes out.
    data = FORMS[form]()
    rng = np.random.default_rng(7)
    damaged = [data[:size] for size in range(len(data))]
    for _ in range(150):
        copy = bytearray(data)
        copy[rng.integers(0, len(copy))] = rng.integers(0, 256)
        damaged.append(bytes(copy))
    path = tmp_path / "damaged.cli"
    for number, content in enumerate(damaged):
        path.write_bytes(content)
        started = time.perf_counter()
        try:
            got = read_common_layer(path, rate=RATE, speed=SPEED)
        except LayerError:
            continue
        finally:
            assert time.perf_counter() - started < 1.0
        if number < len(data):
            # The binary form has no end mark: a cut between two commands of the last layer
            # cannot be seen. Every other cut loses a layer ($$LAYERS tells), $$GEOMETRYEND,
            # or part of a command.
            assert len(got) == 2
            np.testing.assert_allclose(got[0].x, LAYER0_X, atol=1e-9)


def test_a_rate_beyond_reason_is_refused_before_sampling(tmp_path):
    path = tmp_path / "part.cli"
    path.write_bytes(binary_cli(form="short"))
    started = time.perf_counter()
    # Refused by the call itself, before a layer is taken.
    with pytest.raises(LayerError, match=r"^layer 0: its path of 0\.018 s would give 1\.8e\+10 samples at 1e\+12 Hz"):
        open_layers(path, ReadOptions(rate=1e12, speed=SPEED))
    assert time.perf_counter() - started < 1.0


def test_missing_file_and_folder(tmp_path):
    with pytest.raises(LayerError, match="no such file"):
        read_common_layer(tmp_path / "none.cli", rate=RATE, speed=SPEED)
    with pytest.raises(LayerError, match="is a directory"):
        read_common_layer(tmp_path, rate=RATE, speed=SPEED)


@pytest.mark.parametrize("form", ["ascii", "long", "short"])
def test_a_layer_of_real_size_reads_fast(tmp_path, form):
    # 4000 serpentine hatches 2 mm long, 0.05 mm apart (5 µm units, within the short form's
    # 16 bits): about 1.05 million samples at 100 kHz and 780 mm/s.
    count = 4000
    rows = np.arange(count)
    y = rows * 10
    start = np.where(rows % 2 == 0, 0, 400)
    hatches = np.column_stack([start, y, 400 - start, y]).astype(int)
    part = [(18, [("hatches", [tuple(h) for h in hatches.tolist()])])]
    path = tmp_path / "big.cli"
    path.write_bytes(ascii_cli(part, units=0.005) if form == "ascii"
                     else binary_cli(part, form=form, units=0.005, dimension="0,0,0,2,200,0.1"))
    started = time.perf_counter()
    (layer,) = read_common_layer(path, rate=100_000.0, speed=DEFAULT_SPEED_MM_S)
    elapsed = time.perf_counter() - started
    # 2 mm hatches and 0.05 mm jumps, at 7.8 µm per sample.
    assert len(layer.x) == int((count * 2 + (count - 1) * 0.05) / 0.0078) + 1
    step = np.hypot(np.diff(layer.x), np.diff(layer.y))
    assert step.max() <= 0.0078 + 1e-9
    assert elapsed < 2.0, f"{elapsed:.2f} s"


# Short binary coordinates are read as the file's $$DIMENSION says: a part left of and below
# the origin, written as signed values (units of 0.5 mm, 1 mm per sample): hatch (-4,0)->(0,0),
# jump to (0,-2), polyline (0,-2)->(0,-4).
NEGATIVE = [(1, [("hatches", [(-8, 0, 0, 0)]), ("polyline", [(0, -4), (0, -8)])])]


@pytest.mark.parametrize("part, dimension, x, y", [
    (NEGATIVE, "-4,-4,0,0,0,1", [-4, -3, -2, -1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, -1, -2, -3, -4]),
    # Values above 32767 that the box says are unsigned (units of 0.1 mm): 4000 mm and on.
    ([(1, [("hatches", [(40000, 70, 40040, 70)])])], "3999,0,0,4005,10,1",
     [4000, 4001, 4002, 4003, 4004], [7] * 5),
    # Without a $$DIMENSION they are unsigned.
    ([(1, [("hatches", [(40000, 70, 40020, 70)])])], None, [4000, 4001, 4002], [7] * 3),
], ids=["signed", "unsigned", "no-dimension"])
def test_short_coordinates_agree_with_the_dimension(tmp_path, part, dimension, x, y):
    path = tmp_path / "short.cli"
    units = 0.5 if part is NEGATIVE else 0.1
    path.write_bytes(binary_cli(part, form="short", units=units, dimension=dimension))
    (layer,) = read_common_layer(path, rate=RATE, speed=SPEED)
    np.testing.assert_allclose(layer.x, x, atol=1e-9)
    np.testing.assert_allclose(layer.y, y, atol=1e-9)


def test_short_coordinates_that_fit_the_dimension_neither_way_are_refused(tmp_path):
    path = tmp_path / "short.cli"
    path.write_bytes(binary_cli(NEGATIVE, form="short", dimension="10,10,0,20,20,1"))
    with pytest.raises(LayerError, match=re.escape(
            "its 16-bit coordinates lie outside its $$DIMENSION (x 10 to 20, y 10 to 20 mm) read "
            "as signed (x -4 to 0, y -4 to 0 mm) and as unsigned (x 0 to 32764, y 0 to 32766 mm)")):
        read_common_layer(path, rate=RATE, speed=SPEED)


# Parameter commands between the vectors (units of 1 mm, 1 kHz). $$SPEED/2000: the hatch
# (0,0)->(8,0) at 2 mm per sample; $$SPEED/1000: the jump to (8,2) and the polyline to (8,6) at
# 1 mm per sample. The next layer keeps 1000 mm/s, whatever the speed option says.
WITH_PARAMETERS = (
    text_header("ASCII", 1, 2) + "\n$$GEOMETRYSTART\n$$LAYER/1\n$$POWER/200\n$$SPEED/2000\n"
    "$$HATCHES/1,1,0,0,8,0\n$$FOCUS/0.5\n$$speed/1000.0 // mm/s //\n$$POLYLINE/2,0,2,8,2,8,6\n"
    "$$LAYER/2\n$$POWER/180,1\n$$HATCHES/1,1,0,0,0,3\n$$GEOMETRYEND\n")


def test_parameter_commands_set_the_speed_of_the_vectors_that_follow(tmp_path):
    path = tmp_path / "slicer.cli"
    path.write_text(WITH_PARAMETERS)
    first, second = read_common_layer(path, rate=1000.0, speed=500.0)
    np.testing.assert_allclose(first.x, [0, 2, 4, 6, 8, 8, 8, 8, 8, 8, 8], atol=1e-9)
    np.testing.assert_allclose(first.y, [0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6], atol=1e-9)
    np.testing.assert_allclose(second.y, [0, 1, 2, 3], atol=1e-9)
    assert (first.hatches, second.hatches) == (1, 1)
    # Samples on a boundary between two moves may take either side.
    inside = [0, 1, 2, 3, 5, 7, 8, 9, 10]
    np.testing.assert_array_equal(first.channels["planned_index"][inside],
                                  [0, 0, 0, 0, -1, 1, 1, 1, 1])
    # The hatch is a hatch, the jump a jump, the polyline a contour; the vectors as planned.
    np.testing.assert_array_equal(first.channels["kind"][inside], [1, 1, 1, 1, 0, 2, 2, 2, 2])
    np.testing.assert_array_equal(first.vectors, [[0, 0, 8, 0], [8, 2, 8, 6]])
    np.testing.assert_array_equal(first.vector_kinds, [1, 2])


# --- read in blocks -------------------------------------------------------------------------

_BLOCK_SEEDS = [
    b"$$HEADERSTART\n$$ASCII\n$$UNITS/0.01\n$$LAYERS/2\n$$DIMENSION/0,0,0,10,10,1\n$$HEADEREND\n"
    b"$$GEOMETRYSTART\n$$LAYER/0.5\n$$SPEED/900\n$$HATCHES/1,2,0,0,4,0,0,1,4,1\n// c //\n"
    b"$$POLYLINE/1,0,3,0,0,1,1,\n2,2\n$$LAYER/1.0\n$$POWER/100\n$$HATCHES/1,1,0,0,0,2\n"
    b"$$GEOMETRYEND\n",
    b"$$HEADERSTART\n$$BINARY\n$$UNITS/0.001\n$$LAYERS/1\n$$HEADEREND" + struct.pack("<Hf", 127, 30.0)
    + struct.pack("<Hii", 132, 1, 2) + np.array([0, 0, 100, 0, 0, 100, 100, 100], "<f4").tobytes()
    + struct.pack("<Hiii", 130, 1, 0, 2) + np.array([0, 0, 5, 5], "<f4").tobytes(),
]
_TOKENS = [b"$$", b"$", b"/", b",", b"\n", b"//", b" ", b"$$LAYER/", b"$$HATCHES/",
           b"$$GEOMETRYEND", b"x", b"1e5", b"\x00", b"\r\n"]


def _outcome(data):
    from stripemark_cli.formats.common_layer import parse
    try:
        parsed = parse(data)
    except LayerError as error:
        return str(error)
    return parsed.units, [(layer.z, layer.step, [(block.points.tobytes(), block.points.dtype.str,
                                                 block.hatches, block.speed)
                                                for block in layer.blocks])
                          for layer in parsed.layers]


@pytest.mark.parametrize("block, values_block", [(1, 1), (7, 5), (64, 3)])
def test_a_file_read_in_blocks_of_any_size_reads_alike(monkeypatch, block, values_block):
    """Mutations of a text and a binary file give the same layers, or the same error, read in
    blocks of a few bytes (numbers parsed a few characters at a time) as in one: no command,
    comment, line end or count is split wrongly at a boundary."""
    import random

    from stripemark_cli.formats import common_layer
    rng = random.Random(block)
    cases = []
    for _ in range(400):
        data = bytearray(rng.choice(_BLOCK_SEEDS))
        for _ in range(rng.randint(1, 3)):
            where = rng.randrange(len(data) + 1)
            if rng.random() < 0.5:
                data[where:where] = rng.choice(_TOKENS)
            elif data:
                del data[where:where + rng.randint(1, 3)]
        cases.append(bytes(data))
    whole = [_outcome(data) for data in cases]
    monkeypatch.setattr(common_layer, "_BLOCK", block)
    monkeypatch.setattr(common_layer, "_VALUES_BLOCK", values_block)
    assert [_outcome(data) for data in cases] == whole
    assert sum(not isinstance(got, str) for got in whole) > 10  # some mutations stay valid
