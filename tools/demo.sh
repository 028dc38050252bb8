#!/usr/bin/env bash
# The main job on built-in sample data: sets everything up (tools/bootstrap.sh), installs the
# package, and annotates the built-in sample layer (or the files given as arguments).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
py=$(bash tools/bootstrap.sh | tail -n 1)
"$py" -m pip install --no-build-isolation -q .
exec "$py" -m stripemark_cli "$@"
