"""The benchmark scripts find the real layers wherever they are kept: a clone elsewhere names
the folder with --data or STRIPEMARK_LAYERS, and a folder without them is named in the line
that says so."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "benchmarks" / "robust_study.py"


@pytest.mark.parametrize("how", ["option", "variable"])
def test_the_study_names_the_folder_it_was_given(tmp_path, how):
    folder = tmp_path / "elsewhere"
    env = dict(os.environ)
    argv = [sys.executable, str(SCRIPT)]
    if how == "option":
        argv += ["--data", str(folder)]
    else:
        env["STRIPEMARK_LAYERS"] = str(folder)
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=120,
                          cwd=tmp_path, check=False)
    assert done.returncode == 1, done.stderr
    assert f"not found in {folder} (name the folder with STRIPEMARK_LAYERS=DIR" in done.stdout
