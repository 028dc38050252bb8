#!/usr/bin/env bash
# Prints the path of a standard (GIL) CPython: the first of STRIPEMARK_GIL_PYTHON, python3.13,
# python3.12, python3.11 that is one; prints nothing when there is none. For the scripts that
# build the module where the interpreter knows no free-threading slot.
set -euo pipefail
for cand in ${STRIPEMARK_GIL_PYTHON:-} python3.13 python3.12 python3.11; do
    if command -v "$cand" >/dev/null &&
        "$cand" -c 'import sys, sysconfig; sys.exit(1 if sysconfig.get_config_var("Py_GIL_DISABLED") else 0)' 2>/dev/null; then
        command -v "$cand"
        exit 0
    fi
done
