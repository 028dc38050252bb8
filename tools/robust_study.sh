#!/usr/bin/env bash
# The robust labelling study (benchmarks/robust_study.py), whose tolerant stages are the Numba
# peer: runs it in the cached environment with Numba and the module (tools/numba_venv.sh).
# Arguments go to the script (--sweep, --layers, --seed). Skips, with a note and exit 0, where no
# GIL CPython or no Numba can be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
python=$(bash tools/numba_venv.sh "robust study" | tail -n1)
case "$python" in "## "*) echo "$python"; exit 0 ;; esac
# The companion package from the source tree's python/, the module from the venv.
PYTHONPATH="$here/python" exec nice "$python" benchmarks/robust_study.py "$@"
