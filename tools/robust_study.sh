#!/usr/bin/env bash
# The robust labelling study (benchmarks/robust_study.py), with the Numba peer as a cross-check:
# runs it in the cached environment with Numba and the module (tools/numba_venv.sh).
# Arguments go to the script (--sweep, --layers, --seed). Skips, with a note and exit 0, where no
# GIL CPython or no Numba can be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
python=$(bash tools/numba_venv.sh "robust study" | tail -n1)
case "$python" in "## "*) echo "$python"; exit 0 ;; esac
# The module and the companion package as installed from this tree into the venv (the package's
# tolerant entry is compiled there, not in the source tree's python/).
exec nice "$python" benchmarks/robust_study.py "$@"
