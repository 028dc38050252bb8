"""Small hostile files, one or more per reader, and a run of the command measured alone.

Each maker writes a file into a folder and gives its path and the text its one-line refusal
holds; large contents are written streaming, never held in memory. Used by the tests and by
``benchmarks/hostile_files.py``.
"""

from __future__ import annotations

import io
import os
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import NamedTuple

import numpy as np

CLI_HEADER = b"$$HEADERSTART\n$$ASCII\n$$UNITS/1\n$$HEADEREND\n"
ONE_HATCH_CLI = CLI_HEADER + b"$$GEOMETRYSTART\n$$LAYER/0.5\n$$HATCHES/1,1,0,0,4,0\n$$GEOMETRYEND\n"
_BLOCK = 1 << 24


def _repeat_into(handle: io.RawIOBase | io.BufferedIOBase | object, unit: bytes,
                 size: int) -> None:
    block = unit * (_BLOCK // len(unit))
    written = 0
    while written < size:
        piece = block[: size - written]
        handle.write(piece)  # type: ignore[attr-defined]
        written += len(piece)


def bomb_ilt(folder: Path, inflated: int = 2 * 10**9) -> tuple[Path, str]:
    """An .ilt whose one .cli member is a header and spaces, ``inflated`` bytes in all, which
    deflate takes to 1.9 MB."""
    path = folder / "bomb.ilt"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        with archive.open("part.cli", "w", force_zip64=True) as member:
            member.write(CLI_HEADER)
            _repeat_into(member, b" ", inflated - len(CLI_HEADER))
    return path, "part.cli inflates to 2.0 GB from 1.9 MB: not a layer file"


def nested_ilt(folder: Path) -> tuple[Path, str]:
    """An .ilt whose .cli member is itself a zip archive."""
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w") as archive:
        archive.writestr("part.cli", ONE_HATCH_CLI)
    path = folder / "nested.ilt"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("part.cli", inner.getvalue())
    return path, "member part.cli: holds a zip archive: an archive inside an archive is not opened"


def big_parameters_ilt(folder: Path) -> tuple[Path, str]:
    """An .ilt with a parameter file of 64 MB of comments (too varied to be a bomb)."""
    path = folder / "parameters.ilt"
    rng = np.random.default_rng(3)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("part_hatch.cli", ONE_HATCH_CLI)
        with archive.open("modelsection_param.txt", "w", force_zip64=True) as member:
            for _ in range(64):
                member.write(b"# " + rng.bytes(1 << 19).hex().encode()[: 10**6 - 3] + b"\n")
    return path, "member modelsection_param.txt: a parameter file of 64.0 MB, more than 1.0 MB"


def long_line_cli(folder: Path, length: int = 10**8) -> tuple[Path, str]:
    """A text .cli whose hatches command is one line of ``length`` characters."""
    path = folder / "long_line.cli"
    with open(path, "wb") as handle:
        handle.write(CLI_HEADER + b"$$GEOMETRYSTART\n$$LAYER/0.5\n$$HATCHES/1,1")
        _repeat_into(handle, b",0", length)
        handle.write(b"\n$$GEOMETRYEND\n")
    return path, "line 7: a command of more than 64.0 MB: not a layer file"


def count_cli(folder: Path) -> tuple[Path, str]:
    """A binary .cli whose hatches command declares 2^31 - 1 hatches in a file of bytes."""
    path = folder / "count.cli"
    body = struct.pack("<Hf", 127, 0.5) + struct.pack("<Hii", 132, 1, 2**31 - 1) + bytes(16)
    path.write_bytes(b"$$HEADERSTART\n$$BINARY\n$$UNITS/1\n$$HEADEREND" + body)
    return path, "announces 2147483647 hatch(es) (34359738352 bytes) but 16 bytes remain"


def long_line_csv(folder: Path, length: int = 10**8) -> tuple[Path, str]:
    """A CSV file whose second line is ``length`` characters long."""
    path = folder / "long_line.csv"
    with open(path, "wb") as handle:
        handle.write(b"x,y\n0,0\n1")
        _repeat_into(handle, b"1", length)
        handle.write(b",1\n")
    return path, "line 3 is longer than 1.0 MB"


def huge_hdf5(folder: Path, points: int | None = None, row: bool = False) -> tuple[Path, str]:
    """An HDF5 layer whose X and Y declare ``points`` float64 values (default: X alone as
    large as the machine's memory), compressed zeros never written: a few KB."""
    import h5py

    if points is None:
        with open("/proc/meminfo") as meminfo:
            total = next(int(line.split()[1]) * 1024 for line in meminfo
                         if line.startswith("MemTotal:"))
        points = total // 8
    path = folder / ("row.h5" if row else "huge.h5")
    shape = (1, points) if row else (points,)
    chunks = (1, 1 << 20) if row else (1 << 20,)
    with h5py.File(path, "w") as handle:
        for name in ("X", "Y"):
            handle.create_dataset(f"layers/0/{name}", shape=shape, dtype="f8", chunks=chunks,
                                  compression="gzip")
    return path, f"layer layers/0: its {points} points (64 bytes a point) need"


def count_tdms(folder: Path) -> tuple[Path, str]:
    """A TDMS layer of 100 points whose segment declares 10^11 values a channel."""
    import nptdms

    path = folder / "count.tdms"
    with nptdms.TdmsWriter(path) as writer:
        writer.write_segment([nptdms.ChannelObject("layer_0", name, np.arange(100.0))
                              for name in ("X", "Y")])
    data = path.read_bytes()
    path.write_bytes(data.replace(struct.pack("<Q", 100), struct.pack("<Q", 10**11)))
    return path, "declares more than it holds"


def _npy_header(count: int) -> bytes:
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        header, {"descr": "<f8", "fortran_order": False, "shape": (count,)})
    return header.getvalue()


