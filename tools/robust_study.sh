#!/usr/bin/env bash
# The robust labelling study (benchmarks/robust_study.py): the tolerant stages are the Numba peer,
# so this builds the module for a standard (GIL) CPython in the cached environment with Numba that
# tools/numba_peer.sh uses, and runs the study there. Arguments go to the script (--sweep, ...).
# Skips, with a note and exit 0, where no GIL CPython or no Numba can be had.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}

py=$(bash tools/gil_python.sh)
if [ -z "$py" ]; then
    echo "## robust study: skipped, no standard (GIL) CPython found"
    exit 0
fi
version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
venv="$cache/venv-numba-$version-$(sha256sum tools/requirements-numba.txt | cut -c1-12)"
if [ ! -f "$venv/.complete" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    if ! "$venv/bin/python" -m pip install -q --only-binary=:all: -r tools/requirements-numba.txt >&2; then
        echo "## robust study: skipped, Numba could not be installed for CPython $version"
        exit 0
    fi
    touch "$venv/.complete"
fi
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install --no-build-isolation -q . >&2
# The companion package from the source tree's python/, the module from the venv.
PYTHONPATH="$here/python" exec nice "$venv/bin/python" benchmarks/robust_study.py "$@"
