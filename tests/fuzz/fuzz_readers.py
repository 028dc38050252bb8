"""Fuzzing of the file readers: mutations of small valid files, each read through
``stripemark_cli.read_layers``, must give layers or one ``LayerError`` line; never another
exception, a warning, a hang or memory beyond a bound.

Run by hand, for as long as you like a reader (10 minutes each by default)::

    python tests/fuzz/fuzz_readers.py --seconds 600 [READER ...]

Each reader runs in a worker process with an address-space limit; the parent restarts a worker
that hangs (no answer within ``--timeout`` s) or dies, and keeps the input that did it under
``--faults`` with the reason beside it, as it does for inputs that raised anything but
``LayerError``; it exits with 1 where it found any. It prints, per reader: executions, the share that got past the header (a
result, or an error found after the header was read), and the faults.

The tests import :func:`seeds`, :func:`mutate` and :func:`run_one` for a short smoke.
"""

from __future__ import annotations

import argparse
import io
import json
import logging
import os
import random
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
import zipfile
from collections.abc import Callable
from pathlib import Path

# The hostile files of the tests, whose makers the seeds take.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import hostile_like  # noqa: E402

# The errors a reader gives before it gets past a file's header: mutations that stop there
# test the header checks alone.
HEADER_ERRORS = {
    "hdf5": r"not a readable HDF5 file",
    "tdms": r"not a readable TDMS file",
    "csv": r"empty file|not a text file|no column",
    "export": r"not a text file|no numeric rows|--skip-rows",
    "planned": r"not a layer file|not a text file|no numeric rows",
    "cli-ascii": r"not a Common Layer Interface|HEADEREND|not a text file|\$\$ASCII|\$\$BINARY",
    "cli-binary": r"not a Common Layer Interface|HEADEREND|\$\$ASCII|\$\$BINARY",
    "ilt": r"not an \.ilt archive|holds no \.cli",
}

SUFFIX = {"hdf5": ".h5", "tdms": ".tdms", "csv": ".csv", "export": ".dat", "planned": ".txt",
          "cli-ascii": ".cli", "cli-binary": ".cli", "ilt": ".ilt"}

# Options every execution reads with: a low rate, so that a planned layer of a sane size
# gives few samples, and the sample cap lowered (see _bound), so that memory stays small.
OPTIONS = {"rate": 1000.0}
MAX_SAMPLES = 1 << 22
MEMORY_LIMIT = 2 << 30


def _cli_header(form: str) -> str:
    return (f"$$HEADERSTART\n$${form}\n$$UNITS/0.5\n$$VERSION/200\n$$LABEL/1,part\n"
            "$$DIMENSION/0,0,1,4,7,1.5\n$$LAYERS/2\n$$HEADEREND")


def _ascii_cli() -> bytes:
    return (_cli_header("ASCII") + "\n$$GEOMETRYSTART\n$$LAYER/2.0\n"
            "$$HATCHES/1,2,0,0,8,0,8,4,0,4\n$$POLYLINE/1,2,3,0,6,6,6,6,14\n"
            "$$LAYER/3.0\n$$HATCHES/1,1,0,0,0,6\n$$GEOMETRYEND\n").encode()


def _binary_cli() -> bytes:
    data = bytearray(_cli_header("BINARY").encode())
    data += struct.pack("<Hf", 127, 2.0)
    data += struct.pack("<Hii", 132, 1, 2) + struct.pack("<8f", 0, 0, 8, 0, 8, 4, 0, 4)
    data += struct.pack("<Hiii", 130, 1, 2, 3) + struct.pack("<6f", 0, 6, 6, 6, 6, 14)
    data += struct.pack("<HH", 128, 3)
    data += struct.pack("<HHH", 131, 1, 1) + struct.pack("<4H", 0, 0, 0, 6)
    return bytes(data)


