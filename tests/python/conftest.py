"""Fixtures shared by the stripemark tests: the test-only native module and fresh interpreters."""

import importlib.machinery
import importlib.util
import os
import platform
import subprocess
import sys
import sysconfig
import textwrap

import pytest


def pytest_report_header(config):
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    is_gil_enabled = getattr(sys, "_is_gil_enabled", None)
    gil = "unknown" if is_gil_enabled is None else is_gil_enabled()
    return f"python {platform.python_version()}: free-threaded build: {free_threaded}, GIL enabled: {gil}"


@pytest.fixture(scope="session")
def testing_module():
    """`_stripemark_testing`, a native module that shares the borrow registry and the failure boundary."""
    directory = os.environ.get("STRIPEMARK_TESTING_MODULES")
    if not directory:
        pytest.skip("STRIPEMARK_TESTING_MODULES is not set; build the _stripemark_testing target and name its directory")
    spec = importlib.machinery.PathFinder.find_spec("_stripemark_testing", [directory])
    if spec is None:
        pytest.fail(f"STRIPEMARK_TESTING_MODULES={directory} holds no _stripemark_testing module")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def _run_python(source, *, check=True):
    """Runs `source` in a fresh interpreter of the same build; returns the CompletedProcess."""
    env = dict(os.environ)
    # The child must show what the modules themselves do to the GIL, not what the caller forced.
    env.pop("PYTHON_GIL", None)
    completed = subprocess.run(
        # -P: the working directory must not shadow the installed package.
        [sys.executable, "-P", "-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
        check=False,
    )
    if check and completed.returncode != 0:
        pytest.fail(f"snippet exited with {completed.returncode}\n--- stdout\n{completed.stdout}\n--- stderr\n{completed.stderr}")
    return completed


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh subprocess of this interpreter (fails the test if it exits non-zero)."""
    return _run_python
