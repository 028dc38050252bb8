"""A short fuzz of every reader, and the inputs that longer runs found faults with.

The long runs are made by hand: ``python tests/fuzz/fuzz_readers.py --seconds 600``. Here each
reader gets the first mutations of its seeds (the same ones every run), in a worker process of
bounded memory that the fuzzer restarts on a hang or a crash, each of which counts as a fault.

The inputs under tests/fuzz/faults found faults that are fixed, and are read here; those under
tests/fuzz/crashes crash or hang inside a library, where no reader can catch them.
"""

import subprocess
import sys
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parents[1] / "fuzz"
sys.path.insert(0, str(FUZZ))
import fuzz_readers  # noqa: E402

NEEDS = {"hdf5": "h5py", "tdms": "nptdms", ".h5": "h5py", ".tdms": "nptdms"}


@pytest.mark.parametrize("reader", list(fuzz_readers.SUFFIX))
def test_mutations_give_layers_or_one_line(tmp_path, reader):
    if reader in NEEDS:
        pytest.importorskip(NEEDS[reader], reason=f"{NEEDS[reader]} is not installed")
    done = subprocess.run(
        [sys.executable, str(FUZZ / "fuzz_readers.py"), reader, "--count", "150",
         "--seconds", "120", "--timeout", "30", "--faults", str(tmp_path / "faults")],
        capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"{reader}: 150 executions" in done.stdout, done.stdout


FOUND = sorted(path for path in (FUZZ / "faults").iterdir() if path.suffix != ".why")


@pytest.mark.parametrize("path", FOUND, ids=[path.name for path in FOUND])
def test_inputs_that_found_faults(path, monkeypatch):
    if path.suffix in NEEDS:
        pytest.importorskip(NEEDS[path.suffix], reason=f"{NEEDS[path.suffix]} is not installed")
    from stripemark_cli import sampling

    monkeypatch.setattr(sampling, "MAX_SAMPLES", fuzz_readers.MAX_SAMPLES)
    kind, text = fuzz_readers.run_one(path)
    assert kind != "fault", f"{text} (found as: {path.with_suffix(path.suffix + '.why').read_text()})"
