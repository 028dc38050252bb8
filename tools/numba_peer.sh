#!/usr/bin/env bash
# The optional Numba peer of the benchmarks: builds the module for a standard (GIL) CPython, in a
# cached environment with Numba, and times benchmarks/numba_peer.py there on one CPU, so that the
# module takes the same sequential forms as the peer. Arguments go to the script (--sizes).
# Skips, with a note and exit 0, where no GIL CPython or no Numba can be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}

py=$(bash tools/gil_python.sh)
if [ -z "$py" ]; then
    echo "## Numba peer: skipped, no standard (GIL) CPython found"
    exit 0
fi
version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
venv="$cache/venv-numba-$version-$(sha256sum tools/requirements-numba.txt | cut -c1-12)"
if [ ! -f "$venv/.complete" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    if ! "$venv/bin/python" -m pip install -q --only-binary=:all: -r tools/requirements-numba.txt >&2; then
        echo "## Numba peer: skipped, Numba could not be installed for CPython $version"
        exit 0
    fi
    touch "$venv/.complete"
fi
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install --no-build-isolation -q . >&2
# Importing from the source tree's python/ for the sample paths, the module from the venv.
PYTHONPATH="$here/python" exec taskset -c 0 "$venv/bin/python" benchmarks/numba_peer.py "$@"
