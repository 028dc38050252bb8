"""One recorded layer end to end, against its floor, and the CSV output against the .npz one.

    python benchmarks/recorded_layer.py [--points 1000000] [--repeat 5] [--python-csv]
                                        [--data DIR]

An HDF5 position layer of --points samples of a serpentine raster (read on a 1 µm grid) with
three channels (laser power, time, a photodiode signal) is written to a temporary folder. Then, each timed as the
best of --repeat runs (wall clock):

- end to end: read through ``read_layers``, annotated as the command annotates
  (``stripemark_cli.annotate``: the tolerance from the layer's jitter), tabled (``scanline_table``) and written
  as Parquet (the points with every channel and the ids) through the command's writer;
- the command on the file (``-o points.parquet --scanlines table.parquet``): the same layer
  through its one step (``stripemark_cli.step``), the table written too;
- the floor: h5py reading the same five datasets, and one ``pyarrow.parquet.write_table`` of
  the same columns with the ids;
- the points with every channel and the ids written as .csv and as .npz, through the
  command's writers (``--python-csv`` also times the same text formatted by Python).

Needs h5py and pyarrow (the hdf5 and parquet extras). Prints figures; checks nothing.
"""

from __future__ import annotations

import argparse
import contextlib
import inspect
import io
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import stripemark_cli
from stripemark_cli import read_layers, scanline_table
from stripemark_cli.atomic import write_atomically
from stripemark_cli.formats import csv_, npz, parquet
from stripemark_cli.sampling import on_grid, sample_moves
from timing import best_with_result as best_of  # noqa: E402


def data_folder(named):
    """The folder of the real layers: as named, else as $STRIPEMARK_LAYERS names it, else
    beside the repository."""
    named = named or os.environ.get("STRIPEMARK_LAYERS")
    if named:
        return Path(named)
    return Path(__file__).resolve().parents[1] / "../shared/data/peregrine-layers"


