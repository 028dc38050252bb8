#!/usr/bin/env bash
# The optional Numba peer of the benchmarks: builds the module for a standard (GIL) CPython, in a
# cached environment with Numba (tools/numba_venv.sh), and times benchmarks/numba_peer.py there on
# one CPU, so that the module takes the same sequential forms as the peer. Arguments go to the
# script (--sizes). Skips, with a note and exit 0, where no GIL CPython or no Numba can be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
python=$(bash tools/numba_venv.sh "Numba peer" | tail -n1)
case "$python" in "## "*) echo "$python"; exit 0 ;; esac
# The module and the companion package as installed from this tree into the venv (the package's
# tolerant entry is compiled there, not in the source tree's python/).
exec taskset -c 0 "$python" benchmarks/numba_peer.py "$@"
