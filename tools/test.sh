#!/usr/bin/env bash
# Runs every test: sets up the toolchain (tools/bootstrap.sh), installs the package into the
# project's venv with pip, then runs in turn
#   the C++ tests, the Python tests, the interface tests from several threads at once,
#   the type check, the Python tests against an ASan/UBSan build, ThreadSanitizer on the
#   chunked stages, a bounded fuzzing run, the Python tests on a standard (GIL) CPython,
#   the C++ and Python tests and the wheel check on CPython 3.14 (a GIL build, in a Debian
#   sid tree: tools/test_py314.sh), the wheel/sdist check and a smoke run of the benchmarks.
# Arguments go to the main pytest run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
export CI="${CI:-}"

py=$(bash tools/bootstrap.sh | tail -n 1)
bin=$(dirname "$py")
export PATH="$bin:$PATH"
started=$SECONDS
section() { echo; echo "== $* ($((SECONDS - started)) s)"; }

section "installing stripemark into $(dirname "$bin")"
"$py" -m pip install --no-build-isolation -q .

section "C++ tests"
cmake -S . -B build/tests -G Ninja -DSTRIPEMARK_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure -j2

section "Python tests"
export STRIPEMARK_TESTING_MODULES="$here/build/tests/testing-modules"
"$py" -m pytest -p no:cacheprovider "$@"

section "interface tests, 4 threads per test at once"
"$py" -m pytest -q -p no:cacheprovider tests/python/test_interface.py --parallel-threads=4

section "type check"
"$py" -m mypy --config-file tests/typing/mypy.ini

section "Python tests against an AddressSanitizer + UndefinedBehaviorSanitizer build"
bash tools/asan.sh -q

section "ThreadSanitizer on the chunked stages"
bash tools/tsan.sh

section "fuzzing the core (bounded)"
bash tools/fuzz.sh "${STRIPEMARK_FUZZ_SECONDS:-120}"
STRIPEMARK_FUZZ_TARGET=estimates bash tools/fuzz.sh "${STRIPEMARK_FUZZ_ESTIMATES_SECONDS:-30}"

section "Python tests on a standard (GIL) CPython"
bash tools/test_gil.sh -q

section "C++ and Python tests and the wheel on CPython 3.14 (GIL build, in a Debian sid tree)"
bash tools/test_py314.sh -q

section "wheel and sdist"
bash tools/check_wheel.sh "$py"

section "benchmark smoke run"
bash tools/bench.sh --quick

section "all done"