def serpentine(points: int):
    """A raster of 20 mm hatches 0.1 mm apart at 780 mm/s, sampled at 100 kHz: x, y and the
    hatch of each sample (-1 on the jumps)."""
    per_hatch = int(20.0 / 780.0 * 1e5)
    lines = points // per_hatch + 1
    vertices = []
    for k in range(lines):
        a, b = (0.0, 20.0) if k % 2 == 0 else (20.0, 0.0)
        vertices += [(a, 0.1 * k), (b, 0.1 * k)]
    vertices = np.array(vertices)
    starts, ends = vertices[:-1], vertices[1:]
    length = np.hypot(*(ends - starts).T)
    kinds = np.where(np.arange(len(starts)) % 2 == 0, np.arange(len(starts)) // 2, -1)
    x, y, hatch = sample_moves(starts, ends, length / 780.0, kinds.astype(np.int32),
                               rate_hz=1e5)
    # Hatches along y, stepping along x: the path reverses in y at every hatch end.
    return y[:points], x[:points], hatch[:points]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", metavar="DIR",
                        help="the folder of the real layers, for the command on layer 50 (default: $STRIPEMARK_LAYERS, else "
                             "shared/data/peregrine-layers beside the repository)")
    parser.add_argument("--points", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--python-csv", action="store_true")
    args = parser.parse_args()
    try:
        import h5py
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        print(f"needs h5py and pyarrow: {error}", file=sys.stderr)
        return 1

    x, y, hatch = serpentine(args.points)
    rng = np.random.default_rng(1)
    n = len(x)
    layer_data = {
        # Positions as an encoder of 1 µm steps reads them.
        "X": on_grid(x, 1e-3), "Y": on_grid(y, 1e-3),
        "P": np.where(hatch >= 0, 250.0, 0.0), "time": np.arange(n) * 1e-5,
        "photodiode": np.where(hatch >= 0, 1.0 + hatch, 0.0) + rng.normal(0, 0.01, n),
    }
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        source = folder / "build.h5"
        with h5py.File(source, "w") as handle:
            for name, values in layer_data.items():
                handle.create_dataset(f"layers/0/{name}", data=values)
        print(f"one HDF5 layer of {n} points, three channels; best of {args.repeat}")

        # The table takes the channels where its signature does.
        takes_channels = "channels" in inspect.signature(scanline_table).parameters

        def read():
            (layer,) = read_layers(source)
            return layer

        def table(layer, ids):
            if takes_channels:
                return scanline_table(layer.x, layer.y, ids, channels=dict(layer.channels),
                                      t=layer.channels["t"])
            return scanline_table(layer.x, layer.y, ids)

        def write_points(layer, ids, target, writer):
            columns = {"x": layer.x, "y": layer.y, **layer.channels, "scanline_id": ids}
            write_atomically(target, lambda handle: writer(handle, columns))

        t_read, layer = best_of(read, args.repeat)
        t_annotate, ids = best_of(lambda: stripemark_cli.annotate(layer.x, layer.y),
                                  args.repeat)
        t_table, rows = best_of(lambda: table(layer, ids), args.repeat)
        t_write, _ = best_of(lambda: write_points(layer, ids, folder / "points.parquet",
                                                  parquet.write_table), args.repeat)

        def whole():
            (one,) = read_layers(source)
            found = stripemark_cli.annotate(one.x, one.y)
            table(one, found)
            write_points(one, found, folder / "points.parquet", parquet.write_table)

        t_whole, _ = best_of(whole, args.repeat)
        # The same through the command's step for a layer: read, labelled, tabled, both
        # written as Parquet, its summary line printed (to nowhere).
        from stripemark_cli.cli import main as command

        def through_command():
            with contextlib.redirect_stdout(io.StringIO()):
                return command([str(source), "-o", str(folder / "step.parquet"),
                                "--scanlines", str(folder / "step-table.parquet"),
                                "--no-progress"])

        t_command, _ = best_of(through_command, args.repeat)

        def floor_read():
            with h5py.File(source, "r") as handle:
                return {name: handle[f"layers/0/{name}"][()] for name in layer_data}

        t_floor_read, raw = best_of(floor_read, args.repeat)
        floor_table = pyarrow.table({**raw, "scanline_id": ids})
        t_floor_write, _ = best_of(
            lambda: pyarrow.parquet.write_table(floor_table, folder / "floor.parquet",
                                                row_group_size=1 << 20), args.repeat)
        floor = t_floor_read + t_floor_write
        print(f"  read (read_layers)         {t_read * 1e3:8.1f} ms")
        print(f"  annotate                   {t_annotate * 1e3:8.1f} ms")
        print(f"  table ({len(rows)} scanlines{', channels' if takes_channels else ''})"
              f"  {t_table * 1e3:8.1f} ms")
        print(f"  write Parquet              {t_write * 1e3:8.1f} ms")
        print(f"  end to end (one run)       {t_whole * 1e3:8.1f} ms")
        print(f"  the command (-o, --scanlines .parquet) {t_command * 1e3:.1f} ms")
        print(f"  floor: h5py read {t_floor_read * 1e3:.1f} ms + pyarrow write "
              f"{t_floor_write * 1e3:.1f} ms = {floor * 1e3:.1f} ms")
        print(f"  end to end / floor         {t_whole / floor:8.2f}")

        t_npz, _ = best_of(lambda: write_points(layer, ids, folder / "points.npz",
                                                npz.write_arrays), args.repeat)
        t_csv, _ = best_of(lambda: write_points(layer, ids, folder / "points.csv",
                                                csv_.write_columns), args.repeat)
        size = (folder / "points.csv").stat().st_size
        print(f"points with {len(layer.channels)} channels and ids: .npz {t_npz * 1e3:.1f} ms, "
              f".csv {t_csv * 1e3:.1f} ms ({size / 1e6:.0f} MB), csv / npz {t_csv / t_npz:.2f}")
        # The whole command on a real planned layer, as a user runs it, where one is here.
        real = data_folder(args.data) / "0000050.txt"
        if real.is_file():
            from stripemark_cli.cli import main as command

            def run(suffix):
                return best_of(lambda: command([str(real), "-o", str(folder / f"real{suffix}")]),
                               args.repeat)[0]

            with contextlib.redirect_stdout(io.StringIO()):
                t_cmd_npz, t_cmd_csv = run(".npz"), run(".csv")
            print(f"the command on {real.name} (planned, 2 channels): -o .npz "
                  f"{t_cmd_npz * 1e3:.0f} ms, -o .csv {t_cmd_csv * 1e3:.0f} ms, "
                  f"csv / npz {t_cmd_csv / t_cmd_npz:.2f}")
        if args.python_csv:
            started = time.perf_counter()
            write_points(layer, ids, folder / "slow.csv",
                         lambda handle, columns: csv_._write_rows_in_python(
                             handle, list(columns), [np.asarray(v) for v in columns.values()]))
            print(f"  .csv formatted in Python (one run): {time.perf_counter() - started:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
