#!/usr/bin/env bash
# Runs the benchmark suite (benchmarks/run.py) after setting everything up. Arguments go to
# the suite, e.g. --quick for a short smoke run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
py=$(bash tools/bootstrap.sh | tail -n 1)
export PATH="$(dirname "$py"):$PATH"
"$py" -m pip install --no-build-isolation -q .
cmake -S . -B build/tests -G Ninja -DSTRIPEMARK_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/tests --target _stripemark_testing >/dev/null
export STRIPEMARK_TESTING_MODULES="$here/build/tests/testing-modules"
"$py" benchmarks/run.py "$@"
# One recorded HDF5 layer end to end against its floor, and CSV against .npz output.
echo; "$py" benchmarks/recorded_layer.py
# The page of a layer in the browser: writing it, its size, drawing it in headless Chromium.
quick=(); case " $* " in *" --quick "*) quick=(--quick) ;; esac
echo; "$py" benchmarks/view.py "${quick[@]}"
# The optional Numba peer, on an interpreter with the GIL; skipped for a quick run.
case " $* " in
    *" --quick "*) ;;
    *) echo; bash tools/numba_peer.sh ;;
esac