def count_npy(folder: Path) -> tuple[Path, str]:
    """A pair of .npy files whose x declares 10^12 float64 values and holds 80 bytes."""
    (folder / "pair_y.npy").write_bytes(_npy_header(10) + bytes(80))
    path = folder / "pair_x.npy"
    path.write_bytes(_npy_header(10**12) + bytes(80))
    return path, "unreadable .npy file pair_x.npy: it declares shape (1000000000000,) (float64, 8.0 TB) but holds 80 bytes of it"


def count_npz(folder: Path) -> tuple[Path, str]:
    """An .npz whose x declares 10^12 float64 values and holds 80 bytes."""
    path = folder / "count.npz"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("x.npy", _npy_header(10**12) + bytes(80))
        archive.writestr("y.npy", _npy_header(10) + bytes(80))
    return path, "array 'x' declares shape (1000000000000,) (float64, 8.0 TB) but holds 80 bytes of it"


#: Every maker, by the name its file is shown with.
HOSTILE: dict[str, Callable[[Path], tuple[Path, str]]] = {
    "ilt bomb (2 GB of spaces)": bomb_ilt,
    "ilt member that is a zip": nested_ilt,
    "ilt parameter file of 64 MB": big_parameters_ilt,
    "cli line of 10^8 chars": long_line_cli,
    "binary cli count 2^31": count_cli,
    "csv line of 10^8 chars": long_line_csv,
    "hdf5 X as large as MemTotal": huge_hdf5,
    "hdf5 (1, 4e8) zeros": lambda folder: huge_hdf5(folder, 4 * 10**8, row=True),
    "tdms count 10^11": count_tdms,
    "npy count 10^12": count_npy,
    "npz count 10^12": count_npz,
}


class Measured(NamedTuple):
    status: int  # the exit status; -signal where killed
    peak: int  # bytes: the process's own peak resident memory
    seconds: float
    stderr: str


# The command, recording its own peak resident memory as it ends. ru_maxrss would not do:
# Linux carries into it the resident size of the process that forked it (a test runner's
# hundreds of MB), since it keeps the high-water mark of the memory replaced at exec.
_MEASURED = """
import atexit, os, runpy, sys

def _peak():
    with open("/proc/self/status") as status:
        peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
    with open(os.environ["STRIPEMARK_PEAK_FILE"], "w") as out:
        out.write(peak)

atexit.register(_peak)
runpy.run_module("stripemark_cli", run_name="__main__", alter_sys=True)
"""


def run_measured(arguments: list[str], timeout: float = 300.0, python: str = sys.executable,
                 address_limit: int | None = None) -> Measured:
    """``python -m stripemark_cli ARGUMENTS`` in a process of its own: its exit status, its
    own peak resident memory (its VmHWM as it ends; ``ru_maxrss`` from ``os.wait4`` where it
    was killed first), its time; killed after ``timeout`` seconds. ``address_limit`` (bytes)
    sets its RLIMIT_AS, so that a reader without bounds cannot take the machine."""
    def limit() -> None:
        if address_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))

    with tempfile.TemporaryDirectory() as folder:
        peak_file = Path(folder) / "peak"
        # A file, not a pipe: a process writing much to a full pipe would never end.
        errors = tempfile.TemporaryFile()
        started = time.perf_counter()
        process = subprocess.Popen([python, "-c", _MEASURED, *arguments],
                                   stdout=subprocess.DEVNULL, stderr=errors, preexec_fn=limit,
                                   env={**os.environ, "STRIPEMARK_PEAK_FILE": str(peak_file)})
        deadline = started + timeout
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid:
                break
            if time.perf_counter() > deadline:
                process.send_signal(signal.SIGKILL)
            time.sleep(0.02)
        seconds = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        recorded = peak_file.read_text() if peak_file.exists() else ""
        peak = int(recorded) * 1024 if recorded.isdigit() else usage.ru_maxrss * 1024
    with errors:
        errors.seek(0)
        stderr = errors.read().decode("utf-8", "replace")
    return Measured(process.returncode, peak, seconds, stderr)
