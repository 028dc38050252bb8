"""The set-up scripts' locks: two clones on one machine share the cache and its venv, so a
second bootstrap waits while the first sets up, and a second tools/demo.sh installs into the
shared venv only once the first's install and command are done. Shown on stand-ins (a
bootstrap that prints a venv of a stand-in interpreter; the real bootstrap stopped at its
lock), so that nothing is installed."""

import fcntl
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WAITED = 0.5  # how long a second run is watched for not going on
WITHIN = 30.0

pytestmark = pytest.mark.skipif(shutil.which("flock") is None or sys.platform == "win32",
                                reason="the scripts' locks need flock(1)")


def wait_for(condition, what):
    deadline = time.monotonic() + WITHIN
    while not condition():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.02)


def test_a_second_bootstrap_waits_for_the_lock_of_the_first(tmp_path):
    env = {**os.environ, "STRIPEMARK_CACHE": str(tmp_path), "STRIPEMARK_BOOTSTRAP_LOCK_ONLY": "1"}
    with open(tmp_path / "bootstrap.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)  # the first bootstrap, setting up
        second = subprocess.Popen(["bash", str(ROOT / "tools/bootstrap.sh")], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(WAITED)
            assert second.poll() is None  # waiting
        finally:
            fcntl.flock(held, fcntl.LOCK_UN)
            out, err = second.communicate(timeout=WITHIN)
    assert (second.returncode, err) == (0, "")
    assert out == (f"[bootstrap] the lock of {tmp_path} taken; set up nothing "
                   "(STRIPEMARK_BOOTSTRAP_LOCK_ONLY)\n")


# The stand-in interpreter of the shared venv: `-m pip install` and `-m stripemark_cli`
# each write to the clone's log when they start and end; the command ends once told to.
INTERPRETER = """#!/bin/sh
echo "$2 start" >> "$LOG"
if [ "$2" = stripemark_cli ]; then
    while [ ! -e "$LOG.done" ]; do sleep 0.02; done
fi
echo "$2 end" >> "$LOG"
"""


def clone(folder, venv):
    """A clone of tools/demo.sh whose bootstrap names ``venv``'s stand-in interpreter."""
    (folder / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "tools/demo.sh", folder / "tools/demo.sh")
    (folder / "tools/bootstrap.sh").write_text(f"echo {venv}/bin/python\n")
    return folder / "tools/demo.sh"


def test_a_second_demo_installs_once_the_first_has_installed_and_run(tmp_path):
    venv = tmp_path / "venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "bin/python").write_text(INTERPRETER)
    (venv / "bin/python").chmod(0o755)
    logs = {name: tmp_path / f"{name}.log" for name in ("first", "second")}

    def log(name):
        return logs[name].read_text().splitlines() if logs[name].exists() else []

    def demo(name):
        return subprocess.Popen(["bash", str(clone(tmp_path / name, venv))],
                                env={**os.environ, "LOG": str(logs[name])},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    first = demo("first")
    second = None
    try:
        wait_for(lambda: "stripemark_cli start" in log("first"), "ran the first command")
        second = demo("second")
        time.sleep(WAITED)
        # The first's command holds the venv: the second's install waits for it.
        assert log("second") == [] and second.poll() is None
        Path(f"{logs['first']}.done").touch()
        wait_for(lambda: "stripemark_cli start" in log("second"), "ran the second command")
        Path(f"{logs['second']}.done").touch()
        for run in (first, second):
            _, err = run.communicate(timeout=WITHIN)
            assert (run.returncode, err) == (0, "")
    finally:
        for run in (first, second):
            if run is not None and run.returncode is None:
                run.kill()
                run.communicate()
    expected = ["pip start", "pip end", "stripemark_cli start", "stripemark_cli end"]
    assert log("first") == log("second") == expected
