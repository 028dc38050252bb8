#!/usr/bin/env bash
# Runs every test: sets up the toolchain (tools/bootstrap.sh), installs the package into the
# project's venv with pip, builds and runs the C++ tests, then runs the Python tests.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

py=$(bash tools/bootstrap.sh | tail -n 1)
bin=$(dirname "$py")
export PATH="$bin:$PATH"

echo "== installing stripemark into $(dirname "$bin")"
"$py" -m pip install --no-build-isolation -q .

echo "== C++ tests"
cmake -S . -B build/tests -G Ninja -DSTRIPEMARK_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j2

echo "== Python tests"
export STRIPEMARK_TESTING_MODULES="$here/build/tests/testing-modules"
"$py" -m pytest "$@"
