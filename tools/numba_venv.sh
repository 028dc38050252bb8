#!/usr/bin/env bash
# The cached environment with Numba on a standard (GIL) CPython, with the module built from this
# tree installed in it, for the scripts that run the five stages with Numba beside the module.
# Prints the environment's python as its last line; where no GIL CPython or no Numba can be had,
# prints instead one line "## LABEL: skipped, REASON" (LABEL is the first argument) and exits 0.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
label=${1:-Numba}
cache=${STRIPEMARK_CACHE:-$HOME/.cache/stripemark}

py=$(bash tools/gil_python.sh)
if [ -z "$py" ]; then
    echo "## $label: skipped, no standard (GIL) CPython found"
    exit 0
fi
version=$("$py" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
venv="$cache/venv-numba-$version-$(sha256sum tools/requirements-numba.txt | cut -c1-12)"
if [ ! -f "$venv/.complete" ]; then
    rm -rf "$venv"
    "$py" -m venv "$venv"
    if ! "$venv/bin/python" -m pip install -q --only-binary=:all: -r tools/requirements-numba.txt >&2; then
        echo "## $label: skipped, Numba could not be installed for CPython $version"
        exit 0
    fi
    touch "$venv/.complete"
fi
PATH="$venv/bin:$PATH" "$venv/bin/python" -m pip install --no-build-isolation -q . >&2
echo "$venv/bin/python"
