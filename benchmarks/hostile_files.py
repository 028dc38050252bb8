"""Hostile files against the readers: peak memory and time of each, in a process of its own.

    python benchmarks/hostile_files.py [--python PYTHON] [--address-limit 6G] [--only NAME]

The files of ``tests/python/hostile_like.py`` (an archive bomb, a member that is an archive,
a parameter file of 64 MB, lines of 10^8 characters in a .cli and a CSV file, a binary count
of 2^31, HDF5 layers declaring more than memory, a TDMS segment declaring 10^11 values) are
written to a temporary folder, and ``PYTHON -m stripemark_cli FILE -o ids.npy`` runs on each:
the table gives the file's size, the process's own peak resident memory (its VmHWM), its
time, its exit status and the first line it wrote. ``--python`` runs another installation
(for a figure before a change); ``--address-limit`` caps each run's RLIMIT_AS, so that a
reader without bounds fails there rather than taking the machine. Target: each under 5 s,
under 2 x its size + 200 MB. Prints figures; checks nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from hostile_like import HOSTILE, run_measured  # noqa: E402

from stripemark_cli.formats.limits import parse_size, shown_size  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--address-limit", type=parse_size)
    parser.add_argument("--only", action="append", help="a file's name (repeatable)")
    parser.add_argument("--timeout", type=float, default=300.0)
    args = parser.parse_args()
    print(f"{args.python}; nproc {os.cpu_count()}, load average {os.getloadavg()[0]:.2f}"
          + (f"; RLIMIT_AS {shown_size(args.address_limit)}" if args.address_limit else ""))
    print(f"{'file':<30} {'size':>9} {'peak':>9} {'bound':>9} {'time s':>7} {'exit':>5}  first line")
    with tempfile.TemporaryDirectory() as folder:
        for name, make in HOSTILE.items():
            if args.only and name not in args.only:
                continue
            try:
                path, _ = make(Path(folder))
            except ImportError as error:
                print(f"{name:<30} skipped: {error}")
                continue
            got = run_measured([str(path), "-o", str(Path(folder) / "ids.npy")], args.timeout,
                               python=args.python, address_limit=args.address_limit)
            size = path.stat().st_size
            lines = got.stderr.strip().splitlines()
            first = (lines[-1] if len(lines) > 1 else lines[0]) if lines else ""
            first = first.replace(str(path), path.name)
            print(f"{name:<30} {shown_size(size):>9} {shown_size(got.peak):>9} "
                  f"{shown_size(2 * size + 200 * 10**6):>9} {got.seconds:>7.2f} {got.status:>5}  "
                  f"{'(' + str(len(lines)) + ' lines) ' if len(lines) > 1 else ''}{first[:150]}")
            for stale in Path(folder).iterdir():
                stale.unlink()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
