#!/usr/bin/env bash
# Builds the module for a standard (GIL) CPython and runs the Python test suite there, to
# keep the code honest where the interpreter knows no free-threading slot. Uses the interpreter
# tools/gil_python.sh finds; skips (exit 0 with a note) when there is none.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}

py=$(bash tools/gil_python.sh)
if [ -z "$py" ]; then
    echo "== no standard (GIL) CPython found; skipping the GIL build"
    exit 0
fi
version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
venv="$cache/venv-gil-$version-$(cat tools/requirements*.txt | sha256sum | cut -c1-12)"
if [ ! -f "$venv/.complete" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    "$venv/bin/python" -m pip install -q --only-binary=:all: -r tools/requirements.txt -r tools/requirements-extras.txt >&2
    "$venv/bin/python" -m pip install -q --prefer-binary -r tools/requirements-dask.txt >&2
    # h5py publishes wheels for standard CPython; the tests of HDF5 layers skip without it.
    "$venv/bin/python" -m pip install -q --only-binary=:all: -r tools/requirements-hdf5.txt >&2 \
        || echo "== no h5py wheel for CPython $version: the HDF5 tests are skipped" >&2
    touch "$venv/.complete"
fi
echo "== GIL build on CPython $version"
"$venv/bin/python" -m pip install --no-build-isolation -q .
PATH="$venv/bin:$PATH" cmake -S . -B "build/gil-$version" -G Ninja -DSTRIPEMARK_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
PATH="$venv/bin:$PATH" cmake --build "build/gil-$version" --target _stripemark_testing
STRIPEMARK_TESTING_MODULES="$here/build/gil-$version/testing-modules" "$venv/bin/python" -m pytest -p no:cacheprovider "$@"