def _recorded_columns(n: int = 64) -> dict[str, object]:
    import numpy as np

    t = np.arange(n) * 1e-5
    x = np.where(np.arange(n) // 16 % 2 == 0, np.arange(n) % 16, 15 - np.arange(n) % 16) * 0.01
    y = (np.arange(n) // 16) * 0.1
    return {"t": t, "x": x, "y": y, "power": np.where(np.arange(n) % 16 < 14, 200.0, 0.0),
            "photodiode": np.sin(np.arange(n)), "encoder": np.arange(n, dtype=np.int32)}


def _hdf5() -> bytes:
    import h5py
    import numpy as np

    columns = _recorded_columns()
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as handle:
        for number in (2, 10):
            group = handle.create_group(f"build/layer_{number}")
            for name, values in columns.items():
                data = np.asarray(values)
                group.create_dataset(name, data=data[None, :] if name in "xy" else data)
            group["t"].attrs["units"] = "s"
        handle.create_dataset("calibration/gain", data=np.arange(3.0))
    return buffer.getvalue()


def _hdf5_scans() -> bytes:
    import h5py
    import numpy as np

    rows = np.array([[0, 1, 0, 0, 1e-3], [1, 1, 0, 1, 1e-3], [0, 1, 2, 2, 1e-3]], dtype=float)
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as handle:
        handle.create_dataset("scans/0", data=rows)
        handle.create_dataset("scans/1", data=rows[:1])
    return buffer.getvalue()


def _tdms() -> bytes:
    import nptdms

    columns = _recorded_columns()
    buffer = io.BytesIO()
    with nptdms.TdmsWriter(buffer) as writer:
        for name in ("layer_2", "layer_10"):
            writer.write_segment([nptdms.ChannelObject(name, key, values,
                                                       properties={"wf_increment": 1e-5})
                                  for key, values in columns.items() if key != "t"])
    return buffer.getvalue()


def _text_rows(delimiter: str) -> str:
    import numpy as np

    columns = _recorded_columns(24)
    rows = np.column_stack([np.asarray(v, dtype=float) for v in columns.values()])
    return (delimiter.join(columns) + "\n"
            + "".join(delimiter.join(repr(float(v)) for v in row) + "\n" for row in rows))


def _planned() -> bytes:
    rows = ["Mode\tX(mm)\tY(mm)\tZ(mm)\tPmod\ttParam", "1\t0\t0\t0.03\t0\t0"]
    for k in range(6):
        y = 0.1 * k
        rows.append(f"0\t{0.0 if k % 2 else 2.0}\t{y}\t0.03\t1\t0.8")
        rows.append(f"0\t{0.0 if k % 2 else 2.0}\t{y + 0.1}\t0.03\t0\t2.0")
    rows.append("1\t0\t0.7\t0.03\t0\t0.001")
    return ("\n".join(rows) + "\n").encode()


def _ilt(parameters: str) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("wing_vs.cli", _ascii_cli())
        archive.writestr("wing_vk.cli", _binary_cli())
        archive.writestr("modelsection_param.txt", parameters)
    return buffer.getvalue()


def _hostile(make: Callable[[Path], tuple[Path, str]]) -> bytes:
    """The bytes of a hostile file of the tests' makers (small versions of them)."""
    with tempfile.TemporaryDirectory() as folder:
        path, _ = make(Path(folder))
        return path.read_bytes()


def seeds() -> dict[str, list[bytes]]:
    """Files of each reader, as bytes: the starting points of the mutations. Valid files, and
    the hostile shapes the readers refuse, small: a member of an archive inflating 1000 times
    (a bomb in all but its size), a member that is an archive, counts and shapes declared far
    beyond what a file holds, lines far longer than a row."""
    found = {
        "csv": [_text_rows(",").encode(), b"\xef\xbb\xbfx,y\n0,1\n,2\nnan,3\n",
                _hostile(lambda folder: hostile_like.long_line_csv(folder, 20_000))],
        "export": [("Monitoring export\nLayer height: 0.03 mm\n\n" + _text_rows(" ")).encode(),
                   ("a;b\n" + _text_rows(";")).encode()],
        "planned": [_planned()],
        "cli-ascii": [_ascii_cli(),
                      _hostile(lambda folder: hostile_like.long_line_cli(folder, 20_000))],
        "cli-binary": [_binary_cli(), _hostile(hostile_like.count_cli)],
        "ilt": [_ilt("laser speed = 1000\n"),
                # A section of parameters for each member.
                _ilt("[wing_vs.cli]\nLaserSpeed = 1000\n[wing_vk.cli]\nLaserSpeed = 800\n"),
                _hostile(lambda folder: hostile_like.bomb_ilt(folder, 200_000)),
                _hostile(hostile_like.nested_ilt)],
    }
    try:
        found["hdf5"] = [_hdf5(), _hdf5_scans(),
                         # 8 GB and 3.2 GB declared, beyond the workers' address space.
                         _hostile(lambda folder: hostile_like.huge_hdf5(folder, 10**9)),
                         _hostile(lambda folder: hostile_like.huge_hdf5(folder, 4 * 10**8,
                                                                        row=True))]
    except ImportError:
        pass
    try:
        found["tdms"] = [_tdms(), _hostile(hostile_like.count_tdms)]
    except ImportError:
        pass
    return found


_INTERESTING = [b"\x00", b"\xff", b"\x7f", b"\x80", b"\x00\x00\x00\x80", b"\xff\xff\xff\x7f",
                b"\x00\x00\x80\x7f", b"\x00\x00\xc0\x7f", b"\xff\xff\xff\xff\xff\xff\xff\xff",
                b"-", b"1e308", b"nan", b"inf", b",", b";", b"\n", b"\r\n", b" ", b"\t", b"\"",
                b"$$", b"/", b"-1", b"0", b"99999999999", b"1e-320", b"\xef\xbb\xbf"]


def mutate(data: bytes, rng: random.Random, splice: bytes = b"") -> bytes:
    """``data`` with one to a few byte-level mutations: flips, interesting values, inserted,
    deleted, duplicated or spliced chunks, truncation."""
    out = bytearray(data)
    for _ in range(rng.choice((1, 1, 2, 3, 5))):
        if not out:
            out += rng.choice(_INTERESTING)
            continue
        where = rng.randrange(len(out))
        action = rng.randrange(9)
        if action == 0:
            out[where] ^= 1 << rng.randrange(8)
        elif action == 1:
            out[where] = rng.randrange(256)
        elif action == 2:
            value = rng.choice(_INTERESTING)
            out[where:where + len(value)] = value
        elif action == 3:
            out[where:where] = rng.choice(_INTERESTING)
        elif action == 4:
            del out[where:where + rng.randint(1, 64)]
        elif action == 5:
            length = rng.randint(1, 128)
            out[where:where] = out[where:where + length] * rng.randint(1, 8)
        elif action == 6:
            del out[rng.randint(where, len(out)):]
        elif action == 7 and splice:
            start = rng.randrange(len(splice))
            out[where:where] = splice[start:start + rng.randint(1, 256)]
        else:
            # A digit changed: numbers in text formats, counts in binary ones.
            digits = [i for i in range(max(0, where - 64), min(len(out), where + 64))
                      if 48 <= out[i] <= 57]
            if digits:
                out[rng.choice(digits)] = rng.choice(b"0123456789")
    return bytes(out)


def _bound() -> None:
    """The sample cap lowered, so that a mutated planned layer stays within memory."""
    from stripemark_cli import sampling

    sampling.MAX_SAMPLES = MAX_SAMPLES


def run_one(path: Path) -> tuple[str, str]:
    """Reads ``path`` whole: ("layers", count), ("error", the one line), or ("fault", what
    went wrong)."""
    import numpy as np
    import stripemark_cli

    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            count = 0
            for layer in stripemark_cli.read_layers(path, **OPTIONS):
                count += 1
                for values in layer.channels.values():
                    if len(values) != len(layer.x):
                        return "fault", f"channel of {len(values)} beside {len(layer.x)} positions"
                if len(layer.x) != len(layer.y) or np.asarray(layer.x).ndim != 1:
                    return "fault", "positions of unequal lengths"
        return "layers", str(count)
    except stripemark_cli.LayerError as error:
        text = str(error)
        if "\n" in text or not text:
            return "fault", f"LayerError not of one line: {text!r}"
        return "error", text
    except Exception as error:  # noqa: BLE001 - anything else is what the fuzz looks for
        frames = traceback.extract_tb(error.__traceback__)
        inner = frames[-1] if frames else None
        where = f" at {Path(inner.filename).name}:{inner.lineno}" if inner else ""
        return "fault", f"{type(error).__name__}{where}: {str(error).splitlines()[0] if str(error) else ''}"


def _fault_key(text: str) -> str:
    # The same fault is kept once: its reason less the numbers in it.
    return re.sub(r"\d+", "N", text)[:200]


def _sanitized() -> bool:
    return "libasan" in os.environ.get("LD_PRELOAD", "")


def _worker_env() -> dict[str, str]:
    """The environment of a worker: under AddressSanitizer, with its RSS limit as the bound,
    and an allocation beyond it failing as it would under the address-space limit (a library
    asked for 380 GB by a damaged file then says so) rather than aborting the worker."""
    env = dict(os.environ)
    if _sanitized():
        limit = (f"hard_rss_limit_mb={MEMORY_LIMIT >> 20}:allocator_may_return_null=1:"
                 f"max_allocation_size_mb={MEMORY_LIMIT >> 20}")
        env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{limit}" if env.get("ASAN_OPTIONS") else limit
    return env


def _worker(reader: str, seed: int, folder: Path, faults: Path) -> None:
    """Runs mutations of ``reader``'s seeds from ``seed`` on, one line of JSON for each."""
    import resource

    # AddressSanitizer maps terabytes of shadow memory, which an address-space limit forbids:
    # under it the bound is its own RSS limit, which the parent set (see _worker_env).
    if not _sanitized():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    # Libraries' own log lines of what they repair are no outcome of the reader.
    logging.disable(logging.CRITICAL)
    _bound()
    files = seeds()[reader]
    current = folder / f"current{SUFFIX[reader]}"
    number = seed
    kept: set[str] = set()
    while True:
        rng = random.Random(number)
        data = mutate(rng.choice(files), rng, splice=rng.choice(files))
        current.write_bytes(data)
        print(json.dumps({"n": number, "ready": True}), flush=True)
        try:
            kind, text = run_one(current)
        except MemoryError:
            kind, text = "fault", "MemoryError"
        if kind == "fault" and _fault_key(text) not in kept:
            # Kept here, before the next input takes the file's place.
            kept.add(_fault_key(text))
            _keep_file(reader, current, faults, number, text)
        print(json.dumps({"n": number, "kind": kind, "text": text}), flush=True)
        number += 1


def _fuzz(reader: str, seconds: float, timeout: float, faults: Path, start: int,
          count: int | None = None) -> dict:
    folder = Path(tempfile.mkdtemp(prefix=f"fuzz-{reader}-"))
    header = re.compile(HEADER_ERRORS[reader])
    totals = {"executions": 0, "past_header": 0, "layers": 0, "faults": {}}
    number = start
    deadline = time.monotonic() + seconds

    def going() -> bool:
        return time.monotonic() < deadline and (count is None or totals["executions"] < count)

    try:
        while going():
            worker = subprocess.Popen(
                [sys.executable, __file__, "--worker", reader, str(number), str(folder),
                 str(faults)],
                stdout=subprocess.PIPE, text=True, bufsize=1, env=_worker_env())
            assert worker.stdout is not None
            broken = ""
            while going():
                ready, _, _ = select.select([worker.stdout], [], [], timeout)
                if not ready:
                    broken = f"hang: no answer within {timeout} s"
                    break
                line = worker.stdout.readline()
                if not line:
                    broken = f"worker died (exit {worker.wait()})"
                    break
                report = json.loads(line)
                if report.get("ready"):
                    number = report["n"]
                    continue
                totals["executions"] += 1
                kind, text = report["kind"], report["text"]
                if kind == "layers":
                    totals["layers"] += 1
                if kind == "layers" or (kind == "error" and not header.search(text)):
                    totals["past_header"] += 1
                if kind == "fault":
                    key = _fault_key(text)
                    totals["faults"][key] = totals["faults"].get(key, 0) + 1
                number = report["n"] + 1
            worker.kill()
            worker.wait()
            if broken and not (folder / f"current{SUFFIX[reader]}").exists():
                raise SystemExit(f"fuzz_readers: the {reader} worker stopped before its first "
                                 f"input: {broken}")
            if broken:
                totals["executions"] += 1
                key = _fault_key(broken)
                if key not in totals["faults"]:
                    _keep_file(reader, folder / f"current{SUFFIX[reader]}", faults, number,
                               broken)
                totals["faults"][key] = totals["faults"].get(key, 0) + 1
                number += 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return totals


def _keep_file(reader: str, current: Path, faults: Path, number: int, text: str) -> None:
    faults.mkdir(parents=True, exist_ok=True)
    target = faults / f"{reader}-{number}{SUFFIX[reader]}"
    shutil.copyfile(current, target)
    target.with_suffix(target.suffix + ".why").write_text(text + "\n")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("readers", nargs="*", help=f"default: all of {', '.join(SUFFIX)}")
    parser.add_argument("--seconds", type=float, default=600.0, help="per reader")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds one input may take")
    parser.add_argument("--faults", type=Path, default=Path("fuzz-faults"))
    parser.add_argument("--start", type=int, default=0, help="number of the first mutation")
    parser.add_argument("--count", type=int, help="executions at most, per reader")
    parser.add_argument("--worker", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        reader, seed, folder, faults = args.worker
        _worker(reader, int(seed), Path(folder), Path(faults))
        return 0
    available = seeds()
    chosen = args.readers or list(SUFFIX)
    found = 0
    for reader in chosen:
        if reader not in available:
            print(f"{reader}: skipped, its library is not installed", flush=True)
            continue
        totals = _fuzz(reader, args.seconds, args.timeout, args.faults, args.start, args.count)
        found += sum(totals["faults"].values())
        runs = max(totals["executions"], 1)
        print(f"{reader}: {totals['executions']} executions, "
              f"{100 * totals['past_header'] / runs:.1f} % past the header, "
              f"{100 * totals['layers'] / runs:.1f} % read, "
              f"{sum(totals['faults'].values())} faults ({len(totals['faults'])} kinds)",
              flush=True)
        for text, count in totals["faults"].items():
            print(f"  {count} x {text}", flush=True)
    return 1 if found else 0


if __name__ == "__main__":
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    sys.exit(main())
